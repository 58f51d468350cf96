// Every way of searching returns exactly the rows, in exactly the order, of the one plain
// statement (with rows of one second in the order of the timestamp index: id ascending
// when newest first, descending when oldest first), on a generated history full of
// equal timestamps, old timestamps at new ids (as an import leaves them), mixed case,
// wildcards, quotes and bytes beyond ASCII.
#include "search.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "db.h"

namespace {

const char* const kWords[] = {"git", "status", "commit", "-m", "\"fix typo\"", "ls", "-la", "make",
                              "TEST", "run_tests.sh", "50%", "docker", "Compose", "logs", "caf\xc3\xa9",
                              "\xff\xfe", "x", "a_c", "abc", "ssh", "user@host", "ABCdef", "\xc3\x89t\xc3\xa9",
                              "src/db.cpp", "fsck", "--fast", "'quoted'", "~/backup/4", "e-3", "E\xc3\xa9" "3",
                              "e\xff" "3", "x\xe2\x82\xac" "a", "e:3", "\xef\xbf\xbd" "fe", "\xc3\x89T\xc3\x89",
                              "a\x80" "b", "a\xc2\x80" "b", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"};
const char* const kDirs[] = {"/src", "/tmp", "", "/home/u"};
const char* const kHosts[] = {"box", "laptop", "Box"};
const char* const kSessions[] = {"s1", "s2", "s3"};

std::string random_command(std::mt19937& rng) {
    std::string text;
    int words = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < words; i++) {
        if (i > 0) text += ' ';
        text += kWords[rng() % std::size(kWords)];
    }
    return text;
}

// Ids that the plain statement, written out here, returns for `filter`.
std::vector<int64_t> reference_ids(const SearchFilter& filter) {
    bool has_query = filter.query && filter.query[0] != '\0';
    std::string sql = "SELECT id FROM history  WHERE 1=1";
    if (has_query) sql += " AND command LIKE ?";
    if (filter.cwd) sql += " AND cwd = ?";
    if (filter.hostname) sql += " AND hostname = ?";
    if (filter.session) sql += " AND session = ?";
    if (filter.exit_code != -1) sql += " AND exit_code = ?";
    sql += filter.reverse ? " ORDER BY timestamp ASC, id DESC" : " ORDER BY timestamp DESC, id ASC";
    sql += " LIMIT ? OFFSET ?;";
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_get_conn(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    int index = 1;
    std::string pattern;
    if (has_query) {
        pattern = std::string("%") + filter.query + "%";
        sqlite3_bind_text(statement, index++, pattern.c_str(), -1, SQLITE_STATIC);
    }
    if (filter.cwd) sqlite3_bind_text(statement, index++, filter.cwd, -1, SQLITE_STATIC);
    if (filter.hostname) sqlite3_bind_text(statement, index++, filter.hostname, -1, SQLITE_STATIC);
    if (filter.session) sqlite3_bind_text(statement, index++, filter.session, -1, SQLITE_STATIC);
    if (filter.exit_code != -1) sqlite3_bind_int(statement, index++, filter.exit_code);
    sqlite3_bind_int(statement, index++, filter.limit < 1 ? 100 : filter.limit);
    sqlite3_bind_int(statement, index++, filter.offset);
    std::vector<int64_t> ids;
    while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return ids;
}

std::vector<int64_t> ids_of(const SearchFilter& filter, SearchPath path) {
    EntryList* list = search_perform_path(&filter, path);
    std::vector<int64_t> ids;
    if (!list) return {-1};
    for (int32_t i = 0; i < list->count; i++) ids.push_back(list->items[i]->id);
    search_free_result(list);
    return ids;
}

class SearchEquivalence : public testing::Test {
protected:
    std::mt19937 rng{20240611};
    std::vector<std::string> commands;

    void SetUp() override {
        ASSERT_TRUE(db_init(":memory:"));
        ASSERT_EQ(sqlite3_exec(db_get_conn(), "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
        int64_t timestamp = 1000;
        for (int i = 0; i < 3000; i++) {
            // Long runs of one second, and imported rows at time 0, test the tie order.
            if (rng() % 3 == 0) timestamp += rng() % 5;
            std::string command = random_command(rng);
            HistoryEntry entry{};
            entry.command = command.data();
            entry.cwd = const_cast<char*>(kDirs[rng() % std::size(kDirs)]);
            entry.exit_code = static_cast<int32_t>(rng() % 3);
            entry.duration = 1;
            entry.hostname = const_cast<char*>(kHosts[rng() % std::size(kHosts)]);
            entry.username = const_cast<char*>("u");
            entry.shell = const_cast<char*>("bash");
            entry.session = const_cast<char*>(kSessions[rng() % std::size(kSessions)]);
            entry.timestamp = rng() % 10 == 0 ? 0 : timestamp;
            ASSERT_TRUE(db_add_history(&entry));
            commands.push_back(command);
        }
        ASSERT_EQ(sqlite3_exec(db_get_conn(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(db_search_index_ready());
    }
    void TearDown() override { db_close(); }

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

TEST_F(SearchEquivalence, every_way_returns_the_rows_of_the_plain_statement) {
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
        SearchFilter filter{};
        filter.query = queries[i].c_str();
        filter.exit_code = -1;
        // Every query with no filter, newest first; then random filters, orders and pages.
        for (int variant = 0; variant < 3; variant++) {
            if (variant > 0) {
                filter.cwd = rng() % 3 == 0 ? kDirs[rng() % std::size(kDirs)] : nullptr;
                filter.hostname = rng() % 3 == 0 ? kHosts[rng() % std::size(kHosts)] : nullptr;
                filter.session = rng() % 4 == 0 ? kSessions[rng() % std::size(kSessions)] : nullptr;
                filter.exit_code = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 3) : -1;
                filter.reverse = rng() % 2 == 0;
            }
            filter.limit = limits[rng() % std::size(limits)];
            filter.offset = variant == 0 ? 0 : offsets[rng() % std::size(offsets)];
            std::vector<int64_t> expected = reference_ids(filter);
            SCOPED_TRACE("query '" + queries[i] + "' limit " + std::to_string(filter.limit) + " offset " +
                         std::to_string(filter.offset) + (filter.reverse ? " reverse" : ""));
            ASSERT_EQ(ids_of(filter, SearchPath::kIndex), expected);
            ASSERT_EQ(ids_of(filter, SearchPath::kPlain), expected);
            ASSERT_EQ(ids_of(filter, SearchPath::kAuto), expected);
        }
    }
}

// Rows changed or removed behind the program's back (another tool on the same file), and
// rows the index does not cover yet, come out as the plain statement has them.
TEST_F(SearchEquivalence, index_follows_updates_deletes_and_new_rows) {
    sqlite3* conn = db_get_conn();
    ASSERT_TRUE(db_update_search_index());
    ASSERT_EQ(sqlite3_exec(conn,
                           "UPDATE history SET command = 'renamed fsck-like' WHERE id % 7 = 0;"
                           "DELETE FROM history WHERE id % 5 = 0;"
                           "INSERT INTO history (id, command, cwd, exit_code, duration, hostname, username, shell,"
                           " session, timestamp) VALUES (5000, 'renamed again', '/', 0, 0, 'h', 'u', 'bash', 's', 5);"
                           "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                           " session, timestamp) VALUES ('fsck renamed later', '/', 0, 0, 'h', 'u', 'bash', 's', 7);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* query : {"renamed", "fsck", "git", "docker"}) {
        SearchFilter filter{};
        filter.query = query;
        filter.exit_code = -1;
        filter.limit = 1000;
        SCOPED_TRACE(query);
        EXPECT_EQ(ids_of(filter, SearchPath::kIndex), reference_ids(filter));
    }
}

}  // namespace
