/*
 * These tests check helpers for paths, directories, clocks, UTF-8 and integer parsing, mostly by
 * running a table of cases through one loop. Guards built on the stack set up the environment
 * variables and temporary trees, and their destructors undo that even when an ASSERT leaves the
 * test early. The umask and the working directory belong to the whole process too but have no
 * guard, so those tests put them back by hand before they check results. Expected values come from
 * literals or from small local helpers that ask the system directly, not from the functions under
 * test.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so this must be a writable array. It returns
        // a pointer into the array, and the assignment copies the text before the array goes out
        // of scope.
        char pattern[] = "/tmp/tarvik-utils-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets or removes one environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // A null value removes the variable while "" sets it to empty, two states the tests tell
    // apart. Only the name's pointer is kept, so it must outlive the guard; the callers pass
    // literals.
    EnvGuard(const char* name, const char* value) : name_(name) {
        // Copied before the change below, because setenv and unsetenv may invalidate the pointer
        // getenv returned.
        if (const char* old = getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        // No stored value means the variable was absent, which differs from present but empty, so
        // it is removed again.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, perhaps over a later guard's value.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct HomeGuard : EnvGuard {
    explicit HomeGuard(const char* value) : EnvGuard("HOME", value) {}
};

// Gives the home directory that home_dir() is expected to fall back on. A missing entry and an
// empty directory field both become nullopt. The result is a copy because getpwuid may reuse its
// storage on the next call.
std::optional<std::string> password_home() {
    struct passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
    return std::string(entry->pw_dir);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
// permissions. A failed stat gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void make_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this helper only, so the calling test records the failure but
    // carries on.
    ASSERT_GE(fd, 0);
    close(fd);
}

// HOME is not normalised or checked: a trailing slash gives "/home/u//.local", and a relative
// value is used as it stands. Both XDG variables are removed first, or the settings of the machine
// running the test would decide the result.
TEST(HomeDir, TakesHomeVerbatimAndBuildsBothDirectoriesFromIt) {
    struct Case {
        const char* home;
        const char* data;
        const char* config;
    };
    const Case cases[] = {
        {"/home/u", "/home/u/.local/share/tarvik", "/home/u/.config/tarvik"},
        {"/home/u/", "/home/u//.local/share/tarvik", "/home/u//.config/tarvik"},
        {"rel ative", "rel ative/.local/share/tarvik", "rel ative/.config/tarvik"},
    };
    EnvGuard data("XDG_DATA_HOME", nullptr);
    EnvGuard config("XDG_CONFIG_HOME", nullptr);
    for (const Case& c : cases) {
        HomeGuard home(c.home);
        EXPECT_EQ(home_dir(), c.home);
        EXPECT_EQ(data_dir(), c.data);
        EXPECT_EQ(home_data_dir(), c.data);
        EXPECT_EQ(config_dir(), c.config);
    }
}

TEST(HomeDir, AnEmptyHomeCountsAsUnsetAndNeverNamesTheRoot) {
    EnvGuard data("XDG_DATA_HOME", nullptr);
    // The cast gives both list elements the type const char*; a bare nullptr would stop the list's
    // type from being deduced.
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        HomeGuard home(value);
        std::optional<std::string> entry = password_home();
        EXPECT_EQ(home_dir(), entry);
        // Without a usable password entry there is no data directory at all, rather than
        // "/.local/share/tarvik" built on an empty home.
        EXPECT_EQ(data_dir(), entry ? std::optional(*entry + "/.local/share/tarvik") : std::nullopt);
    }
}

TEST(HomeDir, AbsoluteXdgDirectoriesComeFirstAndRelativeOnesAreIgnored) {
    struct Case {
        const char* data_home;
        const char* config_home;
        const char* data;
        const char* config;
    };
    // An empty or relative XDG value falls back to HOME, as if it were unset; "./config" counts as
    // relative too.
    const Case cases[] = {
        {"/xdg/data", "/xdg/config", "/xdg/data/tarvik", "/xdg/config/tarvik"},
        {"", "", "/home/u/.local/share/tarvik", "/home/u/.config/tarvik"},
        {"data", "./config", "/home/u/.local/share/tarvik", "/home/u/.config/tarvik"},
    };
    HomeGuard home("/home/u");
    for (const Case& c : cases) {
        EnvGuard data("XDG_DATA_HOME", c.data_home);
        EnvGuard config("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(data_dir(), c.data) << c.data_home;
        EXPECT_EQ(config_dir(), c.config) << c.config_home;
        // Where earlier releases kept the history does not move with the variable.
        EXPECT_EQ(home_data_dir(), "/home/u/.local/share/tarvik");
    }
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
        // True does not prove that the path is a directory: "/file" succeeds although a regular
        // file sits there. directory_trust_problem() is the call that reports that case.
        EXPECT_EQ(ensure_directory_exists(path), c.result) << c.path;
        if (c.created) {
            EXPECT_TRUE(is_directory(dir.path() + c.created)) << c.path;
        }
        // The regular file must survive, whether it was the last part of the path or stood in the
        // way of a deeper one.
        EXPECT_FALSE(is_directory(dir.path() + "/file")) << c.path;
    }
}

TEST(EnsureDirectory, MakesNewLevelsOwnerOnlyWhateverTheUmaskAndKeepsOldOnes) {
    // Mask 0700 is the hard case: a plain mkdir with mode 0700 would yield 0700 & ~0700 = 0, and
    // an ordinary user could then not create "newer" inside "new". Mask 0000 shows up a mode that
    // is too wide.
    for (mode_t mask : {0000, 0022, 0077, 0700}) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir.path() + "/old").c_str(), 0755), 0);
        // mkdir filters its mode through the umask the tests were started with, so chmod sets
        // exactly 0755.
        ASSERT_EQ(chmod((dir.path() + "/old").c_str(), 0755), 0);
        mode_t previous = umask(mask);
        bool made = ensure_directory_exists(dir.path() + "/old/new/newer");
        // Restored before the assertions, since a failing ASSERT would otherwise leave the mask in
        // force for later tests.
        umask(previous);
        ASSERT_TRUE(made) << mask;
        EXPECT_EQ(mode_of(dir.path() + "/old"), 0755u) << mask;
        EXPECT_EQ(mode_of(dir.path() + "/old/new"), 0700u) << mask;
        EXPECT_EQ(mode_of(dir.path() + "/old/new/newer"), 0700u) << mask;
    }
}

TEST(DirectoryTrust, RefusesADirectoryOthersMayWriteOrAnotherUserOwns) {
    struct Case {
        mode_t mode;
        uid_t owner;          // 0: the test's own user
        const char* refusal;  // the end of the message, "" when it is trusted
    };
    // Reading by others is accepted (0755), but one write bit is enough to refuse: 0020 for the
    // group in 0775, 0002 for others in 0757. The sticky bit neither causes a refusal (01700) nor
    // excuses one (01777).
    const Case cases[] = {
        {0700, 0, ""},
        {0755, 0, ""},
        {01700, 0, ""},
        {0775, 0, "its group or others may write to it (mode 0775; chmod go-w fixes that)"},
        {0757, 0, "its group or others may write to it (mode 0757; chmod go-w fixes that)"},
        {01777, 0, "its group or others may write to it (mode 1777; chmod go-w fixes that)"},
        {0700, 65534, "it belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a directory away
        TempDir dir;
        std::string path = dir.path() + "/data";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.owner != 0) {
            // A group of -1 leaves the group unchanged, so only the owner differs from the first
            // case.
            ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        std::string problem = directory_trust_problem(path);
        if (!*c.refusal) {
            EXPECT_EQ(problem, "") << std::oct << c.mode;
        } else {
            EXPECT_EQ(problem, "Refusing the data directory " + path + ": " + c.refusal);
        }
    }
}

// The opening words tell the two failures apart: "Refusing" for something that exists but is
// unsuitable, "Cannot use" when the path cannot be examined, followed by the system's error text.
TEST(DirectoryTrust, NamesAMissingPathAndAFile) {
    TempDir dir;
    make_file(dir.path() + "/file");
    EXPECT_EQ(directory_trust_problem(dir.path() + "/file"),
              "Refusing the data directory " + dir.path() + "/file: it is not a directory");
    EXPECT_EQ(directory_trust_problem(dir.path() + "/none"),
              "Cannot use the data directory " + dir.path() + "/none: No such file or directory");
}

// The root fails although it exists, unlike the existing temporary directory in the table above,
// which succeeds.
TEST(EnsureDirectory, RefusesTheRootAndTheEmptyPath) {
    EXPECT_FALSE(ensure_directory_exists("/"));
    EXPECT_FALSE(ensure_directory_exists(""));
}

TEST(EnsureDirectory, CreatesRelativePathsFromTheWorkingDirectory) {
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    bool made = ensure_directory_exists("a/b/");
    // Going back comes before the checks and before TempDir's destructor, so the process is not
    // left standing in a deleted directory.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(made);
    EXPECT_TRUE(is_directory(dir.path() + "/a/b"));
}

TEST(EnsureDirectory, CreatesAPathLongerThanAnyFixedBuffer) {
    TempDir dir;
    std::string path = dir.path();
    // A level of 200 characters stays under the usual limit of 255 for one name. From the 24
    // characters of the temporary path, 15 levels of 201 with their slash give 3039, still below
    // Linux's path limit of 4096.
    std::string level(200, 'x');
    while (path.size() <= 3000) path += "/" + level;
    ASSERT_TRUE(ensure_directory_exists(path));
    EXPECT_TRUE(is_directory(path));
}

TEST(JoinPath, PutsOneSlashBetweenThePartsAndChangesNothingElse) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    // The slash is added even when one is already there or a part is empty, so an empty directory
    // turns "b" into the absolute path "/b".
    const Case cases[] = {
        {"/home/u/.local/share/tarvik", "history.db", "/home/u/.local/share/tarvik/history.db"},
        {"a/", "b", "a//b"},
        {"", "b", "/b"},
        {"a", "", "a/"},
    };
    for (const Case& c : cases) EXPECT_EQ(join_path(c.directory, c.name), c.joined);
}

TEST(Clocks, TheWallClockIsTheSystemTimeAndTheMonotonicOneIsNot) {
    // time() reads the coarse clock, which may lag a tick behind the fine one: each is read
    // around the function that uses it.
    auto fine = [] {
        struct timespec real {};
        clock_gettime(CLOCK_REALTIME, &real);
        return static_cast<int64_t>(real.tv_sec);
    };
    time_t before = time(nullptr);
    int64_t seconds = wall_clock_sec();
    time_t after = time(nullptr);
    // Equality is allowed at both ends because the three readings normally fall within the same
    // second.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    int64_t fine_before = fine();
    int64_t milliseconds = wall_clock_ms();
    int64_t fine_after = fine();
    EXPECT_GE(milliseconds / 1000, fine_before);
    EXPECT_LE(milliseconds / 1000, fine_after);
    struct timespec monotonic {};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    int64_t first = monotonic_ms();
    // The bound drops the fraction: a reading of 12.9 s demands at least 12000 ms, so rounding to
    // milliseconds cannot fail the test.
    EXPECT_GE(first, static_cast<int64_t>(monotonic.tv_sec) * 1000);
    EXPECT_GE(monotonic_ms(), first);
}

// The step is the number of bytes to the next character, and 0 only at or past the end, so a loop
// adding it always advances inside the text. It does not validate: malformed bytes still get a
// step.
TEST(Utf8Step, CountsACharacterAsSqliteDoes) {
    struct Case {
        const char* text;
        size_t at;
        size_t step;
    };
    const Case cases[] = {
        {"ab", 0, 1},
        {"ab", 2, 0},                // the end
        {"ab", 5, 0},                // beyond it
        {"\xc3\xbc!", 0, 2},         // ü
        {"\xe4\xb8\xad", 0, 3},      // 中
        {"\xf0\x9f\x98\x80", 0, 4},  // an emoji
        {"\xf0\x9f\x98\x80", 1, 1},  // inside a character: a continuation byte alone
        {"\xc3", 0, 1},              // a lead byte at the end
        {"\xc3z", 0, 1},             // a lead byte without its continuation
        {"\xc3\xbc\xbc\xbcz", 0, 4}, // every continuation byte goes with the lead
        {"\xff\x80", 0, 2},          // any byte from 0xc0 up leads
        {"\x80\x80", 0, 1},          // below 0xc0 a byte stands alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_step(c.text, c.at), c.step) << testing::PrintToString(c.text) << " at " << c.at;
    }
}

TEST(Utf8Valid, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The literal is split after \x9f because the "e" that follows would be read as another hex
    // digit. The overlong forms spell small code points in too many bytes: \xc0\x80 would be
    // U+0000 and \xe0\x80\xaf a slash.
    const Case cases[] = {
        {"", true},
        {"ls -la", true},
        {"gr\xc3\xbc\xc3\x9f" "e welt", true},
        {"\xd1\x83", true},  // Cyrillic у, whose second byte zsh's encoder also uses
        {"\xe4\xb8\xad\xe6\x96\x87", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\x83\xa3", false},         // zsh's escaped form is not text
        {"\x80", false},
        {"\xc3", false},             // cut short
        {"\xe4\xb8", false},
        {"\xc3z", false},
        {"\xc0\x80", false},         // overlong forms
        {"\xc1\xbf", false},
        {"\xe0\x80\xaf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},
        {"\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

// The whole string must be used up, so blanks on either side or trailing text give nullopt, as
// does a null pointer. Leading zeros do not mean octal: "007" is 7.
TEST(ParseInt32, TakesOnlyAWholeDecimalNumberInRange) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"-5", -5},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967297", std::nullopt},  // would wrap to 1
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12x", std::nullopt},
        {"12.5", std::nullopt},
        {"0x10", std::nullopt},
        {"--5", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int32(c.text), c.value) << (c.text ? c.text : "(null)");
}

// Reading skips leading blanks and stops at the first character that does not fit, giving 0 when
// there are no digits. Clamping applies to what was read, so "2147483648x" yields 2147483647, and
// numbers too long even for 64 bits clamp by their sign.
TEST(ParseInt32Lenient, ReadsLikeStrtolAndClampsToThe32BitRange) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"abc", 0}, {"12x", 12}, {"12.5", 12}, {"-5", -5}, {"  +7", 7}, {"", 0},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", 2147483647}, {"-2147483649", INT32_MIN},
        {"4294967297", 2147483647}, {"-4294967297", INT32_MIN},
        {"99999999999999999999999", 2147483647}, {"-99999999999999999999999", INT32_MIN},
        {"2147483648x", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int32_lenient(c.text), c.value) << c.text;
}

}  // namespace
