#include "search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "db.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Row {
    const char* command;
    const char* cwd;
    const char* hostname;
    const char* session;
    int32_t exit_code;
    int64_t timestamp;
};

// The target row matches every filter below; each other row misses exactly one of them,
// so a parameter bound to the wrong place finds nothing or the wrong row.
const Row kFixture[] = {
    {"make test", "/src", "box", "s9", 2, 100},
    {"make tesT", "/src", "box", "s9", 0, 101},     // wrong exit status
    {"make test", "/srv", "box", "s9", 2, 102},     // wrong directory
    {"make test", "/src", "s9", "s9", 2, 103},      // wrong host
    {"make test", "/src", "box", "box", 2, 104},    // wrong session
    {"make", "/src", "box", "s9", 2, 105},          // wrong command
    {"git status", "", "other", "s1", 0, 50},
};

class Search : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-search-XXXXXX";
        dir_ = mkdtemp(pattern);
        ASSERT_TRUE(db_init((dir_ + "/history.db").c_str()));
    }
    void TearDown() override {
        db_close();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void add(const Row& row) {
        HistoryEntry e{};
        e.command = const_cast<char*>(row.command);
        e.cwd = const_cast<char*>(row.cwd);
        e.exit_code = row.exit_code;
        e.duration = 7;
        e.hostname = const_cast<char*>(row.hostname);
        e.username = const_cast<char*>("user");
        e.shell = const_cast<char*>("bash");
        e.session = const_cast<char*>(row.session);
        e.timestamp = row.timestamp;
        ASSERT_TRUE(db_add_history(&e));
    }
    void add_fixture() {
        for (const Row& row : kFixture) add(row);
    }

    static SearchFilter any() {
        SearchFilter filter{};
        filter.exit_code = -1;
        return filter;
    }

    // The timestamps of the result, in result order.
    static std::vector<int64_t> times(const SearchFilter& filter) {
        EntryList* list = search_perform(&filter);
        EXPECT_NE(list, nullptr);
        std::vector<int64_t> found;
        if (!list) return found;
        for (int32_t i = 0; i < list->count; i++) found.push_back(list->items[i]->timestamp);
        search_free_result(list);
        return found;
    }

    std::string dir_;
};

TEST_F(Search, EveryFilterTogetherFindsOnlyTheRowMatchingAll) {
    add_fixture();
    SearchFilter filter = any();
    filter.query = "MAKE TE";
    filter.cwd = "/src";
    filter.hostname = "box";
    filter.session = "s9";
    filter.exit_code = 2;
    EntryList* list = search_perform(&filter);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    const HistoryEntry* entry = list->items[0];
    EXPECT_STREQ(entry->command, "make test");
    EXPECT_STREQ(entry->cwd, "/src");
    EXPECT_STREQ(entry->hostname, "box");
    EXPECT_STREQ(entry->session, "s9");
    EXPECT_STREQ(entry->username, "user");
    EXPECT_STREQ(entry->shell, "bash");
    EXPECT_EQ(entry->exit_code, 2);
    EXPECT_EQ(entry->duration, 7);
    EXPECT_EQ(entry->timestamp, 100);
    EXPECT_EQ(entry->id, 1);
    search_free_result(list);
}

TEST_F(Search, EachFilterAloneNarrowsTheResult) {
    add_fixture();
    struct Case {
        const char* name;
        SearchFilter filter;
        std::vector<int64_t> expected;
    };
    auto with = [](auto change) {
        SearchFilter filter = any();
        change(filter);
        return filter;
    };
    const Case cases[] = {
        {"no filter", any(), {105, 104, 103, 102, 101, 100, 50}},
        {"empty query", with([](SearchFilter& f) { f.query = ""; }), {105, 104, 103, 102, 101, 100, 50}},
        {"query", with([](SearchFilter& f) { f.query = "test"; }), {104, 103, 102, 101, 100}},
        {"underscore", with([](SearchFilter& f) { f.query = "git_st"; }), {50}},
        {"percent", with([](SearchFilter& f) { f.query = "m%s"; }), {104, 103, 102, 101, 100}},
        {"empty cwd", with([](SearchFilter& f) { f.cwd = ""; }), {50}},
        {"host", with([](SearchFilter& f) { f.hostname = "s9"; }), {103}},
        {"host is exact", with([](SearchFilter& f) { f.hostname = "BOX"; }), {}},
        {"session", with([](SearchFilter& f) { f.session = "box"; }), {104}},
        {"exit", with([](SearchFilter& f) { f.exit_code = 0; }), {101, 50}},
        {"limit", with([](SearchFilter& f) { f.limit = 2; }), {105, 104}},
        {"offset", with([](SearchFilter& f) { f.limit = 2; f.offset = 1; }), {104, 103}},
        {"reverse", with([](SearchFilter& f) { f.limit = 2; f.offset = 1; f.reverse = true; }), {100, 101}},
        {"offset past the end", with([](SearchFilter& f) { f.offset = 7; }), {}},
        {"no match", with([](SearchFilter& f) { f.query = "nothing"; }), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(times(c.filter), c.expected) << c.name;
    }
}

TEST_F(Search, LimitsBelowOneMeanAHundredAndLargerOnesGrowTheList) {
    for (int i = 0; i < 450; i++) add({"cmd", "/", "h", "s", 0, i});
    struct Case {
        int32_t limit;
        size_t count;
    };
    for (Case c : {Case{0, 100}, Case{-3, 100}, Case{101, 101}, Case{450, 450}, Case{1000, 450}}) {
        SearchFilter filter = any();
        filter.limit = c.limit;
        std::vector<int64_t> found = times(filter);
        ASSERT_EQ(found.size(), c.count) << c.limit;
        EXPECT_EQ(found.front(), 449) << c.limit;
        EXPECT_EQ(found.back(), static_cast<int64_t>(450 - c.count)) << c.limit;
    }
}

TEST_F(Search, AQueryOfAnyLengthKeepsBothWildcards) {
    std::string query(2000, 'q');
    std::string inside = "a" + query + "b";
    add({inside.c_str(), "/", "h", "s", 0, 1});
    add({query.substr(1).c_str(), "/", "h", "s", 0, 2});
    SearchFilter filter = any();
    filter.query = query.c_str();
    EXPECT_EQ(times(filter), std::vector<int64_t>{1});
}

TEST_F(Search, AnEmptyResultIsAListWithNoItems) {
    SearchFilter filter = any();
    EntryList* list = search_perform(&filter);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    search_free_result(list);
    search_free_result(nullptr);
}

TEST_F(Search, NoFilterOrNoConnectionGivesNone) {
    EXPECT_EQ(search_perform(nullptr), nullptr);
    db_close();
    SearchFilter filter = any();
    CaptureStderr();
    EXPECT_EQ(search_perform(&filter), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(Search, AStatementThatCannotBePreparedIsReported) {
    ASSERT_EQ(sqlite3_exec(db_get_conn(), "DROP TABLE history;", nullptr, nullptr, nullptr), SQLITE_OK);
    SearchFilter filter = any();
    CaptureStderr();
    EXPECT_EQ(search_perform(&filter), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Search prepare failed: no such table: history\n");
}

}  // namespace
