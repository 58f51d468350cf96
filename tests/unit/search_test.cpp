#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/search_index.h"
#include "store/store.h"

namespace {

struct Row {
    std::string_view command;
    std::string_view cwd;
    std::string_view hostname;
    std::string_view session;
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

const SearchPath kPaths[] = {SearchPath::kAuto, SearchPath::kPlain, SearchPath::kIndex, SearchPath::kIndexAlong};

// A database in a fresh directory, removed after the test.
class Search : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-search-XXXXXX";
        dir_ = mkdtemp(pattern);
        open_store(Store::Migrate::kIfLockFree);
    }
    void TearDown() override {
        store_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void open_store(Store::Migrate migrate) {
        store_.reset();
        std::string err;
        store_ = Store::open(path(), migrate, &err);
        ASSERT_TRUE(store_) << err;
    }
    std::string path() const { return dir_ + "/history.db"; }
    sqlite3* db() const { return store_->connection(); }

    void add(const Row& row) {
        Entry entry;
        entry.command = std::string(row.command);
        entry.cwd = std::string(row.cwd);
        entry.exit_code = row.exit_code;
        entry.duration = 7;
        entry.hostname = std::string(row.hostname);
        entry.username = "user";
        entry.shell = "bash";
        entry.session = std::string(row.session);
        entry.timestamp = row.timestamp;
        std::string err;
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }
    // A row as a hook records it: the time its command ended and the session's sequence.
    void add_record(const std::string& command, int64_t ended_us, int64_t seq) {
        Entry entry;
        entry.command = command;
        entry.cwd = "/src";
        entry.hostname = "box";
        entry.username = "user";
        entry.shell = "bash";
        entry.session = "s1";
        entry.ended_us = ended_us;
        entry.seq = seq;
        std::string err;
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }
    void add_many(int count, const char* command, int64_t timestamp) {
        std::string err;
        ASSERT_TRUE(store_->begin(&err)) << err;
        for (int i = 0; i < count; i++) add({command, "/", "h", "s", 0, timestamp});
        ASSERT_TRUE(store_->commit(&err)) << err;
    }
    void add_fixture() {
        for (const Row& row : kFixture) add(row);
    }

    std::vector<Entry> run(const SearchRequest& request, SearchPath path = SearchPath::kAuto) {
        std::vector<Entry> found;
        std::string err;
        EXPECT_TRUE(search_run(*store_, request, &found, &err, path)) << err;
        return found;
    }
    // The timestamps of the result, in result order.
    std::vector<int64_t> times(const SearchRequest& request) {
        std::vector<int64_t> found;
        for (const Entry& entry : run(request)) found.push_back(entry.timestamp);
        return found;
    }
    std::vector<int64_t> ids(const SearchRequest& request, SearchPath path) {
        std::vector<int64_t> found;
        for (const Entry& entry : run(request, path)) found.push_back(entry.id);
        return found;
    }
    int64_t lag() { return search_index_lag(db()).value_or(-1); }

    std::string dir_;
    std::optional<Store> store_;
};

TEST_F(Search, EveryFilterTogetherFindsOnlyTheRowMatchingAll) {
    add_fixture();
    SearchRequest request;
    request.query = "MAKE TE";
    request.filters.cwd = "/src";
    request.filters.hostname = "box";
    request.filters.session = "s9";
    request.filters.exit_code = 2;
    std::vector<Entry> found = run(request);
    ASSERT_EQ(found.size(), 1u);
    const Entry& entry = found[0];
    EXPECT_EQ(entry.command, "make test");
    EXPECT_EQ(entry.cwd, "/src");
    EXPECT_EQ(entry.hostname, "box");
    EXPECT_EQ(entry.session, "s9");
    EXPECT_EQ(entry.username, "user");
    EXPECT_EQ(entry.shell, "bash");
    EXPECT_EQ(entry.exit_code, 2);
    EXPECT_EQ(entry.duration, 7);
    EXPECT_EQ(entry.timestamp, 100);
    EXPECT_EQ(entry.id, 1);
}

TEST_F(Search, EachFilterAloneNarrowsTheResult) {
    add_fixture();
    struct Case {
        const char* name;
        SearchRequest request;
        std::vector<int64_t> expected;
    };
    auto with = [](auto change) {
        SearchRequest request;
        change(request);
        return request;
    };
    const Case cases[] = {
        {"no filter", SearchRequest(), {105, 104, 103, 102, 101, 100, 50}},
        {"query", with([](SearchRequest& r) { r.query = "test"; }), {104, 103, 102, 101, 100}},
        {"underscore", with([](SearchRequest& r) { r.query = "git_st"; }), {50}},
        {"percent", with([](SearchRequest& r) { r.query = "m%s"; }), {104, 103, 102, 101, 100}},
        {"empty cwd", with([](SearchRequest& r) { r.filters.cwd = ""; }), {50}},
        {"host", with([](SearchRequest& r) { r.filters.hostname = "s9"; }), {103}},
        {"host is exact", with([](SearchRequest& r) { r.filters.hostname = "BOX"; }), {}},
        {"session", with([](SearchRequest& r) { r.filters.session = "box"; }), {104}},
        {"exit", with([](SearchRequest& r) { r.filters.exit_code = 0; }), {101, 50}},
        {"limit", with([](SearchRequest& r) { r.limit = 2; }), {105, 104}},
        {"offset", with([](SearchRequest& r) { r.limit = 2; r.offset = 1; }), {104, 103}},
        {"reverse", with([](SearchRequest& r) { r.limit = 2; r.offset = 1; r.reverse = true; }), {100, 101}},
        {"offset past the end", with([](SearchRequest& r) { r.offset = 7; }), {}},
        {"no match", with([](SearchRequest& r) { r.query = "nothing"; }), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(times(c.request), c.expected) << c.name;
    }
}

TEST_F(Search, LimitsBelowOneMeanAHundredAndLargerOnesGrowTheList) {
    for (int i = 0; i < 450; i++) add({"cmd", "/", "h", "s", 0, i});
    struct Case {
        int32_t limit;
        size_t count;
    };
    for (Case c : {Case{0, 100}, Case{-3, 100}, Case{101, 101}, Case{450, 450}, Case{1000, 450}}) {
        SearchRequest request;
        request.limit = c.limit;
        std::vector<int64_t> found = times(request);
        ASSERT_EQ(found.size(), c.count) << c.limit;
        EXPECT_EQ(found.front(), 449) << c.limit;
        EXPECT_EQ(found.back(), static_cast<int64_t>(450 - c.count)) << c.limit;
    }
}

TEST_F(Search, AQueryOfAnyLengthKeepsBothWildcards) {
    std::string query(2000, 'q');
    std::string inside = "a" + query + "b";
    std::string shorter = query.substr(1);
    add({inside.c_str(), "/", "h", "s", 0, 1});
    add({shorter.c_str(), "/", "h", "s", 0, 2});
    SearchRequest request;
    request.query = query;
    EXPECT_EQ(times(request), std::vector<int64_t>{1});
}

// Rows of one second (a fast typist, a history file without times) come newest first,
// whichever way the search goes.
TEST_F(Search, RowsOfOneSecondComeHigherIdFirstAndTheOtherWayWhenReversed) {
    add_many(3000, "echo deploy --env staging", 7);
    add_many(3, "echo deploy --env production", 7);
    ASSERT_EQ(search_index_lag(db()), 3003);
    std::string err;
    ASSERT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
    for (const char* query : {"", "deploy", "prod", "e_l", "y"}) {
        for (SearchPath path : kPaths) {
            SearchRequest request;
            request.query = query;
            request.limit = 4;
            SCOPED_TRACE(std::string("query '") + query + "' path " + std::to_string(static_cast<int>(path)));
            std::vector<int64_t> newest = ids(request, path);
            std::vector<int64_t> expected = {3003, 3002, 3001, 3000};
            if (request.query == "prod") expected.pop_back();
            EXPECT_EQ(newest, expected);
            request.reverse = true;
            expected = request.query == "prod" ? std::vector<int64_t>{3001, 3002, 3003}
                                               : std::vector<int64_t>{1, 2, 3, 4};
            EXPECT_EQ(ids(request, path), expected);
        }
    }
}

// The requests that take each way of searching: no query, a trigram, one character, a
// character around a wildcard; no filter, one, and three (whose walk is chosen among them);
// then the same oldest first.
std::vector<SearchRequest> every_kind_of_request(int32_t limit) {
    std::vector<SearchRequest> requests;
    for (bool reverse : {false, true}) {
        for (const char* query : {"", "deploy", "y", "e_l"}) {
            for (int filters = 0; filters < 3; filters++) {
                SearchRequest request;
                request.query = query;
                request.limit = limit;
                request.reverse = reverse;
                if (filters >= 1) request.filters.exit_code = 0;
                if (filters >= 2) {
                    request.filters.hostname = "box";
                    request.filters.cwd = "/src";
                }
                requests.push_back(request);
            }
        }
    }
    return requests;
}

std::string describe(const SearchRequest& request, SearchPath path) {
    return "query '" + request.query + "'" + (request.filters.exit_code ? " --exit" : "") +
           (request.filters.cwd ? " --cwd --host" : "") + (request.reverse ? " reversed" : "") + " path " +
           std::to_string(static_cast<int>(path));
}

// Records stored in another order than their commands ended (two background records
// racing, the second one committing first) come back in the order the commands ran, on
// every way of searching, whether the substring index covers them or not; records of one
// microsecond by their session's sequence.
TEST_F(Search, RecordsComeInTheOrderTheirCommandsEndedNotTheOrderTheyWereStored) {
    struct Stored {
        const char* command;
        int64_t ended_us;
        int64_t seq;
    };
    struct Case {
        const char* name;
        std::vector<Stored> rows;  // in the order they are stored
        std::vector<std::string> newest_first;
    };
    constexpr int64_t t = 1700000000000000;  // a whole second, in microseconds
    const Case cases[] = {
        {"the second of two records commits first",
         {{"deploy two", t + 200, 2}, {"deploy one", t + 100, 1}},
         {"deploy two", "deploy one"}},
        {"one microsecond, told apart by the sequence",
         {{"deploy two", t + 5, 8}, {"deploy one", t + 5, 7}},
         {"deploy two", "deploy one"}},
        {"across a second",
         {{"deploy two", t + 1000000, 1}, {"deploy one", t + 999999, 2}},
         {"deploy two", "deploy one"}},
        {"before 1970", {{"deploy two", -1, 4}, {"deploy one", -999999, 3}}, {"deploy two", "deploy one"}},
        {"three sessions interleaved",
         {{"deploy c2", t + 31, 2}, {"deploy a2", t + 30, 2}, {"deploy b1", t + 20, 1}, {"deploy c1", t + 11, 1},
          {"deploy a1", t + 10, 1}},
         {"deploy c2", "deploy a2", "deploy b1", "deploy c1", "deploy a1"}},
    };
    for (const Case& c : cases) {
        for (bool indexed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ""));
            ASSERT_EQ(sqlite3_exec(db(), "DELETE FROM history;", nullptr, nullptr, nullptr), SQLITE_OK);
            for (const Stored& row : c.rows) add_record(row.command, row.ended_us, row.seq);
            std::string err;
            if (indexed) {
                ASSERT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
            }
            for (const SearchRequest& request : every_kind_of_request(20)) {
                std::vector<std::string> expected = c.newest_first;
                if (request.reverse) std::reverse(expected.begin(), expected.end());
                for (SearchPath path : kPaths) {
                    std::vector<std::string> found;
                    for (const Entry& entry : run(request, path)) found.push_back(entry.command);
                    EXPECT_EQ(found, expected) << describe(request, path);
                }
            }
        }
    }
}

