#include "db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

namespace {

// Long enough for a hooked shell's record to wait out a large import in another process.
constexpr int kBusyTimeoutMs = 10000;
constexpr long kWalRetryPauseMs = 5;
constexpr mode_t kPrivateFileMode = 0600;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,  cwd TEXT NOT NULL,  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,  hostname TEXT NOT NULL,  username TEXT NOT NULL,  shell TEXT NOT NULL,  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON history(timestamp DESC);"
    "CREATE INDEX IF NOT EXISTS idx_exit_code ON history(exit_code);"
    "CREATE INDEX IF NOT EXISTS idx_hostname ON history(hostname);"
    "CREATE INDEX IF NOT EXISTS idx_cwd ON history(cwd);";

constexpr const char* kInsert =
    "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";

sqlite3* db = nullptr;
// Kept between inserts so that an import does not parse the statement once per row.
sqlite3_stmt* insert_statement = nullptr;

// Creates a missing database file owner-only before SQLite opens it; SQLite gives its
// WAL and shared-memory files the mode of the database file. Existing files keep theirs.
void create_private_file(const char* path) {
    // SQLite's name for a database in memory; no such file may appear in the working directory.
    if (strcmp(path, ":memory:") == 0) return;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0) return;
    fchmod(fd, kPrivateFileMode);
    close(fd);
}

