#include "store/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "search/search.h"
#include "search/stats.h"
#include "store/search_index.h"

namespace {

// Files made by earlier releases, kept beside the tests.
std::string fixture(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../fixtures/" + name;
}

// A second connection to the file, as another process would hold it.
class Other {
public:
    explicit Other(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    ~Other() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }
    void exec(const char* sql) const {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }

private:
    sqlite3* db_ = nullptr;
};

// Every row of `sql`, each column as its type and bytes, so that a changed type shows too.
std::vector<std::string> dump(sqlite3* db, const char* sql) {
    std::vector<std::string> rows;
    Statement statement(db, sql);
    EXPECT_TRUE(statement.ok()) << sql << ": " << sqlite3_errmsg(db);
    if (!statement.ok()) return rows;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < sqlite3_column_count(statement.get()); column++) {
            row += std::to_string(sqlite3_column_type(statement.get(), column)) + ":";
            const void* bytes = sqlite3_column_blob(statement.get(), column);
            row.append(static_cast<const char*>(bytes ? bytes : ""), sqlite3_column_bytes(statement.get(), column));
            row += "|";
        }
        rows.push_back(row);
    }
    return rows;
}

const std::vector<std::string> kIndexes = {
    "idx_cwd_order:CREATE INDEX idx_cwd_order ON history(cwd, timestamp, order_in_second, id, exit_code, hostname)",
    "idx_exit_order:CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, "
    "command) WHERE exit_code != 0",
    "idx_host_cwd_order:CREATE INDEX idx_host_cwd_order ON history(hostname, cwd, timestamp, order_in_second, id, "
    "exit_code)",
    "idx_host_order:CREATE INDEX idx_host_order ON history(hostname, timestamp, order_in_second, id, exit_code, cwd)",
    "idx_order:CREATE INDEX idx_order ON history(timestamp, order_in_second)",
    "idx_session_order:CREATE INDEX idx_session_order ON history(session, timestamp, order_in_second)",
};

// The columns every release has had, and the order of the rows as they were listed before
// the order key: newest first, the higher id first at one time.
constexpr const char* kOldColumns =
    "SELECT id, command, cwd, exit_code, duration, hostname, username, shell, session, timestamp, created_at,"
    " updated_at FROM history ORDER BY id";
constexpr const char* kOldOrder = "SELECT id FROM history ORDER BY timestamp DESC, id DESC";

