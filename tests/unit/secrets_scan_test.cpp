#include "search/secrets_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A store in a fresh directory, removed afterwards.
class SecretsScan : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-secrets-scan-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::string err;
        store_ = Store::open(dir_ + "/history.db", Store::Migrate::kIfLockFree, &err);
        ASSERT_TRUE(store_) << err;
    }
    void TearDown() override {
        store_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void add(const std::string& command) {
        Entry entry;
        entry.command = command;
        entry.cwd = "/src";
        entry.hostname = "box";
        entry.username = "ada";
        entry.shell = "bash";
        entry.session = "s1";
        std::string err;
        ASSERT_TRUE(store_->add(entry, &err)) << err;
    }

    std::string dir_;
    std::optional<Store> store_;
};

TEST_F(SecretsScan, FindsTheRowsThatHoldASecretWithTheSecretMasked) {
    add("git status");
    add("PGPASSWORD=hunter2 psql shop");
    add("ls");
    add("deploy corp-0123456789ab");
    add("mysql -uroot -ptiger shop\nexit");
    SecretFilter filter({"corp-[0-9a-f]{12}"}, {"^ls$", "^deploy"});
    std::vector<SecretRow> rows;
    std::string err;
    std::vector<int64_t> progress;
    ASSERT_TRUE(secrets_scan(*store_, filter, &rows, &err, [&](int64_t done, int64_t total) {
        progress.push_back(done);
        EXPECT_EQ(total, 5);
    })) << err;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[0].masked, "PGPASSWORD=**** psql shop");
    EXPECT_EQ(rows[0].rule, "password-variable");
    // The ignore list says what not to store, not what is a secret: "ls" stays.
    EXPECT_EQ(rows[1].id, 4);
    EXPECT_EQ(rows[1].masked, "deploy ****");
    EXPECT_EQ(rows[1].rule, "secret_patterns entry 1");
    EXPECT_EQ(rows[2].id, 5);
    EXPECT_EQ(rows[2].masked, "mysql -uroot -p**** shop\nexit");
    EXPECT_EQ(progress.back(), 5);
    for (const SecretRow& row : rows) {
        EXPECT_EQ(row.masked.find("hunter2"), std::string::npos);
        EXPECT_EQ(row.masked.find("tiger"), std::string::npos);
        EXPECT_EQ(row.masked.find("0123456789ab"), std::string::npos);
    }
}

TEST_F(SecretsScan, AnEmptyHistoryHoldsNone) {
    SecretFilter filter;
    std::vector<SecretRow> rows{{1, "x", "y"}};
    std::string err;
    ASSERT_TRUE(secrets_scan(*store_, filter, &rows, &err)) << err;
    EXPECT_TRUE(rows.empty());
}

}  // namespace
