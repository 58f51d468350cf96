// Every way of searching returns exactly the rows, in exactly the order, of the one plain
// statement (newest first by the order key with the higher id first at one key, oldest
// first with the lower id first), on a generated history full of equal timestamps, old
// timestamps at new ids (as an import leaves them), rows from a clock running ahead,
// records stored in another order than their commands ended (and of one end time, told
// apart by their sequence), mixed case, wildcards, quotes and bytes beyond ASCII, with rows
// the index covers and rows above its mark, in a file of today's schema and in files left
// at the schemas before the time-ordered indexes and before the order key.
#include "search/search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <random>
#include <sqlite3.h>
#include <string>
#include <tuple>
#include <vector>

#include "store/search_index.h"
#include "search/search_plan.h"
#include "search/search_windows.h"
#include "store/store.h"

namespace {

const char* const kWords[] = {"git", "status", "commit", "-m", "\"fix typo\"", "ls", "-la", "make",
                              "TEST", "run_tests.sh", "50%", "docker", "Compose", "logs", "caf\xc3\xa9",
                              "\xff\xfe", "x", "a_c", "abc", "ssh", "user@host", "ABCdef", "\xc3\x89t\xc3\xa9",
                              "src/db.cpp", "fsck", "--fast", "'quoted'", "~/backup/4", "e-3", "E\xc3\xa9" "3",
                              "e\xff" "3", "x\xe2\x82\xac" "a", "e:3", "\xef\xbf\xbd" "fe", "\xc3\x89T\xc3\x89",
                              "a\x80" "b", "a\xc2\x80" "b", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"};
const char* const kDirs[] = {"/src", "/tmp", "", "/home/u", "/src/db", "/src2", "/s%c_", "/s%c_/x", "/sxcy", "/"};
const char* const kHosts[] = {"box", "laptop", "Box"};
const char* const kSessions[] = {"s1", "s2", "s3"};
const SearchPath kPaths[] = {SearchPath::kIndex, SearchPath::kIndexAlong, SearchPath::kPlain, SearchPath::kAuto};
constexpr int kRows = 3000;
// Rows stored after the index was brought up to date: read beside its candidates.
constexpr int kRowsAboveTheMark = 300;

// The tables of the first releases: the history table and its four indexes, then the
// substring index (kept in files at schema version 2).
constexpr const char* kVersion2Schema =
    "CREATE TABLE history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,  cwd TEXT NOT NULL,"
    "  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,  hostname TEXT NOT NULL,  username TEXT NOT NULL,"
    "  shell TEXT NOT NULL,  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX idx_timestamp ON history(timestamp DESC);"
    "CREATE INDEX idx_exit_code ON history(exit_code);"
    "CREATE INDEX idx_hostname ON history(hostname);"
    "CREATE INDEX idx_cwd ON history(cwd);";
// Then, at schema version 3, each filter's index with the time after it.
constexpr const char* kVersion3Indexes =
    "DROP INDEX idx_timestamp; DROP INDEX idx_exit_code; DROP INDEX idx_hostname; DROP INDEX idx_cwd;"
    "CREATE INDEX idx_time ON history(timestamp);"
    "CREATE INDEX idx_exit_time ON history(exit_code, timestamp);"
    "CREATE INDEX idx_host_time ON history(hostname, timestamp);"
    "CREATE INDEX idx_cwd_time ON history(cwd, timestamp);"
    "CREATE INDEX idx_session_time ON history(session, timestamp);"
    "PRAGMA user_version = 3;";

std::string random_command(std::mt19937& rng) {
    std::string text;
    int words = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < words; i++) {
        if (i > 0) text += ' ';
        text += kWords[rng() % std::size(kWords)];
    }
    return text;
}

// Ids that the plain statement, written out here, returns for `request` from a file with
// the order key (`keyed`) or without it.
std::vector<int64_t> reference_ids(sqlite3* db, const SearchRequest& request, bool keyed,
                                   const char* tree = nullptr) {
    std::string pattern = search_pattern(request.query);
    bool has_query = !pattern.empty();
    std::string sql = "SELECT id FROM history WHERE 1=1";
    if (has_query) sql += " AND command LIKE ?";
    if (request.filters.cwd) sql += " AND cwd = ?";
    if (request.filters.hostname) sql += " AND hostname = ?";
    if (request.filters.session) sql += " AND session = ?";
    if (request.filters.exit_code) sql += " AND exit_code = ?";
    if (request.filters.exit_code_not) sql += " AND exit_code != ?";
    // The row's time in milliseconds, as the request bounds it.
    if (request.filters.after_ms) sql += " AND timestamp * 1000 >= ?";
    if (request.filters.before_ms) sql += " AND timestamp * 1000 < ?";
    if (tree) sql += " AND (cwd = ? OR substr(cwd, 1, length(rtrim(?, '/')) + 1) = rtrim(?, '/') || '/')";
    if (keyed) {
        sql += request.reverse ? " ORDER BY timestamp ASC, order_in_second ASC, id ASC"
                               : " ORDER BY timestamp DESC, order_in_second DESC, id DESC";
    } else {
        sql += request.reverse ? " ORDER BY timestamp ASC, id ASC" : " ORDER BY timestamp DESC, id DESC";
    }
    sql += " LIMIT ? OFFSET ?;";
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    int index = 1;
    if (has_query) sqlite3_bind_text(statement, index++, pattern.c_str(), -1, SQLITE_STATIC);
    if (request.filters.cwd) sqlite3_bind_text(statement, index++, request.filters.cwd->c_str(), -1, SQLITE_STATIC);
    if (request.filters.hostname) sqlite3_bind_text(statement, index++, request.filters.hostname->c_str(), -1, SQLITE_STATIC);
    if (request.filters.session) sqlite3_bind_text(statement, index++, request.filters.session->c_str(), -1, SQLITE_STATIC);
    if (request.filters.exit_code) sqlite3_bind_int(statement, index++, *request.filters.exit_code);
    if (request.filters.exit_code_not) sqlite3_bind_int(statement, index++, *request.filters.exit_code_not);
    if (request.filters.after_ms) sqlite3_bind_int64(statement, index++, *request.filters.after_ms);
    if (request.filters.before_ms) sqlite3_bind_int64(statement, index++, *request.filters.before_ms);
    for (int i = 0; tree && i < 3; i++) sqlite3_bind_text(statement, index++, tree, -1, SQLITE_STATIC);
    sqlite3_bind_int(statement, index++, request.limit == INT32_MAX ? -1 : request.limit < 1 ? 100 : request.limit);
    sqlite3_bind_int(statement, index++, request.offset);
    std::vector<int64_t> ids;
    while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return ids;
}

std::vector<int64_t> ids_of(const Store& store, const SearchRequest& request, SearchPath path) {
    std::vector<Entry> entries;
    std::string err;
    if (!search_run(store, request, &entries, &err, path)) {
        ADD_FAILURE() << err;
        return {-1};
    }
    std::vector<int64_t> ids;
    for (const Entry& entry : entries) ids.push_back(entry.id);
    return ids;
}

class SearchEquivalence : public testing::TestWithParam<int> {
protected:
    std::mt19937 rng{20240611};
    std::vector<std::string> commands;
    std::string dir_;
    std::optional<Store> store_;