std::vector<std::string> indexes(sqlite3* db) {
    std::vector<std::string> found;
    Statement statement(db, "SELECT name || ':' || sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                            " AND tbl_name = 'history' ORDER BY name");
    while (statement.ok() && sqlite3_step(statement.get()) == SQLITE_ROW) {
        found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    }
    return found;
}

// The table of distinct commands as it stands, and as the history says it should: each
// command, how often it ran, and the id of its newest run.
constexpr const char* kCommandRuns = "SELECT command, runs, newest_id FROM command_runs ORDER BY command";
constexpr const char* kCommandRunsOfHistory =
    "SELECT command, runs, id FROM (SELECT command, id, count(*) OVER (PARTITION BY command) AS runs,"
    " row_number() OVER (PARTITION BY command ORDER BY timestamp DESC, order_in_second DESC, id DESC) AS place"
    " FROM history) WHERE place = 1 ORDER BY command";

// Each host's and each directory's runs as their tables hold them (a command they name
// that command_runs lacks shows as NULL), and as the history's rows say they should be.
constexpr const char* kScopeRuns[][2] = {
    {"SELECT s.hostname, c.command, s.runs, s.newest_id, s.newest_time, s.newest_order FROM host_command_runs AS s"
     " LEFT JOIN command_runs AS c ON c.id = s.command_id ORDER BY 1, 2",
     "SELECT hostname, command, runs, id, timestamp, order_in_second FROM (SELECT *, count(*) OVER (PARTITION BY"
     " hostname, command) AS runs, row_number() OVER (PARTITION BY hostname, command ORDER BY timestamp DESC,"
     " order_in_second DESC, id DESC) AS place FROM history) WHERE place = 1 ORDER BY 1, 2"},
    {"SELECT s.cwd, c.command, s.runs, s.newest_id, s.newest_time, s.newest_order FROM cwd_command_runs AS s"
     " LEFT JOIN command_runs AS c ON c.id = s.command_id ORDER BY 1, 2",
     "SELECT cwd, command, runs, id, timestamp, order_in_second FROM (SELECT *, count(*) OVER (PARTITION BY"
     " cwd, command) AS runs, row_number() OVER (PARTITION BY cwd, command ORDER BY timestamp DESC,"
     " order_in_second DESC, id DESC) AS place FROM history) WHERE place = 1 ORDER BY 1, 2"},
};

// The tables of each command's runs per host and per directory agree with the history.
void expect_scope_runs_agree(sqlite3* db) {
    for (const auto& [kept, grouped] : kScopeRuns) EXPECT_EQ(dump(db, kept), dump(db, grouped)) << kept;
}

// A database in a fresh directory, removed with its side files afterwards.
class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-store-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/history.db";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::optional<Store> open(Store::Migrate migrate = Store::Migrate::kIfLockFree) {
        std::string err;
        std::optional<Store> store = Store::open(path_, migrate, &err);
        EXPECT_TRUE(store) << err;
        EXPECT_EQ(err, "");
        return store;
    }

    void copy_fixture(const char* name) {
        ASSERT_EQ(std::system(("cp '" + fixture(name) + "' '" + path_ + "' && chmod 600 '" + path_ + "'").c_str()), 0);
    }

    static Entry entry(const char* command) {
        Entry e;
        e.command = command;
        e.cwd = "/tmp";
        e.exit_code = 3;
        e.duration = 40;
        e.hostname = "host";
        e.username = "user";
        e.shell = "zsh";
        e.session = "s1";
        e.timestamp = 1700000000;
        return e;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(StoreTest, StoresEveryFieldOfAnEntry) {
    auto store = open();
    ASSERT_TRUE(store);
    Entry e = entry("git status");
    e.exit_code = -7;
    e.duration = -1;
    e.timestamp = 5000000000;  // beyond 32 bits
    e.cwd = "";
    e.hostname = std::string("a\0b", 3);  // a text holds every byte it is given
    std::string err;
    ASSERT_TRUE(store->add(e, &err)) << err;
    EXPECT_EQ(dump(store->connection(),
                   "SELECT command, cwd, exit_code, duration, hostname, username, shell, session, timestamp,"
                   " length(created_at), created_at = updated_at FROM history"),
              std::vector<std::string>{std::string("3:git status|3:|1:-7|1:-1|3:a") + '\0' +
                                       "b|3:user|3:zsh|3:s1|1:5000000000|1:19|1:1|"});
}

TEST_F(StoreTest, RefusesAnAbsentTextWithTheEnginesMessage) {
    struct Case {
        unsigned absent;
        const char* message;
    };
    const Case cases[] = {
        {kAbsentCommand, "Insert failed: NOT NULL constraint failed: history.command"},
        {kAbsentCwd, "Insert failed: NOT NULL constraint failed: history.cwd"},
        {kAbsentHostname, "Insert failed: NOT NULL constraint failed: history.hostname"},
        {kAbsentUsername, "Insert failed: NOT NULL constraint failed: history.username"},
        {kAbsentShell, "Insert failed: NOT NULL constraint failed: history.shell"},
        {kAbsentSession, "Insert failed: NOT NULL constraint failed: history.session"},
        // The engine names the first missing column of the table.
        {kAbsentSession | kAbsentShell | kAbsentHostname, "Insert failed: NOT NULL constraint failed: history.hostname"},
    };
    auto store = open();
    ASSERT_TRUE(store);
    for (const Case& c : cases) {
        Entry e = entry("ls");
        e.absent = c.absent;
        std::string err;
        EXPECT_FALSE(store->add(e, &err));
        EXPECT_EQ(err, c.message);
    }
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
    // A refused row leaves the store usable, and the next row gets back every text.
    std::string err;
    EXPECT_TRUE(store->add(entry("ls"), &err)) << err;
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history WHERE session = 's1'"), 1);
}

TEST_F(StoreTest, IdsOnlyGrowAndAreNotUsedAgain) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string err;
    ASSERT_TRUE(store->add(entry("a"), &err));
    ASSERT_TRUE(store->add(entry("a"), &err));  // no de-duplication
    ASSERT_EQ(sqlite3_exec(store->connection(), "DELETE FROM history WHERE id = 2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(store->add(entry("a"), &err));
    EXPECT_EQ(dump(store->connection(), "SELECT id FROM history"), (std::vector<std::string>{"1:1|", "1:3|"}));
}

// Many rows in one statement: all stored in their order with their keys, or none, with the
// message of the row refused; as many as the engine's parameters allow.
TEST_F(StoreTest, RowsAddedTogetherAreStoredInOrderOrNotAtAll) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.history WHEN new.command = 'boom'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::vector<Entry> rows = {entry("a"), entry("b"), entry("c")};
    rows[1].ended_us = 1700000000000002;
    rows[1].seq = 4;
    std::string err;
    ASSERT_TRUE(store->begin(&err)) << err;
    ASSERT_TRUE(store->add_all(rows, &err)) << err;
    rows[1].command = "boom";
    EXPECT_FALSE(store->add_all(rows, &err));
    EXPECT_EQ(err, "Insert failed: refused");
    EXPECT_TRUE(store->in_transaction());
    ASSERT_TRUE(store->add_all({entry("d")}, &err)) << err;
    ASSERT_TRUE(store->commit(&err)) << err;
    EXPECT_EQ(dump(store->connection(), "SELECT id, command, timestamp, order_in_second FROM history ORDER BY id"),
              (std::vector<std::string>{"1:1|3:a|1:1700000000|1:0|", "1:2|3:b|1:1700000000|1:2004|",
                                        "1:3|3:c|1:1700000000|1:0|", "1:4|3:d|1:1700000000|1:0|"}));

    EXPECT_EQ(store->rows_per_insert(), 1000u);
    sqlite3_limit(store->connection(), SQLITE_LIMIT_VARIABLE_NUMBER, 25);
    EXPECT_EQ(store->rows_per_insert(), 2u);
    sqlite3_limit(store->connection(), SQLITE_LIMIT_VARIABLE_NUMBER, 5);
    EXPECT_EQ(store->rows_per_insert(), 1u);
}

TEST_F(StoreTest, ATransactionKeepsOrDropsItsRowsTogether) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string err;
    ASSERT_TRUE(store->begin(&err)) << err;
    EXPECT_TRUE(store->in_transaction());
    ASSERT_TRUE(store->add(entry("dropped"), &err));
    store->rollback();
    EXPECT_FALSE(store->in_transaction());
    ASSERT_TRUE(store->begin(&err));
    ASSERT_TRUE(store->add(entry("kept 1"), &err));
    ASSERT_TRUE(store->add(entry("kept 2"), &err));
    // Another process sees nothing before the commit.
    Other other(path_);
    EXPECT_EQ(query_int(other.get(), "SELECT count(*) FROM history"), 0);
    ASSERT_TRUE(store->commit(&err)) << err;
    EXPECT_FALSE(store->in_transaction());
    EXPECT_EQ(dump(other.get(), "SELECT command FROM history"), (std::vector<std::string>{"3:kept 1|", "3:kept 2|"}));
}