// A record stored before thousands of rows whose commands ended before it (a clock that
// ran ahead, a row from another machine) is proven newest: newest first through the index,
// the proof that no unread row comes first looks past the seconds, at the whole key.
TEST_F(Search, ARecordStoredBeforeRowsThatEndedEarlierInItsSecondStillComesFirst) {
    constexpr int64_t t = 1700000000000000;
    add_record("deploy late", t + 900000, 1);
    std::string err;
    ASSERT_TRUE(store_->begin(&err)) << err;
    for (int i = 0; i < 3000; i++) add_record("deploy early", t + 500000, 0);
    ASSERT_TRUE(store_->commit(&err)) << err;
    ASSERT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
    for (const SearchRequest& request : every_kind_of_request(4)) {
        if (request.reverse) continue;
        for (SearchPath path : kPaths) {
            std::vector<int64_t> found = ids(request, path);
            EXPECT_EQ(found, (std::vector<int64_t>{1, 3001, 3000, 2999})) << describe(request, path);
        }
    }
}

// A read that fails after some rows (here a command longer than the connection lets it
// read) fails the search, on every way, rather than ending the list early.
TEST_F(Search, AFailedReadInTheMiddleIsAnErrorNotAShorterList) {
    add_many(5, "make all", 1);
    add({("make " + std::string(5000, 'x')).c_str(), "/", "h", "s", 0, 2});
    add_many(5, "make all", 3);
    sqlite3_limit(db(), SQLITE_LIMIT_LENGTH, 1000);
    for (SearchPath path : kPaths) {
        for (const char* query : {"", "make", "ma"}) {
            SearchRequest request;
            request.query = query;
            std::vector<Entry> found;
            std::string err;
            SCOPED_TRACE(std::string("query '") + query + "' path " + std::to_string(static_cast<int>(path)));
            EXPECT_FALSE(search_run(*store_, request, &found, &err, path));
            EXPECT_EQ(err, "Search failed: string or blob too big");
            EXPECT_TRUE(found.empty());
        }
    }
}

