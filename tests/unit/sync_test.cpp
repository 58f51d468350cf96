#include "sync/sync.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "search/search.h"
#include "store/search_index.h"
#include "sync/sync_seal.h"
#include "sync/sync_store.h"

namespace {

std::string fixed_key() { return std::string(kSyncKeyBytes, '\x2a'); }
const std::string kId = std::string("0123456789abcdef");

Entry sample() {
    Entry entry;
    entry.command = std::string("printf 'a\\xff\\0b' | grep -c x", 30);
    entry.cwd = "/srv/ünïcode dir";
    entry.hostname = "db-prod-2";
    entry.username = "alice";
    entry.shell = "zsh";
    entry.session = "s-42";
    entry.timestamp = 1700000000;
    entry.exit_code = -3;
    entry.duration = 12345;
    return entry;
}

TEST(SyncSeal, ARowOpensOnlyUnderItsKeyAndItsId) {
    std::string plain = sync_row_encode(sample(), 123456789);
    std::string sealed = sync_seal(fixed_key(), kId, plain);
    EXPECT_EQ(sync_open(fixed_key(), kId, sealed), plain);
    // The ciphertext holds nothing of the row in the clear.
    EXPECT_EQ(sealed.find("db-prod-2"), std::string::npos);
    EXPECT_EQ(sealed.find("grep"), std::string::npos);
    // Two seals of one row differ (a random nonce each).
    EXPECT_NE(sync_seal(fixed_key(), kId, plain), sealed);

    std::string other_key = fixed_key();
    other_key[0] = 'x';
    EXPECT_FALSE(sync_open(other_key, kId, sealed));
    EXPECT_FALSE(sync_open(fixed_key(), "fedcba9876543210", sealed));
    for (size_t at : {size_t{0}, size_t{30}, sealed.size() - 1}) {
        std::string tampered = sealed;
        tampered[at] ^= 1;
        EXPECT_FALSE(sync_open(fixed_key(), kId, tampered)) << at;
    }
    EXPECT_FALSE(sync_open(fixed_key(), kId, sealed.substr(0, 20)));
}

TEST(SyncSeal, ARowComesBackWithEveryFieldAndItsOrderKey) {
    for (int64_t order : {int64_t{0}, int64_t{999}, int64_t{123456789}, int64_t{999999999}}) {
        Entry back;
        ASSERT_TRUE(sync_row_decode(sync_row_encode(sample(), order), &back));
        Entry original = sample();
        EXPECT_EQ(back.command, original.command);
        EXPECT_EQ(back.cwd, original.cwd);
        EXPECT_EQ(back.hostname, original.hostname);
        EXPECT_EQ(back.username, original.username);
        EXPECT_EQ(back.shell, original.shell);
        EXPECT_EQ(back.session, original.session);
        EXPECT_EQ(back.timestamp, original.timestamp);
        EXPECT_EQ(back.exit_code, original.exit_code);
        EXPECT_EQ(back.duration, original.duration);
        // Stored, the row gets the order key that was sealed.
        std::string err;
        std::optional<Store> store = Store::open(":memory:", Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store) << err;
        ASSERT_TRUE(store->add(back, &err)) << err;
        EXPECT_EQ(query_int(store->connection(), "SELECT order_in_second FROM history"), order);
        EXPECT_EQ(query_int(store->connection(), "SELECT timestamp FROM history"), original.timestamp);
    }
    Entry ignored;
    std::string bytes = sync_row_encode(sample(), 5);
    EXPECT_FALSE(sync_row_decode(bytes.substr(0, bytes.size() - 1), &ignored));
    EXPECT_FALSE(sync_row_decode(bytes + "x", &ignored));
    EXPECT_FALSE(sync_row_decode("", &ignored));
}

TEST(SyncKeyText, RoundTripsAndForgivesWhatPeopleMistype) {
    std::string key = sync_key_generate();
    ASSERT_EQ(key.size(), kSyncKeyBytes);
    std::string text = sync_key_text(key);
    EXPECT_EQ(text.size(), 58u + 11u);
    std::string err;
    EXPECT_EQ(sync_key_parse(text, &err), key) << err;
    // Upper case, blanks and line breaks instead of dashes, o for 0 and l for 1.
    std::string loose;
    for (char c : text) {
        char shown = c == '-' ? ' ' : c == '0' ? 'O' : c == '1' ? 'l' : static_cast<char>(toupper(c));
        loose += shown;
    }
    EXPECT_EQ(sync_key_parse("  " + loose + "\n", &err), key) << err;
}

TEST(SyncKeyText, AMistypedOrShortKeyIsRefused) {
    std::string text = sync_key_text(sync_key_generate());
    std::string err;
    std::string typo = text;
    typo[3] = typo[3] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(sync_key_parse(typo, &err));
    EXPECT_NE(err.find("mistyped or missing"), std::string::npos) << err;
    EXPECT_FALSE(sync_key_parse(text.substr(0, text.size() - 1), &err));
    EXPECT_FALSE(sync_key_parse(text + "a", &err));
    EXPECT_FALSE(sync_key_parse("", &err));
    EXPECT_FALSE(sync_key_parse(text.substr(0, 10) + "u" + text.substr(11), &err));
}

class SyncKeyFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-sync-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/sync.key";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_, path_;
};

