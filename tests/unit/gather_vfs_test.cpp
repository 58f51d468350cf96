#include "store/gather_vfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>
#include <string>

namespace {

class Connection {
public:
    Connection(const std::string& path, const char* vfs, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_URI, vfs), SQLITE_OK);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* get() const { return db_; }
    int exec(const std::string& sql) const { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    std::string text(const std::string& sql) const {
        sqlite3_stmt* statement = nullptr;
        std::string value = "(failed)";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* column = sqlite3_column_text(statement, 0);
            value = column ? reinterpret_cast<const char*>(column) : "";
        }
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

class GatherVfsTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-gather-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/history.db";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_, path_;
};

// What one connection commits with its writes gathered, another (through the system's
// VFS) reads at once; and what a checkpoint copies is in the file itself, read without the
// log. Each transaction writes megabytes, far past one gathered write.
TEST_F(GatherVfsTest, WritesReachOtherConnectionsAndTheFile) {
    ASSERT_NE(gather_vfs_name(), nullptr);
    Connection writer(path_, gather_vfs_name());
    ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                          " CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB);"),
              SQLITE_OK);
    ASSERT_EQ(gather_writes(writer.get(), true), SQLITE_OK);
    Connection reader(path_, nullptr);
    ASSERT_EQ(writer.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                          " INSERT INTO t SELECT i, randomblob(1500) FROM n; COMMIT;"),
              SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT count(*) || ' ' || sum(length(body)) FROM t;"), "3000 4500000");
    // A rolled back transaction leaves nothing; the one after it is read whole.
    ASSERT_EQ(writer.exec("BEGIN; UPDATE t SET body = zeroblob(10); ROLLBACK;"), SQLITE_OK);
    ASSERT_EQ(writer.exec("BEGIN; DELETE FROM t WHERE id % 2 = 0; UPDATE t SET body = randomblob(900); COMMIT;"),
              SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT count(*) || ' ' || sum(length(body)) FROM t;"), "1500 1350000");
    EXPECT_EQ(reader.text("PRAGMA integrity_check;"), "ok");
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    Connection file("file:" + path_ + "?immutable=1", nullptr, SQLITE_OPEN_READONLY);
    EXPECT_EQ(file.text("SELECT count(*) || ' ' || sum(length(body)) FROM t;"), "1500 1350000");
    EXPECT_EQ(file.text("PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(gather_writes(writer.get(), false), SQLITE_OK);
}

// Below FULL a commit publishes its frames without syncing (flushing) them first, and a
// connection through another VFS has nothing to gather: both are refused.
TEST_F(GatherVfsTest, RefusedWhereItCannotHold) {
    Connection normal(path_, gather_vfs_name());
    ASSERT_EQ(normal.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), SQLITE_OK);
    EXPECT_EQ(gather_writes(normal.get(), true), SQLITE_MISUSE);
    Connection plain(path_, nullptr);
    ASSERT_EQ(plain.exec("PRAGMA synchronous = FULL;"), SQLITE_OK);
    EXPECT_EQ(gather_writes(plain.get(), true), SQLITE_NOTFOUND);
}

}  // namespace