// A stream hands out the rows before the one it cannot read, then fails with the engine's words.
TEST_F(Search, AStreamThatMeetsAFailedReadFailsAfterTheRowsBeforeIt) {
    add_many(3, "make all", 1);
    add({("make " + std::string(5000, 'x')).c_str(), "/", "h", "s", 0, 2});
    add_many(3, "make all", 3);
    sqlite3_limit(db(), SQLITE_LIMIT_LENGTH, 1000);
    SearchRequest request;
    request.reverse = true;
    int handed = 0;
    std::string err;
    EXPECT_FALSE(search_each(*store_, request, [&](const Entry&) { return ++handed > 0; }, &err));
    EXPECT_EQ(err, "Search failed: string or blob too big");
    EXPECT_EQ(handed, 3);
}

TEST_F(Search, AStatementThatCannotBePreparedIsReported) {
    ASSERT_EQ(sqlite3_exec(db(), "DROP TABLE history;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<Entry> found;
    std::string err;
    EXPECT_FALSE(search_run(*store_, SearchRequest(), &found, &err));
    EXPECT_EQ(err, "Search prepare failed: no such table: history");
}

// The catch-up is the command's to call: a search reads the rows above the mark as they
// are, and leaves the index alone.
TEST_F(Search, ASearchReadsRowsAboveTheMarkWithoutIndexingThem) {
    add_many(2500, "git status", 5);
    add({"sudo fsck /dev/sda1", "/", "h", "s", 0, 4});
    for (SearchPath path : kPaths) {
        SearchRequest request;
        request.query = "fsck";
        std::vector<Entry> found = run(request, path);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, 2501);
    }
    EXPECT_EQ(lag(), 2501);
}

// A fuzzy match looks among the newest kFuzzyWindow rows of the scope alone, in the picker's
// window and in a search alike; a substring looks at every row. Two old "kubectl apply" rows,
// then the window's rows, the newest of them "kubectl get pods".
struct RankedBoundCase {
    const char* query;
    SearchOrder order;
    SearchMatch match;
    std::vector<const char*> found;  // the commands, in the result's order
};

TEST_F(Search, AFuzzyQueryLooksAmongTheNewestRowsOfTheScopeOnly) {
    add_many(2, "kubectl apply -f app.yaml", 100);
    add_many(static_cast<int>(kFuzzyWindow) - 1, "ls -la", 200);
    add({"kubectl get pods", "/", "h", "s", 0, 300});
    const RankedBoundCase cases[] = {
        {"kbctl", SearchOrder::kNewest, SearchMatch::kFuzzy, {"kubectl get pods"}},
        {"kbctl", SearchOrder::kContext, SearchMatch::kFuzzy, {"kubectl get pods"}},
        {"kbapl", SearchOrder::kNewest, SearchMatch::kFuzzy, {}},
        {"kbapl", SearchOrder::kContext, SearchMatch::kFuzzy, {}},
        {"ctl ap", SearchOrder::kContext, SearchMatch::kSubstring,
         {"kubectl apply -f app.yaml", "kubectl apply -f app.yaml"}},
    };
    for (const RankedBoundCase& c : cases) {
        SCOPED_TRACE(c.query);
        SearchRequest request;
        request.query = c.query;
        request.order = c.order;
        request.match = c.match;
        request.unique = false;
        SearchKept kept;
        std::vector<Entry> typed;
        std::string err;
        // Typed up to the query: the picker's window, read on key by key.
        for (size_t k = 0; k <= request.query.size(); k++) {
            SearchRequest key = request;
            key.query = request.query.substr(0, k);
            ASSERT_TRUE(search_run_kept(*store_, key, &kept, &typed, &err)) << err;
        }
        std::vector<std::string> fresh, picked;
        for (const Entry& entry : run(request)) fresh.push_back(entry.command);
        for (const Entry& entry : typed) picked.push_back(entry.command);
        EXPECT_EQ(fresh, std::vector<std::string>(c.found.begin(), c.found.end()));
        EXPECT_EQ(picked, fresh);
    }
}

// The picker's window of rows grows past rows it first found below it by SQL (a text none of
// its rows held, asked again as the count asks): each row stays one candidate, whatever the
// keys typed after. Forty old "make deploy" rows, then more "ls -la" rows than the window's
// first read.
TEST_F(Search, TheRankedOrdersKeepEachCandidateOnceAsTheWindowGrows) {
    add_many(40, "make deploy", 100);
    add_many(2100, "ls -la", 200);
    const std::vector<std::vector<std::string>> typings = {
        {"make", "make", "make d", "make d", "make deploy"},
        {"dep", "dep", "deploy", "ls", "ls -"},
        {"", "", "l", "m", "m", "ma"},
    };
    for (const std::vector<std::string>& typing : typings) {
        SearchKept kept;
        for (const std::string& query : typing) {
            SCOPED_TRACE(query);
            SearchRequest request;
            request.query = query;
            request.order = SearchOrder::kContext;
            request.limit = 100000;
            std::vector<Entry> typed;
            std::string err;
            ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typed, &err)) << err;
            SearchRequest plain;
            plain.query = query;
            plain.limit = static_cast<int32_t>(kContextCandidates);
            std::vector<int64_t> expected = ids(plain, SearchPath::kPlain), found;
            for (const Entry& entry : typed) found.push_back(entry.id);
            std::sort(expected.begin(), expected.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected);
        }
    }
}

