// The erase in each of its forms: in its own transaction (a delete, the picker's), and inside
// a caller's transaction settled after its commit (a pulled deletion), once or over several
// calls. Each leaves the same, and hands its purge steps the removed texts only once the rows
// are gone and the log is emptied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sqlite3.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store/search_index.h"
#include "store/store.h"

namespace {

// Characters no other row holds, three bytes each: the substring index keeps its terms
// (trigrams) with a shared prefix cut off, so two of them in a row are the least of a term
// left in its pages.
const std::string kRunes = "\u16c7\u16c8\u16c9\u16ca";
const std::string kDeploy = "deploy --token " + kRunes;
const std::string kCurl = "curl -u me:" + kRunes;
// The rows that hold them.
const std::string kHolding = "SELECT count(*) FROM history WHERE command LIKE '%" + kRunes + "%'";
const std::vector<std::string> kRunePairs = {"\u16c7\u16c8", "\u16c8\u16c9", "\u16c9\u16ca"};

struct Form {
    const char* name;
    // The id lists erase_within is called with, in one transaction; none: Store::erase.
    std::vector<std::vector<int64_t>> within;
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

const Form kForms[] = {
    {"its own transaction", {}},
    {"inside the caller's transaction", {{2, 4, 5}}},
    {"over two calls in the caller's transaction", {{2, 99}, {4, 5}}},
};

class EraseTest : public testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-erase-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/history.db";
        std::string err;
        store_ = Store::open(path_, Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store_) << err;
        // ids 1-6; the secret texts are 2, 4 and 5.
        for (const std::string& command : {std::string("ls"), kDeploy, std::string("make"), kCurl, kDeploy,
                                           std::string("git status")}) {
            Entry e;
            e.command = command;
            e.cwd = "/tmp";
            e.hostname = "host";
            e.username = "user";
            e.shell = "zsh";
            e.session = "s1";
            e.timestamp = 1700000000;
            ASSERT_TRUE(store_->add(e, &err)) << err;
        }
        ASSERT_TRUE(search_index_catch_up(*store_, 0, {}, &err)) << err;
    }
    void TearDown() override {
        store_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    int64_t count(const char* sql) { return query_int(store_->connection(), sql).value_or(-1); }
    int64_t log_bytes() {
        struct stat info {};
        return stat((path_ + "-wal").c_str(), &info) == 0 ? info.st_size : 0;
    }
    // The files of the database (the file, its log) that hold two of the runes in a row.
    std::vector<std::string> copies() {
        std::vector<std::string> found;
        for (const std::string& path : {path_, path_ + "-wal"}) {
            std::ifstream file(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            auto holds = [&](const std::string& pair) { return bytes.find(pair) != std::string::npos; };
            if (std::any_of(kRunePairs.begin(), kRunePairs.end(), holds)) found.push_back(path);
        }
        return found;
    }

    // Erases the secret rows in the form under test with `purges`; `err` gets what is left.
    bool erase(const std::vector<ErasePurge>& purges, EraseReport* report, std::string* err) {
        const Form& form = GetParam();
        if (form.within.empty()) return store_->erase({2, 4, 5}, 0, purges, report, err);
        if (!store_->begin(err)) return false;
        for (const std::vector<int64_t>& ids : form.within) {
            if (!store_->erase_within(ids, report, err)) return false;
        }
        if (!store_->commit(err)) return false;
        store_->erase_settle(report, purges, err);
        return true;
    }

    std::string dir_, path_;
    std::optional<Store> store_;
};

TEST_P(EraseTest, TheRowsAndEveryCopyGoBeforeThePurgesRunWithTheirTexts) {
    ASSERT_EQ(copies(), (std::vector<std::string>{path_, path_ + "-wal"}));
    std::vector<std::vector<std::string>> handed;
    auto purge = [&](const std::vector<std::string>& texts, std::string*) {
        // The rows are gone and the log is empty by the time a purge runs.
        EXPECT_EQ(count(kHolding.c_str()), 0);
        EXPECT_EQ(log_bytes(), 0);
        handed.push_back(texts);
        return true;
    };
    EraseReport report;
    std::string err;
    ASSERT_TRUE(erase({purge, purge}, &report, &err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(report.removed, 3);
    std::vector<std::string> texts = {kCurl, kDeploy};
    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{texts, texts}));
    EXPECT_EQ(count("SELECT count(*) FROM history"), 3);
    EXPECT_EQ(count(("SELECT count(*) FROM command_runs WHERE command LIKE '%" + kRunes + "%'").c_str()), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_tombstones"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM history_fts WHERE history_fts MATCH 'mak'"), 1);
    EXPECT_EQ(copies(), std::vector<std::string>{});
}

TEST_P(EraseTest, APurgeThatFailsIsSaidAndTheOthersStillRun) {
    int ran = 0;
    std::vector<ErasePurge> purges = {
        [&](const std::vector<std::string>&, std::string* err) {
            *err = "Failed to remove a row from the spool: /state/spool";
            return false;
        },
        [&](const std::vector<std::string>&, std::string*) { return ++ran > 0; },
    };
    EraseReport report;
    std::string err;
    ASSERT_TRUE(erase(purges, &report, &err));
    EXPECT_EQ(err, "Failed to remove a row from the spool: /state/spool");
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(count("SELECT count(*) FROM history"), 3);
}

INSTANTIATE_TEST_SUITE_P(Forms, EraseTest, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; c++) name += isalnum(*c) ? *c : '_';
                             return name;
                         });

