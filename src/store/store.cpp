// PRAGMA user_version says which migrations a file has had, and it changes only in the
// transaction of the migration it names: a file is always exactly at one version, whatever
// process stopped where. Files made before the version was kept (user_version 0 with a
// history table) are recognised by their objects and stamped, never rebuilt.
//
// The table of distinct commands (from the sixth version) holds each command text of the
// history once, with how many rows hold it and its newest row by the order key; the
// triggers on the history table keep it so within the transaction of every write. From
// the ninth version the same triggers keep each command's runs on each host and in each
// directory (naming the command by its id in that table, never by its text); erase does
// their work for all its rows at once and leaves the same.
//
// Rows are listed by (timestamp, order_in_second, id). A recorded row's place within its
// second comes from the time its command ended, as the hook read it, and the session's
// sequence: two records that race (the later command's committing first) keep the order
// their commands ran in, and so does a row stored later still. A row without an end time
// (one older than the column, an import, another program's insert) has 0 there, and rows
// of one second keep the order of their ids, as they always did.
//
// A file is used only once it, and the log files beside it, are found to be this user's
// alone (regular, owned, not writable by group or others, no link); a store opened
// read-only writes nothing, ever, so a history on a medium that cannot be written is read
// exactly as it stands.
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "store/failure_log.h"
#include "store/gather_vfs.h"
#include "store/search_index.h"
#include "shell/spool.h"
#include "utils.h"

// The identity (device and inode) of the file that was checked, to tell whether the one opened is the same.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

// Long enough for a hooked shell's record to wait out a large import in another process.
constexpr int kBusyTimeoutMs = 10000;
constexpr long kWalRetryPauseMs = 5;
constexpr mode_t kPrivateFileMode = 0600;

// The first release's table and indexes; the table's text is kept byte for byte, since
// sqlite_master keeps it as written.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,  cwd TEXT NOT NULL,  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,  hostname TEXT NOT NULL,  username TEXT NOT NULL,  shell TEXT NOT NULL,  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON history(timestamp DESC);"
    "CREATE INDEX IF NOT EXISTS idx_exit_code ON history(exit_code);"
    "CREATE INDEX IF NOT EXISTS idx_hostname ON history(hostname);"
    "CREATE INDEX IF NOT EXISTS idx_cwd ON history(cwd);";

// Each filter column leads an index with the time after it, so that a filtered search
// walks the rows of one value in time order and stops at the page's end instead of
// sorting every match. Walked backwards, an ascending index gives timestamp DESC, id DESC.
constexpr const char* kTimeOrderIndexes =
    "DROP INDEX IF EXISTS idx_timestamp;"
    "DROP INDEX IF EXISTS idx_exit_code;"
    "DROP INDEX IF EXISTS idx_hostname;"
    "DROP INDEX IF EXISTS idx_cwd;"
    "CREATE INDEX IF NOT EXISTS idx_time ON history(timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_exit_time ON history(exit_code, timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_host_time ON history(hostname, timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_cwd_time ON history(cwd, timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_session_time ON history(session, timestamp);";

// The order key beside the seconds, and the indexes in its order. A filter's index carries
// the id after the key, so that its entries are in the order of the result, and after that
// the other filters but the session, so that a walk along it checks them in the index
// alone instead of reading scattered rows ("--exit 130 --host db-prod-2 --cwd /srv/data
// git"). A rare exit status has its rows all over the history: its index carries the
// command too, so that a walk along it reads no row it does not return ("--exit 130
// run_test"). A session's rows are few and stored close together: its index carries
// nothing more. Each column carried costs an import time under the write lock, which
// recording shells wait out: the directory and the host carry no command.
constexpr const char* kOrderKey =
    "ALTER TABLE history ADD COLUMN order_in_second INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX IF EXISTS idx_time;"
    "DROP INDEX IF EXISTS idx_exit_time;"
    "DROP INDEX IF EXISTS idx_host_time;"
    "DROP INDEX IF EXISTS idx_cwd_time;"
    "DROP INDEX IF EXISTS idx_session_time;"
    "CREATE INDEX idx_order ON history(timestamp, order_in_second);"
    "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, command);"
    "CREATE INDEX idx_host_order ON history(hostname, timestamp, order_in_second, id, exit_code, cwd);"
    "CREATE INDEX idx_cwd_order ON history(cwd, timestamp, order_in_second, id, exit_code, hostname);"
    "CREATE INDEX idx_session_order ON history(session, timestamp, order_in_second);";

// One read for what a file holds: its stamped version, whether the table is there, and
// how many of the substring index's four objects are.
constexpr const char* kReadState =
    "SELECT (SELECT user_version FROM pragma_user_version),"
    " EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'history'),"
    " (SELECT count(*) FROM sqlite_master"
    " WHERE name IN ('history_fts', 'history_fts_state', 'history_fts_delete', 'history_fts_update'));";