struct CatchUpCase {
    int rows;
    int64_t lag_allowed;
    int64_t lag_after;
};

class CatchUp : public Search, public testing::WithParamInterface<CatchUpCase> {};

TEST_P(CatchUp, IndexesEveryRowOnceTheLagIsAboveWhatIsAllowedAndReportsHowFarItGot) {
    const CatchUpCase& c = GetParam();
    add_many(c.rows, "ls -la", 1);
    std::vector<std::pair<int64_t, int64_t>> reported;
    Progress progress = [&reported](int64_t done, int64_t total) { reported.emplace_back(done, total); };
    std::string err;
    EXPECT_TRUE(search_index_catch_up(*store_, c.lag_allowed, progress, &err)) << err;
    EXPECT_EQ(lag(), c.lag_after);
    if (c.lag_after == c.rows) {
        EXPECT_TRUE(reported.empty());
        return;
    }
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), std::make_pair(int64_t{c.rows}, int64_t{c.rows}));
    for (size_t i = 1; i < reported.size(); i++) EXPECT_LT(reported[i - 1].first, reported[i].first);
}

INSTANTIATE_TEST_SUITE_P(Lags, CatchUp,
                         testing::Values(CatchUpCase{1200, 1000, 0}, CatchUpCase{1000, 1000, 1000},
                                         CatchUpCase{1, 0, 0}, CatchUpCase{0, 0, 0}));

