#include "spool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// A state directory in a fresh directory, removed afterwards.
class SpoolTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-spool-XXXXXX";
        dir_ = mkdtemp(pattern);
        state_ = dir_ + "/state/tarvik";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static Entry entry(const std::string& command, int64_t ended_us) {
        Entry e;
        e.command = command;
        e.cwd = "/src";
        e.exit_code = 1;
        e.duration = 30;
        e.hostname = "box";
        e.username = "ada";
        e.shell = "bash";
        e.session = "s1";
        e.ended_us = ended_us;
        e.timestamp = ended_us / 1000000;
        e.seq = 4;
        return e;
    }

    std::vector<SpooledRow> read() {
        std::vector<SpooledRow> rows;
        std::string err;
        EXPECT_TRUE(spool_read(state_, &rows, &err)) << err;
        return rows;
    }

    std::string spool_dir() const { return state_ + "/" + kSpoolName; }

    std::string dir_;
    std::string state_;
};

bool same(const Entry& a, const Entry& b) {
    return a.command == b.command && a.cwd == b.cwd && a.hostname == b.hostname && a.username == b.username &&
           a.shell == b.shell && a.session == b.session && a.exit_code == b.exit_code && a.duration == b.duration &&
           a.timestamp == b.timestamp && a.ended_us == b.ended_us && a.seq == b.seq && a.absent == b.absent;
}

TEST_F(SpoolTest, ForgettingATextRemovesExactlyTheRowsOfThatText) {
    std::string err;
    for (auto [command, ended] : {std::pair{"export TOKEN=hunter2", 1}, std::pair{"ls", 2},
                                  std::pair{"export TOKEN=hunter2 ", 3}, std::pair{"export TOKEN=hunter2", 4}}) {
        ASSERT_TRUE(spool_add(state_, entry(command, 1797000000000000 + ended), &err)) << err;
    }
    EXPECT_EQ(spool_forget(state_, {"export TOKEN=hunter2", "pwd"}, &err), 2) << err;
    std::vector<std::string> left;
    for (const SpooledRow& row : read()) left.push_back(row.entry.command);
    EXPECT_EQ(left, (std::vector<std::string>{"ls", "export TOKEN=hunter2 "}));
    // A state directory without a spool holds nothing to forget.
    EXPECT_EQ(spool_forget(dir_ + "/none", {"ls"}, &err), 0);
}

TEST_F(SpoolTest, EveryFieldComesBackAsItWasKeptInTheOrderTheCommandsEnded) {
    std::vector<Entry> entries;
    // A command that holds the file's own markers, and a NUL byte among them.
    const char odd_text[] = "line one\nend\n\0tarvik spool 1\n";
    Entry odd = entry(std::string(odd_text, sizeof odd_text - 1), 1797000000000002);
    odd.cwd = "";
    odd.hostname = "h\xc3\xbcst 12\n";
    odd.exit_code = INT32_MIN;
    odd.duration = INT32_MAX;
    odd.seq = 0;
    odd.absent = kAbsentShell;
    entries.push_back(odd);
    Entry large = entry(std::string(1 << 20, 'x'), 1797000000000001);
    large.timestamp = -5;
    entries.push_back(large);
    entries.push_back(entry("first", 1797000000000000));
    for (const Entry& e : entries) {
        std::string err;
        ASSERT_TRUE(spool_add(state_, e, &err)) << err;
    }
    std::vector<SpooledRow> rows = read();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(same(rows[0].entry, entries[2]));
    EXPECT_TRUE(same(rows[1].entry, entries[1]));
    EXPECT_TRUE(same(rows[2].entry, entries[0]));
}

// However a file was cut (a crash while it was written, a full disk), it is not a row.
TEST_F(SpoolTest, AFileCutAnywhereOrWithBytesAfterItIsNoRow) {
    std::string err;
    ASSERT_TRUE(spool_add(state_, entry("make -j8", 1797000000000000), &err)) << err;
    std::vector<SpooledRow> rows = read();
    ASSERT_EQ(rows.size(), 1u);
    std::string path = spool_dir() + "/" + rows[0].name;
    std::ifstream in(path, std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t size = 0; size <= whole.size(); size++) {
        std::string cut = size < whole.size() ? whole.substr(0, size) : whole + "x";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << cut;
        EXPECT_TRUE(read().empty()) << size;
    }
}

TEST_F(SpoolTest, AMissingSpoolHoldsNoRowsAndMovesNone) {
    EXPECT_TRUE(read().empty());
    std::string err;
    auto store = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    EXPECT_EQ(spool_move_in(state_, *store, &err), 0);
}

// While another process holds the lock the rows stay; once it is free they move in, once.
TEST_F(SpoolTest, RowsMoveInOnlyWhenTheLockIsFreeAtOnce) {
    std::string err;
    std::string path = dir_ + "/history.db";
    auto store = Store::open(path, Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    ASSERT_TRUE(spool_add(state_, entry("ls", 1797000000000000), &err)) << err;
    ASSERT_TRUE(spool_add(state_, entry("pwd", 1797000000000001), &err)) << err;

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(spool_move_in(state_, *store, &err), 0);
    EXPECT_EQ(read().size(), 2u);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(spool_move_in(state_, *store, &err), 2) << err;
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(spool_move_in(state_, *store, &err), 0);
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 2);
}

}  // namespace