// The insert of `rows` rows. Into a file that could not be migrated yet (another process
// held the lock) a row keeps its seconds, and its place within them is its id.
std::string insert_sql(bool keyed, size_t rows) {
    std::string sql = "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, "
                      "timestamp";
    sql += keyed ? ", order_in_second) VALUES " : ") VALUES ";
    for (size_t row = 0; row < rows; row++) {
        if (row > 0) sql += ", ";
        sql += keyed ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return sql + ";";
}

// Rows in one insert of add_all: beyond this, a larger statement saves little more.
constexpr size_t kMostRowsPerInsert = 1000;

// A row's place within its second: the microseconds of its end time, then the session's
// sequence (of which only the last three digits tell rows of one microsecond apart).
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSequenceSpan = 1000;

struct OrderKey {
    int64_t seconds;
    int64_t in_second;
};

OrderKey order_key(const Entry& entry) {
    if (entry.ended_us == 0) return {entry.timestamp, 0};
    // Rounded down, also before 1970, so that the microseconds within the second are >= 0.
    int64_t seconds = entry.ended_us / kMicrosPerSecond;
    int64_t micros = entry.ended_us % kMicrosPerSecond;
    if (micros < 0) {
        seconds--;
        micros += kMicrosPerSecond;
    }
    int64_t sequence = (entry.seq % kSequenceSpan + kSequenceSpan) % kSequenceSpan;
    return {seconds, micros * kSequenceSpan + sequence};
}

// Binds the entry's values from parameter `first` on, in the order of insert_sql; returns
// the parameter after them. The texts are the caller's: the bindings are cleared before it
// gets control back.
int bind_entry(sqlite3_stmt* statement, int first, const Entry& entry, bool keyed) {
    int column = first;
    auto text = [&](const std::string& value, unsigned absent_bit) {
        if (entry.absent & absent_bit) {
            sqlite3_bind_null(statement, column++);
        } else {
            sqlite3_bind_text(statement, column++, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        }
    };
    text(entry.command, kAbsentCommand);
    text(entry.cwd, kAbsentCwd);
    sqlite3_bind_int(statement, column++, entry.exit_code);
    sqlite3_bind_int(statement, column++, entry.duration);
    text(entry.hostname, kAbsentHostname);
    text(entry.username, kAbsentUsername);
    text(entry.shell, kAbsentShell);
    text(entry.session, kAbsentSession);
    OrderKey key = order_key(entry);
    sqlite3_bind_int64(statement, column++, key.seconds);
    if (keyed) sqlite3_bind_int64(statement, column++, key.in_second);
    return column;
}

// SQLite says "disk I/O error" where the shared-memory file cannot grow and "database or
// disk is full" where a page cannot be written: both are a full disk when the system said so.
bool disk_full(sqlite3* db) {
    int primary = sqlite3_extended_errcode(db) & 0xff;
    if (primary == SQLITE_FULL) return true;
    return (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC;
}

// Whether the last failure on `db` came from writing, or making, a file (the database, its
// log, its shared memory): a file that could still be read as it stands. A file that is
// no database fails otherwise, and is then not opened again (a read-only open would
// leave log files beside it that it cannot remove).
bool failed_to_write(sqlite3* db) {
    switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_PERM:
        return true;
    default:
        return false;
    }
}

// Why the file at `path` may not hold (a part of) the history: "" when it is a regular file
// owned by this user that its group and others cannot write, or when there is none (a
// directory is left to SQLite, which cannot open it either). Another user who can write to
// the file, or put a link in its place, could read every command recorded into it or feed
// the picker the commands it runs.
std::string file_trust_problem(const std::string& path, FileIdentity* seen) {
    *seen = FileIdentity{};
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "";
    std::string refusal = "Refusing the database file " + path + ": ";
    if (S_ISLNK(info.st_mode)) return refusal + "it is a symbolic link";
    if (S_ISDIR(info.st_mode)) return "";
    if (!S_ISREG(info.st_mode)) return refusal + "it is not a regular file";
    if (std::string problem = sharing_problem(info.st_uid, info.st_mode); !problem.empty()) return refusal + problem;
    *seen = FileIdentity{true, info.st_dev, info.st_ino};
    return "";
}

// The database and the log files SQLite keeps beside it, checked before SQLite opens them.
bool check_files(const std::string& path, FileIdentity* database, std::string* err) {
    *err = file_trust_problem(path, database);
    for (const char* suffix : {"-wal", "-shm"}) {
        FileIdentity companion;
        if (err->empty()) *err = file_trust_problem(path + suffix, &companion);
    }
    return err->empty();
}

// The file SQLite opened is the one checked: a name that changed in between is refused.
bool check_opened(const std::string& path, const FileIdentity& checked, std::string* err) {
    FileIdentity now;
    *err = file_trust_problem(path, &now);
    if (!err->empty()) return false;
    if (now.exists && (!checked.exists || now.device != checked.device || now.inode != checked.inode)) {
        *err = "Refusing the database file " + path + ": it was replaced while it was opened";
        return false;
    }
    return true;
}

// `path` as the path of a file: URI, every byte but the plain ones percent-encoded, so that
// no name can add a query parameter of its own.
std::string uri_for(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '-' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

bool exec(sqlite3* db, const char* sql, std::string* err) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    if (err) *err = disk_full(db) ? engine_message(db) : error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    return false;
}

bool migrate_to_1(sqlite3* db, std::string* err) { return exec(db, kSchema, err); }
bool migrate_to_2(sqlite3* db, std::string* err) { return exec(db, search_index_schema(), err); }
bool migrate_to_3(sqlite3* db, std::string* err) { return exec(db, kTimeOrderIndexes, err); }
bool migrate_to_4(sqlite3* db, std::string* err) { return exec(db, kOrderKey, err); }

// The host and the directory together, in the order of the result: where both are asked
// for, their rows are a few of either's, and a walk along this index reads no row of the
// others ("--exit 0 --host db-prod-2 --cwd /tmp run_test": 51 rows of 1M, all walked).
constexpr const char* kHostCwdOrder =
    "CREATE INDEX idx_host_cwd_order ON history(hostname, cwd, timestamp, order_in_second, id, exit_code);";

bool migrate_to_5(sqlite3* db, std::string* err) { return exec(db, kHostCwdOrder, err); }

// One row per distinct command text: how often it ran and its newest run by the order key,
// so that a search for one row per command reads a row per command, newest run first,
// instead of every row of the history. Triggers keep it equal to what the history holds:
// a row's removal finds the command's newest run again only when it was that run, and a
// change of a row's text or place counts as its removal and its insertion.
constexpr const char* kCommandRuns =
    "CREATE TABLE command_runs (command TEXT NOT NULL UNIQUE, runs INTEGER NOT NULL, newest_id INTEGER NOT NULL,"
    " newest_time INTEGER NOT NULL, newest_order INTEGER NOT NULL);"
    "CREATE INDEX idx_command_runs_order ON command_runs(newest_time, newest_order, newest_id);"
    "INSERT INTO command_runs (command, runs, newest_id, newest_time, newest_order)"
    " SELECT command, runs, id, timestamp, order_in_second FROM (SELECT command, id, timestamp, order_in_second,"
    " count(*) OVER (PARTITION BY command) AS runs, row_number() OVER (PARTITION BY command"
    " ORDER BY timestamp DESC, order_in_second DESC, id DESC) AS place FROM history) WHERE place = 1;"
    "CREATE TRIGGER command_runs_insert AFTER INSERT ON history BEGIN"
    " INSERT INTO command_runs (command, runs, newest_id, newest_time, newest_order)"
    " VALUES (new.command, 1, new.id, new.timestamp, new.order_in_second)"
    " ON CONFLICT (command) DO UPDATE SET runs = runs + 1,"
    " newest_id = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.id, newest_id),"
    " newest_time = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.timestamp, newest_time),"
    " newest_order = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.order_in_second, newest_order);"
    " END;"
    "CREATE TRIGGER command_runs_delete AFTER DELETE ON history BEGIN"
    " UPDATE command_runs SET runs = runs - 1 WHERE command = old.command;"
    " DELETE FROM command_runs WHERE command = old.command AND runs <= 0;"
    " UPDATE command_runs SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
    " FROM history WHERE command = old.command ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)"
    " WHERE command = old.command AND newest_id = old.id;"
    " END;"
    "CREATE TRIGGER command_runs_update AFTER UPDATE OF command, timestamp, order_in_second ON history BEGIN"
    " UPDATE command_runs SET runs = runs - 1 WHERE command = old.command;"
    " DELETE FROM command_runs WHERE command = old.command AND runs <= 0;"
    " UPDATE command_runs SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
    " FROM history WHERE command = old.command ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)"
    " WHERE command = old.command AND newest_id = old.id;"
    " INSERT INTO command_runs (command, runs, newest_id, newest_time, newest_order)"
    " VALUES (new.command, 1, new.id, new.timestamp, new.order_in_second)"
    " ON CONFLICT (command) DO UPDATE SET runs = runs + 1,"
    " newest_id = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.id, newest_id),"
    " newest_time = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.timestamp, newest_time),"
    " newest_order = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.order_in_second, newest_order);"
    " END;";

bool migrate_to_6(sqlite3* db, std::string* err) { return exec(db, kCommandRuns, err); }

// Each row's global id (16 random bytes), kept beside the history table so that a row's
// sync state changes without touching the history table (whose every update rewrites the
// row's entry in the substring index). A trigger gives every inserted row its id, whatever
// path inserted it, but for the rows a sync pulls (inside the pull's transaction, which
// alone sees its 'pulling' mark, they come with the ids they have everywhere); the rows already there get theirs in the migration when they are few,
// else in steps afterwards (store_number_rows), from 'unnumbered_from' up to
// 'unnumbered_upto'. A deleted row leaves its global id (never its text) in
// sync_tombstones, for the next sync to carry to the other machines.
constexpr const char* kRowIds =
    "CREATE TABLE row_ids (id INTEGER PRIMARY KEY, global_id BLOB NOT NULL UNIQUE, pushed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_row_ids_unpushed ON row_ids(id) WHERE pushed = 0;"
    "CREATE TABLE sync_tombstones (global_id BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE sync_state (name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TRIGGER row_ids_insert AFTER INSERT ON history"
    " WHEN NOT EXISTS (SELECT 1 FROM sync_state WHERE name = 'pulling') BEGIN"
    " INSERT INTO row_ids (id, global_id) VALUES (new.id, randomblob(16)); END;"
    "CREATE TRIGGER row_ids_delete AFTER DELETE ON history BEGIN"
    " INSERT OR IGNORE INTO sync_tombstones (global_id) SELECT global_id FROM row_ids WHERE id = old.id;"
    " DELETE FROM row_ids WHERE id = old.id; END;"
    "INSERT INTO sync_state (name, value) VALUES ('unnumbered_from', 0),"
    " ('unnumbered_upto', (SELECT coalesce(max(id), 0) FROM history));";

// Up to this many rows get their global ids inside the migration's transaction (a few
// milliseconds); a longer history gets them in steps, with the write lock free between.
constexpr int64_t kRowsNumberedInMigration = 20000;

bool migrate_to_7(sqlite3* db, std::string* err) {
    if (!exec(db, kRowIds, err)) return false;
    std::optional<int64_t> rows = query_int(db, "SELECT count(*) FROM history;");
    if (!rows || *rows > kRowsNumberedInMigration) return true;
    return exec(db,
                "INSERT INTO row_ids (id, global_id) SELECT id, randomblob(16) FROM history;"
                "UPDATE sync_state SET value = (SELECT value FROM sync_state WHERE name = 'unnumbered_upto')"
                " WHERE name = 'unnumbered_from';",
                err);
}

// The exit status's index no longer carries the command: a deletion's rebalancing of its
// pages left copies of deleted text in the unused middle of the pages it rebuilt, where
// secure_delete does not reach, and only building the index anew (1 s and 70 MB of log at
// a million rows) removed them. Without the text, a walk along it reads the row for the
// pattern, as the other filters' indexes do.
constexpr const char* kExitOrderWithoutCommand =
    "DROP INDEX idx_exit_order;"
    "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd);";

bool migrate_to_8(sqlite3* db, std::string* err) { return exec(db, kExitOrderWithoutCommand, err); }

// Each command's runs on each host and in each directory, beside the whole history's: one
// row per command a host (or a directory) ran, with how often it ran there and its newest
// run there by the order key, so that one row per command within a host, a directory or
// a tree reads a row per command of the scope instead of grouping the scope's rows (a
// host's 767,000 of a million: 0.6 s). A command is named by its row in command_runs,
// whose key becomes an explicit column so that nothing (a VACUUM) renumbers it, and its
// text stays in that one table: these tables hold no command text, and a deletion has
// nothing of theirs to rewrite. A rare text's commands come from the substring index's
// rows (see search_unique).
//
// One trigger for each change of the history keeps all of them, in an order each
// statement relies on: the command's row in command_runs exists before the scopes' rows
// name it, and goes only after theirs have gone. A scope's newest run is found again only
// when the removed row was that run, along the host's (the directory's) index.
std::string runs_upsert(const char* table, const char* column) {
    std::string t = table;
    std::string newer = "(new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id)";
    return "INSERT INTO " + t + " (" + column + ", command_id, runs, newest_id, newest_time, newest_order)"
           " SELECT new." + column + ", id, 1, new.id, new.timestamp, new.order_in_second FROM command_runs"
           " WHERE command = new.command ON CONFLICT (" + column + ", command_id) DO UPDATE SET runs = runs + 1,"
           " newest_id = iif(" + newer + ", new.id, newest_id), newest_time = iif(" + newer +
           ", new.timestamp, newest_time), newest_order = iif(" + newer + ", new.order_in_second, newest_order);";
}

std::string runs_removal(const char* table, const char* column) {
    std::string t = table, c = column;
    std::string pair = " WHERE " + c + " = old." + c + " AND command_id = (SELECT id FROM command_runs WHERE command = old.command)";
    return "UPDATE " + t + " SET runs = runs - 1" + pair + ";"
           "DELETE FROM " + t + pair + " AND runs <= 0;"
           "UPDATE " + t + " SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
           " FROM history WHERE " + c + " = old." + c + " AND command = old.command"
           " ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)" + pair + " AND newest_id = old.id;";
}

constexpr const char* kCommandUpsert =
    "INSERT INTO command_runs (command, runs, newest_id, newest_time, newest_order)"
    " VALUES (new.command, 1, new.id, new.timestamp, new.order_in_second)"
    " ON CONFLICT (command) DO UPDATE SET runs = runs + 1,"
    " newest_id = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.id, newest_id),"
    " newest_time = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.timestamp, newest_time),"
    " newest_order = iif((new.timestamp, new.order_in_second, new.id) > (newest_time, newest_order, newest_id),"
    " new.order_in_second, newest_order);";

constexpr const char* kCommandsGone =
    "DELETE FROM command_runs WHERE command = old.command AND runs <= 0;"
    "UPDATE command_runs SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
    " FROM history WHERE command = old.command ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)"
    " WHERE command = old.command AND newest_id = old.id;";

std::string command_removal() {
    return std::string("UPDATE command_runs SET runs = runs - 1 WHERE command = old.command;") + kCommandsGone;
}

constexpr const char* kScopeRunsTables =
           "DROP TRIGGER IF EXISTS command_runs_insert;"
           "DROP TRIGGER IF EXISTS command_runs_delete;"
           "DROP TRIGGER IF EXISTS command_runs_update;"
           "CREATE TABLE command_runs_keyed (id INTEGER PRIMARY KEY, command TEXT NOT NULL UNIQUE,"
           " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
           " newest_order INTEGER NOT NULL);"
           "INSERT INTO command_runs_keyed (id, command, runs, newest_id, newest_time, newest_order)"
           " SELECT rowid, command, runs, newest_id, newest_time, newest_order FROM command_runs ORDER BY rowid;"
           "DROP TABLE command_runs;"
           "ALTER TABLE command_runs_keyed RENAME TO command_runs;"
           "CREATE INDEX idx_command_runs_order ON command_runs(newest_time, newest_order, newest_id);"
           "CREATE TABLE host_command_runs (hostname TEXT NOT NULL, command_id INTEGER NOT NULL,"
           " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
           " newest_order INTEGER NOT NULL, PRIMARY KEY (hostname, command_id)) WITHOUT ROWID;"
           "CREATE TABLE cwd_command_runs (cwd TEXT NOT NULL, command_id INTEGER NOT NULL,"
           " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
           " newest_order INTEGER NOT NULL, PRIMARY KEY (cwd, command_id)) WITHOUT ROWID;";

std::string scope_runs_indexes_and_triggers() {
    std::string insert = std::string(kCommandUpsert) + runs_upsert("host_command_runs", "hostname") +
                         runs_upsert("cwd_command_runs", "cwd");
    std::string removal = runs_removal("host_command_runs", "hostname") + runs_removal("cwd_command_runs", "cwd") +
                          command_removal();
    return "CREATE INDEX idx_host_command_runs_order ON host_command_runs(hostname, newest_time, newest_order,"
           " newest_id, runs);"
           "CREATE INDEX idx_cwd_command_runs_order ON cwd_command_runs(cwd, newest_time, newest_order,"
           " newest_id, runs);"
           "CREATE TRIGGER command_runs_insert AFTER INSERT ON history BEGIN " + insert + " END;" +
           "CREATE TRIGGER command_runs_delete AFTER DELETE ON history BEGIN " + removal + " END;" +
           "CREATE TRIGGER command_runs_update AFTER UPDATE OF command, timestamp, order_in_second, hostname, cwd"
           " ON history BEGIN " + removal + insert + " END;";
}

// A column's value as a key: its storage class (a text and a blob of the same bytes are two
// commands to the engine) and its bytes.
std::string column_key(sqlite3_stmt* statement, int column) {
    std::string key(1, static_cast<char>('0' + sqlite3_column_type(statement, column)));
    const void* bytes = sqlite3_column_blob(statement, column);
    if (bytes) key.append(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    return key;
}

std::string column_bytes(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                 : std::string();
}

// A command's runs in one place and its newest run there.
struct PlaceRuns {
    int64_t runs = 0;
    int64_t id = 0, time = 0, order = 0;
};

// Fills a scope's table from the runs counted in `places` (keyed by the place's length, ':',
// the place and the command's key), in the order of its key.
bool fill_scope_runs(sqlite3* db, const char* sql, const std::unordered_map<std::string, int64_t>& command_ids,
                     const std::unordered_map<std::string, PlaceRuns>& places, std::string* err) {
    std::vector<std::pair<std::pair<std::string, int64_t>, const PlaceRuns*>> rows;
    rows.reserve(places.size());
    for (const auto& [key, runs] : places) {
        size_t colon = key.find(':');
        size_t length = std::stoul(key.substr(0, colon));
        auto command = command_ids.find(key.substr(colon + 1 + length));
        if (command == command_ids.end()) continue;
        rows.push_back({{key.substr(colon + 1, length), command->second}, &runs});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Statement insert(db, sql);
    if (!insert.ok()) {
        *err = engine_message(db);
        return false;
    }
    for (const auto& [key, runs] : rows) {
        sqlite3_bind_text(insert.get(), 1, key.first.data(), static_cast<int>(key.first.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert.get(), 2, key.second);
        sqlite3_bind_int64(insert.get(), 3, runs->runs);
        sqlite3_bind_int64(insert.get(), 4, runs->id);
        sqlite3_bind_int64(insert.get(), 5, runs->time);
        sqlite3_bind_int64(insert.get(), 6, runs->order);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            *err = engine_message(db);
            return false;
        }
        sqlite3_reset(insert.get());
    }
    return true;
}

// The scopes' runs from one read of the history in its stored order (0.5 s at a million
// rows), where the engine's grouping sorted every row by its texts twice (9 s).
bool fill_scopes_runs(sqlite3* db, std::string* err) {
    std::unordered_map<std::string, int64_t> command_ids;
    Statement commands(db, "SELECT id, command FROM command_runs;");
    Statement rows(db, "SELECT hostname, cwd, command, id, timestamp, order_in_second FROM history;");
    if (!commands.ok() || !rows.ok()) {
        *err = engine_message(db);
        return false;
    }
    int step;
    while ((step = sqlite3_step(commands.get())) == SQLITE_ROW) {
        command_ids.emplace(column_key(commands.get(), 1), sqlite3_column_int64(commands.get(), 0));
    }
    std::unordered_map<std::string, PlaceRuns> hosts, directories;
    std::string key;
    auto count = [&](std::unordered_map<std::string, PlaceRuns>* places, const std::string& place,
                     const std::string& command, const PlaceRuns& row) {
        key.assign(std::to_string(place.size()));
        key += ':';
        key += place;
        key += command;
        PlaceRuns& runs = (*places)[key];
        if (runs.runs == 0 || std::tie(row.time, row.order, row.id) > std::tie(runs.time, runs.order, runs.id)) {
            runs.id = row.id;
            runs.time = row.time;
            runs.order = row.order;
        }
        runs.runs++;
    };
    if (step != SQLITE_DONE) {
        *err = engine_message(db);
        return false;
    }
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        std::string command = column_key(rows.get(), 2);
        PlaceRuns row{1, sqlite3_column_int64(rows.get(), 3), sqlite3_column_int64(rows.get(), 4),
                      sqlite3_column_int64(rows.get(), 5)};
        count(&hosts, column_bytes(rows.get(), 0), command, row);
        count(&directories, column_bytes(rows.get(), 1), command, row);
    }
    if (step != SQLITE_DONE) {
        *err = engine_message(db);
        return false;
    }
    return fill_scope_runs(db,
                           "INSERT INTO host_command_runs (hostname, command_id, runs, newest_id, newest_time,"
                           " newest_order) VALUES (?, ?, ?, ?, ?, ?);",
                           command_ids, hosts, err) &&
           fill_scope_runs(db,
                           "INSERT INTO cwd_command_runs (cwd, command_id, runs, newest_id, newest_time,"
                           " newest_order) VALUES (?, ?, ?, ?, ?, ?);",
                           command_ids, directories, err);
}

// The old table's pages, every command text among them, are overwritten as they are
// freed: a text deleted later must have no copy left on the free list.
bool migrate_to_9(sqlite3* db, std::string* err) {
    std::optional<int64_t> secure = query_int(db, "PRAGMA secure_delete;");
    exec(db, "PRAGMA secure_delete = 1;", nullptr);
    bool done = exec(db, kScopeRunsTables, err) && fill_scopes_runs(db, err) &&
                exec(db, scope_runs_indexes_and_triggers().c_str(), err);
    if (secure) exec(db, ("PRAGMA secure_delete = " + std::to_string(*secure) + ";").c_str(), nullptr);
    return done;
}

// The exit status's index holds the failed runs alone, and their text again: a filter on a
// failure (an exit status other than 0, or any failure) is the one it serves, the
// successful nine tenths of the history being rows every other index already leads to.
// A deletion changes its pages only for the failed rows among those that go (6,000 pages
// fewer when 10,000 rows go from a million), and the rebuild that the text asks for after
// it (see rewrite_erased) is a tenth of the whole index's: 0.13 s. With the text a walk
// along it for a failure and a pattern reads no row ("--exit 130 --host db-prod-2
// run_test": 1,461 rows for 18 matches). A statement reaches it by saying "exit_code != 0".
constexpr const char* kExitOrderFailedOnly =
    "DROP INDEX idx_exit_order;"
    "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, command)"
    " WHERE exit_code != 0;";

bool migrate_to_10(sqlite3* db, std::string* err) { return exec(db, kExitOrderFailedOnly, err); }

struct Migration {
    int version;
    const char* summary;
    bool (*run)(sqlite3* db, std::string* err);
};

const Migration kMigrations[] = {
    {1, "the history table and its four indexes, as the first release made them", migrate_to_1},
    {2, "the substring index", migrate_to_2},
    {3, "the indexes that keep a filtered search in time order", migrate_to_3},
    {4, "the order key and the indexes in its order", migrate_to_4},
    {5, "the index of the host and the directory together", migrate_to_5},
    {6, "the table of distinct commands and the triggers that keep it", migrate_to_6},
    {7, "each row's global id, the sync state and the tombstones of deleted rows", migrate_to_7},
    {8, "the exit status's index without the command text", migrate_to_8},
    {9, "each command's runs per host and per directory", migrate_to_9},
    {10, "the exit status's index of the failed runs alone, with their text", migrate_to_10},
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

// What a file holds, as read before and again under the write lock.
struct FileState {
    int stamped = 0;  // PRAGMA user_version
    bool has_history = false;
    bool has_search_index = false;

    // The version the file's contents amount to: a file of user_version 0 was made by a
    // release that kept no version, and its objects tell which one.
    int version() const {
        if (stamped != 0 || !has_history) return stamped;
        return has_search_index ? 2 : 1;
    }
};

bool read_state(sqlite3* db, FileState* state, std::string* err) {
    Statement statement(db, kReadState);
    if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) {
        *err = engine_message(db);
        return false;
    }
    state->stamped = sqlite3_column_int(statement.get(), 0);
    state->has_history = sqlite3_column_int(statement.get(), 1) != 0;
    state->has_search_index = sqlite3_column_int(statement.get(), 2) == 4;
    return true;
}

StoreFault fault_of(sqlite3* db) {
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreFault::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreFault::kDamaged;
    default:
        return StoreFault::kOther;
    }
}

// The columns of the history table as tarvik's versions made it: the first release's twelve,
// and from the fourth version on the order key after them. Another program's table
// ("history" is a common name) has others, and is not ours to change.
constexpr const char* kFirstColumns[] = {"id",       "command",  "cwd",     "exit_code", "duration",   "hostname",
                                         "username", "shell",    "session", "timestamp", "created_at", "updated_at"};

bool read_columns(sqlite3* db, std::vector<std::string>* columns, std::string* err) {
    Statement statement(db, "SELECT name FROM pragma_table_info('history');");
    int status = statement.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (statement.ok() && (status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(statement.get(), 0);
        columns->emplace_back(name ? reinterpret_cast<const char*>(name) : "");
    }
    if (status == SQLITE_DONE) return true;
    *err = sqlite3_errmsg(db);
    return false;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Whether the file's history table is one a tarvik of the version it is at made. A file of
// a newer version has whatever that version made, and is read as it stands.
bool is_tarvik_layout(sqlite3* db, const FileState& state, const std::string& path, std::string* err,
                      StoreFault* fault) {
    if (!state.has_history || state.stamped > kSchemaVersion) return true;
    std::vector<std::string> columns;
    std::string reason;
    if (!read_columns(db, &columns, &reason)) {
        *fault = fault_of(db);
        *err = *fault == StoreFault::kDamaged ? damaged_message(path, reason) : "Schema creation failed: " + reason;
        return false;
    }
    std::vector<std::string> first(std::begin(kFirstColumns), std::end(kFirstColumns));
    std::vector<std::string> keyed = first;
    keyed.emplace_back("order_in_second");
    if (columns == first || columns == keyed) return true;
    *fault = StoreFault::kForeign;
    *err = "The file " + path + " is not a tarvik history: its history table has the columns " + joined(columns) +
           ". It is left as it is; new commands are kept in the spool until it is moved aside.";
    return false;
}

bool set_user_version(sqlite3* db, int version, std::string* err) {
    std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
    return exec(db, sql.c_str(), err);
}

// Takes the write lock for one migration. A new file cannot be used without its schema, so
// making it waits like any writer (another process is most likely making it too); bringing
// an older file up to date can wait for a later command, so it is tried once, at once.
bool lock_for_migration(sqlite3* db, bool wait, std::string* err) {
    if (wait) return exec(db, "BEGIN IMMEDIATE;", err);
    sqlite3_busy_timeout(db, 0);
    bool locked = exec(db, "BEGIN IMMEDIATE;", err);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return locked;
}

// Creates a missing database file owner-only before SQLite opens it; SQLite gives its
// WAL and shared-memory files the mode of the database file. Existing files keep theirs.
void create_private_file(const std::string& path) {
    // SQLite's name for a database in memory; no such file may appear in the working directory.
    if (path == ":memory:") return;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0) return;
    fchmod(fd, kPrivateFileMode);
    close(fd);
}

// Switching a new file to WAL needs the only lock on it. Two processes that open a new
// database together can each hold the other off, and SQLite then fails one of them at once
// instead of waiting, so try again within the busy time-out.
bool set_wal_mode(sqlite3* db, std::string* err) {
    int64_t deadline = monotonic_ms() + kBusyTimeoutMs;
    for (;;) {
        char* error = nullptr;
        int status = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &error);
        if (status == SQLITE_OK) return true;
        *err = error ? error : "unknown error";
        sqlite3_free(error);
        int primary = status & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || monotonic_ms() >= deadline) return false;
        struct timespec pause = {0, kWalRetryPauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

std::string newer_version_message(int version) {
    return "The history database is at schema version " + std::to_string(version) + ", newer than this tarvik's " +
           std::to_string(kSchemaVersion) + "; it is read but not written. Update tarvik to record into it.";
}

}  // namespace

std::optional<Store> Store::open(const std::string& path, Migrate migrate, std::string* err, Access access,
                                 StoreFault* fault) {
    err->clear();
    StoreFault ignored = StoreFault::kNone;
    if (!fault) fault = &ignored;
    *fault = StoreFault::kNone;
    // SQLite's name for a database in memory has no file to check.
    bool on_disk = path != ":memory:";
    FileIdentity checked;
    if (on_disk) {
        create_private_file(path);
        if (!check_files(path, &checked, err)) {
            *fault = StoreFault::kRefused;
            return std::nullopt;
        }
    }
    sqlite3* db = nullptr;
    // A link put in the file's place after the check is not followed either. tarvik runs
    // one thread, so a connection needs no lock of its own around each call (their cost:
    // bench/results.md, "The figures behind the search's choices").
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, gather_vfs_name()) != SQLITE_OK) {
        *err = std::string("Error opening database: ") + (db ? engine_message(db) : "out of memory");
        bool unwritable = !db || failed_to_write(db);
        sqlite3_close(db);
        if (access == Access::kRead && checked.exists && unwritable) return open_read_only(path, checked, err, fault);
        return std::nullopt;
    }
    // SQLite opens a file it may not write read-only; a reader takes the way made for that.
    if (access == Access::kRead && on_disk && sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close(db);
        return open_read_only(path, checked, err, fault);
    }
    Store store(db);
    store.path_ = path;
    // Without a time-out a writer that meets another process's lock fails at once.
    store.set_busy_timeout(kBusyTimeoutMs);

    // What the file holds is read before anything changes it (the journal mode too): a
    // damaged file or another program's table is left exactly as it was found.
    std::string reason;
    FileState state;
    auto failed = [&](const std::string& failure) {
        *fault = fault_of(db);
        *err = *fault == StoreFault::kDamaged ? damaged_message(path, failure) : "Schema creation failed: " + failure;
        return std::nullopt;
    };
    if (!read_state(db, &state, &reason)) {
        // The log files beside a file that is itself writable may be what cannot be made
        // (a read-only directory, a full disk): a reader reads it as it stands.
        if (access == Access::kRead && checked.exists && failed_to_write(db)) {
            *err = "Schema creation failed: " + reason;
            { Store closing = std::move(store); }
            return open_read_only(path, checked, err, fault);
        }
        return failed(reason);
    }
    if (on_disk && !check_opened(path, checked, err)) {
        *fault = StoreFault::kRefused;
        return std::nullopt;
    }
    if (!is_tarvik_layout(db, state, path, err, fault)) return std::nullopt;
    // A disk without room fails both this and the schema for one cause: the mode's failure
    // is reported only when the store opens all the same.
    std::string wal_error;
    bool wal_set = set_wal_mode(db, &wal_error);
    store.version_ = state.version();
    // Set once this process has made the table: a new file gets its whole schema at once.
    bool made_here = false;
    while (store.version_ < kSchemaVersion) {
        bool creating = !state.has_history && state.stamped == 0;
        if (!creating && !made_here && migrate == Migrate::kNever) break;
        if (!lock_for_migration(db, creating || made_here, &reason)) {
            if (creating) return failed(reason);
            break;  // busy or read-only: the file is read as it stands
        }
        // Another process may have moved the file on before the lock was had.
        if (!read_state(db, &state, &reason)) {
            StoreFault cause = fault_of(db);
            exec(db, "ROLLBACK;", nullptr);
            *fault = cause;
            *err = cause == StoreFault::kDamaged ? damaged_message(path, reason) : "Schema creation failed: " + reason;
            return std::nullopt;
        }
        if (!is_tarvik_layout(db, state, path, err, fault)) {
            exec(db, "ROLLBACK;", nullptr);
            return std::nullopt;
        }
        store.version_ = state.version();
        creating = !state.has_history && state.stamped == 0;
        if (store.version_ >= kSchemaVersion) {
            exec(db, "ROLLBACK;", nullptr);
            break;
        }
        // A file of a release that kept no version is stamped with the version it amounts
        // to; for version 1 the first release's indexes are made where missing, as every
        // release before did on opening. A new file gets every migration in one
        // transaction: a process that opens it meanwhile waits for the lock and never
        // writes into a half-made schema.
        bool stamping = state.stamped == 0 && !creating;
        int target = stamping ? store.version_ : store.version_ + 1;
        int last = creating ? kSchemaVersion : target;
        bool done = true;
        if (!stamping || target == 1) {
            done = kMigrations[target - 1].run(db, &reason);
            // On a failure `target` is the version whose migration failed.
            while (done && target < last) done = kMigrations[target++].run(db, &reason);
        }
        done = done && set_user_version(db, target, &reason) && exec(db, "COMMIT;", &reason);
        if (!done) {
            StoreFault cause = fault_of(db);
            exec(db, "ROLLBACK;", nullptr);
            // Without the table nothing works; a later step is an aid, and the file stays
            // at the version it reached.
            if (target == 1 || creating || cause == StoreFault::kDamaged) {
                *fault = cause;
                *err = cause == StoreFault::kDamaged ? damaged_message(path, reason)
                                                     : "Schema creation failed: " + reason;
                return std::nullopt;
            }
            break;
        }
        made_here = made_here || creating;
        state.stamped = target;
        state.has_history = true;
        store.version_ = target;
    }
    if (!wal_set) *err = "Failed to set WAL mode: " + wal_error;
    return store;
}

std::optional<Store> Store::open_read_only(const std::string& path, const FileIdentity& checked, std::string* err,
                                           StoreFault* fault) {
    // `err` holds why the file could not be opened for writing, kept should this fail too.
    // A file in WAL mode is read through its shared-memory file, which a reader makes where
    // it is missing; where even that cannot be made, the file is read as immutable: as it
    // stands, without locks (nobody can be writing it: a writer would have made that file).
    std::string reason;
    for (const char* parameters : {"?mode=ro", "?mode=ro&immutable=1"}) {
        std::string uri = uri_for(path) + parameters;
        sqlite3* db = nullptr;
        int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
        int status = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
        Store store(db);
        if (status != SQLITE_OK) {
            reason = "Error opening database: " + (db ? engine_message(db) : std::string("out of memory"));
            continue;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        FileState state;
        if (!read_state(db, &state, &reason)) {
            reason = "Schema creation failed: " + reason;
            continue;
        }
        std::string refused;
        if (!check_opened(path, checked, &refused)) {
            *err = refused;
            return std::nullopt;
        }
        if (!is_tarvik_layout(db, state, path, err, fault)) return std::nullopt;
        if (!state.has_history) {
            *err = "Error opening database: " + path + " holds no history yet and cannot be written";
            return std::nullopt;
        }
        store.path_ = path;
        store.busy_timeout_ms_ = kBusyTimeoutMs;
        store.version_ = state.version();
        store.read_only_ = true;
        err->clear();
        return store;
    }
    if (err->empty()) *err = reason;
    return std::nullopt;
}

std::string Store::refusal() const {
    if (!read_only_) return newer_version_message(version_);
    return "The history database " + std::string(sqlite3_db_filename(db_, "main")) +
           " could only be opened read-only; it is read but not written.";
}

void Store::set_busy_timeout(int milliseconds) {
    busy_timeout_ms_ = milliseconds;
    sqlite3_busy_timeout(db_, milliseconds);
}

Store::Store(Store&& other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), busy_timeout_ms_(other.busy_timeout_ms_),
      insert_(other.insert_), insert_many_(other.insert_many_), insert_many_rows_(other.insert_many_rows_),
      version_(other.version_), read_only_(other.read_only_) {
    other.db_ = nullptr;
    other.insert_ = nullptr;
    other.insert_many_ = nullptr;
}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(insert_);
        sqlite3_finalize(insert_many_);
        sqlite3_close(db_);
        db_ = other.db_;
        path_ = std::move(other.path_);
        busy_timeout_ms_ = other.busy_timeout_ms_;
        insert_ = other.insert_;
        insert_many_ = other.insert_many_;
        insert_many_rows_ = other.insert_many_rows_;
        version_ = other.version_;
        read_only_ = other.read_only_;
        other.db_ = nullptr;
        other.insert_ = nullptr;
        other.insert_many_ = nullptr;
    }
    return *this;
}

