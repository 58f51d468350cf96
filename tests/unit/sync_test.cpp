/*
 * Tests the sync layer from the inside out: sealing and opening a row, the text and file forms of
 * the key, the bookkeeping in the history database, and the chain that orders each machine's
 * changes. Rows travel as an Entry encoded to bytes and sealed under a key, and the tests take the
 * same path back. The database tests work on a file in a temporary directory, often changing it
 * with plain SQL between sync calls. Several of them depend on call order, because pull counts,
 * cursors, deletions and identities carry over from one call to the next.
 */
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
#include "sync/sync_chain.h"
#include "sync/sync_seal.h"
#include "sync/sync_store.h"

namespace {

// Equal bytes on every call, so a test can seal with one call and open with another. Tests that
// need a wrong key change one byte of a copy.
std::string fixed_key() { return std::string(kSyncKeyBytes, '\x2a'); }
const std::string kId = std::string("0123456789abcdef");

Entry sample() {
    Entry entry;
    // The backslashes are doubled, so the text holds a literal backslash and the characters after
    // it. It has 29 visible characters; the length 30 takes in the literal's terminating zero byte
    // too, so encoding and comparing must go by length and not stop at a zero.
    entry.command = std::string("printf 'a\\xff\\0b' | grep -c x", 30);
    entry.cwd = "/srv/ünïcode dir";
    entry.hostname = "db-prod-2";
    entry.username = "alice";
    entry.shell = "zsh";
    entry.session = "s-42";
    entry.timestamp = 1700000000;
    // A negative value, so an encoding that drops the sign fails the round trip.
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

    // Only one byte of the key differs. In the next check the key is right and only the id is
    // wrong, which shows that the id is bound into the seal: sealed bytes moved to another row's
    // id do not open.
    std::string other_key = fixed_key();
    other_key[0] = 'x';
    EXPECT_FALSE(sync_open(other_key, kId, sealed));
    EXPECT_FALSE(sync_open(fixed_key(), "fedcba9876543210", sealed));
    // The first byte, one inside and the last one are each flipped in a fresh copy, so every pass
    // tests a single changed bit. The position is printed when a check fails.
    for (size_t at : {size_t{0}, size_t{30}, sealed.size() - 1}) {
        std::string tampered = sealed;
        tampered[at] ^= 1;
        EXPECT_FALSE(sync_open(fixed_key(), kId, tampered)) << at;
    }
    // Input cut to 20 bytes has to give an empty result, like any other bytes that do not open.
    EXPECT_FALSE(sync_open(fixed_key(), kId, sealed.substr(0, 20)));
}

TEST(SyncSeal, ARowComesBackWithEveryFieldAndItsOrderKey) {
    // The order key runs from zero to the largest nine-digit number, with a short value between
    // that would show lost leading zeros or a wrong width.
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
        // A new in-memory database for each order key, so history holds exactly one row and the
        // queries below need no WHERE.
        std::optional<Store> store = Store::open(":memory:", Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store) << err;
        // The order key reaches the table only through the decoded entry, as add gets nothing
        // else. A decoder that dropped it would pass all the field comparisons above and fail
        // here.
        ASSERT_TRUE(store->add(back, &err)) << err;
        // query_int returns an optional. An empty one never equals a number, so a query without a
        // result fails the check too.
        EXPECT_EQ(query_int(store->connection(), "SELECT order_in_second FROM history"), order);
        EXPECT_EQ(query_int(store->connection(), "SELECT timestamp FROM history"), original.timestamp);
    }
    Entry ignored;
    std::string bytes = sync_row_encode(sample(), 5);
    // The decoder must use up its input exactly: one byte missing, one byte too many and no bytes
    // at all are each refused. Padding therefore has to be gone before a row is decoded.
    EXPECT_FALSE(sync_row_decode(bytes.substr(0, bytes.size() - 1), &ignored));
    EXPECT_FALSE(sync_row_decode(bytes + "x", &ignored));
    EXPECT_FALSE(sync_row_decode("", &ignored));
}

