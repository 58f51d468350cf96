#include "import.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// A fresh store in a temporary directory for each test, and the messages the readers
// report into it.
class ImportStream : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-import-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        store_ = open_store();
        ASSERT_TRUE(store_);
        events_.error = [this](const std::string& message) { errors_.push_back(message); };
    }
    void TearDown() override {
        store_.reset();
        std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    std::optional<Store> open_store() {
        std::string err;
        auto store = Store::open(directory_ + "/history.db", Store::Migrate::kIfLockFree, &err);
        EXPECT_EQ(err, "");
        return store;
    }
    int64_t scalar(const char* sql) { return query_int(store_->connection(), sql).value_or(-1); }
    bool exec(const char* sql) { return sqlite3_exec(store_->connection(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    using Reader = int32_t (*)(FILE*, Store&, const ImportEvents&);
    int32_t read_text(Reader reader, std::string text) {
        FILE* stream = fmemopen(text.empty() ? nullptr : text.data(), text.empty() ? 1 : text.size(), "r");
        int32_t stored = reader(stream, *store_, events_);
        fclose(stream);
        return stored;
    }

    std::string directory_;
    std::optional<Store> store_;
    ImportEvents events_;
    std::vector<std::string> errors_;
};

struct ReaderCase {
    const char* name;
    int32_t (*reader)(FILE*, Store&, const ImportEvents&);
    const char* text;  // two entries
};

const ReaderCase kReaders[] = {
    {"bash", import_bash, "ls\n#1700000000\npwd\n"},
    {"zsh", import_zsh, ": 1:0;ls\n: 2:0;pwd\n"},
};

TEST_F(ImportStream, FailedCommitIsReportedAndCountsNothing) {
    // A deferred foreign key is checked at the commit, which then fails.
    ASSERT_TRUE(exec("PRAGMA foreign_keys=ON;"
                     "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
                     "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                     "CREATE TEMP TRIGGER orphan AFTER INSERT ON main.history BEGIN INSERT INTO child VALUES (1); END;"));
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        errors_.clear();
        EXPECT_EQ(read_text(entry.reader, entry.text), 0);
        EXPECT_EQ(errors_, std::vector<std::string>{"Commit failed: FOREIGN KEY constraint failed"});
        EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
        // The failed transaction is not left open for whatever runs next.
        EXPECT_FALSE(store_->in_transaction());
    }
}

TEST_F(ImportStream, ReadersCountCommittedRowsAndCloseTheirTransaction) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, entry.text), 2);
        EXPECT_FALSE(store_->in_transaction());
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 4);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ImportStream, InsideTheCallersTransactionRowsAreCountedAndLeftToIt) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(exec("BEGIN;"));
        EXPECT_EQ(read_text(entry.reader, entry.text), 2);
        EXPECT_TRUE(store_->in_transaction());
        EXPECT_EQ(scalar("SELECT count(*) FROM history"), 2);
        ASSERT_TRUE(exec("ROLLBACK;"));
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ImportStream, LinesFarBeyondAnyBufferStayWhole) {
    std::string line(1 << 20, 'x');
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, line + "\n" + line), 2);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history WHERE length(command) = 1048576"), 4);
}

TEST_F(ImportStream, AFileOfANewerVersionIsRefusedOnceAndNotRead) {
    ASSERT_TRUE(exec("PRAGMA user_version = 99;"));
    store_ = open_store();
    ASSERT_TRUE(store_ && !store_->writable());
    int64_t lines_read = 0;
    events_.lines_read = [&](int64_t done, int64_t) { lines_read = done; };
    std::string many;
    for (int i = 0; i < 10000; i++) many += "ls\n";
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        errors_.clear();
        EXPECT_EQ(read_text(entry.reader, many), 0);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find("schema version 99"), std::string::npos) << errors_[0];
    }
    EXPECT_EQ(lines_read, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
}

}  // namespace
