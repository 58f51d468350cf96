/*
 * Runs the history readers over streams made in memory and compares their counts with the rows
 * that reach a real store. A reader opens a transaction of its own unless the caller has one open,
 * and a failure in the stream or at the commit takes back what that transaction wrote. Commit and
 * store errors arrive through the events callback, stream errors through the string argument, so
 * the tests look at both. Most tests run the bash and zsh readers in turn on one store, which is
 * why row totals often cover both.
 */
#include "shell/import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
        // mkdtemp writes the final name into the pattern itself, so the directory name can be
        // taken from it only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        store_ = open_store();
        ASSERT_TRUE(store_);
        events_.error = [this](const std::string& message) { errors_.push_back(message); };
    }
    void TearDown() override {
        // The store is closed first, so that its database is no longer open when the directory is
        // removed.
        store_.reset();
        std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    std::optional<Store> open_store() {
        std::string err;
        auto store = Store::open(directory_ + "/history.db", Store::Migrate::kIfLockFree, &err);
        EXPECT_EQ(err, "");
        return store;
    }
    // A query without a value gives -1, which no expected count can equal.
    int64_t scalar(const char* sql) { return query_int(store_->connection(), sql).value_or(-1); }
    bool exec(const char* sql) { return sqlite3_exec(store_->connection(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    using Reader = ImportCounts (*)(FILE*, Store&, const ImportEvents&, std::string*);
    // Takes the text by value because fmemopen wants a writable buffer, which must also live until
    // the stream is closed.
    int32_t read_text(Reader reader, std::string text) {
        FILE* stream = fmemopen(text.empty() ? nullptr : text.data(), text.empty() ? 1 : text.size(), "r");
        ImportCounts counts = reader(stream, *store_, events_, &read_error_);
        fclose(stream);
        return counts.added;
    }

    std::string directory_;
    std::optional<Store> store_;
    ImportEvents events_;
    std::vector<std::string> errors_;
    // Starts with a text no reader reports, so a comparison with an empty string also proves that
    // the reader cleared it.
    std::string read_error_ = "not read";
};

struct ReaderCase {
    const char* name;
    ImportCounts (*reader)(FILE*, Store&, const ImportEvents&, std::string*);
    const char* text;  // two entries
};

// The bash text has three lines but two entries: the line with the number is the time of the
// command after it.
const ReaderCase kReaders[] = {
    {"bash", import_bash, "ls\n#1700000000\npwd\n"},
    {"zsh", import_zsh, ": 1:0;ls\n: 2:0;pwd\n"},
};

// The parent table stays empty, so the child row that the trigger adds for each history row breaks
// the key. The inserts themselves succeed, and the reader has already seen two entries when COMMIT
// fails; its count must still be 0.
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
    // Both readers write to the same store, two rows each.
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 4);
    EXPECT_TRUE(errors_.empty());
}

// The reader must neither commit nor roll back a transaction it did not begin. The ROLLBACK after
// each reader empties the table again, so the second one also finds exactly its own 2 rows.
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

// The second line ends with the stream instead of a line feed and must be stored whole too. Two
// lines from each of two readers give the 4 rows.
TEST_F(ImportStream, LinesFarBeyondAnyBufferStayWhole) {
    std::string line(1 << 20, 'x');
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, line + "\n" + line), 2);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history WHERE length(command) = 1048576"), 4);
    EXPECT_EQ(read_error_, "");
}

// Many rows, enough that groups of them are already in the store, then one bad line.
std::string rows_then(const std::string& last) {
    std::string text;
    for (int i = 0; i < 5000; i++) text += ": 1:0;command " + std::to_string(i) + "\n";
    return text + last + "\nafter\n";
}

TEST_F(ImportStream, ALineLongerThanTheLimitRollsBackTheWholeStream) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // One byte more than the limit is the shortest line that is refused.
    const std::string over(kImportLineLimit + 1, 'x');
    const Case cases[] = {
        {"first line", over + "\nls\n", "line 1 is longer than 1 MiB"},
        {"after rows", rows_then(over), "line 5001 is longer than 1 MiB"},
        {"without a line feed", rows_then("") + over, "line 5003 is longer than 1 MiB"},
        // The bytes after a zero are not kept, but they count.
        {"zeros", rows_then("ab" + std::string(kImportLineLimit, '\0')), "line 5001 is longer than 1 MiB"},
        {"empty lines counted", "\n\n" + over, "line 3 is longer than 1 MiB"},
    };
    for (const ReaderCase& entry : kReaders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
            EXPECT_EQ(read_text(entry.reader, c.text), 0);
            EXPECT_EQ(read_error_, c.error);
            EXPECT_FALSE(store_->in_transaction());
            EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
        }
    }
    EXPECT_TRUE(errors_.empty());
}

// The two letters and the zeros make a line of exactly the limit, which is accepted. The command
// ends at the first zero, so it is stored as 'ab', and the line after it is read as usual.
TEST_F(ImportStream, ZerosUpToTheLimitEndTheTextAsBefore) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_text(entry.reader, "ab" + std::string(kImportLineLimit - 2, '\0') + "\nls\n"), 2);
        EXPECT_EQ(read_error_, "");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history WHERE command IN ('ab', 'ls')"), 4);
}

