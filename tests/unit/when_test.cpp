#include "when.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Runs the test in a time zone of its own (one with daylight saving, so that day starts and
// calendar steps are checked across a change), and puts the old one back.
class WhenTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        if (old) old_ = old;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// 2026-12-22 14:10:20.500 in Berlin (UTC+1).
constexpr int64_t kNow = 1797945020500;

TEST_F(WhenTest, ReadsEachForm) {
    struct Case {
        const char* text;
        int64_t expected;
    };
    const Case cases[] = {
        {"2026-12-01", 1796079600000},          // local midnight, UTC+1
        {"2026-07-01", 1782856800000},          // summer time, UTC+2
        {"2026-12-01 14:30", 1796131800000},
        {"2026-12-01T14:30:05", 1796131805000},
        {"  2026-12-01 14:30  ", 1796131800000},
        {"now", kNow},
        {"NOW", kNow},
        {"today", 1797894000000},
        {"yesterday", 1797807600000},
        {"2h", kNow - 2 * 3600 * 1000},
        {"30m", kNow - 30 * 60 * 1000},
        {"90s", kNow - 90 * 1000},
        {"1w", kNow - 7 * 86400LL * 1000},
        {"3d", kNow - 3 * 86400LL * 1000},
        {"3 days ago", kNow - 3 * 86400LL * 1000},
        {"1 hour ago", kNow - 3600 * 1000},
        {"10 minutes ago", kNow - 600 * 1000},
        {"1 week ago", kNow - 7 * 86400LL * 1000},
        // Calendar steps keep the wall-clock time across the summer-time change.
        {"6 months ago", 1782130220500},
        {"1 year ago", 1766409020500},
    };
    for (const Case& c : cases) {
        std::string err;
        std::optional<int64_t> at = when_parse(c.text, kNow, &err);
        ASSERT_TRUE(at.has_value()) << c.text << ": " << err;
        EXPECT_EQ(*at, c.expected) << c.text;
    }
}

TEST_F(WhenTest, RefusesWhatNamesNoTime) {
    for (const char* text : {"", "  ", "soon", "2026-02-30", "2026-13-01", "2026-12-01 25:00", "2026-12-01 14",
                             "2026-12-1", "3", "3 ago", "3 days later", "3 fortnights ago", "-2h", "2hx",
                             "h", "m ago", "2026-12-01 14:30:5"}) {
        std::string err;
        EXPECT_FALSE(when_parse(text, kNow, &err).has_value()) << text;
        EXPECT_NE(err.find("Not a time"), std::string::npos) << text;
    }
}

}  // namespace