    void SetUp() override {
        char pattern[] = "/tmp/tarvik-equivalence-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::string path = dir_ + "/history.db";
        std::string err;
        int version = GetParam();
        bool older = version < kSchemaVersion;
        if (version == 9) {
            // A file of the release whose exit status's index holds every run.
            std::optional<Store> made = Store::open(path, Store::Migrate::kIfLockFree, &err);
            ASSERT_TRUE(made) << err;
            const char* undo = "DROP INDEX idx_exit_order; CREATE INDEX idx_exit_order ON history(exit_code,"
                               " timestamp, order_in_second, id, hostname, cwd); PRAGMA user_version = 9;";
            ASSERT_EQ(sqlite3_exec(made->connection(), undo, nullptr, nullptr, nullptr), SQLITE_OK);
        } else if (version == 4 || version == 5) {
            // A file of the release before the index of host and directory together, or
            // before the table of distinct commands.
            std::optional<Store> made = Store::open(path, Store::Migrate::kIfLockFree, &err);
            ASSERT_TRUE(made) << err;
            std::string undo = "DROP TRIGGER command_runs_insert; DROP TRIGGER command_runs_delete;"
                               " DROP TRIGGER command_runs_update; DROP TABLE command_runs;";
            undo += " DROP INDEX idx_exit_order; CREATE INDEX idx_exit_order ON history(exit_code, timestamp,"
                    " order_in_second, id, hostname, cwd);";
            undo += version == 4 ? " DROP INDEX idx_host_cwd_order; PRAGMA user_version = 4;"
                                 : " PRAGMA user_version = 5;";
            ASSERT_EQ(sqlite3_exec(made->connection(), undo.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        } else if (older) {
            // A file of a release before the filter indexes or before the order key, which
            // a busy write lock or the picker leaves unmigrated.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, kVersion2Schema, nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, search_index_schema(), nullptr, nullptr, nullptr), SQLITE_OK);
            if (version == 3) {
                ASSERT_EQ(sqlite3_exec(db, kVersion3Indexes, nullptr, nullptr, nullptr), SQLITE_OK);
            }
            sqlite3_close(db);
        }
        store_ = Store::open(path, older ? Store::Migrate::kNever : Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store_) << err;
        ASSERT_EQ(store_->version(), version);
        ASSERT_TRUE(store_->begin(&err)) << err;
        int64_t timestamp = 1000;
        for (int i = 0; i < kRows; i++) {
            if (i == kRows - kRowsAboveTheMark) {
                ASSERT_TRUE(store_->commit(&err)) << err;
                ASSERT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
                ASSERT_EQ(search_index_lag(store_->connection()), 0);
                ASSERT_TRUE(store_->begin(&err)) << err;
            }
            // Long runs of one second, and imported rows at time 0, test the tie order.
            if (rng() % 3 == 0) timestamp += rng() % 5;
            Entry entry;
            entry.command = random_command(rng);
            entry.cwd = kDirs[rng() % std::size(kDirs)];
            entry.exit_code = static_cast<int32_t>(rng() % 3);
            entry.duration = 1;
            entry.hostname = kHosts[rng() % std::size(kHosts)];
            entry.username = "u";
            entry.shell = "bash";
            entry.session = kSessions[rng() % std::size(kSessions)];
            // A share of rows from a clock running ahead, so that the newer of two rows is
            // not always the one of the higher id.
            int64_t ahead = rng() % 8 == 0 ? 1 + static_cast<int64_t>(rng() % 40) : 0;
            entry.timestamp = rng() % 10 == 0 ? 0 : timestamp + ahead;
            // Most rows are recorded with the time their command ended, at one of a few
            // points of the second, so that records of one second are stored out of order
            // and some share an end time; their sequences are few, so that some share both.
            if (entry.timestamp != 0 && rng() % 4 != 0) {
                entry.ended_us = entry.timestamp * 1000000 + static_cast<int64_t>(rng() % 4) * 250000;
                entry.seq = static_cast<int64_t>(rng() % 3);
            }
            ASSERT_TRUE(store_->add(entry, &err)) << err;
            commands.push_back(entry.command);
        }
        ASSERT_TRUE(store_->commit(&err)) << err;
        ASSERT_EQ(search_index_lag(store_->connection()), kRowsAboveTheMark);
    }
    void TearDown() override {
        store_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A point in time among the rows' (from 1000 s on, and 0 for imported rows), off a whole
    // second now and then, so that the bounds meet rows of one second from either side.
    int64_t random_time_ms() {
        const int64_t offsets[] = {0, 0, 1, 999, -1, -999};
        int64_t second = rng() % 10 == 0 ? 0 : 1000 + static_cast<int64_t>(rng() % 2200);
        return second * 1000 + offsets[rng() % std::size(offsets)];
    }
    // Random time filters, any failure now and then, on `request`.
    void random_time_and_failure(SearchRequest* request) {
        request->filters.after_ms = rng() % 3 == 0 ? std::optional<int64_t>(random_time_ms()) : std::nullopt;
        request->filters.before_ms = rng() % 3 == 0 ? std::optional<int64_t>(random_time_ms()) : std::nullopt;
        request->filters.exit_code_not = rng() % 5 == 0 ? std::optional<int32_t>(rng() % 3) : std::nullopt;
    }

    // A piece of a stored command, with its letters' case changed now and then and a
    // character turned into a wildcard now and then.
    std::string random_query() {
        const std::string& command = commands[rng() % commands.size()];
        size_t length = 1 + rng() % 9;
        size_t start = rng() % command.size();
        std::string query = command.substr(start, length);
        for (char& c : query) {
            if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (rng() % 12 == 0) c = rng() % 2 ? '_' : '%';
        }
        return query;
    }
};

TEST_P(SearchEquivalence, every_way_returns_the_rows_of_the_plain_statement) {
    std::vector<std::string> queries = {"", "_", "%", "git", "GIT sta", "a_c", "50%", "\"fix", "caf\xc3\xa9",
                                        "\xc3\xa9t\xc3\xa9", "\xff", "\xfe", "fsck", "zzzz", "ssh user@", "abcDEF",
                                        "src/db.c", "'quoted'", "%status%", "t_s_s", "un_tes", "~/backup/4",
                                        "docker compose logs", "compose logs", "e_3", "s_a", "S_A", "c_m", "x_a",
                                        "t_T", "f_e", "_e_s", "%o_o%", "\"_i", "t_\"", "a_", "_c", "caf_",
                                        "_t\xc3\xa9", "\xc3\x89_\xc3\xa9", "@_o", "q_q", "\xc3\x89t\xc3\xa9",
                                        "\xc3\xa9T\xc3\xa9", "\xc3\x89T\xc3\x89", "\xff" "fe", "\xff\xfe ",
                                        "\xef\xbf\xbd" "f", "a\x80" "b", "a\xc2\x80" "b", "\xa9t\xc3",
                                        "\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
                                        "\x82\xac\xe2", "\xc3\xa9", "\xc3\x89", "\xe2\x82\xac", "\xc3\xa9_",
                                        "\xc3\x89%\xc3\xa9", "\x80", "\xef\xbf\xbd", "\xff\xfe", "ls", "ls_",
                                        "gs", "gs_", "x", "x_", "x__", "\xc3\xa9_", "\xc3\xa9",
                                        "x%a", "ls%gs", "s%q%z", "qq%x", "docker%ls", "fsck%x", "a_c%x",
                                        "x%\xc3\xa9", "ls_%x", "e%3", "GS%x_", "x%x", "zz%ls", "_%qq",
                                        std::string(1100, 'g')};
    for (int i = 0; i < 300; i++) queries.push_back(random_query());
    const int32_t limits[] = {1, 7, 20, 100, 0, -3, 250};
    const int32_t offsets[] = {0, 3, 40};
    for (size_t i = 0; i < queries.size(); i++) {
        SearchRequest request;
        request.query = queries[i];
        // Every query with no filter, newest first; then random filters, orders and pages.
        for (int variant = 0; variant < 3; variant++) {
            if (variant > 0) {
                auto maybe = [&](int one_in, auto& values) -> std::optional<std::string> {
                    if (rng() % one_in != 0) return std::nullopt;
                    return values[rng() % std::size(values)];
                };
                request.filters.cwd = maybe(3, kDirs);
                request.filters.hostname = maybe(3, kHosts);
                request.filters.session = maybe(4, kSessions);
                request.filters.exit_code = rng() % 3 == 0 ? std::optional<int32_t>(rng() % 3) : std::nullopt;
                request.reverse = rng() % 2 == 0;
                random_time_and_failure(&request);
            }
            request.limit = limits[rng() % std::size(limits)];
            request.offset = variant == 0 ? 0 : offsets[rng() % std::size(offsets)];
            std::vector<int64_t> expected = reference_ids(store_->connection(), request, store_->has_order_key());
            SCOPED_TRACE("query '" + queries[i] + "' limit " + std::to_string(request.limit) + " offset " +
                         std::to_string(request.offset) + (request.reverse ? " reverse" : ""));
            for (SearchPath path : kPaths) ASSERT_EQ(ids_of(*store_, request, path), expected);
        }
    }
}

// Every combination of the filters, with no query and with queries of each kind of plan,
// along the indexes each combination can walk.
TEST_P(SearchEquivalence, every_combination_of_filters_returns_the_rows_of_the_plain_statement) {
    for (int filters = 0; filters < 64; filters++) {
        for (const char* query : {"", "git", "fsck", "x", "e_3", "\xc3\xa9"}) {
            for (bool reverse : {false, true}) {
                SearchRequest request;
                request.query = query;
                if (filters & 1) request.filters.exit_code = 0;
                if (filters & 2) request.filters.cwd = "/src";
                if (filters & 4) request.filters.hostname = "laptop";
                if (filters & 8) request.filters.session = "s2";
                if (filters & 16) request.filters.exit_code_not = 0;
                // A span of the rows' times whose ends fall inside seconds that rows have:
                // the rows of the first second are in, and those of the last second too.
                if (filters & 32) {
                    sqlite3* db = store_->connection();
                    request.filters.after_ms = *query_int(db, "SELECT timestamp FROM history WHERE id = 900") * 1000 - 999;
                    request.filters.before_ms = *query_int(db, "SELECT timestamp FROM history WHERE id = 2100") * 1000 + 1;
                }
                request.reverse = reverse;
                std::vector<int64_t> expected = reference_ids(store_->connection(), request, store_->has_order_key());
                SCOPED_TRACE("filters " + std::to_string(filters) + " query '" + query + "'" +
                             (reverse ? " reverse" : ""));
                for (SearchPath path : kPaths) ASSERT_EQ(ids_of(*store_, request, path), expected);
            }
        }
    }
}

// A host that holds nine rows in ten narrows too little for the ways beside a filter; the
// candidates newest first, sifted by the filters, give the same rows.
TEST_P(SearchEquivalence, a_filter_that_holds_most_rows_returns_the_rows_of_the_plain_statement) {
    ASSERT_EQ(sqlite3_exec(store_->connection(), "UPDATE history SET hostname = 'laptop' WHERE id % 10 != 0;",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* query : {"", "git", "fsck", "x", "e_3", "docker compose logs", "zzzz"}) {
        for (bool exit_too : {false, true}) {
            SearchRequest request;
            request.query = query;
            request.filters.hostname = "laptop";
            if (exit_too) request.filters.exit_code_not = 2;
            std::vector<int64_t> expected = reference_ids(store_->connection(), request, store_->has_order_key());
            SCOPED_TRACE(std::string("query '") + query + "'" + (exit_too ? " --exit !2" : ""));
            for (SearchPath path : kPaths) ASSERT_EQ(ids_of(*store_, request, path), expected);
        }
    }
}

// The rows of `request` one per command, as the plain statement's rows newest first
// give them: each command's first row there (its newest run), how often the command is
// among them, and those rows in the request's order and page.
std::vector<std::pair<int64_t, int64_t>> reference_unique(sqlite3* db, SearchRequest request, bool keyed,
                                                          const char* tree) {
    int32_t limit = request.limit < 1 ? 100 : request.limit;
    int32_t offset = request.offset;
    bool reverse = request.reverse;
    request.limit = INT32_MAX;
    request.offset = 0;
    request.reverse = false;
    std::vector<std::pair<int64_t, int64_t>> newest;  // id, runs
    std::map<std::string, size_t> seen;
    for (int64_t id : reference_ids(db, request, keyed, tree)) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT command FROM history WHERE id = ?", -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, id);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const void* bytes = sqlite3_column_blob(statement, 0);
        std::string command(static_cast<const char*>(bytes ? bytes : ""), sqlite3_column_bytes(statement, 0));
        sqlite3_finalize(statement);
        auto [at, fresh] = seen.emplace(command, newest.size());
        if (fresh) newest.emplace_back(id, 0);
        newest[at->second].second++;
    }
    if (reverse) std::reverse(newest.begin(), newest.end());
    std::vector<std::pair<int64_t, int64_t>> page;
    for (size_t i = static_cast<size_t>(offset); i < newest.size() && page.size() < static_cast<size_t>(limit); i++) {
        page.push_back(newest[i]);
    }
    return page;
}

// Each scope, beside random filters, returns the rows of the plain statement with the
// scope's condition (the tree's written without a range), also one row per command.
TEST_P(SearchEquivalence, every_scope_and_one_row_per_command_return_the_rows_of_the_plain_statement) {
    const SearchScope scopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                  SearchScope::kDirectory, SearchScope::kTree};
    const char* queries[] = {"", "git", "git -m", "fsck", "x", "e_3", "ls gs", "\xc3\xa9"};
    for (int round = 0; round < 60; round++) {
        SearchRequest request;
        request.query = queries[rng() % std::size(queries)];
        request.scope = scopes[rng() % std::size(scopes)];
        request.here.hostname = kHosts[rng() % std::size(kHosts)];
        if (rng() % 4 != 0) request.here.session = kSessions[rng() % std::size(kSessions)];
        request.here.directory = kDirs[rng() % std::size(kDirs)];
        if (rng() % 4 == 0) request.filters.cwd = kDirs[rng() % std::size(kDirs)];
        if (rng() % 4 == 0) request.filters.hostname = kHosts[rng() % std::size(kHosts)];
        if (rng() % 4 == 0) request.filters.exit_code = static_cast<int32_t>(rng() % 3);
        random_time_and_failure(&request);
        request.reverse = rng() % 3 == 0;
        request.limit = rng() % 2 ? 20 : 250;
        request.offset = rng() % 3 == 0 ? 5 : 0;
        // The scope as the reference's filters.
        SearchRequest reference = request;
        const char* tree = nullptr;
        bool none = false;
        auto narrow = [&](std::optional<std::string>* filter, const std::string& value) {
            none = none || (*filter && **filter != value);
            *filter = value;
        };
        switch (request.scope) {
        case SearchScope::kAll: break;
        case SearchScope::kHost: narrow(&reference.filters.hostname, request.here.hostname); break;
        case SearchScope::kSession:
            none = !request.here.session;
            if (request.here.session) narrow(&reference.filters.session, *request.here.session);
            break;
        case SearchScope::kDirectory:
            none = request.here.directory.empty();
            narrow(&reference.filters.cwd, request.here.directory);
            break;
        case SearchScope::kTree:
            none = request.here.directory.empty();
            tree = request.here.directory.c_str();
            break;
        }
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + " scope " + search_scope_name(request.scope) +
                     " here " + request.here.directory + " query '" + request.query + "'");
        for (bool unique : {false, true}) {
            request.unique = unique;
            std::vector<std::pair<int64_t, int64_t>> expected;
            if (!none && unique) {
                expected = reference_unique(store_->connection(), reference, store_->has_order_key(), tree);
            } else if (!none) {
                for (int64_t id : reference_ids(store_->connection(), reference, store_->has_order_key(), tree)) {
                    expected.emplace_back(id, 0);
                }
            }
            for (SearchPath path : kPaths) {
                std::vector<Entry> entries;
                std::string err;
                ASSERT_TRUE(search_run(*store_, request, &entries, &err, path)) << err;
                std::vector<std::pair<int64_t, int64_t>> found;
                for (const Entry& entry : entries) found.emplace_back(entry.id, entry.runs);
                ASSERT_EQ(found, expected) << (unique ? "unique" : "every row");
            }
        }
    }
}

// A file a newer tarvik made is read, never written, and searched through the plain
// statement alone: its tables are a superset of these, which the fast ways may not rely on.
TEST_P(SearchEquivalence, a_file_of_a_newer_schema_is_read_through_the_plain_statement) {
    if (GetParam() != kSchemaVersion) GTEST_SKIP() << "made from a file of the current schema";
    const std::string newer = "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1) + ";";
    ASSERT_EQ(sqlite3_exec(store_->connection(), newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string err;
    store_ = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err, Store::Access::kRead);
    ASSERT_TRUE(store_) << err;
    ASSERT_FALSE(store_->writable());
    for (const char* query : {"", "git", "fsck", "e_3"}) {
        for (int view = 0; view < 4; view++) {
            SearchRequest request;
            request.query = query;
            request.unique = view & 1;
            request.reverse = view & 2;
            request.filters.hostname = view == 3 ? std::optional<std::string>("box") : std::nullopt;
            SCOPED_TRACE(std::string("query '") + query + "' view " + std::to_string(view));
            std::vector<std::pair<int64_t, int64_t>> expected;
            if (request.unique) {
                expected = reference_unique(store_->connection(), request, true, nullptr);
            } else {
                for (int64_t id : reference_ids(store_->connection(), request, true)) expected.emplace_back(id, 0);
            }
            for (SearchPath path : kPaths) {
                std::vector<Entry> entries;
                ASSERT_TRUE(search_run(*store_, request, &entries, &err, path)) << err;
                std::vector<std::pair<int64_t, int64_t>> found;
                for (const Entry& entry : entries) found.emplace_back(entry.id, entry.runs);
                ASSERT_EQ(found, expected);
            }
            SearchKept kept;
            std::vector<Entry> typed;
            ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typed, &err)) << err;
            EXPECT_TRUE(kept.plain);
        }
    }
}

// One row per command within a host, a directory or a tree comes from the tables of each
// command's runs there; through rows added, removed (by the triggers and by an erase) and
// changed (a text, a time, a host, a directory), every way returns what grouping the
// scope's rows gives: the same rows, in the same order, with the same runs.
TEST_P(SearchEquivalence, one_row_per_command_of_a_scope_agrees_with_the_grouping_of_its_rows_through_changes) {
    if (GetParam() < 9) GTEST_SKIP() << "the tables of each command's runs per scope come with the ninth version";
    sqlite3* db = store_->connection();
    struct Change {
        const char* name;
        const char* sql;         // run through the history's triggers
        int64_t erase_modulo;    // > 0: erase the rows whose id this divides
        int added;               // rows added through the store
    };
    const Change changes[] = {
        {"as recorded", nullptr, 0, 0},
        {"rows removed by the triggers", "DELETE FROM history WHERE id % 7 = 0", 0, 0},
        {"rows erased", nullptr, 5, 0},
        {"texts changed", "UPDATE history SET command = 'git status' WHERE id % 13 = 3", 0, 0},
        {"times changed", "UPDATE history SET timestamp = timestamp + 50 WHERE id % 11 = 2", 0, 0},
        {"rows moved", "UPDATE history SET cwd = '/src/db', hostname = 'laptop' WHERE id % 9 = 4", 0, 0},
        {"rows added", nullptr, 0, 40},
        {"a text's every row erased", nullptr, -1, 0},
    };
    const char* queries[] = {"", "git", "fsck", "e_3", "x", "zzzz", "git -m"};
    std::string err;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        if (change.sql) {
            ASSERT_EQ(sqlite3_exec(db, change.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        std::vector<int64_t> ids;
        if (change.erase_modulo != 0) {
            std::string which = change.erase_modulo > 0
                                    ? "SELECT id FROM history WHERE id % " + std::to_string(change.erase_modulo) + " = 0"
                                    : "SELECT id FROM history WHERE command = (SELECT command FROM history LIMIT 1)";
            Statement statement(db, which.c_str());
            while (sqlite3_step(statement.get()) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement.get(), 0));
            ASSERT_FALSE(ids.empty());
            EraseReport report;
            ASSERT_TRUE(store_->erase(ids, 0, {}, &report, &err)) << err;
        }
        for (int i = 0; i < change.added; i++) {
            Entry entry;
            entry.command = random_command(rng);
            entry.cwd = kDirs[rng() % std::size(kDirs)];
            entry.hostname = kHosts[rng() % std::size(kHosts)];
            entry.username = "u";
            entry.shell = "bash";
            entry.session = "s1";
            entry.timestamp = 1000 + static_cast<int64_t>(rng() % 3000);
            ASSERT_TRUE(store_->add(entry, &err)) << err;
        }
        for (int round = 0; round < 40; round++) {
            SearchRequest request;
            request.unique = true;
            request.query = queries[rng() % std::size(queries)];
            request.literal = rng() % 5 == 0;
            request.here.hostname = kHosts[rng() % std::size(kHosts)];
            // Now and then a place without a row: a tree of no directory.
            request.here.directory = rng() % 8 == 0 ? "/nowhere" : kDirs[rng() % std::size(kDirs)];
            const SearchScope scopes[] = {SearchScope::kHost, SearchScope::kDirectory, SearchScope::kTree,
                                          SearchScope::kAll};
            request.scope = scopes[rng() % std::size(scopes)];
            if (request.scope == SearchScope::kAll && rng() % 2 == 0) request.filters.hostname = request.here.hostname;
            if (request.scope == SearchScope::kAll && rng() % 2 == 0 && !request.filters.hostname) {
                request.filters.cwd = request.here.directory;
            }
            request.reverse = rng() % 3 == 0;
            request.limit = rng() % 2 ? 7 : 250;
            request.offset = rng() % 3 == 0 ? 3 : 0;
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + " scope " + search_scope_name(request.scope) +
                         " here " + request.here.directory + " query '" + request.query + "'" +
                         (request.literal ? " literal" : "") + (request.reverse ? " reverse" : ""));
            std::vector<std::pair<int64_t, int64_t>> grouped;
            for (SearchPath path : {SearchPath::kPlain, SearchPath::kAuto, SearchPath::kIndex}) {
                std::vector<Entry> entries;
                ASSERT_TRUE(search_run(*store_, request, &entries, &err, path)) << err;
                std::vector<std::pair<int64_t, int64_t>> found;
                for (const Entry& entry : entries) found.emplace_back(entry.id, entry.runs);
                if (path == SearchPath::kPlain) {
                    grouped = found;
                } else {
                    ASSERT_EQ(found, grouped);
                }
            }
        }
    }
}

// A stream of every row gives the rows of the plain statement without a limit, also one
// per command and oldest first, whatever the limit and offset of the request say.
TEST_P(SearchEquivalence, streaming_every_row_returns_the_rows_of_the_plain_statement) {
    const char* queries[] = {"", "git", "fsck", "x", "e_3", "\xc3\xa9", "zzzz"};
    for (int round = 0; round < 60; round++) {
        SearchRequest request;
        request.query = queries[rng() % std::size(queries)];
        if (rng() % 4 == 0) request.filters.cwd = kDirs[rng() % std::size(kDirs)];
        if (rng() % 4 == 0) request.filters.hostname = kHosts[rng() % std::size(kHosts)];
        if (rng() % 5 == 0) request.filters.session = kSessions[rng() % std::size(kSessions)];
        if (rng() % 4 == 0) request.filters.exit_code = static_cast<int32_t>(rng() % 3);
        random_time_and_failure(&request);
        request.reverse = rng() % 2 == 0;
        request.unique = rng() % 3 == 0;
        request.limit = 5;
        request.offset = 2;
        SearchRequest whole = request;
        whole.limit = INT32_MAX;
        whole.offset = 0;
        std::vector<std::pair<int64_t, int64_t>> expected;
        if (request.unique) {
            expected = reference_unique(store_->connection(), whole, store_->has_order_key(), nullptr);
        } else {
            for (int64_t id : reference_ids(store_->connection(), whole, store_->has_order_key())) {
                expected.emplace_back(id, 0);
            }
        }
        std::vector<std::pair<int64_t, int64_t>> found;
        std::string err;
        ASSERT_TRUE(search_each(*store_, request, [&](const Entry& entry) {
            found.emplace_back(entry.id, entry.runs);
            return true;
        }, &err)) << err;
        SCOPED_TRACE("round " + std::to_string(round) + " query '" + request.query + "'");
        ASSERT_EQ(found, expected);
    }
}

// Rows changed or removed behind the program's back (another tool on the same file), and
// rows the index does not cover yet, come out as the plain statement has them.
TEST_P(SearchEquivalence, index_follows_updates_deletes_and_new_rows) {
    sqlite3* db = store_->connection();
    std::string err;
    ASSERT_TRUE(search_index_catch_up(*store_, 0, nullptr, &err)) << err;
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE history SET command = 'renamed fsck-like' WHERE id % 7 = 0;"
                           "DELETE FROM history WHERE id % 5 = 0;"
                           "INSERT INTO history (id, command, cwd, exit_code, duration, hostname, username, shell,"
                           " session, timestamp) VALUES (5000, 'renamed again', '/', 0, 0, 'h', 'u', 'bash', 's', 5);"
                           "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                           " session, timestamp) VALUES ('fsck renamed later', '/', 0, 0, 'h', 'u', 'bash', 's', 7);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* query : {"renamed", "fsck", "git", "docker"}) {
        SearchRequest request;
        request.query = query;
        request.limit = 1000;
        SCOPED_TRACE(query);
        for (SearchPath path : {SearchPath::kIndex, SearchPath::kIndexAlong}) {
            EXPECT_EQ(ids_of(*store_, request, path), reference_ids(db, request, store_->has_order_key()));
        }
    }
}