// A stream of `size` bytes of 'x' without a line feed that counts what was read from it;
// it fails with EIO once `fail_at` bytes are served (0: never).
struct EndlessLine {
    size_t size = 0;
    size_t fail_at = 0;
    // Counts what stdio fetched, which can be more than the reader has used, because stdio reads
    // ahead into its buffer.
    size_t served = 0;

    static ssize_t read(void* cookie, char* buffer, size_t wanted) {
        auto* self = static_cast<EndlessLine*>(cookie);
        if (self->fail_at && self->served >= self->fail_at) {
            errno = EIO;
            return -1;
        }
        // Once everything is served this gives 0, which stdio takes as the end of the stream.
        size_t count = std::min(wanted, self->size - self->served);
        memset(buffer, 'x', count);
        if (self->served == 0 && count > 3) memcpy(buffer, "a\nb\n", 4);  // two lines first
        self->served += count;
        return static_cast<ssize_t>(count);
    }

    // The stream keeps a pointer to this object, which therefore has to outlive it.
    FILE* open() {
        cookie_io_functions_t functions{};
        functions.read = read;
        return fopencookie(this, "r", functions);
    }
};

// The source holds 64 times the limit. A reader that gathered the whole line before measuring it
// would fetch all of that; staying below twice the limit leaves room for buffering only.
TEST_F(ImportStream, ALongLineIsNoticedWithoutReadingItWhole) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EndlessLine source{64 * kImportLineLimit};
        FILE* stream = source.open();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(entry.reader(stream, *store_, events_, &read_error_).added, 0);
        fclose(stream);
        EXPECT_EQ(read_error_, "line 3 is longer than 1 MiB");
        EXPECT_LT(source.served, 2 * kImportLineLimit);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
}

TEST_F(ImportStream, AFailedReadRollsBackTheStream) {
    for (const ReaderCase& entry : kReaders) {
        SCOPED_TRACE(entry.name);
        EndlessLine source{kImportLineLimit, 4096};
        FILE* stream = source.open();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(entry.reader(stream, *store_, events_, &read_error_).added, 0);
        fclose(stream);
        EXPECT_EQ(read_error_, "reading line 3 failed: Input/output error");
        EXPECT_FALSE(store_->in_transaction());
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), 0);
}

// Set to version 99, the store opens but is not writable. One message has to come from each
// reader, not one for each of the 10000 lines, and the progress callback must not report a line as
// read.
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

namespace {

// The entries that begin in the part an earlier import read are there already, whatever
// the rows say; those that begin after it are new, a continued or indented entry included.
struct KnownPartCase {
    const char* name;
    ImportCounts (*reader)(FILE*, Store&, const ImportEvents&, std::string*);
    // What an earlier import has read; its length in bytes is where the new part begins.
    const char* known;
    const char* appended;
    int32_t present;
    int32_t added;
};

class KnownPart : public ImportStream, public testing::WithParamInterface<KnownPartCase> {};

// The known part is never stored here, so `present` can only come from the byte count in the plan,
// and the table holds just the added rows.
TEST_P(KnownPart, CountsTheReadPartAsThereAndReadsTheRest) {
    const KnownPartCase& c = GetParam();
    std::string text = std::string(c.known) + c.appended;
    events_.plan.known_bytes = static_cast<int64_t>(strlen(c.known));
    FILE* stream = fmemopen(text.data(), text.size(), "r");
    ImportCounts counts = c.reader(stream, *store_, events_, &read_error_);
    fclose(stream);
    EXPECT_EQ(read_error_, "");
    EXPECT_EQ(counts.present, c.present);
    EXPECT_EQ(counts.added, c.added);
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), c.added);
}

// In BashTimed the appended part repeats the known entry, time and all, and it still counts as new
// because of where it begins: 1 present, 2 added. In ZshContinued the escaped line feed joins two
// lines into one entry, so the known part counts once.
INSTANTIATE_TEST_SUITE_P(
    ImportStream, KnownPart,
    testing::Values(KnownPartCase{"Bash", import_bash, "ls\nls\n", "ls\n", 2, 1},
                    KnownPartCase{"BashTimed", import_bash, "#5\nls\n", "#5\nls\n#6\npwd\n", 1, 2},
                    KnownPartCase{"ZshContinued", import_zsh, ": 1:0;a\\\nb\n", ": 1:0;a\\\nb\n: 2:0;c\n", 1, 2},
                    KnownPartCase{"Fish", import_fish, "- cmd: ls\n  when: 1\n", "- cmd: ls\n  when: 1\n", 1, 1},
                    KnownPartCase{"NothingKnown", import_bash, "", "ls\n", 0, 1}),
    [](const testing::TestParamInfo<KnownPartCase>& info) { return std::string(info.param.name); });

}  // namespace
