#include "shell/spool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <string>
#include <tuple>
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
    Admission admission_;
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
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 0);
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
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 0);
    EXPECT_EQ(read().size(), 2u);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 2) << err;
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 0);
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 2);
}

// What the fish hook's printf writes for one command.
std::string prompt_file(const std::string& command, const std::string& directory, const std::string& seq = "7") {
    std::string parts[] = {"tarvik fish 1", "2", "41", seq, "S1==", "box", directory, command, "end"};
    std::string out;
    for (const std::string& part : parts) out += part + '\0';
    return out;
}

class PromptFileTest : public SpoolTest {
protected:
    // Writes `data` as the fish hook's file `name`, last written at `seconds`.`micros`.
    void write(const std::string& name, const std::string& data, time_t seconds = 1797000000, long micros = 250000) {
        std::string err;
        ASSERT_TRUE(spool_prepare(state_, &err)) << err;
        std::string path = spool_dir() + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        struct timespec times[2] = {{seconds, micros * 1000}, {seconds, micros * 1000}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

// Bytes no shell field could hold as text in a record's file: newlines, the other
// format's markers, bytes that are no UTF-8.
TEST_F(PromptFileTest, EveryFieldComesBackWithTheFilesTimeAsTheEndTime) {
    std::string command = "printf '%s\\n' 'a\nend\n' \xff\xfe\ntarvik spool 1\n";
    write("S1==-7.fish", prompt_file(command, "/src/new\nline dir"));
    std::vector<SpooledRow> rows = read();
    ASSERT_EQ(rows.size(), 1u);
    const Entry& entry = rows[0].entry;
    EXPECT_EQ(entry.command, command);
    EXPECT_EQ(entry.cwd, "/src/new\nline dir");
    EXPECT_EQ(std::tuple(entry.exit_code, entry.duration, entry.seq), std::tuple(2, 41, int64_t{7}));
    EXPECT_EQ(std::tuple(entry.session, entry.hostname, entry.shell), std::tuple("S1==", "box", "fish"));
    EXPECT_EQ(entry.ended_us, 1797000000250000);
    EXPECT_EQ(entry.timestamp, 1797000000);
}

// fish writes the file in place: until its last byte it is no row, and no mover removes it.
TEST_F(PromptFileTest, AFileNotWrittenToItsEndIsNoRowAndStays) {
    std::string whole = prompt_file("make -j8", "/src");
    std::string err;
    auto store = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    for (size_t size = 0; size < whole.size(); size++) {
        write("S1==-7.fish", whole.substr(0, size), time(nullptr));
        EXPECT_TRUE(read().empty()) << size;
        EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 0) << size;
        EXPECT_TRUE(std::ifstream(spool_dir() + "/S1==-7.fish").good()) << size;
    }
    write("S1==-7.fish", whole + "x");
    EXPECT_TRUE(read().empty());
    write("S1==-7.fish", whole);
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 1) << err;
    EXPECT_FALSE(std::ifstream(spool_dir() + "/S1==-7.fish").good());
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 1);
}

// Only a file that can never be a row is moved aside, whole; the rows beside it go in, and
// a fish file that may still be on its way stays.
TEST_F(PromptFileTest, AFileThatCanNeverBeARowIsMovedAsideWholeAndTheOthersGoIn) {
    std::string whole = prompt_file("make -j8", "/src", "5");
    std::string random(3 << 20, '\0');
    for (size_t i = 0; i < random.size(); i++) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* what;
        std::string name;
        std::string data;
        time_t written;
        bool moved;
    } cases[] = {
        {"a row cut short", "00000000000000000001-000000000001-1-0.row", "tarvik spool 1\n0 5 1 1", 1797000000, true},
        {"a row emptied", "00000000000000000002-000000000002-1-0.row", "", time(nullptr), true},
        {"a row of random bytes", "00000000000000000003-000000000003-1-0.row", random, time(nullptr), true},
        {"a fish file with bytes after its end", "S1==-5.fish", whole + "x", time(nullptr), true},
        {"a fish file with a byte flipped", "S1==-6.fish", "T" + whole.substr(1), time(nullptr), true},
        {"a fish file being written", "S1==-7.fish", whole.substr(0, 20), time(nullptr), false},
        {"an empty fish file being written", "S1==-8.fish", "", time(nullptr), false},
    };
    std::string err;
    auto store = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    for (const Case& c : cases) write(c.name, c.data, c.written);
    write("S2==-1.fish", prompt_file("whole", "/src", "1"));
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 1) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 1);
    int moved = 0;
    for (const Case& c : cases) {
        std::ifstream kept(state_ + "/" + kQuarantineName + "/" + c.name, std::ios::binary);
        EXPECT_EQ(kept.good(), c.moved) << c.what;
        EXPECT_EQ(std::ifstream(spool_dir() + "/" + c.name).good(), !c.moved) << c.what;
        if (c.moved) {
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), c.data)
                << c.what;
        }
        moved += c.moved;
    }
    EXPECT_EQ(spool_quarantined(state_), moved);
}

// Its writer died, or the file was cut: it can no longer become a row, and is moved aside
// whole.
TEST_F(PromptFileTest, AFileLeftUnfinishedForTenMinutesIsMovedAside) {
    std::string err;
    auto store = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    std::string whole = prompt_file("ls", "/src");
    write("S1==-8.fish", whole.substr(0, whole.size() - 1), time(nullptr) - 601);
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 0);
    EXPECT_FALSE(std::ifstream(spool_dir() + "/S1==-8.fish").good());
    std::ifstream kept(state_ + "/" + kQuarantineName + "/S1==-8.fish", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              whole.substr(0, whole.size() - 1));
}

// The files of several shells go in by their end times; a file read again (a watcher
// stopped between the commit and the removal) is the same row, which is not stored twice;
// a blank command is kept out, its file removed.
TEST_F(PromptFileTest, RowsMoveInByEndTimeOnceAndABlankOneIsOnlyRemoved) {
    std::string err;
    auto store = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(store) << err;
    write("S1==-2.fish", prompt_file("second", "/src", "2"), 1797000000, 300000);
    write("S2==-1.fish", prompt_file("first", "/src", "1"), 1797000000, 200000);
    write("S1==-3.fish", prompt_file(" \t", "/src", "3"), 1797000000, 400000);
    std::vector<SpooledRow> rows = read();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].entry.command, " \t");
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 2) << err;
    EXPECT_TRUE(read().empty());
    // The same file again, as a mover stopped before its removal leaves it (a copy: a
    // stored row's file is zeroed as it goes).
    write("S1==-2.fish", prompt_file("second", "/src", "2"), 1797000000, 300000);
    EXPECT_EQ(spool_move_in(state_, *store, admission_, &err), 1) << err;
    Statement listed(store->connection(), "SELECT command FROM history ORDER BY id");
    std::vector<std::string> commands;
    while (sqlite3_step(listed.get()) == SQLITE_ROW) {
        commands.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(listed.get(), 0)));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PromptFileTest, ThePreparedSpoolIsTheOwnersAloneAlsoWhereItWasWider) {
    std::string err;
    ASSERT_TRUE(spool_prepare(state_, &err)) << err;
    ASSERT_EQ(chmod(spool_dir().c_str(), 0777), 0);
    ASSERT_TRUE(spool_prepare(state_, &err)) << err;
    struct stat info {};
    ASSERT_EQ(stat(spool_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
