#include "db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Long enough for a hooked shell's record to wait out a large import in another process.
constexpr int kBusyTimeoutMs = 10000;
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
    bool wal_set = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &wal_error) == SQLITE_OK;
    if (!exec_reporting(kSchema, "Schema creation failed: %s\n")) {
        sqlite3_free(wal_error);
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    if (!wal_set) fprintf(stderr, "Failed to set WAL mode: %s\n", wal_error ? wal_error : "unknown error");
    sqlite3_free(wal_error);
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
