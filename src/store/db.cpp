/*
 * Wraps SQLite statements in an owning handle and turns failed calls into messages that say more
 * than SQLite's own. Failures in exec and step_done pass through failure() to engine_message(),
 * which reads the connection's last error. That error is shared state, so the text must be built
 * before another call on the same connection replaces it.
 */
#include "store/db.h"

#include <cerrno>
#include <sqlite3.h>
#include <sys/statvfs.h>

namespace {

// SQLite says "disk I/O error" where the shared-memory file cannot grow and "database or
// disk is full" where a page cannot be written: both are a full disk when the system said so.
bool disk_full(sqlite3* db) {
    // The low byte is the primary code: SQLITE_IOERR_SHMSIZE, 4874, gives 10, SQLITE_IOERR.
    int primary = sqlite3_extended_errcode(db) & 0xff;
    if (primary == SQLITE_FULL) return true;
    return (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC;
}

std::string failure(sqlite3* db, const char* what) {
    return what ? std::string(what) + ": " + engine_message(db) : engine_message(db);
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr) != SQLITE_OK) {
        // A failed prepare leaves a null handle, which ok() callers must check before stepping.
        sqlite3_finalize(handle_);
        handle_ = nullptr;
    }
}

Statement::Statement(Statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test, self-assignment would finalize the handle and then keep it.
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
    // When statvfs itself fails, as for a file not yet created, SQLite's own text is used.
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_CANTOPEN && file && *file && statvfs(file, &disk) == 0 &&
        (disk.f_flag & ST_RDONLY)) {
        return name + ": the file system is read-only";
    }
    return sqlite3_errmsg(db);
}

std::string engine_error(sqlite3* db, const char* what) { return failure(db, what); }

bool exec(sqlite3* db, const char* sql, std::string* err, const char* what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    if (err) *err = failure(db, what);
    return false;
}

bool step_done(sqlite3_stmt* statement, std::string* err, const char* what) {
    int status = sqlite3_step(statement);
    // A returned row counts as success and is dropped by the reset.
    bool done = status == SQLITE_DONE || status == SQLITE_ROW;
    if (!done && err) *err = failure(sqlite3_db_handle(statement), what);
    // Reset comes after the message is built and on both outcomes, so the statement can run again;
    // its bindings stay.
    sqlite3_reset(statement);
    return done;
}

std::string column_text(sqlite3_stmt* statement, int column) {
    // Taking the blob before its length keeps embedded zero bytes; NULL and zero-length values
    // both become empty.
    const void* bytes = sqlite3_column_blob(statement, column);
    if (!bytes) return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<int64_t> query_int(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    // A NULL column reads as 0, not as nullopt.
    return sqlite3_column_int64(statement.get(), 0);
}
