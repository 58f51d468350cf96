// Faults that the fuzz targets' set-up met, kept as plain tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "store/store.h"

namespace {

// The fuzz targets open the store in memory; that must not leave a file named after it.
TEST(MemoryStore, OpensWithoutMakingAFile) {
    char pattern[] = "/tmp/tarvik-memory-XXXXXX";
    std::string dir = mkdtemp(pattern);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    std::string err;
    bool opened = Store::open(":memory:", Store::Migrate::kIfLockFree, &err).has_value();
    struct stat info {};
    bool made_file = stat(":memory:", &info) == 0;

    ASSERT_EQ(chdir(before), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_TRUE(opened) << err;
    EXPECT_FALSE(made_file);
}

}  // namespace
