/*
 * Checks that control characters are shown in caret form for a terminal and left alone otherwise,
 * and that by_line keeps line feeds as they are.
 */
#include "ui/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const TextMode kUtf8 = TextMode::kUtf8;

TEST(StdoutText, MarksOnlyForATerminal) {
    const std::string title = "echo \x1b]0;owned\x07";
    EXPECT_EQ(StdoutText(false, kUtf8)(title), title);
    EXPECT_EQ(StdoutText(true, kUtf8)(title), "echo ^[]0;owned^G");
    // Lines of a log stay lines.
    EXPECT_EQ(StdoutText(true, kUtf8).by_line("a\x1b\nb\n\n"), "a^[\nb\n\n");
    EXPECT_EQ(StdoutText(true, kUtf8).by_line("a\tb"), "a^Ib");
    EXPECT_EQ(StdoutText(false, kUtf8).by_line("a\x1b\n"), "a\x1b\n");
}

}  // namespace