TEST_F(StoreTest, ARowThatRollsBackEndsTheTransaction) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.history WHEN new.command = 'boom'"
                           " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string err;
    ASSERT_TRUE(store->begin(&err));
    ASSERT_TRUE(store->add(entry("a"), &err));
    EXPECT_FALSE(store->add(entry("boom"), &err));
    EXPECT_EQ(err, "Insert failed: refused");
    EXPECT_FALSE(store->in_transaction());
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
}

TEST_F(StoreTest, AFailedCommitIsReportedAndRolledBack) {
    auto store = open();
    ASSERT_TRUE(store);
    // A deferred foreign key is checked at the commit, which then fails.
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "PRAGMA foreign_keys=ON;"
                           "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
                           "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                           "CREATE TEMP TRIGGER orphan AFTER INSERT ON main.history BEGIN INSERT INTO child VALUES (1); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string err;
    ASSERT_TRUE(store->begin(&err));
    ASSERT_TRUE(store->add(entry("a"), &err));
    EXPECT_FALSE(store->commit(&err));
    EXPECT_EQ(err, "Commit failed: FOREIGN KEY constraint failed");
    // The engine keeps such a transaction open; the store does not.
    EXPECT_FALSE(store->in_transaction());
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 0);
}

TEST_F(StoreTest, TopCommandsAreTheMostFrequentFirst) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string err;
    for (const char* command : {"ls", "git status", "ls", "make", "ls", "git status"}) {
        ASSERT_TRUE(store->add(entry(command), &err));
    }
    std::vector<CommandCount> top;
    ASSERT_TRUE(stats_top_commands(*store, 2, StatsRange{}, &top, &err)) << err;
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].command, "ls");
    EXPECT_EQ(top[0].count, 3);
    EXPECT_EQ(top[1].command, "git status");
    EXPECT_EQ(top[1].count, 2);
}