Store::~Store() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(insert_many_);
    sqlite3_close(db_);
}

bool Store::add(const Entry& entry, std::string* err, StoreFault* fault) {
    StoreFault ignored = StoreFault::kNone;
    if (!fault) fault = &ignored;
    *fault = StoreFault::kNone;
    if (!writable()) {
        *fault = read_only_ ? StoreFault::kOther : StoreFault::kNewer;
        *err = refusal();
        return false;
    }
    // Kept between inserts so that an import does not parse the statement once per row.
    if (!insert_) {
        std::string sql = insert_sql(has_order_key(), 1);
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
            *fault = fault_of(db_);
            *err = *fault == StoreFault::kDamaged ? damaged_message(path_, engine_message(db_))
                                                  : std::string("Prepare failed: ") + engine_message(db_);
            insert_ = nullptr;
            return false;
        }
    }
    bind_entry(insert_, 1, entry, has_order_key());
    bool stored = sqlite3_step(insert_) == SQLITE_DONE;
    if (!stored) {
        *fault = fault_of(db_);
        *err = *fault == StoreFault::kDamaged ? damaged_message(path_, engine_message(db_))
                                              : std::string("Insert failed: ") + engine_message(db_);
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    return stored;
}

bool Store::add_unless_present(const Entry& entry, std::string* err) {
    // Every stored field, NULL for a text left out; the session leads an index, so the look
    // walks the few rows of one session and second.
    std::string sql = "SELECT EXISTS (SELECT 1 FROM history WHERE session IS ?8 AND timestamp = ?9";
    sql += has_order_key() ? " AND order_in_second = ?10" : "";
    sql += " AND command IS ?1 AND cwd IS ?2 AND exit_code = ?3 AND duration = ?4 AND hostname IS ?5"
           " AND username IS ?6 AND shell IS ?7);";
    Statement look(db_, sql.c_str());
    if (!look.ok()) {
        *err = std::string("Prepare failed: ") + sqlite3_errmsg(db_);
        return false;
    }
    bind_entry(look.get(), 1, entry, has_order_key());
    if (sqlite3_step(look.get()) != SQLITE_ROW) {
        *err = damage(sqlite3_errmsg(db_)).value_or(std::string("Insert failed: ") + sqlite3_errmsg(db_));
        return false;
    }
    if (sqlite3_column_int(look.get(), 0) != 0) return true;
    return add(entry, err);
}