TEST(SyncKeyText, RoundTripsAndForgivesWhatPeopleMistype) {
    std::string key = sync_key_generate();
    ASSERT_EQ(key.size(), kSyncKeyBytes);
    std::string text = sync_key_text(key);
    // 58 symbols and 11 separators, 69 characters in all.
    EXPECT_EQ(text.size(), 58u + 11u);
    std::string err;
    EXPECT_EQ(sync_key_parse(text, &err), key) << err;
    // Upper case, blanks and line breaks instead of dashes, o for 0 and l for 1.
    std::string loose;
    for (char c : text) {
        // Digits are handled before toupper, which would leave them as they are. For example,
        // "a0-1b" becomes "AO lB": the l stays in lower case among capitals, so mixed case is
        // covered as well.
        char shown = c == '-' ? ' ' : c == '0' ? 'O' : c == '1' ? 'l' : static_cast<char>(toupper(c));
        loose += shown;
    }
    EXPECT_EQ(sync_key_parse("  " + loose + "\n", &err), key) << err;
}

TEST(SyncKeyText, AMistypedOrShortKeyIsRefused) {
    std::string text = sync_key_text(sync_key_generate());
    std::string err;
    std::string typo = text;
    // The key is random, so one fixed replacement letter would sometimes equal the character
    // already there and change nothing. Choosing between a and b makes the text differ every time.
    typo[3] = typo[3] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(sync_key_parse(typo, &err));
    EXPECT_NE(err.find("mistyped or missing"), std::string::npos) << err;
    // A missing last character, an extra one and empty text are refused, and the last check swaps
    // in a u without changing the length. With random keys that check holds only if sync_key_text
    // never writes a u in that place.
    EXPECT_FALSE(sync_key_parse(text.substr(0, text.size() - 1), &err));
    EXPECT_FALSE(sync_key_parse(text + "a", &err));
    EXPECT_FALSE(sync_key_parse("", &err));
    EXPECT_FALSE(sync_key_parse(text.substr(0, 10) + "u" + text.substr(11), &err));
}

// Gives each test its own directory, with the key file's path inside it; the file does not exist
// until the test saves it.
class SyncKeyFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tarvik-sync-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/sync.key";
    }
    // Runs after a failed ASSERT as well, so a test that stops early still leaves no directory
    // behind.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_, path_;
};

