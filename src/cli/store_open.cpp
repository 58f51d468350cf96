// The store is opened in a data directory only this user can write to; a history is moved
// from the old place only whole and closed, so that no row is ever in two files.
#include "cli/store_open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admission/admission.h"
#include "shell/spool.h"
#include "ui/output.h"
#include "utils.h"

namespace {

constexpr const char* kDatabaseName = "history.db";

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool same_directory(const std::string& one, const std::string& other) {
    struct stat a {}, b {};
    return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sync_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The database is moved closed, as one file: it is switched out of WAL mode first, which
// SQLite allows only to the last connection (it folds the log into the file and removes
// the log files), and renamed while this connection holds the file's exclusive lock, so that
// no tarvik writes it in between. False when it was not moved, with `why` empty while
// another process has it open (a later command moves it), else the reason.
bool move_database(const std::string& from, const std::string& to, std::string* why) {
    why->clear();
    std::string database = join_path(from, kDatabaseName);
    std::string target = join_path(to, kDatabaseName);
    DirectoryLock lock(from);
    if (!lock.held()) {
        *why = std::string("it cannot be locked: ") + strerror(errno);
        return false;
    }
    // Another command may have moved it while this one waited for the lock.
    if (exists(target) || !exists(database)) return false;
    std::optional<Store> store = Store::open(database, Store::Migrate::kNever, why);
    if (!store) return false;
    why->clear();
    sqlite3* db = store->connection();
    sqlite3_busy_timeout(db, 0);
    std::optional<std::string> mode;
    {
        Statement statement(db, "PRAGMA journal_mode=DELETE;");
        if (statement.ok() && sqlite3_step(statement.get()) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement.get(), 0);
            if (text) mode = reinterpret_cast<const char*>(text);
        }
    }
    if (mode != "delete" || sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    // Under the lock no other process can have put the file back into WAL mode, which
    // would have made its log beside the old name.
    bool moved = !exists(database + "-wal") && !exists(database + "-journal");
    // A rename never overwrites a file that came into the new place meanwhile.
    if (moved && renameat2(AT_FDCWD, database.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        *why = errno == EXDEV ? "they are on different file systems" : strerror(errno);
        moved = false;
    }
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (!moved) return false;
    // A stale shared-memory file of the old place would only be rebuilt; it goes too.
    unlink((database + "-shm").c_str());
    sync_directory(to);
    sync_directory(from);
    return true;
}

// The directory whose history.db the command opens, created where missing, after the checks
// on it; `note` is what to say on stderr. With `may_move` a history left in the old place
// is moved to the new one first.
std::optional<std::string> history_directory(bool may_move, std::string* note, std::string* err) {
    note->clear();
    std::optional<std::string> directory = data_dir();
    if (!directory) {
        *err = "Failed to create data directory: ";
        return std::nullopt;
    }
    // Releases before XDG_DATA_HOME was honoured kept the history under the home: where
    // it is only there, it stays in use until a foreground command moves it.
    std::optional<std::string> before = home_data_dir();
    std::string old_database = before ? join_path(*before, kDatabaseName) : "";
    bool left_behind = before && *before != *directory && exists(old_database) &&
                       !exists(join_path(*directory, kDatabaseName)) && !same_directory(*before, *directory);
    if (left_behind) {
        if (std::string problem = directory_trust_problem(*before); !problem.empty()) {
            *err = problem;
            return std::nullopt;
        }
        if (!may_move) return before;
        if (!ensure_directory_exists(*directory)) {
            *err = "Failed to create data directory: " + *directory;
            return std::nullopt;
        }
        if (std::string problem = directory_trust_problem(*directory); !problem.empty()) {
            *err = problem;
            return std::nullopt;
        }
        std::string why;
        if (move_database(*before, *directory, &why)) {
            *note = "tarvik: moved the history from " + old_database + " to " + join_path(*directory, kDatabaseName);
            return directory;
        }
        if (!why.empty()) {
            *note = "tarvik: the history stays in " + old_database + ": it cannot be moved to " +
                    join_path(*directory, kDatabaseName) + " (" + why + ")";
        }
        if (exists(old_database)) return before;
    }
    if (!ensure_directory_exists(*directory)) {
        *err = "Failed to create data directory: " + *directory;
        return std::nullopt;
    }
    if (std::string problem = directory_trust_problem(*directory); !problem.empty()) {
        *err = problem;
        return std::nullopt;
    }
    return directory;
}

// Opens the database in `directory`. Rows a record could not write wait in the spool for the
// first command that can: one that cannot move them now (the lock is busy, the store is read
// only) leaves them there for the next, and nothing is lost either way.
std::optional<Store> open_in(const std::string& directory, Store::Migrate migrate, Store::Access access,
                             std::string* err, StoreFault* fault) {
    std::optional<Store> store = Store::open(join_path(directory, kDatabaseName), migrate, err, access, fault);
    if (std::optional<std::string> state = state_dir(); store && store->writable() && state) {
        std::string ignored;
        Admission admission = Admission::of_settings();
        spool_move_in(*state, *store, admission, &ignored);
    }
    return store;
}

}  // namespace

std::optional<Store> cli_open_store(Store::Migrate migrate, Store::Access access) {
    std::string err;
    std::string note;
    std::optional<std::string> directory = history_directory(true, &note, &err);
    if (!note.empty()) print_message("%s\n", note.c_str());
    std::optional<Store> store;
    if (directory) store = open_in(*directory, migrate, access, &err, nullptr);
    // A store that opened may still bring a warning.
    if (!err.empty()) print_message("%s\n", err.c_str());
    return store;
}

std::optional<Store> cli_open_store(Store::Migrate migrate, std::string* err, StoreFault* fault, std::string* note) {
    err->clear();
    if (fault) *fault = StoreFault::kOther;
    std::string unsaid;
    std::optional<std::string> directory = history_directory(note != nullptr, note ? note : &unsaid, err);
    if (!directory) return std::nullopt;
    return open_in(*directory, migrate, Store::Access::kWrite, err, fault);
}

