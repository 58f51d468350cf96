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
#include "store/schema.h"

#include <algorithm>
#include <sqlite3.h>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "store/search_index.h"

namespace {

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

bool migrate_to_1(sqlite3* db, std::string* err) { return exec(db, kSchema, err); }
bool migrate_to_2(sqlite3* db, std::string* err) { return exec(db, search_index_schema(), err); }
bool migrate_to_3(sqlite3* db, std::string* err) { return exec(db, kTimeOrderIndexes, err); }
bool migrate_to_4(sqlite3* db, std::string* err) { return exec(db, kOrderKey, err); }

// The host and the directory together, in the order of the result: where both are asked
// for, their rows are a few of either's, and a walk along this index reads no row of the
// others ("--exit 0 --host db-prod-2 --cwd /tmp run_test": bench/results.md, "Figures
// quoted by the code").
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
// alone sees its 'pulling' mark, they come with the ids they have everywhere); the rows
// already there get theirs in the migration when they are few, else in steps afterwards
// (store_number_rows), from 'unnumbered_from' up to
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

// Up to this many rows get their global ids inside the migration's transaction (a short
// hold of the write lock: bench/results.md, "Figures quoted by the code"); a longer history
// gets them in steps, with the write lock free between.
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
// secure_delete does not reach, and only building the index anew (its cost at a million
// rows: bench/results.md, "Figures quoted by the code") removed them. Without the text, a
// walk along it reads the row for the pattern, as the other filters' indexes do.
constexpr const char* kExitOrderWithoutCommand =
    "DROP INDEX idx_exit_order;"
    "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd);";

bool migrate_to_8(sqlite3* db, std::string* err) { return exec(db, kExitOrderWithoutCommand, err); }

// Each command's runs on each host and in each directory, beside the whole history's: one
// row per command a host (or a directory) ran, with how often it ran there and its newest
// run there by the order key, so that one row per command within a host, a directory or a
// tree reads a row per command of the scope instead of grouping the scope's rows (a large
// host's: bench/results.md, "Figures quoted by the code"). A command is named by its row in
// command_runs, whose key becomes an explicit column so that nothing (a VACUUM) renumbers
// it, and its text stays in that one table: these tables hold no command text, and a
// deletion has nothing of theirs to rewrite. A rare text's commands come from the substring
// index's rows (see search_unique).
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

// The scopes' runs from one read of the history in its stored order, where the engine's
// grouping sorted every row by its texts twice (both at a million rows: bench/results.md,
// "Figures quoted by the code").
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
        count(&hosts, column_text(rows.get(), 0), command, row);
        count(&directories, column_text(rows.get(), 1), command, row);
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
// successful runs, most of the history, being rows every other index already leads to.
// A deletion changes its pages only for the failed rows among those that go, and the
// rebuild that the text asks for after it (see rewrite_erased) is only the failed runs'
// share of the whole index's (both: bench/results.md, the notes on the delete row). With
// the text a walk along it for a failure and a pattern reads no row ("--exit 130 --host
// db-prod-2 run_test": bench/results.md, "Figures quoted by the code"). A statement
// reaches it by saying "exit_code != 0".
constexpr const char* kExitOrderFailedOnly =
    "DROP INDEX idx_exit_order;"
    "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, command)"
    " WHERE exit_code != 0;";

bool migrate_to_10(sqlite3* db, std::string* err) { return exec(db, kExitOrderFailedOnly, err); }

// What sync keeps for good: the global ids of the rows deleted here or by a sealed deletion
// pulled (ids alone, never text: a replayed row of such an id is refused), and the head of
// each machine's chain of changes that this machine accepted, with when it saw it.
constexpr const char* kSyncChains =
    "CREATE TABLE sync_deleted (global_id BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE sync_machines (machine BLOB PRIMARY KEY, number INTEGER NOT NULL, link BLOB NOT NULL,"
    " made_at INTEGER NOT NULL, seen_at INTEGER NOT NULL) WITHOUT ROWID;";

bool migrate_to_11(sqlite3* db, std::string* err) { return exec(db, kSyncChains, err); }

}  // namespace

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
    {11, "the ids of deleted rows kept for good and the head of each machine's chain", migrate_to_11},
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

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

// The columns of the history table as tarvik's versions made it: the first release's twelve,
// and from the fourth version on the order key after them. Another program's table
// ("history" is a common name) has others, and is not ours to change.
constexpr const char* kFirstColumns[] = {"id",       "command",  "cwd",     "exit_code", "duration",   "hostname",
                                         "username", "shell",    "session", "timestamp", "created_at", "updated_at"};

bool tarvik_columns(const std::vector<std::string>& columns) {
    std::vector<std::string> first(std::begin(kFirstColumns), std::end(kFirstColumns));
    std::vector<std::string> keyed = first;
    keyed.emplace_back("order_in_second");
    return columns == first || columns == keyed;
}

bool set_user_version(sqlite3* db, int version, std::string* err) {
    std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
    return exec(db, sql.c_str(), err);
}