TEST_F(SyncKeyFile, IsOwnerOnlyAndRefusedWhenOthersMayReadIt) {
    std::string key = sync_key_generate(), err;
    ASSERT_TRUE(sync_key_save(path_, key, &err)) << err;
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask keeps the permission bits and the setuid, setgid and sticky bits and drops the file
    // type, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(sync_key_load(path_, &err), key) << err;
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    EXPECT_FALSE(sync_key_load(path_, &err));
    EXPECT_NE(err.find("others may read it (mode 0640)"), std::string::npos) << err;
    // The mode goes back to 0600 before the link is made. Otherwise the load through the link
    // could fail because of the target's mode, and would say nothing about links.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_FALSE(sync_key_load(dir_ + "/link", &err));
    EXPECT_FALSE(sync_key_load(dir_ + "/none", &err));
    // err now holds the message from the load of the missing file, the last call made, and it must
    // name the command to run.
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
    // Opening also migrates an older file to the newest schema. The check is an EXPECT because
    // ASSERT returns without a value and so cannot be used in a function that returns one.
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
        // This trigger gives new rows their ids. It goes before the insert, so that the rows
        // arrive without ids, as they would in an older file.
        ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER row_ids_insert;", nullptr, nullptr, nullptr), SQLITE_OK);
        // Counts from 1 to rows inside SQLite and inserts everything in one statement. Row i gets
        // the command "cmd i" and the timestamp i, so no two rows are alike.
        std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows) +
                          ") INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                          " session, timestamp) SELECT 'cmd ' || i, '/', 0, 0, 'h', 'u', 'bash', 's', i FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        std::string older = "DROP TRIGGER row_ids_delete; DROP TABLE row_ids; DROP TABLE sync_tombstones;"
                            " DROP TABLE sync_state; DROP TRIGGER command_runs_insert; DROP TRIGGER command_runs_delete;"
                            " DROP TRIGGER command_runs_update; DROP TABLE host_command_runs;"
                            " DROP TABLE cwd_command_runs; DROP TABLE sync_deleted; DROP TABLE sync_machines;";
        // sqlite3_exec stops at the first statement that fails, so the version is set to 6 only
        // after every drop has worked. That number is what makes the next open migrate the file.
        ASSERT_EQ(sqlite3_exec(db, (older + " PRAGMA user_version = 6;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::string dir_, path_;
};

TEST_F(SyncStore, ALongHistoryGetsItsIdsInStepsWithProgress) {
    // Enough rows that numbering them takes more than two steps, which the check on the number of
    // progress calls below relies on.
    make_version_6(45000);
    auto store = open();
    ASSERT_EQ(store->version(), kSchemaVersion);
    // The migration itself is quick: the rows get their ids afterwards.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM row_ids"), 0);
    EXPECT_TRUE(sync_rows_unnumbered(*store));
    std::vector<int64_t> seen;
    int64_t total = 0;
    std::string err;
    // done is a running total and not the size of a step, so the last value reported must equal
    // the number of rows.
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
    // The join drops rows without an id, so 45001 means that the numbered rows and the newly added
    // one all have theirs.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history JOIN row_ids USING (id)"), 45001);
    EXPECT_EQ(sync_unpushed_count(*store), 45001);
}

TEST_F(SyncStore, ADeletedRowLeavesItsIdAndNoTextAsATombstone) {
    auto store = open();
    std::string err;
    ASSERT_TRUE(store->add(sample(), &err)) << err;
    std::vector<SyncRow> rows;
    // The id is read while the row still exists, because deleting the row takes its row_ids entry
    // away too.
    ASSERT_TRUE(sync_unpushed(*store, 0, 10, &rows, &err)) << err;
    ASSERT_EQ(rows.size(), 1u);
    // Deleted with plain SQL and no sync call, so the database itself has to record the tombstone.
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
    // counts adds up over calls. The first pull stores one copy and finds the second already
    // present, and the next pull finds it again: stored 1, present 2. The number after the lists
    // becomes the saved pull cursor, 7 and then 8.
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
    // command_runs must follow a removal that came from a pull, just as it follows a local one.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM command_runs"), 0);
    // Deleted elsewhere: no tombstone of its own to send back.
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM sync_tombstones"), 0);
    // Deleted here, before the deletion reached the server: pulled again, it stays deleted.
    row.global_id = "fedcba9876543210";
    // Needs an id other than kId, which was pulled as deleted above and would be refused for that
    // reason alone.
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 10, &counts, &err)) << err;
    ASSERT_EQ(sqlite3_exec(store->connection(), "DELETE FROM history;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 11, &counts, &err)) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
}

// A pulled batch leaves the substring index covering it (and the few rows recorded before
// it), so that the first search after a long pull indexes nothing; a long lag that another
// program left stays for the catch-up's short steps.
TEST_F(SyncStore, APulledBatchIsIndexedInItsOwnTransactionUnlessTheIndexLaggedFarBehind) {
    // recorded_before rows are added locally before the pull of 300; lag_after is the number of
    // rows the index must still lack afterwards.
    struct Case {
        int recorded_before;
        int64_t lag_after;
    };
    // With 0 or 5 rows waiting, the pull indexes those and its own, leaving a lag of 0. With one
    // row more than the allowed lag it indexes nothing, so the backlog and the 300 new rows all
    // remain.
    for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{kSearchIndexLagAllowed + 1, kSearchIndexLagAllowed + 1 + 300}}) {
        // The asterisk stands outside the quotes so that the shell expands it, which also removes
        // files SQLite keeps beside the database, such as the write-ahead log. A leftover log must
        // not meet a new database.
        std::system(("rm -f '" + path_ + "'*").c_str());
        auto store = open();
        std::string err;
        for (int i = 0; i < c.recorded_before; i++) ASSERT_TRUE(store->add(sample(), &err)) << err;
        std::vector<SyncRow> rows(300);
        for (size_t i = 0; i < rows.size(); i++) {
            // The numbers run from 1000 to 1299, always four digits, so each id is exactly
            // kGlobalIdBytes long and no two are equal.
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
        // Only the sample's command contains "gre", so this counts the rows recorded before the
        // pull: 0 or 5.
        EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"gre\"'"),
                  c.recorded_before);
    }
}