// The search's way: the lock is tried once, whatever the connection's own time-out, which
// it keeps for its other statements.
TEST_F(Search, CatchingUpUnderAnotherWritersLockFailsAndLeavesTheIndexUsable) {
    add_many(3000, "git push", 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    store_->set_busy_timeout(60000);
    std::string err;
    EXPECT_FALSE(search_index_catch_up(*store_, 0, nullptr, &err, LockWait::kNever));
    EXPECT_EQ(err, "Search index update failed: database is locked");
    EXPECT_EQ(query_int(db(), "PRAGMA busy_timeout;"), 60000);
    sqlite3_close(other);
    EXPECT_EQ(lag(), 3000);
    SearchRequest request;
    request.query = "push";
    request.limit = 5000;
    EXPECT_EQ(run(request, SearchPath::kIndex).size(), 3000u);
}

// A file without the index, and one of a newer schema (read, never written), are left
// as they are.
TEST_F(Search, CatchingUpLeavesAFileWithoutTheIndexOrOfANewerSchemaAlone) {
    add_many(3000, "git push", 1);
    ASSERT_EQ(sqlite3_exec(db(), "PRAGMA user_version = 99;", nullptr, nullptr, nullptr), SQLITE_OK);
    open_store(Store::Migrate::kIfLockFree);
    ASSERT_FALSE(store_->writable());
    std::string err;
    EXPECT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
    EXPECT_EQ(lag(), 3000);

    ASSERT_EQ(sqlite3_exec(db(),
                           "PRAGMA user_version = 1; DROP TRIGGER history_fts_delete; DROP TRIGGER history_fts_update;"
                           " DROP TABLE history_fts; DROP TABLE history_fts_state;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    open_store(Store::Migrate::kNever);
    ASSERT_FALSE(store_->has_search_index());
    EXPECT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
    SearchRequest request;
    request.query = "push";
    EXPECT_EQ(run(request).size(), 20u);
}

}  // namespace

// A --cwd value becomes the directory the rows record: absolute, normalised, "." and
// relative paths from the scopes' directory, "~" from the home.
struct DirectoryCase {
    const char* text;
    const char* named;
};

class DirectoryNamed : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryNamed, IsTheDirectoryTheRowsRecord) {
    EXPECT_EQ(search_directory_named(GetParam().text, "/home/u/src", "/home/u"), GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryNamed,
                         testing::Values(DirectoryCase{".", "/home/u/src"}, DirectoryCase{"./", "/home/u/src"},
                                         DirectoryCase{"..", "/home/u"}, DirectoryCase{"lib/", "/home/u/src/lib"},
                                         DirectoryCase{"/srv/app/", "/srv/app"}, DirectoryCase{"/srv//app/.", "/srv/app"},
                                         DirectoryCase{"/a/b/../c", "/a/c"}, DirectoryCase{"/..", "/"},
                                         DirectoryCase{"/", "/"}, DirectoryCase{"~", "/home/u"},
                                         DirectoryCase{"~/src/", "/home/u/src"}, DirectoryCase{"~x", "/home/u/src/~x"},
                                         DirectoryCase{"", ""}, DirectoryCase{"caf\xc3\xa9/", "/home/u/src/caf\xc3\xa9"}));