// A few commands run over and over on top of the history: one row per command finds few
// commands among many rows, and each way (the walk of the distinct commands in order, the
// whole table sorted, the search's own rows given up early) returns the same page.
TEST_P(SearchEquivalence, one_row_per_command_among_repeated_runs_is_the_same_every_way) {
    const char* repeated[] = {"make test", "run_tests.sh --fast", "git status", "x run_tests.sh"};
    std::string err;
    ASSERT_TRUE(store_->begin(&err)) << err;
    for (int i = 0; i < 2000; i++) {
        Entry entry;
        entry.command = repeated[rng() % std::size(repeated)];
        entry.cwd = kDirs[rng() % std::size(kDirs)];
        entry.hostname = kHosts[rng() % std::size(kHosts)];
        entry.username = "u";
        entry.shell = "bash";
        entry.session = kSessions[rng() % std::size(kSessions)];
        entry.timestamp = rng() % 10 == 0 ? 0 : 2000 + i / 3;
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }
    ASSERT_TRUE(store_->commit(&err)) << err;
    for (const char* query : {"run_tests", "run_", "test", "t", "git -m"}) {
        for (int32_t limit : {1, 3, 100}) {
            for (bool reverse : {false, true}) {
                SearchRequest request;
                request.query = query;
                request.unique = true;
                request.limit = limit;
                request.offset = limit == 3 ? 1 : 0;
                request.reverse = reverse;
                SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) + (reverse ? " reverse" : ""));
                auto expected = reference_unique(store_->connection(), request, store_->has_order_key(), nullptr);
                for (SearchPath path : kPaths) {
                    std::vector<Entry> entries;
                    ASSERT_TRUE(search_run(*store_, request, &entries, &err, path)) << err;
                    std::vector<std::pair<int64_t, int64_t>> found;
                    for (const Entry& entry : entries) found.emplace_back(entry.id, entry.runs);
                    ASSERT_EQ(found, expected);
                }
            }
        }
    }
}