// A chain of alpha's changes 1..3 (and a second change 1, and a change 2 that follows it:
// another branch), judged against a head that has seen change 1.
class SyncChainJudge : public testing::Test {
protected:
    // Builds one sealed change. The fields are set before sealing because the seal covers more
    // than the body: a changed kind alone makes the change count as altered.
    SyncChange make(int64_t number, const std::string& prev, const std::string& key = fixed_key(),
                    ChangeKind kind = ChangeKind::kRow, const std::string& body = "row") {
        SyncChange change;
        change.machine = std::string(kMachineBytes, 'a');
        change.number = number;
        change.kind = static_cast<int>(kind);
        // The number becomes a single repeated digit, so change 2 has an id made of 2s. This works
        // for numbers 0 to 9. Changes with the same number on both branches share their id.
        change.id = std::string(kGlobalIdBytes, static_cast<char>('0' + number));
        change.prev = prev;
        sync_change_seal(key, 1700000000 + number, body, &change);
        return change;
    }
    void SetUp() override {
        // Each change names the link of the one before it, so they have to be built in this order.
        // other_one differs from one only in its body, which gives it another link and so starts
        // the second branch.
        one = make(1, sync_chain_start());
        two = make(2, sync_change_link(one));
        three = make(3, sync_change_link(two));
        other_one = make(1, sync_chain_start(), fixed_key(), ChangeKind::kRow, "another row");
        other_two = make(2, sync_change_link(other_one));
        head = {1, sync_change_link(one)};
    }
    SyncChange one, two, three, other_one, other_two;
    ChainHead head;
};

TEST_F(SyncChainJudge, NamesEachWayAChangeLeavesItsPlace) {
    SyncChange flipped = two;
    flipped.sealed[30] ^= 1;
    // Keeps the number, id and prev of change 2 but carries the sealed bytes of change 3. Those
    // bytes are intact in themselves, so only their mismatch with the fields around them can give
    // it away.
    SyncChange renumbered = two;
    renumbered.sealed = three.sealed;
    SyncChange relabelled = two;
    relabelled.kind = static_cast<int>(ChangeKind::kDeletion);
    SyncChange unsealed = two;
    unsealed.sealed.clear();
    unsealed.sealed_null = true;
    SyncChange emptied = two;
    // In place of the sealed bytes stands the link of change 2, the same value that change 3 names
    // as its prev. This is accepted only when the caller says the change was deleted.
    emptied.sealed = sync_change_link(two);
    std::string other_key = fixed_key();
    other_key[0] = 'x';
    struct Case {
        const char* name;
        SyncChange change;
        bool deleted;
        ChainVerdict verdict;
    };
    // The head is at change 1. Change 2 naming its link is next, and the same change 1 is seen. A
    // different change 1, or a change 2 that follows it, is a fork, and change 3 is a gap since 2
    // has not come. Bytes that do not open under the key with their own fields are altered.
    const Case cases[] = {
        {"the next", two, false, ChainVerdict::kNext},
        {"the head again", one, false, ChainVerdict::kSeen},
        {"another change with the head's number", other_one, false, ChainVerdict::kFork},
        {"the next of another branch", other_two, false, ChainVerdict::kFork},
        {"one beyond the next", three, false, ChainVerdict::kGap},
        {"a flipped byte", flipped, false, ChainVerdict::kAltered},
        {"another number's sealed bytes", renumbered, false, ChainVerdict::kAltered},
        {"a row called a deletion", relabelled, false, ChainVerdict::kAltered},
        {"no sealed bytes", unsealed, false, ChainVerdict::kAltered},
        {"sealed under another key", make(2, sync_change_link(one), other_key), false, ChainVerdict::kAltered},
        {"emptied without a deletion", emptied, false, ChainVerdict::kAltered},
        {"emptied by a deletion", emptied, true, ChainVerdict::kNext},
    };
    for (const Case& c : cases) {
        std::string body;
        int64_t made_at = 0;
        EXPECT_EQ(sync_chain_judge(fixed_key(), head, c.change, c.deleted, &body, &made_at), c.verdict) << c.name;
    }
    std::string body;
    int64_t made_at = 0;
    // An accepted change also hands back its body and its time, which make set to 1700000000 plus
    // the number.
    ASSERT_EQ(sync_chain_judge(fixed_key(), head, two, false, &body, &made_at), ChainVerdict::kNext);
    EXPECT_EQ(body, "row");
    EXPECT_EQ(made_at, 1700000002);
    // A default head stands before the first change: change 1, whose prev is the chain start, is
    // next, while change 2 leaves a gap.
    EXPECT_EQ(sync_chain_judge(fixed_key(), ChainHead{}, one, false, &body, &made_at), ChainVerdict::kNext);
    EXPECT_EQ(sync_chain_judge(fixed_key(), ChainHead{}, two, false, &body, &made_at), ChainVerdict::kGap);
}