bool Store::add_all(const std::vector<Entry>& entries, std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    if (entries.empty()) return true;
    if (insert_many_rows_ != entries.size()) {
        sqlite3_finalize(insert_many_);
        insert_many_rows_ = 0;
        std::string sql = insert_sql(has_order_key(), entries.size());
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_many_, nullptr) != SQLITE_OK) {
            *err = std::string("Prepare failed: ") + engine_message(db_);
            sqlite3_finalize(insert_many_);
            insert_many_ = nullptr;
            return false;
        }
        insert_many_rows_ = entries.size();
    }
    int parameter = 1;
    for (const Entry& entry : entries) parameter = bind_entry(insert_many_, parameter, entry, has_order_key());
    bool stored = sqlite3_step(insert_many_) == SQLITE_DONE;
    if (!stored) *err = std::string("Insert failed: ") + engine_message(db_);
    sqlite3_reset(insert_many_);
    sqlite3_clear_bindings(insert_many_);
    return stored;
}

size_t Store::rows_per_insert() const {
    size_t columns = has_order_key() ? 10 : 9;
    size_t parameters = static_cast<size_t>(std::max(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 1));
    return std::clamp(parameters / columns, size_t{1}, kMostRowsPerInsert);
}

bool Store::begin(std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    std::string reason;
    if (exec(db_, "BEGIN IMMEDIATE;", &reason)) return true;
    *err = "Begin failed: " + reason;
    return false;
}

