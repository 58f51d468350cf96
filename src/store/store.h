// The history store: one SQLite connection, its prepared statements, and the schema's
// numbered migrations (kept in PRAGMA user_version). The search lends the connection for
// its reads; every write to the history table goes through this module.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct FileIdentity;

// One stored command.
struct Entry {
    int64_t id = 0;
    std::string command, cwd, hostname, username, shell, session;
    int32_t exit_code = 0, duration = 0;
    int64_t timestamp = 0;
    // When the command finished, in microseconds since the epoch, as the hook read it; 0:
    // not known, and `timestamp` is taken as it is. Given, it is the row's time (`timestamp`
    // becomes its seconds) and, with `seq`, its place in the order.
    int64_t ended_us = 0;
    // The session's count of recorded commands (from 1): it orders rows of one
    // microsecond. 0: none.
    int64_t seq = 0;
    // Texts that were not given at all (a hook left an option out), as kAbsent* bits: they
    // are stored as NULL, so that the table refuses the row in the engine's own words.
    unsigned absent = 0;
    // How often the command ran, in a search for one row per command; 0 elsewhere.
    int64_t runs = 0;
};

constexpr unsigned kAbsentCommand = 1, kAbsentCwd = 2, kAbsentHostname = 4, kAbsentUsername = 8,
                   kAbsentShell = 16, kAbsentSession = 32;

// Work done so far out of a total, for a progress line the command draws.
using Progress = std::function<void(int64_t done, int64_t total)>;

// The schema version this program writes. 1: the history table and its four indexes, as
// the first release made them; 2: the substring index; 3: the indexes that keep a
// filtered search in time order; 4: the order key (the column order_in_second beside the
// seconds) and the indexes in its order; 5: the index of the host and the directory
// together; 6: the table of distinct commands (command_runs), kept by triggers; 7: each
// row's global id (row_ids), the sync state and the tombstones of deleted rows; 8: the
// exit status's index without the command; 9: each command's runs per host and per
// directory (host_command_runs, cwd_command_runs), naming command_runs' rows by an id of
// their own; 10: the exit status's index of the failed runs alone.
constexpr int kSchemaVersion = 10;

// Why the store could not open or take a row, where a caller acts on the cause: a record keeps
// its row in the spool for all but kOther.
enum class StoreFault {
    kNone,
    kBusy,     // another process held the write lock beyond the wait
    kDamaged,  // the file is damaged, or no database at all
    kForeign,  // a history table that no tarvik made: the file is left as it is
    kNewer,    // a file of a newer schema version: read, never written
    kRefused,  // a link, another user's file, or one that others may write: not opened
    kOther,
};

// What Store::erase did.
struct EraseReport {
    int64_t removed = 0;             // rows removed (ids of no row are passed over)
    std::vector<std::string> texts;  // the distinct command texts of the removed rows
    // False when other processes kept reading the write-ahead log beyond the wait, so that
    // it could not be emptied: the old copies of the removed rows stay in it until the
    // next checkpoint (`err` says so).
    bool log_emptied = true;
};

// One distinct command and how often it ran.
struct CommandCount {
    std::string command;
    int64_t count = 0;
};

// The rows statistics count: those of a time range, in epoch milliseconds (after
// inclusive, before exclusive), either end open when not given. A row's time is its
// seconds, so a row counts when its second starts inside the range.
struct StatsRange {
    std::optional<int64_t> after_ms, before_ms;
};

// One directory or host and how many rows name it.
struct NameCount {
    std::string name;
    int64_t count = 0;
};

// One command with how often it ran and how often it failed (an exit status other than 0).
struct CommandFailures {
    std::string command;
    int64_t runs = 0, failed = 0;
};

// How many rows fell in one quarter of an hour, from `start` (epoch seconds) on: fine
// enough to be put into the local hours of any time zone.
struct QuarterCount {
    int64_t start = 0, count = 0;
};