TEST_F(StoreTest, OpeningFailsWithTheMessageTheCommandPrints) {
    struct Case {
        const char* name;
        const char* prepare;  // SQL run on the file first, or a file's content after "bytes:"
        const char* message;
    };
    const std::string damaged = "The history database " + path_ +
                                " is damaged (file is not a database); new commands are kept in the spool until it is"
                                " moved aside. To recover its rows: sqlite3 " +
                                path_ + " .recover | sqlite3 new.db";
    const std::string foreign = "The file " + path_ +
                                " is not a tarvik history: its history table has the columns command, cwd. It is left"
                                " as it is; new commands are kept in the spool until it is moved aside.";
    const Case cases[] = {
        {"a missing directory", nullptr, "Error opening database: unable to open database file"},
        {"not a database", "bytes:this is not a database file, only some text to fill the header up",
         damaged.c_str()},
        // The first release's statements cannot make their indexes on a view.
        {"a view named history", "CREATE VIEW history AS SELECT 1 AS command;",
         "Schema creation failed: views may not be indexed"},
        {"a table of another program", "CREATE TABLE history (command TEXT, cwd TEXT);", foreign.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.prepare ? path_ : dir_ + "/no/such/dir/history.db";
        unlink(path_.c_str());
        if (c.prepare && std::string(c.prepare).rfind("bytes:", 0) == 0) {
            FILE* file = fopen(path_.c_str(), "w");
            fputs(c.prepare + 6, file);
            fclose(file);
        } else if (c.prepare) {
            Other(path_).exec(c.prepare);
        }
        std::string err;
        EXPECT_FALSE(Store::open(path, Store::Migrate::kIfLockFree, &err));
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(StoreTest, ANewDatabaseAndItsSideFilesArePrivate) {
    mode_t previous = umask(0);
    std::optional<Store> store = open();
    std::string err;
    bool stored = store && store->add(entry("ls"), &err);
    umask(previous);
    ASSERT_TRUE(stored) << err;
    // The write-ahead log and the shared-memory index exist while the connection is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        ASSERT_EQ(stat((path_ + suffix).c_str(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << suffix;
    }
}

TEST_F(StoreTest, AnExistingFileKeepsItsMode) {
    { open(); }
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    auto store = open();
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(StoreTest, ADatabaseInMemoryMakesNoFile) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string err;
    std::optional<Store> store = Store::open(":memory:", Store::Migrate::kIfLockFree, &err);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(store) << err;
    EXPECT_EQ(store->version(), kSchemaVersion);
    EXPECT_TRUE(store->add(entry("ls"), &err)) << err;
    DIR* directory = opendir(dir_.c_str());
    int names = 0;
    while (readdir(directory)) names++;
    closedir(directory);
    EXPECT_EQ(names, 2);  // "." and ".."
}

// Every older file opens at the newest version with its rows as they were (each with no
// place within its second yet, so that they keep their order), its index objects kept
// rather than rebuilt, and both ways of searching working.
TEST_F(StoreTest, EveryOlderVersionIsMigratedWithItsRowsAndTheirOrderIntact) {
    struct Case {
        const char* name;
        const char* fixture;  // null: a new file
        int stamp;            // user_version set before opening; -1: as the file is
        bool indexed;         // the substring index brought up to date before opening
    };
    const Case cases[] = {
        {"a new file", nullptr, -1, false},
        {"the first release's file", "first-release.db", -1, false},
        {"the last unversioned release's file", "release-0.1.0.db", -1, false},
        {"the last unversioned release's file, indexed", "release-0.1.0.db", -1, true},
        {"version 1", "first-release.db", 1, false},
        {"version 2", "release-0.1.0.db", 2, false},
        {"version 2, indexed", "release-0.1.0.db", 2, true},
        // Rows of one second, imported rows of older times at higher ids, and a row above
        // the substring index's mark.
        {"version 3", "schema-3.db", -1, false},
        {"version 4", "schema-4.db", -1, false},
        // Commands run more than once, on several hosts.
        {"version 5", "schema-5.db", -1, false},
        // The same file as the eighth version made it: command_runs without its own key.
        {"version 8", "schema-8.db", -1, false},
        // The same file as the ninth version made it: the exit status's index of every run.
        {"version 9", "schema-9.db", -1, false},
        // The same file as the tenth version made it: no table of deleted ids or chains.
        {"version 10", "schema-10.db", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f '" + path_ + "'*").c_str());
        std::vector<std::string> rows;
        std::vector<std::string> order;
        int64_t mark = 0;  // a new substring index starts with no row covered
        if (c.fixture) {
            copy_fixture(c.fixture);
            Other before(path_);
            std::string err;
            if (c.indexed) {
                ASSERT_TRUE(search_index_catch_up(before.get(), 0, {}, &err)) << err;
            }
            if (c.stamp >= 0) before.exec(("PRAGMA user_version = " + std::to_string(c.stamp)).c_str());
            rows = dump(before.get(), kOldColumns);
            order = dump(before.get(), kOldOrder);
            ASSERT_GE(rows.size(), 4u);
            mark = query_int(before.get(), "SELECT indexed_upto FROM history_fts_state").value_or(0);
        }
        {
            auto store = open();
            ASSERT_TRUE(store);
            EXPECT_EQ(store->version(), kSchemaVersion);
            EXPECT_TRUE(store->has_search_index());
            EXPECT_TRUE(store->has_order_key());
            SearchRequest request;
            std::vector<Entry> found;
            std::string err;
            ASSERT_TRUE(search_run(*store, request, &found, &err)) << err;
            std::vector<std::string> listed;
            for (const Entry& entry : found) listed.push_back("1:" + std::to_string(entry.id) + "|");
            EXPECT_EQ(listed, order);
        }
        Other after(path_);
        EXPECT_EQ(query_int(after.get(), "PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(dump(after.get(), kOldColumns), rows);
        EXPECT_EQ(query_int(after.get(), "SELECT count(*) FROM history WHERE order_in_second != 0"), 0);
        EXPECT_EQ(indexes(after.get()), kIndexes);
        EXPECT_EQ(query_int(after.get(), "SELECT indexed_upto FROM history_fts_state"), mark);
        EXPECT_EQ(dump(after.get(), kCommandRuns), dump(after.get(), kCommandRunsOfHistory));
        expect_scope_runs_agree(after.get());
        if (c.fixture) {
            EXPECT_GE(query_int(after.get(), "SELECT count(*) FROM command_runs"), 4);
        }
        // Sync's tables of deleted ids and of the machines' chains, empty.
        EXPECT_EQ(query_int(after.get(), "SELECT count(*) FROM sync_deleted"), 0);
        EXPECT_EQ(query_int(after.get(), "SELECT count(*) FROM sync_machines"), 0);
        // Every row has a global id of its own, none pushed yet.
        EXPECT_EQ(query_int(after.get(), "SELECT count(DISTINCT r.global_id) FROM history h JOIN row_ids r USING (id)"
                                         " WHERE length(r.global_id) = 16 AND r.pushed = 0"),
                  static_cast<int64_t>(rows.size()));

        auto store = open();
        ASSERT_TRUE(store);
        std::string err;
        Entry newest = entry("grüße aus dem neuen");
        newest.timestamp = 1900000000;
        ASSERT_TRUE(store->add(newest, &err)) << err;
        ASSERT_TRUE(search_index_catch_up(store->connection(), 0, {}, &err)) << err;
        for (SearchPath path : {SearchPath::kPlain, SearchPath::kIndex}) {
            SearchRequest request;
            request.query = "grüße";
            std::vector<Entry> found;
            ASSERT_TRUE(search_run(*store, request, &found, &err, path)) << err;
            ASSERT_EQ(found.size(), c.fixture ? 2u : 1u);
            EXPECT_EQ(found[0].command, "grüße aus dem neuen");
            if (c.fixture) {
                EXPECT_EQ(found[1].command, "grüße welt");
            }
        }
    }
}

// The place of a row within its second, as stored: from the end time and the sequence of a
// record (whose seconds become its time), none for a row with no end time.
TEST_F(StoreTest, ARecordIsStoredAtTheSecondAndPlaceItsCommandEnded) {
    struct Case {
        int64_t ended_us;
        int64_t seq;
        int64_t timestamp;  // stored
        int64_t in_second;  // stored
    };
    const Case cases[] = {
        {1700000000123456, 7, 1700000000, 123456007},
        {1700000000999999, 999, 1700000000, 999999999},
        {1700000001000000, 1, 1700000001, 1},
        // Of the sequence only the last three digits tell rows of one microsecond apart.
        {1700000000000005, 12345, 1700000000, 5345},
        {1700000000000005, -1, 1700000000, 5999},
        // Before 1970 the seconds are rounded down, so that the place is never negative.
        {-1, 3, -1, 999999003},
        {-1000000, 0, -1, 0},
        {INT64_MIN, INT64_MIN, -9223372036855, 224192192},
        // No end time: the row keeps its own time, and its id orders it within the second.
        {0, 5, 1600000000, 0},
    };
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        Entry e = entry("ls");
        e.timestamp = 1600000000;
        e.ended_us = c.ended_us;
        e.seq = c.seq;
        std::string err;
        ASSERT_TRUE(store->add(e, &err)) << err;
        expected.push_back("1:" + std::to_string(c.timestamp) + "|1:" + std::to_string(c.in_second) + "|");
    }
    EXPECT_EQ(dump(store->connection(), "SELECT timestamp, order_in_second FROM history ORDER BY id"), expected);
}

TEST_F(StoreTest, AFileOfANewerVersionIsReadButNotWritten) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        std::string err;
        ASSERT_TRUE(store->add(entry("stored before"), &err));
    }
    Other(path_).exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)).c_str());
    std::vector<std::string> schema = dump(Other(path_).get(), "SELECT * FROM sqlite_master");
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version(), kSchemaVersion + 1);
    EXPECT_FALSE(store->writable());
    std::string refusal = "The history database is at schema version " + std::to_string(kSchemaVersion + 1) +
                          ", newer than this tarvik's " + std::to_string(kSchemaVersion) +
                          "; it is read but not written. Update tarvik to record into it.";
    std::string err;
    EXPECT_FALSE(store->add(entry("refused"), &err));
    EXPECT_EQ(err, refusal);
    err.clear();
    EXPECT_FALSE(store->begin(&err));
    EXPECT_EQ(err, refusal);
    EXPECT_FALSE(store->in_transaction());
    std::vector<CommandCount> top;
    ASSERT_TRUE(stats_top_commands(*store, 10, StatsRange{}, &top, &err)) << err;
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].command, "stored before");
    EXPECT_EQ(dump(store->connection(), "SELECT * FROM sqlite_master"), schema);
    EXPECT_EQ(query_int(store->connection(), "PRAGMA user_version"), kSchemaVersion + 1);
}