bool Store::commit(std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *err = std::string("Commit failed: ") + engine_message(db_);
    rollback();
    return false;
}

bool Store::begin_at_once(std::string* err) {
    if (!writable()) {
        *err = newer_version_message(version_);
        return false;
    }
    sqlite3_busy_timeout(db_, 0);
    std::string reason;
    bool locked = exec(db_, "BEGIN IMMEDIATE;", &reason);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (!locked) *err = "Begin failed: " + reason;
    return locked;
}

void Store::rollback() {
    if (in_transaction()) exec(db_, "ROLLBACK;", nullptr);
}

bool Store::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

namespace {

// Pages kept in memory while rows are erased: the removal of rows spread over a large
// history touches pages all over every index, each of them read and written once (10,000
// rows of a million: some 55,000 pages, 216 MB); the cache grows only as far as the work
// needs. Below this a page changed twice is written to the log twice.
constexpr int kEraseCacheKib = 262144;
// The file is read through a mapping while rows are erased: pages all over it are read
// once each, without a copy through a system call for each.
constexpr int64_t kEraseMapBytes = int64_t{1} << 30;
// How long the log may stay held by readers before it is left for the next checkpoint,
// and the pause between tries.
constexpr int64_t kEmptyLogWaitMs = 2000;
constexpr long kEmptyLogPauseMs = 10;

// Sets a pragma of the connection for the object's lifetime, and puts its value back.
class PragmaFor {
public:
    PragmaFor(sqlite3* db, const char* name, int64_t value) : db_(db), name_(name) {
        saved_ = query_int(db, ("PRAGMA " + name_ + ";").c_str());
        exec(db, ("PRAGMA " + name_ + " = " + std::to_string(value) + ";").c_str(), nullptr);
    }
    ~PragmaFor() {
        if (saved_) exec(db_, ("PRAGMA " + name_ + " = " + std::to_string(*saved_) + ";").c_str(), nullptr);
    }
    PragmaFor(const PragmaFor&) = delete;
    PragmaFor& operator=(const PragmaFor&) = delete;

private:
    sqlite3* db_;
    std::string name_;
    std::optional<int64_t> saved_;
};

// Gathers the connection's writes for the object's lifetime (see gather_vfs.h); where it
// cannot (another VFS, a sync below FULL) the writes go as they come.
class GatherFor {
public:
    explicit GatherFor(sqlite3* db) : db_(db), on_(gather_writes(db, true) == SQLITE_OK) {}
    ~GatherFor() {
        if (on_) gather_writes(db_, false);
    }
    GatherFor(const GatherFor&) = delete;
    GatherFor& operator=(const GatherFor&) = delete;

private:
    sqlite3* db_;
    bool on_;
};

// The triggers a removal from the history table fires, by name, in the schema this program
// makes: erase does their work itself, one statement over all the rows for each, when the
// file has exactly these.
constexpr const char* kDeleteTriggers = "command_runs_delete,history_fts_delete,row_ids_delete";

// Turns the connection's triggers off for the object's lifetime. A trigger makes a removal of
// many rows inside a transaction keep a statement journal (the old content of every page it
// changes, in a temporary file) and run its statements row by row.
class TriggersOff {
public:
    explicit TriggersOff(sqlite3* db) : db_(db) {
        int enabled = 1;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &enabled);
        off_ = enabled == 0;
    }
    ~TriggersOff() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr); }
    bool off() const { return off_; }
    TriggersOff(const TriggersOff&) = delete;
    TriggersOff& operator=(const TriggersOff&) = delete;