// The context order's followers, as one statement finds for each run of the stem the
// session's row of the next id: what the one pass over the window must count, with rows
// removed here and there and sessions that interleave.
TEST_P(SearchEquivalence, followers_are_what_ran_next_in_the_same_session) {
    sqlite3* db = store_->connection();
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM history WHERE id % 5 = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* previous : {"git status", "git", "ls -la x", "make", "fsck", "nothing like it", "docker Compose"}) {
        SCOPED_TRACE(previous);
        std::string stem = command_stem(previous);
        std::string low = stem + " ", high = stem + "!";
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT b.command, count(*) FROM history a JOIN history b ON b.id = (SELECT"
                                     " min(c.id) FROM history c WHERE c.session = a.session AND c.id > a.id)"
                                     " WHERE a.command = ?1 OR (a.command >= ?2 AND a.command < ?3)"
                                     " GROUP BY b.command;",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, stem.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, low.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 3, high.c_str(), -1, SQLITE_STATIC);
        std::map<std::string, int64_t> expected;
        int64_t total = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const void* bytes = sqlite3_column_blob(statement, 0);
            std::string command(static_cast<const char*>(bytes ? bytes : ""), sqlite3_column_bytes(statement, 0));
            expected[command] += sqlite3_column_int64(statement, 1);
            total += sqlite3_column_int64(statement, 1);
        }
        sqlite3_finalize(statement);
        Followers followers;
        std::string err;
        ASSERT_TRUE(search_followers(*store_, previous, &followers, &err)) << err;
        std::map<std::string, int64_t> found(followers.counts.begin(), followers.counts.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(followers.total, total);
    }
}

