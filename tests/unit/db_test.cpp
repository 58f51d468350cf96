/*
 * Exercises the history store's C-style calls against a real SQLite file, reading the results back
 * with plain SQL on the same connection. The connection is shared state behind db_init, db_close
 * and db_get_conn, so a test opens it first and the fixture closes it at the end. Tests start from
 * a complete entry and change the fields they care about. Error paths are checked through the
 * exact text on stderr and through whether a connection remains.
 */
#include "db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A database in a fresh directory; the connection is closed and the files removed after.
class Store : public testing::Test {
protected:
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array and not
    // a literal. The database file itself is not made here; its path stays free for db_init or a
    // second connection.
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-db-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/history.db";
    }
    // The connection goes first, so SQLite is done with the file and its side files before the
    // directory is removed. This also runs for tests that closed already or had their open
    // refused.
    void TearDown() override {
        db_close();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The entry borrows its strings: the casts only satisfy the char* fields, and nothing here is
    // allocated, so the caller's command must outlive the entry.
    HistoryEntry entry(const char* command) {
        HistoryEntry e{};
        e.command = const_cast<char*>(command);
        e.cwd = const_cast<char*>("/tmp");
        e.exit_code = 3;
        e.duration = 40;
        e.hostname = const_cast<char*>("host");
        e.username = const_cast<char*>("user");
        e.shell = const_cast<char*>("zsh");
        e.session = const_cast<char*>("s1");
        e.timestamp = 1700000000;
        return e;
    }

    // Gives the first column of the first row, or -1 when there is no row. A statement that fails
    // to prepare stays null, which makes the step fail and also ends in -1, so a bad query cannot
    // pass as a count of 0.
    int64_t scalar(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_get_conn(), sql, -1, &statement, nullptr), SQLITE_OK) << sql;
        int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return value;
    }

    // Drops the file type bits, so a regular file with st_mode 0100600 compares as 0600.
    mode_t file_mode(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(Store, StoresEveryFieldOfAnEntry) {
    ASSERT_TRUE(db_init(path_.c_str()));
    HistoryEntry e = entry("git status");
    e.exit_code = -7;
    e.duration = -1;
    e.timestamp = 5000000000;  // beyond 32 bits
    // An empty text is a value and is stored as one, unlike a null pointer, which the NOT NULL
    // columns refuse.
    e.cwd = const_cast<char*>("");
    ASSERT_TRUE(db_add_history(&e));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_get_conn(),
                                 "SELECT command, cwd, exit_code, duration, hostname, username, shell, session, "
                                 "timestamp, created_at IS NOT NULL, updated_at IS NOT NULL FROM history",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Copies the text, because SQLite's pointer is valid just until the next step or the finalize.
    auto text = [&](int column) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))); };
    EXPECT_EQ(text(0), "git status");
    EXPECT_EQ(text(1), "");
    EXPECT_EQ(sqlite3_column_int(statement, 2), -7);
    EXPECT_EQ(sqlite3_column_int(statement, 3), -1);
    EXPECT_EQ(text(4), "host");
    EXPECT_EQ(text(5), "user");
    EXPECT_EQ(text(6), "zsh");
    EXPECT_EQ(text(7), "s1");
    EXPECT_EQ(sqlite3_column_int64(statement, 8), 5000000000);
    EXPECT_EQ(sqlite3_column_int(statement, 9), 1);
    EXPECT_EQ(sqlite3_column_int(statement, 10), 1);
    // A second step that finds no row proves that one call stored one row.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
}

