// Opening the history: a file is used only once it, and the log files beside it, are found
// to be this user's alone (regular, owned, not writable by group or others, no link); a
// damaged file and another program's history table are refused before anything in them
// changes; an older schema is migrated when the write lock is free at once (the steps are
// schema.cpp's). A store opened read-only writes nothing, ever, so a history on a medium
// that cannot be written is read exactly as it stands.
#include "store/store.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "store/gather_vfs.h"
#include "store/schema.h"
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
        *fault = store_fault(db);
        *err = *fault == StoreFault::kDamaged ? damaged_message(path, reason) : "Schema creation failed: " + reason;
        return false;
    }
    if (tarvik_columns(columns)) return true;
    *fault = StoreFault::kForeign;
    *err = "The file " + path + " is not a tarvik history: its history table has the columns " + joined(columns) +
           ". It is left as it is; new commands are kept in the spool until it is moved aside.";
    return false;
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

}  // namespace

StoreFault store_fault(sqlite3* db) {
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
    // one thread, so a connection needs no lock of its own around each call (their share of
    // a search's time: bench/results.md, "Figures quoted by the code").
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
        *fault = store_fault(db);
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
            StoreFault cause = store_fault(db);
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
            StoreFault cause = store_fault(db);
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