// Typing with what the picker keeps from one key to the next gives each key the rows of a
// fresh search, in every scope, view, order and matching: a query that extends one whose
// every match was read, a query that does not (a character removed, one typed inside), and
// rows added between keys by this connection and by another one, and removed by this one.
TEST_P(SearchEquivalence, typing_with_what_the_picker_keeps_returns_the_rows_of_a_fresh_search) {
    const SearchScope scopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                  SearchScope::kDirectory, SearchScope::kTree};
    const char* words[] = {"fsck --fast", "git -m", "a_c x", "ls", "caf\xc3\xa9 E", "zzz", "Compose logs"};
    std::string path = dir_ + "/history.db";
    for (int round = 0; round < 40; round++) {
        SearchRequest request;
        request.scope = scopes[rng() % std::size(scopes)];
        request.here.hostname = kHosts[rng() % std::size(kHosts)];
        request.here.session = kSessions[rng() % std::size(kSessions)];
        request.here.directory = kDirs[rng() % std::size(kDirs)];
        request.unique = rng() % 2 == 0;
        request.order = rng() % 2 ? SearchOrder::kContext : SearchOrder::kNewest;
        request.match = rng() % 3 == 0 ? SearchMatch::kFuzzy : SearchMatch::kSubstring;
        request.limit = rng() % 2 ? 20 : 100;
        std::string word = words[rng() % std::size(words)];
        // The keys: each prefix in turn, then one character taken off the end, then the
        // query with its first character gone.
        std::vector<std::string> typed;
        for (size_t k = 0; k <= word.size(); k++) typed.push_back(word.substr(0, k));
        typed.push_back(word.substr(0, word.size() - 1));
        typed.push_back(word.substr(1));
        SearchKept kept;
        for (size_t key = 0; key < typed.size(); key++) {
            request.query = typed[key];
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + " scope " + search_scope_name(request.scope) +
                         (request.unique ? " unique" : "") + " query '" + request.query + "'");
            if (key == 3) {
                // A matching row recorded here between keys.
                Entry entry;
                entry.command = word;
                entry.cwd = request.here.directory;
                entry.hostname = request.here.hostname;
                entry.username = "u";
                entry.shell = "bash";
                entry.session = *request.here.session;
                entry.timestamp = 4000;
                std::string err;
                ASSERT_TRUE(store_->add(entry, &err)) << err;
            } else if (key == 5) {
                // One by another connection.
                sqlite3* other = nullptr;
                ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
                std::string sql = "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                                  " session, timestamp) VALUES ('" + word + "', '" + request.here.directory +
                                  "', 0, 1, '" + request.here.hostname + "', 'u', 'bash', '" + *request.here.session +
                                  "', 4001);";
                EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
                sqlite3_close(other);
            } else if (key == 7) {
                std::string sql = "DELETE FROM history WHERE id = (SELECT max(id) FROM history);";
                ASSERT_EQ(sqlite3_exec(store_->connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            }
            std::vector<Entry> fresh, typing;
            std::string err;
            ASSERT_TRUE(search_run(*store_, request, &fresh, &err)) << err;
            ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typing, &err)) << err;
            std::vector<std::pair<int64_t, int64_t>> expected, found;
            for (const Entry& entry : fresh) expected.emplace_back(entry.id, entry.runs);
            for (const Entry& entry : typing) found.emplace_back(entry.id, entry.runs);
            ASSERT_EQ(found, expected);
        }
    }
}

