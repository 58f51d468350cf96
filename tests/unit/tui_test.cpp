#include "tui.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct VisibleCase {
    const char* command;
    int width;
    const char* shown;
};

class VisibleText : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleText, DrawsOneRowOfAtMostWidthCells) {
    const VisibleCase& c = GetParam();
    std::string shown = tui_visible_text(c.command, c.width);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), static_cast<size_t>(c.width < 0 ? 0 : c.width));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleText,
    testing::Values(VisibleCase{"git status", 80, "git status"},
                    VisibleCase{"", 10, ""},
                    VisibleCase{"abcdefgh", 5, "abcde"},
                    VisibleCase{"abc", 3, "abc"},
                    VisibleCase{"abc", 0, ""},
                    VisibleCase{"abc", -4, ""},
                    // Line breaks, tabs and escapes would move the cursor or change the terminal.
                    VisibleCase{"for i\ndo\techo\r", 80, "for i^Jdo^Iecho^M"},
                    VisibleCase{"\x1b[2Jx", 80, "^[[2Jx"},
                    VisibleCase{"a\x7f", 80, "a^?"},
                    // Bytes above 126 (UTF-8 text here) are not printable without a locale.
                    VisibleCase{"\xc3\xa9", 80, "M-CM-)"},
                    // A mark is never cut in half.
                    VisibleCase{"abcd\n", 5, "abcd"},
                    VisibleCase{"abc\n", 5, "abc^J"}));

}  // namespace