// Inside a caller's transaction that rolls back, nothing goes; outside one, the erase refuses.
TEST(EraseWithin, GoesWithTheCallersTransactionOnly) {
    char pattern[] = "/tmp/tarvik-erase-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string err;
    {
        std::optional<Store> store = Store::open(dir + "/history.db", Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store) << err;
        Entry e;
        e.command = kDeploy;
        ASSERT_TRUE(store->add(e, &err)) << err;
        EraseReport report;
        EXPECT_FALSE(store->erase_within({1}, &report, &err));
        EXPECT_EQ(err, "Delete failed: no transaction is open to erase the rows in.");
        ASSERT_TRUE(store->begin(&err)) << err;
        ASSERT_TRUE(store->erase_within({1}, &report, &err)) << err;
        EXPECT_EQ(report.removed, 1);
        store->rollback();
        EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM history"), 1);
        EXPECT_EQ(query_int(store->connection(), "SELECT runs FROM command_runs"), 1);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// On a file system that writes in place, the blocks the log gives back when the erase's
// checkpoint cuts it to nothing are overwritten first: an ext4 image, mounted in a private
// mount namespace, holds no copy of the deleted text once it is unmounted, and still holds
// the text that was kept.
TEST(EraseOnDisk, TheLogsBlocksHoldNoCopyOfTheText) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.ext4";
    char pattern[] = "/tmp/tarvik-image-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string image = dir + "/ext4.img", mounted = dir + "/mnt";
    ASSERT_EQ(mkdir(mounted.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string kept = "echo kept \u16d0\u16d1\u16d2";
    constexpr int kNoNamespace = 77, kNoMount = 78;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(kNoNamespace);
        }
        if (std::system(("mount -o loop '" + image + "' '" + mounted + "' >/dev/null 2>&1").c_str()) != 0) {
            _exit(kNoMount);
        }
        int code = 0;
        {
            std::string err;
            std::optional<Store> store = Store::open(mounted + "/history.db", Store::Migrate::kIfLockFree, &err);
            EraseReport report;
            bool done = store.has_value();
            for (const std::string& command : {kDeploy, kept, kCurl}) {
                Entry e;
                e.command = command;
                e.cwd = "/tmp";
                e.hostname = "host";
                e.username = "user";
                e.shell = "zsh";
                e.session = "s1";
                e.timestamp = 1700000000;
                done = done && store->add(e, &err);
            }
            done = done && search_index_catch_up(*store, 0, {}, &err);
            done = done && store->erase({1, 3}, 0, {}, &report, &err) && err.empty() && report.log_emptied;
            if (!done) code = 1;
        }
        if (umount2(mounted.c_str(), 0) != 0) code = 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace || WEXITSTATUS(status) == kNoMount) {
        std::system(("rm -rf '" + dir + "'").c_str());
        GTEST_SKIP() << (WEXITSTATUS(status) == kNoNamespace ? "no private mount namespace"
                                                              : "the image cannot be mounted on a loop device");
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the rows could not be written and erased on the image";
    std::ifstream file(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("\u16d0\u16d1\u16d2"), std::string::npos) << "the kept text is not on the image";
    for (const std::string& pair : kRunePairs) {
        size_t copies = 0;
        for (size_t at = bytes.find(pair); at != std::string::npos; at = bytes.find(pair, at + 1)) copies++;
        EXPECT_EQ(copies, 0u) << "copies of the deleted text left on the image";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