TEST_F(Store, RefusesAnAbsentTextWithTheEnginesMessage) {
    struct Case {
        // A pointer to member lets one loop blank a different text field in each pass while the
        // others stay valid, so the message must name that very column.
        char* HistoryEntry::*field;
        const char* column;
    };
    const Case cases[] = {
        {&HistoryEntry::command, "command"}, {&HistoryEntry::cwd, "cwd"},
        {&HistoryEntry::hostname, "hostname"}, {&HistoryEntry::username, "username"},
        {&HistoryEntry::shell, "shell"}, {&HistoryEntry::session, "session"},
    };
    ASSERT_TRUE(db_init(path_.c_str()));
    for (const Case& c : cases) {
        HistoryEntry e = entry("ls");
        e.*c.field = nullptr;
        // Captured anew in each pass, so a message is compared alone and not with those of earlier
        // passes.
        CaptureStderr();
        EXPECT_FALSE(db_add_history(&e));
        EXPECT_EQ(GetCapturedStderr(),
                  std::string("Insert failed: NOT NULL constraint failed: history.") + c.column + "\n");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
    // A refused row leaves the store usable.
    HistoryEntry good = entry("ls");
    EXPECT_TRUE(db_add_history(&good));
}

TEST_F(Store, IdsOnlyGrowAndAreNotUsedAgain) {
    ASSERT_TRUE(db_init(path_.c_str()));
    HistoryEntry e = entry("a");
    ASSERT_TRUE(db_add_history(&e));
    ASSERT_TRUE(db_add_history(&e));  // no de-duplication
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 2);
    EXPECT_EQ(scalar("SELECT min(id) FROM history"), 1);
    EXPECT_EQ(scalar("SELECT max(id) FROM history"), 2);
    // Removes the highest id. A plain INTEGER PRIMARY KEY would hand out 2 again, being the
    // largest id left plus one; the expected 3 needs AUTOINCREMENT's memory of ids once used.
    ASSERT_EQ(sqlite3_exec(db_get_conn(), "DELETE FROM history WHERE id = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(db_add_history(&e));
    EXPECT_EQ(scalar("SELECT max(id) FROM history"), 3);
}

TEST_F(Store, KeepsAnExistingDatabaseAsItWas) {
    ASSERT_TRUE(db_init(path_.c_str()));
    HistoryEntry e = entry("kept");
    ASSERT_TRUE(db_add_history(&e));
    // Closing makes the next db_init run its whole schema set-up over a file that already has the
    // table and a row.
    db_close();
    EXPECT_EQ(db_get_conn(), nullptr);
    CaptureStderr();
    ASSERT_TRUE(db_init(path_.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(scalar("SELECT count(*) FROM history WHERE command = 'kept'"), 1);
    // In LIKE the underscore stands for any one character. SQLite's own sqlite_autoindex names do
    // not start with idx, so they are not counted.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 4);
}

TEST_F(Store, WithoutAConnectionNothingIsStoredOrPrinted) {
    HistoryEntry e = entry("ls");
    // One capture spans both states without a connection: before the first open and after the
    // close.
    CaptureStderr();
    EXPECT_FALSE(db_add_history(&e));
    ASSERT_TRUE(db_init(path_.c_str()));
    db_close();
    db_close();  // harmless
    EXPECT_FALSE(db_add_history(&e));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(db_get_conn(), nullptr);
    db_free_entry(nullptr);
}

TEST_F(Store, AFileThatCannotBeOpenedLeavesNoConnection) {
    // SQLite creates a missing file but not missing directories, so this open fails whatever the
    // user's rights.
    std::string missing = dir_ + "/no/such/dir/history.db";
    CaptureStderr();
    EXPECT_FALSE(db_init(missing.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "Error opening database: unable to open database file\n");
    EXPECT_EQ(db_get_conn(), nullptr);
}

TEST_F(Store, ASchemaThatCannotBeMadeClosesTheConnection) {
    // A view named history makes the table statement fail.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE VIEW history AS SELECT 1 AS command;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    CaptureStderr();
    EXPECT_FALSE(db_init(path_.c_str()));
    // SQLite gives this text when an index is put on a view, so set-up can fail after the open
    // succeeded, and the open connection must then be given up.
    EXPECT_EQ(GetCapturedStderr(), "Schema creation failed: views may not be indexed\n");
    EXPECT_EQ(db_get_conn(), nullptr);
}

TEST_F(Store, ANewDatabaseAndItsSideFilesArePrivate) {
    // With an empty umask nothing is masked away, so 0600 has to come from the store itself. The
    // umask belongs to the whole process: results are kept in variables and asserted after it is
    // restored, since a failed ASSERT returns at once.
    mode_t previous = umask(0);
    bool opened = db_init(path_.c_str());
    HistoryEntry e = entry("ls");
    bool stored = opened && db_add_history(&e);
    umask(previous);
    ASSERT_TRUE(stored);
    // The write-ahead log and the shared-memory index exist while the connection is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(file_mode(path_ + suffix), 0600u) << suffix;
    }
}

TEST_F(Store, AnExistingFileKeepsItsMode) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA user_version = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Differs from the 0600 of a new database, so a mode forced on at every open would show.
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_TRUE(db_init(path_.c_str()));
    EXPECT_EQ(file_mode(path_), 0640u);
}

}  // namespace