TEST(SyncChainSize, ASealedChangeShowsOnlyItsBucket) {
    // Sizes round up to a power of two, with 64 as the smallest. An exact power stays as it is (64
    // gives 64), and one byte more doubles it (65 gives 128, 1025 gives 2048).
    for (auto [bytes, bucket] : {std::pair<size_t, size_t>{1, 64}, {64, 64}, {65, 128}, {1000, 1024}, {1024, 1024},
                                 {1025, 2048}, {2049, 4096}, {70000, 131072}}) {
        EXPECT_EQ(sync_bucket(bytes), bucket) << bytes;
    }
    std::vector<size_t> sizes;
    // Commands of 1, 20 and 40 characters must seal to one size, so the size does not tell them
    // apart; 200 characters must land in a larger bucket.
    for (size_t length : {1, 20, 40, 200}) {
        Entry entry = sample();
        entry.command = std::string(length, 'x');
        SyncChange change;
        change.machine = std::string(kMachineBytes, 'a');
        change.number = 1;
        change.kind = static_cast<int>(ChangeKind::kRow);
        change.id = kId;
        change.prev = sync_chain_start();
        sync_change_seal(fixed_key(), 1, sync_row_encode(entry, 0), &change);
        sizes.push_back(change.sealed.size());
        int64_t made_at = 0;
        Entry back;
        // The decoder refuses extra bytes at the end, so this passes only if opening the change
        // has taken all the padding off.
        ASSERT_TRUE(sync_row_decode(*sync_change_open(fixed_key(), change, &made_at), &back));
        EXPECT_EQ(back.command, entry.command);
    }
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[1], sizes[2]);
    // Measured on the whole sealed value, so whatever sealing adds has to fit inside the bucket
    // and not come on top of it.
    EXPECT_EQ(sizes[3] % 64, 0u);
    EXPECT_GT(sizes[3], sizes[0]);
}

TEST_F(SyncStore, AnIdPulledAsDeletedIsRefusedForGood) {
    auto store = open();
    SyncRow row;
    row.global_id = kId;
    row.entry = sample();
    std::string err;
    PullCounts counts;
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 1, &counts, &err)) << err;
    ASSERT_TRUE(sync_store_pulled(*store, {}, {kId}, 2, &counts, &err)) << err;
    EXPECT_EQ(counts.removed, 1);
    EXPECT_EQ(sync_deleted_count(*store), 1);
    EXPECT_TRUE(sync_is_deleted(*store, kId));
    // Sent again, by any machine, in any batch: not stored.
    ASSERT_TRUE(sync_store_pulled(*store, {row}, {}, 3, &counts, &err)) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
    // The count is still 1 from the first pull, so the third pull added nothing to it.
    EXPECT_EQ(counts.stored, 1);
    // Only the id is kept.
    EXPECT_EQ(query_int(store->connection(), "SELECT sum(length(global_id)) FROM sync_deleted"), 16);
}