class Store {
public:
    // Whether opening may bring an older schema up to date. A new, empty file always gets
    // the schema. Every command opens with kIfLockFree, so that the first one that can
    // write brings the file to the current version; kNever reads a file as it stands (a
    // move of the file, the benchmarks, tests of older files).
    enum class Migrate { kIfLockFree, kNever };
    // What the command needs. kRead: a file that cannot be written (a read-only medium, a
    // full disk, a file or directory without write permission) is opened read-only and
    // never written: no migration, no index catch-up, add() refuses.
    enum class Access { kWrite, kRead };

    // Opens (creating if needed, owner-only) the database at `path` in WAL mode and
    // migrates it when the write lock can be had at once. The file is refused when it is a
    // symbolic link, no regular file, another user's, or writable by its group or others,
    // and so are the -wal and -shm files beside it. On failure returns nothing and sets
    // `err` to the message the command prints ("Error opening database: ...", "Schema
    // creation failed: ...", "Refusing the database file ..."; a full disk is named as
    // one). On success `err` may still hold a warning ("Failed to set WAL mode: ..."): the
    // caller prints a non-empty `err` either way. A damaged file and a file with a history
    // table that no tarvik made are refused with one message naming the file (the one
    // damaged_message makes, and the one of a file that is not a tarvik history), before
    // anything in it is changed; `fault` says which.
    static std::optional<Store> open(const std::string& path, Migrate migrate, std::string* err,
                                     Access access = Access::kWrite, StoreFault* fault = nullptr);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // The connection, lent for reads; the store keeps it.
    sqlite3* connection() const { return db_; }
    // The schema version of the file as it stands after opening (it may be below
    // kSchemaVersion when another process held the write lock, the file could only be read,
    // or it was opened under kNever; above it for a file made by a newer tarvik).
    int version() const { return version_; }
    // Whether the file is at the schema this program makes, the one the search's fast ways
    // are written for; a file at any other version is searched through the plain statement.
    bool current() const { return version_ == kSchemaVersion; }
    // False for a file of a newer schema version and for one opened read-only: it is read,
    // never written.
    bool writable() const { return !read_only_ && version_ <= kSchemaVersion; }
    bool read_only() const { return read_only_; }
    // What a write into a file that is not yet current needs (an insert, the substring
    // index's catch-up), and the plain statement's order: the substring index from the
    // second version, rows ordered by (timestamp, order_in_second, id) from the fourth,
    // by (timestamp, id) before it.
    bool has_search_index() const { return version_ >= 2; }
    bool has_order_key() const { return version_ >= 4; }

    // Inserts one row (its id is given by the database), at its place in the order: by its
    // end time and sequence when it has them, else by its seconds and then its id. On
    // failure `err` is "Insert failed: <engine message>" ("Prepare failed: ..." for a table
    // of another shape), or the refusal of a file of a newer schema version, or
    // damaged_message() for a file found damaged; `fault` says which.
    bool add(const Entry& entry, std::string* err, StoreFault* fault = nullptr);
    // Inserts the row unless one equal in every stored field is there already: how rows
    // kept aside are moved in without doubling any. Failures as for add().
    bool add_unless_present(const Entry& entry, std::string* err);
    // Inserts the rows in one statement, all or none, in their order: an import's way,
    // several times faster than one add() each, since the engine keeps its place at the
    // end of every index from one row to the next. Failures as for add(); the message is
    // that of the first row refused, and the caller learns which one by adding them one
    // at a time.
    bool add_all(const std::vector<Entry>& entries, std::string* err);
    // How long a write waits for another process's write lock before it fails (10 s from
    // open on).
    void set_busy_timeout(int milliseconds);
    // The most rows add_all takes on this engine (its limit of parameters), at least 1.
    size_t rows_per_insert() const;

    // An explicit transaction around many adds (an import). A failed add may make the
    // engine roll the transaction back: in_transaction() then turns false. A failed
    // commit rolls back what is left.
    // begin() takes the write lock at once, waiting for it as a write does, so that what is
    // read inside the transaction stays true until its commit.
    bool begin(std::string* err);  // "Begin failed: <engine message>"
    // Takes the write lock only if it is free now, without waiting; false when it is not
    // (or the file is not written).
    bool begin_at_once(std::string* err);
    bool commit(std::string* err);  // "Commit failed: <engine message>"
    void rollback();
    bool in_transaction() const;