// The ranked orders rank the newest kContextCandidates rows of the scope that match: each
// key's candidates, read through the window the picker keeps (read on at a key, ahead when
// the same query comes again as the count does, the rows below it by the substring index
// for a rarer text), are the rows of the plain statement, in every scope and both matchings.
TEST_P(SearchEquivalence, the_ranked_orders_rank_the_newest_matching_rows_of_the_scope) {
    const SearchScope scopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                  SearchScope::kDirectory, SearchScope::kTree};
    // Keys typed in turn: a query again is the picker's count between keys.
    const std::vector<std::vector<std::string>> typings = {
        {"", "", "g", "gi", "gi", "git", "git ", "git -", "git -m"},
        {"l", "l", "ls", "ls", "ls -", "ls -la", "s -la", "s"},
        {"d", "do", "do", "doc", "dock", "docker", "docker", "docker C"},
        {"e", "e_", "e_3", "e_3", "caf\xc3\xa9", "caf\xc3\xa9", "zzz"},
        {"Co", "Com", "Com", "Comp", "Comp", "Compose", "50", "50", "50%"},
        {"run", "run", "run_", "run_", "run_t", "-m", "-m", "-m \"", "-m \"f"},
    };
    for (SearchScope scope : scopes) {
        for (SearchMatch match : {SearchMatch::kSubstring, SearchMatch::kFuzzy}) {
            for (const std::vector<std::string>& typing : typings) {
                SearchRequest request;
                request.scope = scope;
                request.here.hostname = kHosts[0];
                request.here.session = kSessions[0];
                request.here.directory = kDirs[0];
                request.order = SearchOrder::kContext;
                request.match = match;
                request.limit = 100000;
                SearchKept kept;
                for (const std::string& query : typing) {
                    request.query = query;
                    SCOPED_TRACE(std::string("scope ") + search_scope_name(scope) +
                                 (match == SearchMatch::kFuzzy ? " fuzzy" : "") + " query '" + query + "'");
                    std::string err;
                    std::vector<Entry> typed, fresh;
                    ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typed, &err)) << err;
                    ASSERT_TRUE(search_run(*store_, request, &fresh, &err)) << err;
                    // The newest matching rows by the plain statement: a fuzzy query's characters
                    // each a word (in order), then fuzzy_match on each.
                    SearchRequest plain;
                    plain.scope = scope;
                    plain.here = request.here;
                    plain.limit = static_cast<int32_t>(kContextCandidates);
                    for (char c : query) {
                        bool continues = (static_cast<unsigned char>(c) & 0xc0) == 0x80;
                        if (match == SearchMatch::kFuzzy && c == ' ') continue;
                        if (match == SearchMatch::kFuzzy && !continues && !plain.query.empty()) plain.query += ' ';
                        plain.query += c;
                    }
                    std::vector<Entry> newest;
                    ASSERT_TRUE(search_run(*store_, plain, &newest, &err, SearchPath::kPlain)) << err;
                    std::vector<int64_t> expected, found, found_fresh;
                    for (const Entry& entry : newest) {
                        if (match == SearchMatch::kSubstring || fuzzy_match(query, entry.command)) {
                            expected.push_back(entry.id);
                        }
                    }
                    for (const Entry& entry : typed) found.push_back(entry.id);
                    for (const Entry& entry : fresh) found_fresh.push_back(entry.id);
                    std::sort(expected.begin(), expected.end());
                    std::sort(found.begin(), found.end());
                    std::sort(found_fresh.begin(), found_fresh.end());
                    ASSERT_EQ(found, expected);
                    ASSERT_EQ(found_fresh, expected);
                    // The rows shown are whole.
                    for (const Entry& entry : typed) {
                        ASSERT_EQ(entry.username, "u");
                        ASSERT_EQ(entry.command, commands[static_cast<size_t>(entry.id - 1)]);
                    }
                }
            }
        }
    }
}

// A tree of more rows than are read at once by id, of a few directories beside others
// whose names begin alike ("/w!", "/w-x", "/wx", "/w0"), returns the rows of the plain
// statement: its directories' rows merged in time order.
TEST_P(SearchEquivalence, a_tree_of_many_rows_returns_the_rows_of_the_plain_statement) {
    const char* dirs[] = {"/w", "/w/a", "/w/a/b", "/w!", "/w-x", "/wx", "/w0", "/w/b c", "/"};
    std::string err;
    ASSERT_TRUE(store_->begin(&err)) << err;
    for (int i = 0; i < 4000; i++) {
        Entry entry;
        entry.command = random_command(rng);
        entry.cwd = dirs[rng() % std::size(dirs)];
        entry.exit_code = static_cast<int32_t>(rng() % 3);
        entry.hostname = kHosts[rng() % std::size(kHosts)];
        entry.username = "u";
        entry.shell = "bash";
        entry.session = kSessions[rng() % std::size(kSessions)];
        entry.timestamp = rng() % 10 == 0 ? 0 : 3000 + static_cast<int64_t>(rng() % 50);
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }
    ASSERT_TRUE(store_->commit(&err)) << err;
    for (const char* tree : {"/w", "/w/a", "/"}) {
        for (const char* query : {"", "git", "fsck", "x", "e_3", "zzzz"}) {
            SearchRequest request;
            request.query = query;
            request.scope = SearchScope::kTree;
            request.here.directory = tree;
            request.limit = rng() % 2 ? 20 : 250;
            request.offset = rng() % 3 == 0 ? 5 : 0;
            request.reverse = rng() % 3 == 0;
            if (rng() % 3 == 0) request.filters.exit_code = 1;
            SCOPED_TRACE(std::string(tree) + " '" + query + "'");
            SearchRequest reference = request;
            reference.scope = SearchScope::kAll;
            EXPECT_EQ(ids_of(*store_, request, SearchPath::kAuto),
                      reference_ids(store_->connection(), reference, store_->has_order_key(), tree));
        }
    }
}