TEST_F(SyncStore, AFileCopiedOrRestoredTakesANewIdentity) {
    std::string note = dir_ + "/sync.machine", err;
    SyncIdentity first;
    // Starts as true so that the check below proves the call sets it to false, and does not just
    // leave it alone.
    bool renewed = true;
    {
        // The store lives in its own block, so it is gone before the file beneath it is replaced.
        auto store = open();
        ASSERT_TRUE(sync_identity(*store, note, &first, &renewed, &err)) << err;
        EXPECT_FALSE(renewed);  // a file that never synced: new, nothing to say
        ASSERT_EQ(first.machine.size(), kMachineBytes);
        SyncIdentity again;
        ASSERT_TRUE(sync_identity(*store, note, &again, &renewed, &err)) << err;
        EXPECT_FALSE(renewed);
        EXPECT_EQ(again.machine, first.machine);
        // Its chain went on to change 5 after a backup was taken at change 0.
        sqlite3_exec(store->connection(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
        // Copies only the main database file. The checkpoint before it has moved the write-ahead
        // log into that file, so the backup holds the identity at change 0.
        std::system(("cp '" + path_ + "' '" + dir_ + "/backup.db'").c_str());
        ASSERT_TRUE(sync_identity_save_head(*store, ChainHead{5, std::string(kLinkBytes, 'l')}, &err)) << err;
        // Written after the new head is saved, so the note records change 5 while the backup still
        // says 0. Restoring the backup puts the database behind its note.
        ASSERT_TRUE(sync_identity_note(note, sync_identity_read(*store)));
    }
    struct Case {
        const char* name;
        std::string command;
    };
    // Copied back over the file in place (the same inode), and moved in from elsewhere.
    for (const Case& c : {Case{"restored in place", "cat '" + dir_ + "/backup.db' > '" + path_ + "'"},
                          Case{"a copy of the file", "cp '" + path_ + "' '" + path_ + ".copy' && mv '" + path_ +
                                                         ".copy' '" + path_ + "'"}}) {
        std::system(c.command.c_str());
        auto store = open();
        SyncIdentity now;
        ASSERT_TRUE(sync_identity(*store, note, &now, &renewed, &err)) << err;
        EXPECT_TRUE(renewed) << c.name;
        EXPECT_NE(now.machine, first.machine) << c.name;
        // A new identity starts a chain of its own from 0 and does not carry on the old numbers.
        EXPECT_EQ(now.head.number, 0) << c.name;
        // The next case has to differ from the identity just handed out, not from the one the test
        // began with.
        first = now;
    }
}

TEST_F(SyncStore, TheTenthVersionsSyncStateSurvivesTheMigration) {
    // The fixture is found relative to this source file, so the path the compiler was given must
    // contain a directory and still resolve from where the test runs.
    std::string here = __FILE__;
    std::string fixture = here.substr(0, here.rfind('/')) + "/../fixtures/schema-10.db";
    std::system(("cp '" + fixture + "' '" + path_ + "'").c_str());
    {
        // Opened with SQLite directly, because Store::open would migrate the file before the old
        // state is written into it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "UPDATE row_ids SET pushed = 1 WHERE id <= 6;"
                               "INSERT INTO sync_tombstones VALUES (x'00112233445566778899aabbccddeeff');"
                               "INSERT INTO sync_state VALUES ('pull_cursor', 42);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto store = open();
    ASSERT_EQ(store->version(), kSchemaVersion);
    std::vector<std::string> ids;
    std::string err;
    ASSERT_TRUE(sync_tombstones(*store, 10, &ids, &err)) << err;
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(sync_state_int(*store, "pull_cursor"), 42);
    // The six rows marked as pushed must stay marked, so everything except those six is still
    // waiting. This relies on the fixture having rows with all the ids from 1 to 6.
    EXPECT_EQ(sync_unpushed_count(*store), query_int(store->connection(), "SELECT count(*) FROM history").value() - 6);
    // The tombstone carried over is a local deletion still to be sent, so it must not turn up
    // among the ids that were pulled as deleted.
    EXPECT_EQ(sync_deleted_count(*store), 0);
}

}  // namespace