// Runs `sql`, printing `format` with exec's error text on failure.
bool exec_reporting(const char* sql, const char* format) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    fprintf(stderr, format, error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

// The substring index: a trigram full-text table over `command` beside the history
// table. It records which rows hold each trigram, not where (detail none), which keeps it
// small; the search asks it only for trigrams. It covers the rows up to the mark in
// history_fts_state: new rows are added in bulk by the search that needs them
// (db_update_search_index), so that neither a record nor an import pays for indexing
// row by row; an insert trigger alone would make every insert of an import keep a
// statement journal, several times its cost. Each command is indexed with two bytes 1
// after it, so that every character of it begins a trigram: a query of one or two
// characters finds its trigrams by prefix. Triggers keep the covered rows in step when
// rows are changed or removed. Ids only grow, so new rows always land above the mark;
// only a row that another program stores under an old, freed id would be missed.
constexpr const char* kSearchIndexObjects = "('history_fts', 'history_fts_state', 'history_fts_delete', 'history_fts_update')";
constexpr const char* kSearchIndexSchema =
    "DROP TRIGGER IF EXISTS history_fts_delete;"
    "DROP TRIGGER IF EXISTS history_fts_update;"
    "DROP TABLE IF EXISTS history_fts;"
    "DROP TABLE IF EXISTS history_fts_state;"
    "CREATE VIRTUAL TABLE history_fts USING fts5(command, content='history', content_rowid='id',"
    " tokenize='trigram', detail='none', columnsize=0);"
    "CREATE TABLE history_fts_state (indexed_upto INTEGER NOT NULL);"
    "INSERT INTO history_fts_state VALUES (0);"
    "CREATE TRIGGER history_fts_delete AFTER DELETE ON history"
    " WHEN old.id <= (SELECT indexed_upto FROM history_fts_state) BEGIN"
    " INSERT INTO history_fts(history_fts, rowid, command) VALUES ('delete', old.id, old.command || char(1, 1)); END;"
    "CREATE TRIGGER history_fts_update AFTER UPDATE ON history BEGIN"
    " INSERT INTO history_fts(history_fts, rowid, command) SELECT 'delete', old.id, old.command || char(1, 1)"
    " WHERE old.id <= (SELECT indexed_upto FROM history_fts_state);"
    " INSERT INTO history_fts(rowid, command) SELECT new.id, new.command || char(1, 1)"
    " WHERE new.id <= (SELECT indexed_upto FROM history_fts_state); END;";
// Rows indexed in one step (about 3 ms), and steps between two copies of the log into
// the database.
constexpr int64_t kIndexStepRows = 500;
constexpr int64_t kStepsPerCheckpoint = 8;
constexpr int64_t kIndexProgressIntervalMs = 100;
// Rows above the mark that a search reads one by one rather than indexing them first.
constexpr int64_t kIndexLagAllowed = 2000;

// Runs `sql` with no message: the substring index is an aid, and without it searches
// take the plain path.
bool exec_quiet(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One integer from a statement with no parameters; `fallback` when there is no row.
int64_t query_int(const char* sql, int64_t fallback) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

bool search_index_present() {
    std::string sql = std::string("SELECT count(*) FROM sqlite_master WHERE name IN ") + kSearchIndexObjects;
    return query_int(sql.c_str(), 0) == 4;
}

// Creates the index structure when any part of it is missing; cheap, since rows that are
// already stored are only marked for indexing.
void ensure_search_index() {
    if (search_index_present()) return;
    if (!exec_quiet("BEGIN IMMEDIATE;")) return;
    if (!search_index_present() && !exec_quiet(kSearchIndexSchema)) {
        exec_quiet("ROLLBACK;");
        return;
    }
    if (!exec_quiet("COMMIT;")) exec_quiet("ROLLBACK;");
}

// Indexes the rows above the mark, at most `batch` ids of them, and moves the mark up, in
// one short transaction. `remaining` becomes the number of ids still above the mark.
bool index_step(int64_t batch, int64_t& remaining, int64_t& held_ms) {
    if (!exec_quiet("BEGIN IMMEDIATE;")) return false;
    int64_t locked = current_timestamp_ms();
    // Another process may have gone on with the work since the last look.
    int64_t lo = query_int("SELECT indexed_upto FROM history_fts_state;", -1);
    int64_t top = query_int("SELECT coalesce(max(id), 0) FROM history;", -1);
    int64_t hi = top - lo > batch ? lo + batch : top;
    bool ok = lo >= 0 && top >= 0;
    if (ok && hi > lo) {
        sqlite3_stmt* statement = nullptr;
        ok = sqlite3_prepare_v2(db,
                                "INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history"
                                " WHERE id > ?1 AND id <= ?2;",
                                -1, &statement, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_int64(statement, 1, lo);
            sqlite3_bind_int64(statement, 2, hi);
            ok = sqlite3_step(statement) == SQLITE_DONE;
        }
        sqlite3_finalize(statement);
        if (ok) {
            ok = sqlite3_prepare_v2(db, "UPDATE history_fts_state SET indexed_upto = ?1;", -1, &statement,
                                    nullptr) == SQLITE_OK;
            if (ok) {
                sqlite3_bind_int64(statement, 1, hi);
                ok = sqlite3_step(statement) == SQLITE_DONE;
            }
            sqlite3_finalize(statement);
        }
    }
    if (!ok || !exec_quiet("COMMIT;")) {
        exec_quiet("ROLLBACK;");
        return false;
    }
    held_ms = current_timestamp_ms() - locked;
    remaining = top - hi;
    return true;
}

int64_t index_lag() {
    return query_int("SELECT coalesce(max(id), 0) - (SELECT indexed_upto FROM history_fts_state) FROM history;", -1);
}

}  // namespace

bool db_search_index_ready() { return db && search_index_present(); }

bool db_update_search_index() {
    if (!db || !search_index_present()) return false;
    int64_t remaining = index_lag();
    if (remaining < 0) return false;
    if (remaining <= kIndexLagAllowed) return true;
    int64_t total = remaining;
    // Progress only on a terminal, so redirected output stays exactly the results.
    bool show_progress = isatty(STDERR_FILENO) == 1;
    int64_t drawn_ms = 0;
    // The index is derived from the table: a step lost to a crash of the machine is done
    // again, so its commit need not wait for the disk (the log is synced when copied).
    exec_quiet("PRAGMA synchronous=NORMAL;");
    // Each step holds the write lock for a few milliseconds at most, then leaves it free
    // about as long: a writer that met the lock sleeps and tries again, and taking the
    // lock back at once would starve recording shells.
    bool ok = true;
    for (int64_t steps = 1; remaining > 0; steps++) {
        int64_t started = current_timestamp_ms();
        int64_t held = 0;
        if (!index_step(kIndexStepRows, remaining, held)) {
            ok = false;
            break;
        }
        // Copy the steps' pages into the database now and then: left in the log, they
        // would be copied by the commit of a record, which would wait for all of them.
        if (steps % kStepsPerCheckpoint == 0) {
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        struct timespec pause = {0, static_cast<long>(held < 1 ? 1 : held) * 1000000L};
        nanosleep(&pause, nullptr);
        if (show_progress && started - drawn_ms >= kIndexProgressIntervalMs) {
            drawn_ms = started;
            fprintf(stderr, "\r\033[KIndexing the history for search: %d%%",
                    static_cast<int>((total - remaining) * 100 / total));
            fflush(stderr);
        }
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (show_progress && drawn_ms != 0) fputs("\r\033[K", stderr);
    return ok;
}

namespace {

// Switching a new file to WAL needs the only lock on it. Two processes that open a new
// database together can each hold the other off, and SQLite then fails one of them at once
// instead of waiting, so try again within the busy time-out.
bool set_wal_mode(char** error) {
    int64_t deadline = current_timestamp_ms() + kBusyTimeoutMs;
    for (;;) {
        int status = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, error);
        if (status == SQLITE_OK) return true;
        int primary = status & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || current_timestamp_ms() >= deadline) return false;
        sqlite3_free(*error);
        *error = nullptr;
        struct timespec pause = {0, kWalRetryPauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool db_init(const char* path) {
    create_private_file(path);
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Error opening database: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    // Without a time-out a writer that meets another process's lock fails at once.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // A file that is no database (or a disk without room) fails both steps for one cause:
    // the mode's failure is reported only when the store opens all the same.
    char* wal_error = nullptr;
    bool wal_set = set_wal_mode(&wal_error);
    if (!exec_reporting(kSchema, "Schema creation failed: %s\n")) {
        sqlite3_free(wal_error);
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    if (!wal_set) fprintf(stderr, "Failed to set WAL mode: %s\n", wal_error ? wal_error : "unknown error");
    sqlite3_free(wal_error);
    ensure_search_index();
    return true;
}

void db_close() {
    if (!db) return;
    sqlite3_finalize(insert_statement);
    insert_statement = nullptr;
    sqlite3_close(db);
    db = nullptr;
}

sqlite3* db_get_conn() { return db; }

bool db_add_history(const HistoryEntry* entry) {
    if (!db || !entry) return false;
    if (!insert_statement && sqlite3_prepare_v2(db, kInsert, -1, &insert_statement, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Prepare failed: %s\n", sqlite3_errmsg(db));
        insert_statement = nullptr;
        return false;
    }
    sqlite3_stmt* statement = insert_statement;
    sqlite3_bind_text(statement, 1, entry->command, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, entry->cwd, -1, SQLITE_STATIC);
    sqlite3_bind_int(statement, 3, entry->exit_code);
    sqlite3_bind_int(statement, 4, entry->duration);
    sqlite3_bind_text(statement, 5, entry->hostname, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 6, entry->username, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 7, entry->shell, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 8, entry->session, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 9, entry->timestamp);
    bool stored = sqlite3_step(statement) == SQLITE_DONE;
    if (!stored) fprintf(stderr, "Insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(statement);
    // The bound texts are the caller's; drop them before the call returns.
    sqlite3_clear_bindings(statement);
    return stored;
}

void db_free_entry(HistoryEntry* entry) {
    if (!entry) return;
    free(entry->command);
    free(entry->cwd);
    free(entry->hostname);
    free(entry->username);
    free(entry->shell);
    free(entry->session);
    free(entry);
}