private:
    sqlite3* db_;
    bool off_ = false;
};

// What the three triggers do for each removed row, for all the rows of the ids in ?1 (JSON):
// before the rows go, the substring index's entries of the covered ones, the runs in the
// tables of distinct commands (and the texts left with none), each scope's newest run
// where it goes, the rows' global ids
// (into the tombstones); after, the whole history's newest run of each text whose newest
// run went.
constexpr const char* kRemovedFromIndex =
    "INSERT INTO history_fts(history_fts, rowid, command) SELECT 'delete', id, command || char(1, 1) FROM history"
    " WHERE id IN (SELECT value FROM json_each(?1)) AND id <= (SELECT indexed_upto FROM history_fts_state);";
constexpr const char* kRemovedRuns =
    "UPDATE command_runs SET runs = command_runs.runs - gone.removed FROM (SELECT command, count(*) AS removed"
    " FROM history WHERE id IN (SELECT value FROM json_each(?1)) GROUP BY command) AS gone"
    " WHERE command_runs.command = gone.command;";
constexpr const char* kRemovedCommands =
    "DELETE FROM command_runs WHERE runs <= 0 AND command IN (SELECT command FROM history"
    " WHERE id IN (SELECT value FROM json_each(?1)));";
constexpr const char* kRemovedIds[] = {
    "INSERT OR IGNORE INTO sync_tombstones (global_id) SELECT global_id FROM row_ids"
    " WHERE id IN (SELECT value FROM json_each(?1));",
    "DELETE FROM row_ids WHERE id IN (SELECT value FROM json_each(?1));",
};