// One row per command, newest first, from the window of distinct commands the picker keeps:
// each search gives the rows (and runs) of a fresh search, in every scope the window serves,
// for texts the engine's LIKE reads in its own way (a NUL ends a text; a blob matches no
// pattern; a stray continuation byte, an overlong form and U+FFFE, which it reads as U+FFFD),
// queries with "_", "%", case and several words, typed a key at a time, paged, counted, and
// with a row added and one removed between searches.
TEST_P(SearchEquivalence, one_row_per_command_from_the_window_of_distinct_commands_is_that_of_a_fresh_search) {
    if (GetParam() < 9) GTEST_SKIP() << "the window reads the tables of each command's runs per scope";
    sqlite3* db = store_->connection();
    const std::string odd[] = {std::string("nul\0git status", 14), "caf\xef\xbf\xbe git", "\xc3\xa9\x80 git",
                               "\xc0\xaf" "git", "GIT Status", "E_3 x", "git 50% done"};
    std::string err;
    for (size_t i = 0; i < std::size(odd) * 3; i++) {
        Entry entry;
        entry.command = odd[i % std::size(odd)];
        entry.cwd = kDirs[i % std::size(kDirs)];
        entry.hostname = kHosts[i % std::size(kHosts)];
        entry.username = "u";
        entry.shell = "bash";
        entry.session = "s1";
        entry.timestamp = 1500 + static_cast<int64_t>(i);
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session,"
                           " timestamp) VALUES (CAST('git blob' AS BLOB), '/src', 0, 1, 'box', 'u', 'bash', 's1', 1600);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const SearchScope scopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kDirectory, SearchScope::kTree};
    // Each typed a key at a time, then with its last character gone, then its first.
    const char* queries[] = {"git status", "GIT -m", "e_3", "a_c x", "50%", "caf\xc3\xa9 E", "\xef\xbf\xbd",
                             "\xc3\xa9", "\x80", "blob", "ls gs", "Compose logs", "zzz"};
    const std::string path = dir_ + "/history.db";
    for (int round = 0; round < 48; round++) {
        SearchRequest request;
        request.unique = true;
        request.scope = scopes[round % std::size(scopes)];
        request.here.hostname = kHosts[rng() % std::size(kHosts)];
        request.here.directory = kDirs[rng() % std::size(kDirs)];
        const std::string query = queries[rng() % std::size(queries)];
        struct Step {
            std::string query;
            int32_t offset, limit;
        };
        std::vector<Step> steps;
        for (size_t k = 0; k <= query.size(); k++) steps.push_back({query.substr(0, k), 0, 101});
        // The picker's count, the next page, a page of a few further down.
        steps.push_back({query, 0, 1001});
        steps.push_back({query, 100, 101});
        steps.push_back({query, 5, 7});
        steps.push_back({query.substr(0, query.size() - 1), 0, 101});
        steps.push_back({query.substr(1), 3, 20});
        SearchKept kept;
        for (size_t at = 0; at < steps.size(); at++) {
            request.query = steps[at].query;
            request.offset = steps[at].offset;
            request.limit = steps[at].limit;
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + " scope " + search_scope_name(request.scope) +
                         " here " + request.here.hostname + " " + request.here.directory + " query '" +
                         request.query + "' offset " + std::to_string(request.offset) + " step " +
                         std::to_string(at));
            if (at == 4) {
                // A matching row recorded here, by another connection.
                sqlite3* other = nullptr;
                ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
                Statement insert(other, "INSERT INTO history (command, cwd, exit_code, duration, hostname, username,"
                                        " shell, session, timestamp) VALUES (?, ?, 0, 1, ?, 'u', 'bash', 's1', 4000);");
                sqlite3_bind_text(insert.get(), 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
                sqlite3_bind_text(insert.get(), 2, request.here.directory.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(insert.get(), 3, request.here.hostname.c_str(), -1, SQLITE_STATIC);
                EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
                insert = Statement();
                sqlite3_close(other);
            } else if (at == steps.size() - 3) {
                // The newest row of the newest command of the scope removed by this connection.
                ASSERT_EQ(sqlite3_exec(db, "DELETE FROM history WHERE id = (SELECT max(id) FROM history);", nullptr,
                                       nullptr, nullptr),
                          SQLITE_OK);
            }
            std::vector<Entry> fresh, typed;
            ASSERT_TRUE(search_run(*store_, request, &fresh, &err)) << err;
            ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typed, &err)) << err;
            // The directory scope of no directory ("") has no rows, and no window.
            // A file not at the current schema is read through the plain statement alone.
            const bool current = GetParam() == kSchemaVersion;
            const bool served = current && (request.scope == SearchScope::kAll ||
                                            request.scope == SearchScope::kHost || !request.here.directory.empty());
            EXPECT_EQ(kept.state->unique.has_scope, served);
            EXPECT_EQ(kept.plain, !current);
            std::vector<std::tuple<int64_t, int64_t, std::string>> expected, found;
            for (const Entry& entry : fresh) expected.emplace_back(entry.id, entry.runs, entry.command);
            for (const Entry& entry : typed) found.emplace_back(entry.id, entry.runs, entry.command);
            ASSERT_EQ(found, expected);
        }
    }
}