// An older file is migrated only by a command that can have the write lock at once and
// may migrate; another reads it as it stands and does not wait.
TEST_F(StoreTest, AnOlderFileIsReadAsItStandsWhenItCannotBeMigrated) {
    struct Case {
        const char* name;
        bool lock_held;
        Store::Migrate migrate;
    };
    const Case cases[] = {
        {"another process holds the write lock", true, Store::Migrate::kIfLockFree},
        {"opened not to migrate", false, Store::Migrate::kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f '" + path_ + "'*").c_str());
        copy_fixture("first-release.db");
        std::vector<std::string> schema = dump(Other(path_).get(), "SELECT * FROM sqlite_master");
        {
            Other writer(path_);
            if (c.lock_held) writer.exec("BEGIN IMMEDIATE");
            auto store = open(c.migrate);
            ASSERT_TRUE(store);
            EXPECT_EQ(store->version(), 1);
            EXPECT_FALSE(store->has_search_index());
            EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 4);
            EXPECT_EQ(query_int(store->connection(), "PRAGMA user_version"), 0);
            EXPECT_EQ(dump(store->connection(), "SELECT * FROM sqlite_master"), schema);
        }
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->version(), kSchemaVersion);
    }
}

// A file left before the order key (another process held the lock) still takes rows: each
// keeps the seconds its command ended, and its id orders it within them.
TEST_F(StoreTest, AFileNotYetMigratedToTheOrderKeyStillTakesRecords) {
    copy_fixture("schema-3.db");
    {
        auto store = open(Store::Migrate::kNever);
        ASSERT_TRUE(store);
        ASSERT_EQ(store->version(), 3);
        EXPECT_FALSE(store->has_order_key());
        Entry e = entry("stored before the key");
        e.ended_us = 1900000000654321;
        e.seq = 3;
        std::string err;
        ASSERT_TRUE(store->add(e, &err)) << err;
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version(), kSchemaVersion);
    EXPECT_EQ(dump(store->connection(),
                   "SELECT command, timestamp, order_in_second FROM history ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{"3:stored before the key|1:1900000000|1:0|"});
}

TEST_F(StoreTest, ANewFileGetsItsSchemaEvenUnderNever) {
    auto store = open(Store::Migrate::kNever);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version(), kSchemaVersion);
    EXPECT_EQ(indexes(store->connection()), kIndexes);
}

// A later migration that cannot be made (another object holds the name of the order key's
// index) is rolled back: the file stays at the version it reached and the store opens quietly.
TEST_F(StoreTest, AMigrationThatFailsLeavesTheVersionItReached) {
    Other(path_).exec("CREATE TABLE history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,"
                      "  cwd TEXT NOT NULL,  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,"
                      "  hostname TEXT NOT NULL,  username TEXT NOT NULL,  shell TEXT NOT NULL,"
                      "  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,"
                      "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT"
                      " CURRENT_TIMESTAMP); CREATE TABLE idx_order (x);"
                      " INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session,"
                      " timestamp) VALUES ('kept', '/', 0, 0, 'h', 'u', 'sh', 's', 7);");
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version(), 3);
    EXPECT_EQ(query_int(store->connection(), "PRAGMA user_version"), 3);
    EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM pragma_table_info('history')"), 12);
    EXPECT_EQ(dump(store->connection(), "SELECT command, timestamp FROM history"),
              std::vector<std::string>{"3:kept|1:7|"});
}

}  // namespace