// The same for one scope's table (a host's or a directory's runs): the pairs of the removed
// rows, their runs, the pairs left with none, and the newest run left of the others whose
// newest run goes.
std::vector<std::string> scope_removal(const std::string& table, const std::string& column) {
    std::string pairs = "(" + column + ", command_id) IN (SELECT h." + column + ", c.id FROM history AS h"
                        " JOIN command_runs AS c ON c.command = h.command WHERE h.id IN (SELECT value FROM json_each(?1)))";
    return {
        "UPDATE " + table + " SET runs = " + table + ".runs - gone.removed FROM (SELECT h." + column +
            " AS place, c.id AS command_id, count(*) AS removed FROM history AS h JOIN command_runs AS c"
            " ON c.command = h.command WHERE h.id IN (SELECT value FROM json_each(?1)) GROUP BY 1, 2) AS gone"
            " WHERE " + table + "." + column + " = gone.place AND " + table + ".command_id = gone.command_id;",
        "DELETE FROM " + table + " WHERE runs <= 0 AND " + pairs + ";",
        "UPDATE " + table + " SET (newest_id, newest_time, newest_order) = (SELECT h.id, h.timestamp,"
            " h.order_in_second FROM history AS h WHERE h." + column + " = " + table + "." + column +
            " AND h.command = (SELECT command FROM command_runs WHERE id = " + table + ".command_id)"
            " AND h.id NOT IN (SELECT value FROM json_each(?1))"
            " ORDER BY h.timestamp DESC, h.order_in_second DESC, h.id DESC LIMIT 1)"
            " WHERE newest_id IN (SELECT value FROM json_each(?1)) AND " + pairs + ";",
    };
}

// The statements before the removal, for a file with the tables of runs per scope or
// without.
std::vector<std::string> before_removal(bool scoped) {
    std::vector<std::string> statements = {kRemovedFromIndex};
    if (scoped) {
        for (auto [table, column] : {std::pair{"host_command_runs", "hostname"}, std::pair{"cwd_command_runs", "cwd"}}) {
            std::vector<std::string> scope = scope_removal(table, column);
            statements.insert(statements.end(), scope.begin(), scope.end());
        }
    }
    statements.emplace_back(kRemovedRuns);
    statements.emplace_back(kRemovedCommands);
    statements.insert(statements.end(), std::begin(kRemovedIds), std::end(kRemovedIds));
    return statements;
}
constexpr const char* kAfterRemoval =
    "UPDATE command_runs SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
    " FROM history WHERE command = command_runs.command ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)"
    " WHERE newest_id IN (SELECT value FROM json_each(?1));";

// Runs `sql` with the JSON array `json` as ?1.
bool exec_with_ids(sqlite3* db, const char* sql, const std::string& json) {
    Statement statement(db, sql);
    if (!statement.ok()) return false;
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// The number `sql` reads with the JSON array `json` as ?1; none when it fails.
std::optional<int64_t> query_int_with_ids(sqlite3* db, const char* sql, const std::string& json) {
    Statement statement(db, sql);
    if (!statement.ok()) return std::nullopt;
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace

// The rows go in one transaction with the rewrite of the substring index: a crash leaves
// the rows and every copy of their text, or neither. Deleting a row from the index only
// adds a tombstone beside the segments that hold its terms, and only a merge into the
// oldest segment drops both; 'optimize' merges every segment into one (0.7 to 1 s for a
// million rows, the index being a twentieth of the file). A 'merge' would rewrite no less:
// rows spread over the history have terms in every segment. The freed pages and cells are
// overwritten as they are freed (secure_delete on; "fast" leaves the pages it puts on the
// free list as they were, and writes no fewer). With the schema's own triggers, their work
// is done for all the rows at once: row by row it took longer than the removal itself, and
// the removal kept a statement journal, the old content of every page it changed (the
// deleted text too) in a temporary file. The log holds the pages the rows were written with
// (and, until a checkpoint, the new ones): a TRUNCATE checkpoint copies it into the file
// and cuts it to nothing, once no reader still reads from it.
namespace {

// Whether the file holds the tables of each command's runs per scope, whatever its stamp
// says: the triggers of a removal are the file's own.
bool holds_scope_runs(sqlite3* db) {
    std::optional<int64_t> found = query_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                                                 " AND name IN ('host_command_runs', 'cwd_command_runs');");
    return found && *found == 2;
}

}  // namespace

const char* Store::rewrite_erased(int64_t removed, int64_t failed) {
    if (removed > 0 && has_search_index() &&
        !exec(db_, "INSERT INTO history_fts(history_fts) VALUES ('optimize');", nullptr)) {
        return "Rewriting the search index failed: ";
    }
    // Rebalancing an index's pages as its entries go copies cells between pages and leaves
    // the old bytes in the unused middle of the pages it rebuilt, where secure_delete does
    // not reach: the exit status's index, which carries the command, is built anew, its old
    // pages freed (and so overwritten). One entry alone leaves no copy: the cells moved are
    // others'. The failed runs' index (from the tenth version) lost entries only for the
    // failed rows; the whole runs' one (a file whose migration waits for the lock), for all.
    std::optional<int64_t> carries =
        query_int(db_, "SELECT count(*) FROM pragma_index_info('idx_exit_order') WHERE name = 'command';");
    std::optional<int64_t> partial =
        query_int(db_, "SELECT partial FROM pragma_index_list('history') WHERE name = 'idx_exit_order';");
    int64_t entries = partial.value_or(0) ? failed : removed;
    if (entries > 1 && carries.value_or(0) > 0 && !exec(db_, "REINDEX idx_exit_order;", nullptr)) {
        return "Rewriting an index failed: ";
    }
    return nullptr;
}

bool Store::erase(const std::vector<int64_t>& asked, int lock_wait_ms, const std::string* state_directory,
                  EraseReport* report, std::string* err) {
    *report = EraseReport{};
    if (!writable()) {
        *err = refusal();
        return false;
    }
    std::vector<int64_t> ids = asked;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string json = "[";
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0) json += ',';
        json += std::to_string(ids[i]);
    }
    json += "]";
    auto failed = [&](const char* what) {
        *err = damage(sqlite3_errmsg(db_)).value_or(std::string(what) + engine_message(db_));
        rollback();
        return false;
    };
    // Tens of thousands of pages go to the log and back into the file: written a page at a
    // time, in two writes each, they cost half a second more and their syncs as much again.
    GatherFor gathered(db_);
    {
        PragmaFor secure(db_, "secure_delete", 1);
        PragmaFor cache(db_, "cache_size", -kEraseCacheKib);
        PragmaFor mapped(db_, "mmap_size", kEraseMapBytes);
        // One checkpoint at the end, not one in the middle of the commit.
        PragmaFor checkpoints(db_, "wal_autocheckpoint", 0);
        sqlite3_busy_timeout(db_, lock_wait_ms);
        bool locked = exec(db_, "BEGIN IMMEDIATE;", nullptr);
        sqlite3_busy_timeout(db_, busy_timeout_ms_);
        if (!locked) {
            bool busy = (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY;
            *err = busy ? "The history database is locked by another process (an import?); nothing was deleted."
                        : "Delete failed: " + engine_message(db_) + "; nothing was deleted.";
            return false;
        }
        Statement texts(db_, "SELECT DISTINCT command FROM history WHERE id IN (SELECT value FROM json_each(?1));");
        if (!texts.ok()) return failed("Delete failed: ");
        sqlite3_bind_text(texts.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
        int step;
        while ((step = sqlite3_step(texts.get())) == SQLITE_ROW) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(texts.get(), 0));
            report->texts.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(texts.get(), 0)));
        }
        if (step != SQLITE_DONE) return failed("Delete failed: ");
        Statement triggers(db_, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master"
                                " WHERE type = 'trigger' AND tbl_name = 'history'"
                                " AND sql LIKE '% AFTER DELETE ON history %' ORDER BY name);");
        const unsigned char* names = nullptr;
        if (triggers.ok() && sqlite3_step(triggers.get()) == SQLITE_ROW) names = sqlite3_column_text(triggers.get(), 0);
        std::optional<TriggersOff> quiet;
        if (names && std::string_view(reinterpret_cast<const char*>(names)) == kDeleteTriggers) quiet.emplace(db_);
        triggers = Statement();
        if (quiet && quiet->off()) {
            for (const std::string& sql : before_removal(holds_scope_runs(db_))) {
                if (!exec_with_ids(db_, sql.c_str(), json)) return failed("Delete failed: ");
            }
        } else {
            quiet.reset();
        }
        // In the order of the ids, so that the table's pages are met in order; with the
        // triggers, a command's newest run goes last, when the table of distinct commands
        // has already dropped the text, so that its trigger seldom has to look for the
        // newest run left.
        std::optional<int64_t> failed_rows = query_int_with_ids(
            db_, "SELECT count(*) FROM history WHERE id IN (SELECT value FROM json_each(?1)) AND exit_code != 0;", json);
        if (!failed_rows) return failed("Delete failed: ");
        Statement remove(db_, "DELETE FROM history WHERE id IN (SELECT value FROM json_each(?1) ORDER BY value);");
        if (!remove.ok()) return failed("Delete failed: ");
        sqlite3_bind_text(remove.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) return failed("Delete failed: ");
        report->removed = sqlite3_changes64(db_);
        if (quiet && !exec_with_ids(db_, kAfterRemoval, json)) return failed("Delete failed: ");
        quiet.reset();
        if (const char* step = rewrite_erased(report->removed, *failed_rows)) return failed(step);
        if (!exec(db_, "COMMIT;", nullptr)) return failed("Delete failed: ");
    }
    if (report->removed == 0) return true;
    int64_t deadline = monotonic_ms() + kEmptyLogWaitMs;
    int log_frames = 0, copied = 0;
    int status;
    // The checkpoint waits for the readers through the busy handler, within the deadline.
    sqlite3_busy_timeout(db_, static_cast<int>(kEmptyLogWaitMs));
    while ((status = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied)) ==
               SQLITE_BUSY &&
           monotonic_ms() < deadline) {
        sqlite3_busy_timeout(db_, static_cast<int>(std::max<int64_t>(deadline - monotonic_ms(), 1)));
        struct timespec pause = {0, kEmptyLogPauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (status != SQLITE_OK) {
        report->log_emptied = false;
        *err = "The write-ahead log " + path_ + "-wal could not be emptied (" +
               (status == SQLITE_BUSY ? std::string("other processes keep reading it") : engine_message(db_)) +
               "): old copies of the deleted rows stay in it until the next checkpoint.";
    }
    if (state_directory) {
        std::string purge_err;
        if (spool_forget(*state_directory, report->texts, &purge_err) < 0 ||
            !failure_log_forget(*state_directory, report->texts, &purge_err)) {
            if (!err->empty()) *err += ' ';
            *err += purge_err;
        }
    }
    return true;
}

bool Store::imported_rows(const std::string& shell, const std::string& host,
                          const std::function<void(int64_t timestamp, std::string_view command)>& each,
                          std::string* err) const {
    // The session's index leads; "+" keeps the planner off the host's index, which would
    // walk every recorded row of this host.
    Statement statement(db_,
                        "SELECT timestamp, command FROM history WHERE session = 'import' AND shell = ?1"
                        " AND +hostname IN (?2, 'localhost');");
    auto failed = [&] {
        *err = std::string("Reading the imported rows failed: ") + engine_message(db_);
        return false;
    };
    if (!statement.ok()) return failed();
    sqlite3_bind_text(statement.get(), 1, shell.data(), static_cast<int>(shell.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        int bytes = sqlite3_column_bytes(statement.get(), 1);
        each(sqlite3_column_int64(statement.get(), 0), std::string_view(text ? text : "", text ? bytes : 0));
    }
    return status == SQLITE_DONE || failed();
}

namespace {

// The range as seconds a row's timestamp is compared with: its second starts in the range
// when after <= second * 1000 < before, that is second >= ceil(after / 1000) and second <
// ceil(before / 1000).
int64_t ceil_seconds(int64_t ms) { return ms / 1000 + (ms % 1000 > 0 ? 1 : 0); }

std::string range_condition(const StatsRange& range, const char* joiner) {
    std::string sql;
    if (range.after_ms) sql += std::string(joiner) + " timestamp >= " + std::to_string(ceil_seconds(*range.after_ms));
    if (range.after_ms) joiner = " AND";
    if (range.before_ms) sql += std::string(joiner) + " timestamp < " + std::to_string(ceil_seconds(*range.before_ms));
    return sql;
}

bool unbounded(const StatsRange& range) { return !range.after_ms && !range.before_ms; }

std::string column_text(sqlite3_stmt* statement, int column) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// Runs `sql` (the numbers in it are this program's own), handing each row to `row`.
bool stats_query(sqlite3* db, const std::string& sql, int32_t limit, const std::function<void(sqlite3_stmt*)>& row,
                 std::string* err) {
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = std::string("Stats query failed: ") + engine_message(db);
        return false;
    }
    if (limit > 0) sqlite3_bind_int(statement.get(), 1, limit);
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) row(statement.get());
    if (status != SQLITE_DONE) {
        *err = std::string("Stats query failed: ") + engine_message(db);
        return false;
    }
    return true;
}

}  // namespace

