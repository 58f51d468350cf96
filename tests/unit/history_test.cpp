/*
 * Feeds shell history text to the bash and zsh readers and checks what lands in the database. The
 * text is wrapped as a memory stream, a reader stores its commands in one transaction on the
 * shared connection, and its return value is the number of rows committed. Tests compare that
 * number with the table's row count and ask SQLite whether a transaction is still open. The
 * connection must be open before a reader runs, which SetUp sees to.
 */
#include "history.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db.h"

namespace {

// A fresh store in a temporary directory for each test.
class HistoryStream : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-history-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        ASSERT_TRUE(db_init((directory_ + "/history.db").c_str()));
    }
    void TearDown() override {
        db_close();
        // The empty suffix is the database itself. SQLite may have removed the side files at the
        // close, and remove then merely fails; the directory goes last because it must be empty.
        for (const char* suffix : {"", "-wal", "-shm"}) remove((directory_ + "/history.db" + suffix).c_str());
        remove(directory_.c_str());
    }
    static int64_t row_count() {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_get_conn(), "SELECT COUNT(*) FROM history", -1, &statement, nullptr);
        sqlite3_step(statement);
        int64_t count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }
    // Takes the text by value so that the stream has a writable buffer of its own, alive until
    // fclose. The size leaves out the closing NUL, so the reader meets the end right after the
    // last character.
    static int32_t read_text(int32_t (*reader)(FILE*), std::string text) {
        FILE* stream = fmemopen(text.data(), text.size(), "r");
        int32_t stored = reader(stream);
        fclose(stream);
        return stored;
    }

private:
    std::string directory_;
};

struct ReaderCase {
    const char* name;
    int32_t (*reader)(FILE*);
    const char* text;
};

// Both texts hold two commands: the "#1700000000" line in the bash text is a timestamp and not a
// command, and the zsh lines carry theirs before the semicolon.
const ReaderCase kReaders[] = {
    {"bash", history_read_bash, "ls\n#1700000000\npwd\n"},
    {"zsh", history_read_zsh, ": 1:0;ls\n: 2:0;pwd\n"},
};

// The temporary trigger adds a child row pointing at parent 1, which does not exist. The inserts
// themselves succeed, so a reader that counted them would return 2; the refused commit must make
// it 0.
TEST_F(HistoryStream, FailedCommitIsReportedAndCountsNothing) {
    // A deferred foreign key is checked at the commit, which then fails.
    ASSERT_EQ(sqlite3_exec(db_get_conn(),
                           "PRAGMA foreign_keys=ON;"
                           "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
                           "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                           "CREATE TEMP TRIGGER orphan AFTER INSERT ON main.history BEGIN INSERT INTO child VALUES (1); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_text(entry.reader, entry.text), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Commit failed: FOREIGN KEY constraint failed\n");
        EXPECT_EQ(row_count(), 0);
        // The failed transaction is not left open for whatever runs next.
        EXPECT_TRUE(sqlite3_get_autocommit(db_get_conn()));
    }
}

TEST_F(HistoryStream, ReadersCountCommittedRowsAndCloseTheirTransaction) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, entry.text), 2);
        // SQLite reports autocommit as on when no transaction is open.
        EXPECT_TRUE(sqlite3_get_autocommit(db_get_conn()));
    }
    // Two rows from each of the two readers; the second reader's equal commands are stored again,
    // not merged.
    EXPECT_EQ(row_count(), 4);
}

TEST_F(HistoryStream, LinesFarBeyondAnyBufferStayWhole) {
    // One mebibyte per line. The second copy has no newline after it, so the last line must count
    // without one, and the zsh reader must accept lines that lack its time prefix.
    std::string line(1 << 20, 'x');
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, line + "\n" + line), 2);
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_get_conn(), "SELECT length(command) FROM history", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) EXPECT_EQ(sqlite3_column_int(statement, 0), 1 << 20);
    sqlite3_finalize(statement);
    EXPECT_EQ(row_count(), 4);
}

}  // namespace