TEST_F(SyncKeyFile, IsOwnerOnlyAndRefusedWhenOthersMayReadIt) {
    std::string key = sync_key_generate(), err;
    ASSERT_TRUE(sync_key_save(path_, key, &err)) << err;
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(sync_key_load(path_, &err), key) << err;
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    EXPECT_FALSE(sync_key_load(path_, &err));
    EXPECT_NE(err.find("others may read it (mode 0640)"), std::string::npos) << err;
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_FALSE(sync_key_load(dir_ + "/link", &err));
    EXPECT_FALSE(sync_key_load(dir_ + "/none", &err));
    EXPECT_NE(err.find("tarvik sync init"), std::string::npos) << err;
}

// A history of `rows` rows at schema version 6, as the last release before sync left it.
class SyncStore : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-sync-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/history.db";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::optional<Store> open() {
        std::string err;
        std::optional<Store> store = Store::open(path_, Store::Migrate::kIfLockFree, &err);
        EXPECT_TRUE(store) << err;
        return store;
    }
    // The rows go in while the triggers of the newest schema keep command_runs; then what
    // the seventh and later versions added goes (command_runs keeps its explicit key, which
    // the ninth version's migration copies as it copies the rowid).
    void make_version_6(int rows) {
        auto store = open();
        sqlite3* db = store->connection();
        ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER row_ids_insert;", nullptr, nullptr, nullptr), SQLITE_OK);
        std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows) +
                          ") INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                          " session, timestamp) SELECT 'cmd ' || i, '/', 0, 0, 'h', 'u', 'bash', 's', i FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        std::string older = "DROP TRIGGER row_ids_delete; DROP TABLE row_ids; DROP TABLE sync_tombstones;"
                            " DROP TABLE sync_state; DROP TRIGGER command_runs_insert; DROP TRIGGER command_runs_delete;"
                            " DROP TRIGGER command_runs_update; DROP TABLE host_command_runs;"
                            " DROP TABLE cwd_command_runs;";
        ASSERT_EQ(sqlite3_exec(db, (older + " PRAGMA user_version = 6;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::string dir_, path_;
};

TEST_F(SyncStore, ALongHistoryGetsItsIdsInStepsWithProgress) {
    make_version_6(45000);
    auto store = open();
    ASSERT_EQ(store->version(), kSchemaVersion);
    // The migration itself is quick: the rows get their ids afterwards.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM row_ids"), 0);
    EXPECT_TRUE(sync_rows_unnumbered(*store));
    std::vector<int64_t> seen;
    int64_t total = 0;
    std::string err;
    ASSERT_TRUE(sync_number_rows(*store, [&](int64_t done, int64_t all) {
        seen.push_back(done);
        total = all;
    }, &err)) << err;
    EXPECT_GT(seen.size(), 2u);
    EXPECT_EQ(seen.back(), 45000);
    EXPECT_EQ(total, 45000);
    EXPECT_FALSE(sync_rows_unnumbered(*store));
    EXPECT_EQ(query_int(store->connection(), "SELECT count(DISTINCT global_id) FROM row_ids"), 45000);
    // A row recorded meanwhile has its id from the trigger.
    Entry entry = sample();
    ASSERT_TRUE(store->add(entry, &err)) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history JOIN row_ids USING (id)"), 45001);
    EXPECT_EQ(sync_unpushed_count(*store), 45001);
}

TEST_F(SyncStore, ADeletedRowLeavesItsIdAndNoTextAsATombstone) {
    auto store = open();
    std::string err;
    ASSERT_TRUE(store->add(sample(), &err)) << err;
    std::vector<SyncRow> rows;
    ASSERT_TRUE(sync_unpushed(*store, 0, 10, &rows, &err)) << err;
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(sqlite3_exec(store->connection(), "DELETE FROM history;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> tombstones;
    ASSERT_TRUE(sync_tombstones(*store, 10, &tombstones, &err)) << err;
    EXPECT_EQ(tombstones, std::vector<std::string>{rows[0].global_id});
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM row_ids"), 0);
}

TEST_F(SyncStore, APulledRowIsStoredOnceAndATombstoneRemovesIt) {
    auto store = open();
    SyncRow row;
    row.global_id = kId;
    row.entry = sample();
    std::string err;
    PullCounts counts;
    ASSERT_TRUE(sync_store_pulled(*store, {row, row}, {}, 7, &counts, &err)) << err;
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 8, &counts, &err)) << err;
    EXPECT_EQ(counts.stored, 1);
    EXPECT_EQ(counts.present, 2);
    EXPECT_EQ(sync_state_int(*store, "pull_cursor"), 8);
    // Pulled rows are not pushed back, and are found like any other.
    EXPECT_EQ(sync_unpushed_count(*store), 0);
    SearchRequest request;
    request.query = "grep";
    std::vector<Entry> found;
    ASSERT_TRUE(search_run(*store, request, &found, &err)) << err;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hostname, "db-prod-2");

    ASSERT_TRUE(sync_store_pulled(*store, {}, {kId}, 9, &counts, &err)) << err;
    EXPECT_EQ(counts.removed, 1);
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM command_runs"), 0);
    // Deleted elsewhere: no tombstone of its own to send back.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM sync_tombstones"), 0);
    // Deleted here, before the deletion reached the server: pulled again, it stays deleted.
    row.global_id = "fedcba9876543210";
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 10, &counts, &err)) << err;
    ASSERT_EQ(sqlite3_exec(store->connection(), "DELETE FROM history;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 11, &counts, &err)) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
}

// A pulled batch leaves the substring index covering it (and the few rows recorded before
// it), so that the first search after a long pull indexes nothing; a long lag that another
// program left stays for the catch-up's short steps.
TEST_F(SyncStore, APulledBatchIsIndexedInItsOwnTransactionUnlessTheIndexLaggedFarBehind) {
    struct Case {
        int recorded_before;
        int64_t lag_after;
    };
    for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{kSearchIndexLagAllowed + 1, kSearchIndexLagAllowed + 1 + 300}}) {
        std::system(("rm -f '" + path_ + "'*").c_str());
        auto store = open();
        std::string err;
        for (int i = 0; i < c.recorded_before; i++) ASSERT_TRUE(store->add(sample(), &err)) << err;
        std::vector<SyncRow> rows(300);
        for (size_t i = 0; i < rows.size(); i++) {
            rows[i].global_id = std::string(kGlobalIdBytes - 4, 'g') + std::to_string(1000 + i);
            rows[i].entry = sample();
            rows[i].entry.command = "pulled-" + std::to_string(i) + " --flag";
        }
        PullCounts counts;
        ASSERT_TRUE(sync_store_pulled(*store, rows, {}, 1, &counts, &err)) << err;
        EXPECT_EQ(counts.stored, 300) << c.recorded_before;
        EXPECT_EQ(search_index_lag(store->connection()), c.lag_after) << c.recorded_before;
        if (c.lag_after > 0) continue;
        // Every row is in the index itself, not only read beside it.
        EXPECT_EQ(query_int(store->connection(),
                            "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"ed-\" AND \"fla\"'"),
                  300);
        EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"gre\"'"),
                  c.recorded_before);
    }
}

}  // namespace
