/*
 * Drives the failure log through its three calls: one adds a stamped line, one takes the text, one
 * asks whether anything is unread. The shared fixture keeps the log under a temporary directory
 * and the process in UTC, so expected stamps can be written as literals. Tests add first and read
 * back through the take call, then check the order, the bound on lines and bytes, file modes, the
 * unread flag and concurrent writers.
 */
#include "store/failure_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh directory for one test, removed with everything in it afterwards; the log goes
// into a level below it that does not exist yet. Times are shown in UTC.
class LogDir : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-failure-log-XXXXXX";
        base_ = mkdtemp(pattern);
        dir_ = base_ + "/state/tarvik";
        // An unset TZ and an empty one are different settings, so the old value is kept as an
        // optional and put back or unset accordingly.
        if (const char* tz = getenv("TZ")) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        std::system(("rm -rf '" + base_ + "'").c_str());
        if (old_tz_) {
            setenv("TZ", old_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // A failed assertion here leaves only this helper, not the calling test. The time is in
    // seconds since the epoch, so the default 0 is stamped 1970-01-01 00:00:00.
    void add(const std::string& message, int64_t when = 0) {
        std::string err;
        ASSERT_TRUE(failure_log_add(dir_, message, when, &err)) << err;
    }
    std::string take() {
        std::string text, err;
        EXPECT_TRUE(failure_log_take(dir_, &text, &err)) << err;
        return text;
    }
    // Splits at each newline. Text that ends in one leaves the position at its size; anything
    // after the last newline fails the check. Empty text passes and gives no lines.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            out.push_back(text.substr(at, end - at));
        }
        EXPECT_EQ(at, text.size()) << "the last line lacks its newline";
        return out;
    }
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::string base_, dir_;
    std::optional<std::string> old_tz_;
};

// Fifty-five lines go in, 0 to 54, each a second later than the last. Failures 0 to 4 drop out,
// leaving 54 in front and 5 at the back.
TEST_F(LogDir, KeepsTheNewestFiftyNewestFirst) {
    for (int n = 0; n < kFailureLogLines + 5; n++) add("failure " + std::to_string(n), 86400 + n);
    std::vector<std::string> kept = lines(take());
    ASSERT_EQ(kept.size(), static_cast<size_t>(kFailureLogLines));
    EXPECT_EQ(kept.front(), "1970-01-02 00:00:54 failure 54");
    EXPECT_EQ(kept.back(), "1970-01-02 00:00:05 failure 5");
}

struct Shaping {
    const char* name;
    std::string message, stored;
};

class MessageShape : public LogDir, public testing::WithParamInterface<Shaping> {};

// One failure is one line of the log, and no message may grow the log past its bound.
TEST_P(MessageShape, IsOneBoundedLine) {
    add(GetParam().message);
    EXPECT_EQ(take(), "1970-01-01 00:00:00 " + GetParam().stored + "\n");
}

std::string repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; i++) text += piece;
    return text;
}

// Each newline or carriage return becomes one space, hence two at the end of the first case. In
// the cut case the two-byte character would end one byte past the bound, so it goes, and the
// one-byte z after it goes too.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageShape,
    testing::Values(Shaping{"newlines", "Insert failed:\nline two\r\n", "Insert failed: line two  "},
                    Shaping{"long", std::string(5000, 'x'), std::string(kFailureMessageBytes, 'x')},
                    Shaping{"exactly_the_bound", std::string(kFailureMessageBytes, 'y'),
                            std::string(kFailureMessageBytes, 'y')},
                    // A character that would straddle the bound is left out whole.
                    Shaping{"cut_between_characters", std::string(kFailureMessageBytes - 1, 'a') + "\xc3\xa9z",
                            std::string(kFailureMessageBytes - 1, 'a')},
                    Shaping{"wide_characters", repeat("\xc3\xa9", kFailureMessageBytes),
                            repeat("\xc3\xa9", kFailureMessageBytes / 2)}),
    [](const testing::TestParamInfo<Shaping>& info) { return info.param.name; });

class OwnerOnly : public LogDir, public testing::WithParamInterface<mode_t> {};

TEST_P(OwnerOnly, WhateverTheUmask) {
    mode_t old = umask(GetParam());
    std::string err;
    bool added = failure_log_add(dir_, "x", 0, &err);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(old);
    ASSERT_TRUE(added) << err;
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(dir_ + "/failures.log"), 0600u);
    EXPECT_EQ(mode_of(dir_ + "/failures.unread"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, OwnerOnly, testing::Values(0000, 0022, 0077));

// Taking twice gives the same text, so reading clears only the flag. The next add raises it again.
TEST_F(LogDir, TakingLowersTheFlagAndKeepsTheLog) {
    EXPECT_FALSE(failure_log_unread(dir_));
    add("first", 0);
    EXPECT_TRUE(failure_log_unread(dir_));
    EXPECT_EQ(take(), "1970-01-01 00:00:00 first\n");
    EXPECT_FALSE(failure_log_unread(dir_));
    EXPECT_EQ(take(), "1970-01-01 00:00:00 first\n");
    add("second", 60);
    EXPECT_TRUE(failure_log_unread(dir_));
    EXPECT_EQ(take(), "1970-01-01 00:01:00 second\n1970-01-01 00:00:00 first\n");
}

TEST_F(LogDir, TakingFromNothingCreatesNothing) {
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(failure_log_unread(dir_));
    EXPECT_NE(access((base_ + "/state").c_str(), F_OK), 0);
}

TEST_F(LogDir, AStateDirectoryThatCannotBeMadeIsAnError) {
    // A plain file stands where a parent directory is needed, which fails for root as well, unlike
    // a permission bit.
    std::string file = base_ + "/file";
    ASSERT_EQ(std::system(("touch '" + file + "'").c_str()), 0);
    std::string err;
    EXPECT_FALSE(failure_log_add(file + "/tarvik", "x", 0, &err));
    // Searching backwards from position 0 matches only a prefix, which leaves the system's reason
    // at the end open.
    EXPECT_EQ(err.rfind("Failed to create the state directory: " + file + "/tarvik: ", 0), 0u) << err;
}

// Records that fail together each keep their line.
TEST_F(LogDir, WritersAtOnceLoseNoLine) {
    constexpr int kWriters = 8, kEach = 6;
    // The 48 lines fit within the bound, so a missing one cannot be put down to trimming.
    static_assert(kWriters * kEach <= kFailureLogLines);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([this, w] {
            for (int n = 0; n < kEach; n++) {
                std::string err;
                EXPECT_TRUE(failure_log_add(dir_, "w" + std::to_string(w) + "n" + std::to_string(n), 0, &err)) << err;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(lines(take()).size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