// A character beyond ASCII typed a byte at a time (the picker in a locale without UTF-8): the
// engine reads a lead byte alone as another character than the lead byte and what follows it,
// so the query with the first byte does not narrow to the one with both, and what was kept for
// it must not answer the next key. Every view, with nothing changed between the keys.
TEST_P(SearchEquivalence, a_character_typed_a_byte_at_a_time_gives_each_key_the_rows_of_a_fresh_search) {
    struct View {
        bool unique;
        SearchOrder order;
        SearchMatch match;
    };
    const View views[] = {{false, SearchOrder::kNewest, SearchMatch::kSubstring},
                          {true, SearchOrder::kNewest, SearchMatch::kSubstring},
                          {false, SearchOrder::kContext, SearchMatch::kSubstring},
                          {true, SearchOrder::kContext, SearchMatch::kFuzzy}};
    for (const View& view : views) {
        for (const char* word : {"caf\xc3\xa9", "x\xe2\x82\xac" "a", "\xc3\x89T"}) {
            SearchRequest request;
            request.unique = view.unique;
            request.order = view.order;
            request.match = view.match;
            request.here.session = "s1";
            SearchKept kept;
            for (size_t k = 0; word[k] != '\0'; k++) {
                request.query = std::string(word, k + 1);
                SCOPED_TRACE(std::string(view.unique ? "unique " : "") + (view.order == SearchOrder::kContext ? "context " : "") +
                             "query '" + request.query + "'");
                std::vector<Entry> fresh, typed;
                std::string err;
                ASSERT_TRUE(search_run(*store_, request, &fresh, &err)) << err;
                ASSERT_TRUE(search_run_kept(*store_, request, &kept, &typed, &err)) << err;
                std::vector<std::pair<int64_t, int64_t>> expected, found;
                for (const Entry& entry : fresh) expected.emplace_back(entry.id, entry.runs);
                for (const Entry& entry : typed) found.emplace_back(entry.id, entry.runs);
                ASSERT_EQ(found, expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schemas, SearchEquivalence, testing::Values(2, 3, 4, 5, 9, kSchemaVersion),
                         [](const testing::TestParamInfo<int>& info) {
                             return "version_" + std::to_string(info.param);
                         });

// An older file that cannot be migrated (a read-only medium, or another process holding the
// write lock) is searched through the plain statement alone, whatever the way asked for: every
// search of every fixture gives the plain statement's rows, in every scope, filter and order;
// the ranked orders give what they give once the file is migrated; and nothing is written.
struct UnmigratedCase {
    const char* fixture;
    int version;
};

class Unmigrated : public testing::TestWithParam<UnmigratedCase> {
protected:
    std::string dir_;

    void SetUp() override {
        char pattern[] = "/tmp/tarvik-unmigrated-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override {
        std::system(("umount -l '" + dir_ + "/medium' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
    }
    // A copy of the fixture at `path`, owner-only.
    void copy_to(const std::string& path) {
        std::string here = __FILE__;
        std::string fixture = here.substr(0, here.rfind('/')) + "/../fixtures/" + GetParam().fixture;
        ASSERT_EQ(std::system(("cp '" + fixture + "' '" + path + "' && chmod 600 '" + path + "'").c_str()), 0);
    }
    static std::string contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Every search of the table on `store`, against the plain statement written out above.
    void searches_give_the_plain_rows(const Store& store) {
        sqlite3* db = store.connection();
        bool keyed = GetParam().version >= 4;
        const char* queries[] = {"", "git", "echo", "e_h", "GR\xc3\xbc\xc3\x9f" "e", "echo $i", "imported a", "zzz", "%"};
        struct Filter {
            const char* name;
            void (*set)(SearchRequest*);
        };
        const Filter filters[] = {
            {"none", [](SearchRequest*) {}},
            {"directory", [](SearchRequest* r) { r->filters.cwd = std::string("/tmp"); }},
            {"host", [](SearchRequest* r) { r->filters.hostname = std::string("laptop"); }},
            {"session", [](SearchRequest* r) { r->filters.session = std::string("import"); }},
            {"exit status", [](SearchRequest* r) { r->filters.exit_code = 2; }},
            {"a success", [](SearchRequest* r) { r->filters.exit_code = 0; }},
            {"any failure", [](SearchRequest* r) { r->filters.exit_code_not = 0; }},
            {"time", [](SearchRequest* r) {
                 r->filters.after_ms = int64_t{1600000100} * 1000 + 1;
                 r->filters.before_ms = int64_t{1797923683} * 1000;
             }},
            {"host and directory", [](SearchRequest* r) {
                 r->filters.hostname = std::string("laptop");
                 r->filters.cwd = std::string("/home/u/src");
             }},
        };
        const char* trees[] = {nullptr, "/", "/home", "/tmp"};
        for (const char* query : queries) {
            for (const Filter& filter : filters) {
                for (const char* tree : trees) {
                    for (int view = 0; view < 8; view++) {
                        SearchRequest request;
                        request.query = query;
                        filter.set(&request);
                        if (tree) {
                            request.scope = SearchScope::kTree;
                            request.here.directory = tree;
                        }
                        request.unique = view & 1;
                        request.reverse = view & 2;
                        request.limit = view & 4 ? 2 : 100;
                        request.offset = view & 4 ? 1 : 0;
                        SCOPED_TRACE(std::string("query '") + query + "' filter " + filter.name + " tree " +
                                     (tree ? tree : "none") + " view " + std::to_string(view));
                        std::vector<std::pair<int64_t, int64_t>> expected;
                        if (request.unique) {
                            expected = reference_unique(db, request, keyed, tree);
                        } else {
                            for (int64_t id : reference_ids(db, request, keyed, tree)) expected.emplace_back(id, 0);
                        }
                        auto pairs = [](const std::vector<Entry>& entries) {
                            std::vector<std::pair<int64_t, int64_t>> found;
                            for (const Entry& entry : entries) found.emplace_back(entry.id, entry.runs);
                            return found;
                        };
                        std::string err;
                        for (SearchPath path : kPaths) {
                            std::vector<Entry> entries;
                            ASSERT_TRUE(search_run(store, request, &entries, &err, path)) << err;
                            ASSERT_EQ(pairs(entries), expected);
                        }
                        SearchKept kept;
                        std::vector<Entry> typed;
                        ASSERT_TRUE(search_run_kept(store, request, &kept, &typed, &err)) << err;
                        EXPECT_EQ(pairs(typed), expected);
                        EXPECT_TRUE(kept.plain);
                        // search_each hands out every row: the reference without a page.
                        SearchRequest whole = request;
                        whole.limit = INT32_MAX;
                        whole.offset = 0;
                        std::vector<std::pair<int64_t, int64_t>> each, all;
                        if (whole.unique) {
                            all = reference_unique(db, whole, keyed, tree);
                        } else {
                            for (int64_t id : reference_ids(db, whole, keyed, tree)) all.emplace_back(id, 0);
                        }
                        ASSERT_TRUE(search_each(store, whole, [&](const Entry& entry) {
                            each.emplace_back(entry.id, entry.runs);
                            return true;
                        }, &err)) << err;
                        EXPECT_EQ(each, all);
                    }
                }
            }
        }
    }
    // The ranked orders on `store` give the rows they give on `migrated`, a copy of the same
    // fixture at the current schema.
    void ranked_orders_agree(const Store& store, const Store& migrated) {
        for (const char* query : {"", "git", "ec", "eho", "imported"}) {
            for (int view = 0; view < 4; view++) {
                SearchRequest request;
                request.query = query;
                request.order = view & 1 ? SearchOrder::kContext : SearchOrder::kNewest;
                request.match = view & 2 || request.order == SearchOrder::kNewest ? SearchMatch::kFuzzy
                                                                                  : SearchMatch::kSubstring;
                request.here.session = "s2";
                request.here.directory = "/tmp";
                SCOPED_TRACE(std::string("query '") + query + "' view " + std::to_string(view));
                std::vector<Entry> plain, fast;
                std::string err;
                ASSERT_TRUE(search_run(store, request, &plain, &err)) << err;
                ASSERT_TRUE(search_run(migrated, request, &fast, &err)) << err;
                std::vector<int64_t> a, b;
                for (const Entry& entry : plain) a.push_back(entry.id);
                for (const Entry& entry : fast) b.push_back(entry.id);
                EXPECT_EQ(a, b);
            }
        }
    }
};

TEST_P(Unmigrated, a_file_on_a_read_only_medium_is_searched_through_the_plain_statement) {
    std::string medium = dir_ + "/medium";
    ASSERT_EQ(std::system(("mkdir -m 700 '" + medium + "'").c_str()), 0);
    copy_to(medium + "/history.db");
    copy_to(dir_ + "/migrated.db");
    // A read-only bind mount refuses every write, the owner's and root's alike.
    if (std::system(("mount --bind '" + medium + "' '" + medium + "' 2>/dev/null && mount -o remount,bind,ro '" +
                     medium + "' '" + medium + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a read-only medium here";
    }
    const std::string before = contents(medium + "/history.db");
    std::string err;
    std::optional<Store> store =
        Store::open(medium + "/history.db", Store::Migrate::kIfLockFree, &err, Store::Access::kRead);
    ASSERT_TRUE(store) << err;
    ASSERT_TRUE(store->read_only());
    ASSERT_EQ(store->version(), GetParam().version);
    std::optional<Store> migrated = Store::open(dir_ + "/migrated.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(migrated && migrated->current()) << err;
    searches_give_the_plain_rows(*store);
    ranked_orders_agree(*store, *migrated);
    store.reset();
    EXPECT_EQ(contents(medium + "/history.db"), before);
}

TEST_P(Unmigrated, a_file_whose_write_lock_another_process_holds_is_searched_through_the_plain_statement) {
    const std::string path = dir_ + "/history.db";
    copy_to(path);
    copy_to(dir_ + "/migrated.db");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string err;
    std::optional<Store> store = Store::open(path, Store::Migrate::kIfLockFree, &err, Store::Access::kRead);
    ASSERT_TRUE(store) << err;
    ASSERT_FALSE(store->read_only());
    ASSERT_EQ(store->version(), GetParam().version);
    std::optional<Store> migrated = Store::open(dir_ + "/migrated.db", Store::Migrate::kIfLockFree, &err);
    ASSERT_TRUE(migrated && migrated->current()) << err;
    searches_give_the_plain_rows(*store);
    ranked_orders_agree(*store, *migrated);
    // Once the lock is free a command that can write migrates the file, and a store kept
    // open since takes the fast ways.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(Store::open(path, Store::Migrate::kIfLockFree, &err)) << err;
    SearchRequest request;
    request.unique = true;
    SearchKept kept;
    std::vector<Entry> rows;
    ASSERT_TRUE(search_run_kept(*store, request, &kept, &rows, &err)) << err;
    EXPECT_FALSE(kept.plain);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Unmigrated,
                         testing::Values(UnmigratedCase{"first-release.db", 1}, UnmigratedCase{"release-0.1.0.db", 2},
                                         UnmigratedCase{"schema-3.db", 3}, UnmigratedCase{"schema-4.db", 4},
                                         UnmigratedCase{"schema-5.db", 5}, UnmigratedCase{"schema-8.db", 8},
                                         UnmigratedCase{"schema-9.db", 9}),
                         [](const testing::TestParamInfo<UnmigratedCase>& info) {
                             std::string name = info.param.fixture;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name + "_at_" + std::to_string(info.param.version);
                         });

}  // namespace