// The counts walk indexes that hold what they count (the directory's, the host's, the
// time's), so that a history of a million rows is read without touching its rows; the most
// frequent commands of the whole history come from the table of distinct commands.
bool Store::top_commands(int32_t top, const StatsRange& range, std::vector<CommandCount>* out,
                         std::string* err) const {
    out->clear();
    std::string sql = current() && unbounded(range)
                          ? "SELECT command, runs FROM command_runs"
                            " ORDER BY runs DESC, newest_time DESC, newest_order DESC, newest_id DESC LIMIT ?1;"
                          : "SELECT command, COUNT(*) AS c FROM history" + range_condition(range, " WHERE") +
                                " GROUP BY command ORDER BY c DESC, MAX(timestamp) DESC, MAX(id) DESC LIMIT ?1;";
    return stats_query(
        db_, sql, top,
        [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); }, err);
}

bool Store::counts_by_quarter_hour(const StatsRange& range, std::vector<QuarterCount>* out,
                                   std::string* err) const {
    out->clear();
    // The time's index gives the seconds in order, so the quarters are counted as they
    // pass: the engine's own GROUP BY would sort every row again.
    std::string sql = "SELECT timestamp FROM history WHERE timestamp > 0" + range_condition(range, " AND") +
                      " ORDER BY timestamp;";
    constexpr int64_t kQuarterSeconds = 900;
    return stats_query(
        db_, sql, 0,
        [&](sqlite3_stmt* row) {
            int64_t quarter = sqlite3_column_int64(row, 0) / kQuarterSeconds * kQuarterSeconds;
            if (out->empty() || out->back().start != quarter) out->push_back({quarter, 0});
            out->back().count++;
        },
        err);
}

bool Store::top_directories(int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                            std::string* err) const {
    out->clear();
    std::string sql = "SELECT cwd, COUNT(*) AS c FROM history WHERE cwd <> 'unknown'" + range_condition(range, " AND") +
                      " GROUP BY cwd ORDER BY c DESC, cwd LIMIT ?1;";
    return stats_query(
        db_, sql, top, [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); },
        err);
}

bool Store::top_hosts(int32_t top, const StatsRange& range, std::vector<NameCount>* out, std::string* err) const {
    out->clear();
    std::string sql = "SELECT hostname, COUNT(*) AS c FROM history" + range_condition(range, " WHERE") +
                      " GROUP BY hostname ORDER BY c DESC, hostname LIMIT ?1;";
    return stats_query(
        db_, sql, top, [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); },
        err);
}

bool Store::top_failures(int32_t top, const StatsRange& range, std::vector<CommandFailures>* out,
                         std::string* err) const {
    out->clear();
    // Over the whole history the failures come from the exit status's index, which holds
    // the command, and the runs from the table of distinct commands.
    std::string sql =
        current() && unbounded(range)
            ? "SELECT f.command, r.runs, f.failed FROM (SELECT command, COUNT(*) AS failed FROM history"
              " WHERE exit_code <> 0 GROUP BY command) AS f JOIN command_runs AS r ON r.command = f.command"
              " ORDER BY f.failed DESC, r.runs, f.command LIMIT ?1;"
            : "SELECT command, COUNT(*) AS runs, SUM(exit_code <> 0) AS failed FROM history" +
                  range_condition(range, " WHERE") +
                  " GROUP BY command HAVING failed > 0 ORDER BY failed DESC, runs, command LIMIT ?1;";
    return stats_query(
        db_, sql, top,
        [&](sqlite3_stmt* row) {
            out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2)});
        },
        err);
}

std::optional<std::string> Store::damage(const std::string& failure) const {
    int primary = sqlite3_errcode(db_) & 0xff;
    // The engine's own words for the two causes, also once a later call has reset its code.
    for (int code : {SQLITE_CORRUPT, SQLITE_NOTADB}) {
        std::string words = sqlite3_errstr(code);
        if (primary == code || failure.find(words) != std::string::npos) return damaged_message(path_, words);
    }
    return std::nullopt;
}

std::string damaged_message(const std::string& path, const std::string& reason) {
    return "The history database " + path + " is damaged (" + reason +
           "); new commands are kept in the spool until it is moved aside. To recover its rows: sqlite3 " + path +
           " .recover | sqlite3 new.db";
}

Statement::Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(handle_);
        handle_ = nullptr;
    }
}

Statement::Statement(Statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(handle_); }

std::string engine_message(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    std::string name = file && *file ? file : "the database";
    if (disk_full(db)) return name + ": the disk is full (no space left on device)";
    // SQLite says only "unable to open database file" where it cannot make its log files.
    struct statvfs disk {};
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_CANTOPEN && file && *file && statvfs(file, &disk) == 0 &&
        (disk.f_flag & ST_RDONLY)) {
        return name + ": the file system is read-only";
    }
    return sqlite3_errmsg(db);
}

std::optional<int64_t> query_int(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}
