#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tarvik-utils-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets or removes HOME for one test and puts the old value back.
class HomeGuard {
public:
    explicit HomeGuard(const char* value) {
        if (const char* old = getenv("HOME")) old_ = old;
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~HomeGuard() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void make_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST(HomeDir, TakesHomeVerbatimAndBuildsBothDirectoriesFromIt) {
    struct Case {
        const char* home;
        const char* data;
        const char* config;
    };
    const Case cases[] = {
        {"/home/u", "/home/u/.local/share/tarvik", "/home/u/.config/tarvik"},
        {"/home/u/", "/home/u//.local/share/tarvik", "/home/u//.config/tarvik"},
        {"", "/.local/share/tarvik", "/.config/tarvik"},
        {"rel ative", "rel ative/.local/share/tarvik", "rel ative/.config/tarvik"},
    };
    for (const Case& c : cases) {
        HomeGuard home(c.home);
        EXPECT_STREQ(Text(get_home_dir()).get(), c.home);
        EXPECT_STREQ(Text(get_data_dir()).get(), c.data);
        EXPECT_STREQ(Text(get_config_dir()).get(), c.config);
    }
}

TEST(HomeDir, WithoutHomeFallsBackToTheUserDatabase) {
    HomeGuard home(nullptr);
    Text found(get_home_dir());
    struct passwd* entry = getpwuid(getuid());
    if (!entry) {
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(Text(get_data_dir()), nullptr);
        return;
    }
    EXPECT_STREQ(found.get(), entry->pw_dir);
    EXPECT_EQ(std::string(Text(get_data_dir()).get()), std::string(entry->pw_dir) + "/.local/share/tarvik");
}

TEST(HomeDir, EachCallReturnsItsOwnCopy) {
    HomeGuard home("/x");
    Text first(get_home_dir());
    Text second(get_home_dir());
    EXPECT_NE(first.get(), second.get());
    EXPECT_STREQ(first.get(), second.get());
}

TEST(EnsureDirectory, CreatesEveryLevelOrReportsWhyNot) {
    struct Case {
        const char* path;     // below the test's directory; "" means the directory itself
        bool result;
        const char* created;  // a directory that must exist afterwards, or nullptr
    };
    const Case cases[] = {
        {"/a/b/c", true, "/a/b/c"},
        {"/trail/", true, "/trail"},
        {"/two//levels", true, "/two/levels"},
        {"/many///slashes//", true, "/many/slashes/"},
        {"", true, ""},                         // already there
        {"/file", true, nullptr},               // a regular file in the last place
        {"/file/below", false, nullptr},        // a regular file in an inner place
        {"/file/below/deeper", false, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        make_file(dir.path() + "/file");
        std::string path = dir.path() + c.path;
        EXPECT_EQ(ensure_directory_exists(path.c_str()), c.result) << c.path;
        if (c.created) {
            EXPECT_TRUE(is_directory(dir.path() + c.created)) << c.path;
        }
        EXPECT_FALSE(is_directory(dir.path() + "/file")) << c.path;
    }
}

TEST(EnsureDirectory, RefusesTheRootTheEmptyPathAndNone) {
    EXPECT_FALSE(ensure_directory_exists("/"));
    EXPECT_FALSE(ensure_directory_exists(""));
    EXPECT_FALSE(ensure_directory_exists(nullptr));
}

TEST(EnsureDirectory, CreatesRelativePathsFromTheWorkingDirectory) {
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    bool made = ensure_directory_exists("a/b/");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(made);
    EXPECT_TRUE(is_directory(dir.path() + "/a/b"));
}

TEST(EnsureDirectory, CreatesAPathLongerThanAnyFixedBuffer) {
    TempDir dir;
    std::string path = dir.path();
    std::string level(200, 'x');
    while (path.size() <= 3000) path += "/" + level;
    ASSERT_TRUE(ensure_directory_exists(path.c_str()));
    EXPECT_TRUE(is_directory(path));
}

TEST(JoinPath, PutsOneSlashBetweenThePartsAndChangesNothingElse) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"/home/u/.local/share/tarvik", "history.db", "/home/u/.local/share/tarvik/history.db"},
        {"a/", "b", "a//b"},
        {"", "b", "/b"},
        {"a", "", "a/"},
        {nullptr, "b", nullptr},
        {"a", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Text joined(join_path(c.directory, c.name));
        EXPECT_STREQ(joined.get(), c.joined);
    }
}

TEST(Clocks, ReadTheWallClock) {
    time_t before = time(nullptr);
    int64_t seconds = current_timestamp_sec();
    int64_t milliseconds = current_timestamp_ms();
    time_t after = time(nullptr);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_GE(milliseconds / 1000, before);
    EXPECT_LE(milliseconds / 1000, after);
}

TEST(StrdupSafe, CopiesTextAndPassesNoneThrough) {
    const char* original = "text";
    Text copy(strdup_safe(original));
    EXPECT_STREQ(copy.get(), original);
    EXPECT_NE(copy.get(), original);
    EXPECT_EQ(strdup_safe(nullptr), nullptr);
}

}  // namespace
