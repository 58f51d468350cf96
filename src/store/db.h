// The few helpers every module that speaks to SQLite uses: a prepared statement that
// finalizes itself, SQL text run whole, a column's bytes, the engine's message for the last
// failure, a step that must go through, and one integer read. It knows nothing of the
// history's tables, nor of what a failure means to the command that meets it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A prepared statement that finalizes itself: the one guard every module uses.
class Statement {
public:
    Statement() = default;
    // Prepares `sql` on `db`; ok() tells whether it worked.
    Statement(sqlite3* db, const char* sql);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
    bool ok() const { return handle_ != nullptr; }
    sqlite3_stmt* get() const { return handle_; }

private:
    sqlite3_stmt* handle_ = nullptr;
};

// The engine's message for the last failure on `db`; a full disk is named as such ("<file>:
// the disk is full (no space left on device)") where SQLite says "disk I/O error", and a
// read-only file system where it says "unable to open database file".
std::string engine_message(sqlite3* db);
// "<what>: <engine_message>", as a command prints a failure ("Search failed: ...").
std::string engine_error(sqlite3* db, const char* what);

// Runs `sql` (statements without parameters). On failure `err`, when given, is the engine's
// message, after `what` and ": " when `what` is given.
bool exec(sqlite3* db, const char* sql, std::string* err = nullptr, const char* what = nullptr);

// Steps `statement` once and resets it: true when it finished or gave a row (a write, or a
// read whose row is not wanted), else false with `err` as exec sets it.
bool step_done(sqlite3_stmt* statement, std::string* err, const char* what = nullptr);

// The bytes of a column as stored (a text's, a blob's); "" for NULL.
std::string column_text(sqlite3_stmt* statement, int column);

// One integer from a statement with no parameters; none when it fails or yields no row.
std::optional<int64_t> query_int(sqlite3* db, const char* sql);