// The table of distinct commands follows every change of the history: a row added older
// or newer than the command's newest run, the newest run removed, a row's text or time
// changed, a command's last row removed.
TEST_F(StoreTest, TheTableOfDistinctCommandsFollowsEveryChangeOfTheHistory) {
    const char* changes[] = {
        "DELETE FROM history WHERE id = 3",
        "DELETE FROM history WHERE id = 1",
        "UPDATE history SET command = 'make' WHERE id = 2",
        "UPDATE history SET timestamp = 1600000000 WHERE id = 5",
        "UPDATE history SET order_in_second = 7 WHERE id = 4",
        "DELETE FROM history WHERE command = 'ls'",
        "DELETE FROM history",
        // A row moved to another host or directory, and a text's only row changed.
        "UPDATE history SET hostname = 'other' WHERE id = 1",
        "UPDATE history SET cwd = '/srv' WHERE id = 4",
        "UPDATE history SET cwd = '/srv', hostname = 'other' WHERE id = 3",
        "UPDATE history SET timestamp = 1700000009 WHERE id = 6",
        "DELETE FROM history WHERE id = 6",
        "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, timestamp)"
        " VALUES ('ls', '/srv', 0, 0, 'box', 'u', 'zsh', 's', 1600000000)",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        std::system(("rm -f '" + path_ + "'*").c_str());
        auto store = open();
        ASSERT_TRUE(store);
        std::string err;
        // ids 1-5: "git status" twice, the newer at a lower id; "ls" three times in one second,
        // in two directories and on two hosts; id 6: "vim notes", once.
        struct Row {
            const char* command;
            int64_t timestamp;
            const char* cwd;
            const char* host;
        };
        const Row rows[] = {{"git status", 1700000005, "/tmp", "host"}, {"git status", 1700000001, "/tmp", "host"},
                            {"ls", 1700000002, "/tmp", "host"},         {"ls", 1700000002, "/home", "host"},
                            {"ls", 1700000002, "/home", "box"},         {"vim notes", 1700000003, "/home", "box"}};
        for (const Row& row : rows) {
            Entry e = entry(row.command);
            e.timestamp = row.timestamp;
            e.cwd = row.cwd;
            e.hostname = row.host;
            ASSERT_TRUE(store->add(e, &err)) << err;
        }
        EXPECT_EQ(dump(store->connection(), kCommandRuns),
                  (std::vector<std::string>{"3:git status|1:2|1:1|", "3:ls|1:3|1:5|", "3:vim notes|1:1|1:6|"}));
        expect_scope_runs_agree(store->connection());
        ASSERT_EQ(sqlite3_exec(store->connection(), change, nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(dump(store->connection(), kCommandRuns), dump(store->connection(), kCommandRunsOfHistory));
        expect_scope_runs_agree(store->connection());
    }
}

// An erase leaves what its triggers would: it does their work itself, unless the file has
// another trigger on removals (then the triggers run). The texts: "alpha" loses every run,
// "beta" its newest (stored at a lower id than an older run), "gamma" an older run.
TEST_F(StoreTest, AnEraseLeavesTheDistinctCommandsTombstonesAndIndexAsTheTriggersWould) {
    for (bool extra_trigger : {false, true}) {
        SCOPED_TRACE(extra_trigger ? "with another trigger" : "with the triggers of this schema");
        std::system(("rm -f '" + path_ + "'*").c_str());
        auto store = open();
        ASSERT_TRUE(store);
        std::string err;
        // ids 1-8
        std::vector<std::pair<const char*, int64_t>> rows = {
            {"alpha zqxj", 1700000001}, {"beta run", 1700000009}, {"beta run", 1700000002},
            {"gamma", 1700000003},      {"alpha zqxj", 1700000004}, {"gamma", 1700000005},
            {"delta", 1700000006},      {"beta run", 1700000007}};
        // Every third row on another host, in another directory: a scope keeps a text whose
        // runs elsewhere went, or loses it.
        int added = 0;
        for (const auto& [command, timestamp] : rows) {
            Entry e = entry(command);
            e.timestamp = timestamp;
            if (++added % 3 == 0) {
                e.hostname = "box";
                e.cwd = "/srv";
            }
            ASSERT_TRUE(store->add(e, &err)) << err;
        }
        ASSERT_TRUE(search_index_catch_up(*store, 0, {}, &err)) << err;
        if (extra_trigger) {
            Other(path_).exec("CREATE TRIGGER kept_count AFTER DELETE ON history BEGIN SELECT 1; END;");
        }
        std::vector<std::string> gone_ids =
            dump(store->connection(), "SELECT global_id FROM row_ids WHERE id IN (1, 2, 4, 5) ORDER BY global_id");
        ASSERT_EQ(gone_ids.size(), 4u);
        EraseReport report;
        ASSERT_TRUE(store->erase({5, 2, 1, 4, 99}, 0, {}, &report, &err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(report.removed, 4);
        sqlite3* db = store->connection();
        EXPECT_EQ(dump(db, "SELECT id FROM history ORDER BY id"),
                  (std::vector<std::string>{"1:3|", "1:6|", "1:7|", "1:8|"}));
        EXPECT_EQ(dump(db, kCommandRuns), dump(db, kCommandRunsOfHistory));
        EXPECT_EQ(dump(db, kCommandRuns),
                  (std::vector<std::string>{"3:beta run|1:2|1:8|", "3:delta|1:1|1:7|", "3:gamma|1:1|1:6|"}));
        expect_scope_runs_agree(db);
        EXPECT_EQ(dump(db, "SELECT global_id FROM sync_tombstones ORDER BY global_id"), gone_ids);
        EXPECT_EQ(dump(db, "SELECT id FROM row_ids ORDER BY id"),
                  (std::vector<std::string>{"1:3|", "1:6|", "1:7|", "1:8|"}));
        // The index holds the terms an index of the rows left would, and no more.
        const char* fresh =
            "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, history_fts, instance);"
            "CREATE VIRTUAL TABLE temp.fresh USING fts5(command, tokenize='trigram', detail='none', columnsize=0);"
            "INSERT INTO temp.fresh(rowid, command) SELECT id, command || char(1, 1) FROM history;"
            "CREATE VIRTUAL TABLE temp.fresh_terms USING fts5vocab(temp, fresh, instance);";
        ASSERT_EQ(sqlite3_exec(db, fresh, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        EXPECT_EQ(dump(db, "SELECT term, doc FROM temp.terms ORDER BY term, doc"),
                  dump(db, "SELECT term, doc FROM temp.fresh_terms ORDER BY term, doc"));
        EXPECT_EQ(dump(db, "SELECT term FROM temp.terms WHERE term = 'zqx'"), std::vector<std::string>{});
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE temp.terms; DROP TABLE temp.fresh_terms; DROP TABLE temp.fresh;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The triggers work again afterwards.
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM history WHERE id = 8;", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(dump(db, kCommandRuns), dump(db, kCommandRunsOfHistory));
        expect_scope_runs_agree(db);
        EXPECT_EQ(dump(db, "SELECT count(*) FROM sync_tombstones"), std::vector<std::string>{"1:5|"});
    }
}