    // Removes the rows with these ids and leaves no copy of their text in the files: the
    // freed space of the database is overwritten (secure_delete), the substring index is
    // rewritten without their terms, the table of distinct commands loses a text with no
    // run left (its triggers), the write-ahead log is emptied into the file (a TRUNCATE
    // checkpoint), and, with a `state_directory`, spooled rows of those texts and failure
    // log lines that quote them are removed too. Every deletion goes through here. Waits
    // up to `lock_wait_ms` for the write lock; false with `err` set when it cannot be had
    // ("... nothing was deleted") or a step fails (then nothing is removed). A log that
    // could not be emptied is no failure: true, with report->log_emptied false and `err`
    // saying why.
    bool erase(const std::vector<int64_t>& ids, int lock_wait_ms, const std::string* state_directory,
               EraseReport* report, std::string* err);
    // The part of an erase that rewrites what keeps copies of `removed` deleted rows beyond
    // secure_delete's reach: the substring index, and after several of its rows (`failed`
    // of the removed rows had failed) the exit status's index, which carries the command.
    // For a caller that deleted rows another way (a pulled deletion), inside or outside its
    // transaction. Null, or the failed step ("Rewriting ... failed: ") to put before the
    // engine's message.
    const char* rewrite_erased(int64_t removed, int64_t failed);

    // Calls `each` with the time and text of every row an import stored from `shell` (the
    // session "import") on `host` or, as releases before the host was known stored them, on
    // "localhost". "Reading the imported rows failed: ...".
    bool imported_rows(const std::string& shell, const std::string& host,
                       const std::function<void(int64_t timestamp, std::string_view command)>& each,
                       std::string* err) const;

    // The statistics, each over the rows of `range`; each fails with "Stats query failed: ...".
    // The `top` most frequent command texts, most frequent first; of equal counts, the one
    // that ran last first.
    bool top_commands(int32_t top, const StatsRange& range, std::vector<CommandCount>* out,
                      std::string* err) const;
    // The rows with a time (not 0), per quarter of an hour, in time order.
    bool counts_by_quarter_hour(const StatsRange& range, std::vector<QuarterCount>* out, std::string* err) const;
    // The `top` directories most rows ran in, leaving out "unknown" (an imported row's).
    bool top_directories(int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                         std::string* err) const;
    // The `top` hosts with the most rows.
    bool top_hosts(int32_t top, const StatsRange& range, std::vector<NameCount>* out, std::string* err) const;
    // The `top` commands that failed most often, with their runs; of equal failures, the
    // one with fewer runs (the higher rate) first.
    bool top_failures(int32_t top, const StatsRange& range, std::vector<CommandFailures>* out,
                      std::string* err) const;

    // damaged_message() for this file when `failure` (a message of this store or of a
    // search on its connection) says the file is damaged; none otherwise.
    std::optional<std::string> damage(const std::string& failure) const;

private:
    explicit Store(sqlite3* db) : db_(db) {}
    // The read-only open of a file Access::kRead could not open for writing; `err` holds
    // that failure, left in place when this one fails too.
    static std::optional<Store> open_read_only(const std::string& path, const FileIdentity& checked,
                                               std::string* err, StoreFault* fault);
    // Why a write is refused: a newer schema version, or a read-only open.
    std::string refusal() const;
    sqlite3* db_ = nullptr;
    std::string path_;
    int busy_timeout_ms_ = 0;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* insert_many_ = nullptr;  // for insert_many_rows_ rows
    size_t insert_many_rows_ = 0;
    int version_ = 0;
    bool read_only_ = false;
};

// What a damaged file is called, with how to save its rows: "The history database PATH is
// damaged (REASON); new commands are kept in the spool until it is moved aside. To recover
// its rows: sqlite3 PATH .recover | sqlite3 new.db".
std::string damaged_message(const std::string& path, const std::string& reason);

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

// One integer from a statement with no parameters; none when it fails or yields no row.
std::optional<int64_t> query_int(sqlite3* db, const char* sql);
