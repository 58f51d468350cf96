// The history store: one SQLite connection, its prepared statements, and the schema's
// numbered migrations (kept in PRAGMA user_version). The search lends the connection for
// its reads; every write to the history table goes through this module, and every removal
// of text through its erase. It knows nothing of the copies kept outside the file (the
// spool, the failure log): an erase is handed the steps that purge them. Its parts:
// open.cpp (opening and file trust), schema.cpp (the migrations), insert.cpp, erase.cpp;
// db.h holds the small SQLite helpers every module uses.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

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
// their own; 10: the exit status's index of the failed runs alone; 11: the ids of deleted
// rows kept for good (sync_deleted) and the head of each machine's chain (sync_machines).
constexpr int kSchemaVersion = 11;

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

// The cause of the last failure on `db`, as StoreFault names it.
StoreFault store_fault(sqlite3* db);

// What an erase did.
struct EraseReport {
    int64_t removed = 0;             // rows removed (ids of no row are passed over)
    // The command texts of the removed rows, each once (over several erase_within calls, once
    // erase_settle has run).
    std::vector<std::string> texts;
    // False when other processes kept reading the write-ahead log beyond the wait, so that
    // it could not be emptied: the old copies of the removed rows stay in it until the
    // next checkpoint (`err` says so).
    bool log_emptied = true;
};

// A step that removes the copies of erased texts kept outside the database (the spool's
// rows, the failure log's lines): run with the texts of the removed rows once they are gone
// and the log is emptied. False, with `err` set, when it could not.
using ErasePurge = std::function<bool(const std::vector<std::string>& texts, std::string* err)>;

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
    // faster than one add() each (bench/results.md, "Figures quoted by the code"), since the
    // engine keeps its place at the end of every index from one row to the next. Failures as
    // for add(); the message is that of the first row refused, and the caller learns which
    // one by adding them one at a time.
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

    // Removes the rows with these ids and leaves no copy of their text: the freed space of
    // the database is overwritten (secure_delete), the substring index is rewritten without
    // their terms and the exit status's index (which carries the command) built anew, the
    // table of distinct commands loses a text with no run left, the write-ahead log is
    // emptied into the file (a TRUNCATE checkpoint), and then each of `purges` runs with
    // the removed texts. Every removal of text goes through here, or through erase_within
    // and erase_settle. Waits up to `lock_wait_ms` for the write lock; false with `err` set
    // when it cannot be had ("... nothing was deleted") or a step fails (then nothing is
    // removed). A log that could not be emptied, or a purge that failed, is no failure:
    // true, with `err` saying what is left (and report->log_emptied false for the log).
    bool erase(const std::vector<int64_t>& ids, int lock_wait_ms, const std::vector<ErasePurge>& purges,
               EraseReport* report, std::string* err);
    // The same removal inside the caller's transaction (a pulled deletion's batch, all or
    // nothing with the rest of it): the rows go, the indexes are rewritten, and `report`
    // gains their count and texts, over as many calls as the caller makes. The caller
    // commits (or rolls back, and drops what this added to `report`), then calls
    // erase_settle. False, with `err` set, when a step fails: the caller rolls back.
    bool erase_within(const std::vector<int64_t>& ids, EraseReport* report, std::string* err);
    // After the commit of the rows erase_within removed: the checkpoint and the purges, as
    // erase ends. False, with `err` saying what is left, when the log could not be emptied
    // or a purge failed; the rows are gone either way.
    bool erase_settle(EraseReport* report, const std::vector<ErasePurge>& purges, std::string* err);

    // Calls `each` with the time and text of every row an import stored from `shell` (the
    // session "import") on `host` or, as releases before the host was known stored them, on
    // "localhost". "Reading the imported rows failed: ...".
    bool imported_rows(const std::string& shell, const std::string& host,
                       const std::function<void(int64_t timestamp, std::string_view command)>& each,
                       std::string* err) const;

    // Calls `each` with the text of every row the hook recorded (any session but "import")
    // from `shell` on `host` at `since` or later, oldest first. "Reading the recorded rows
    // failed: ...".
    bool recorded_runs(const std::string& shell, const std::string& host, int64_t since,
                       const std::function<void(std::string_view command)>& each, std::string* err) const;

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
    // The part of every erase inside its transaction: removes the rows of `ids`, adds their
    // count and texts to `report`, and rewrites what keeps copies of their text beyond
    // secure_delete's reach (rewrite_erased). False with `err` set; the caller rolls back.
    bool erase_rows(const std::vector<int64_t>& ids, EraseReport* report, std::string* err);
    // The substring index, and after several of its rows went (`failed` of the `removed`
    // rows had failed) the exit status's index, which carries the command, rewritten. Null,
    // or the failed step ("Rewriting ... failed: ") to put before the engine's message.
    const char* rewrite_erased(int64_t removed, int64_t failed);
    // The checkpoint and the purges after an erase's commit.
    bool settle_erased(EraseReport* report, const std::vector<ErasePurge>& purges, std::string* err);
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
