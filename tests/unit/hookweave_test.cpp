/*
 * Checks which names hookweave_init accepts and what it prints for them. Standard output is
 * captured around the call, so a refusal has to return false and print nothing as well. For an
 * accepted name the first line tells which script came out, and two calls of the binary inside it
 * are looked up.
 */
#include "shell/hookweave.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct NameCase {
    const char* name;
    const char* first_line;  // nullptr: refused, nothing printed
};

class HookweaveName : public testing::TestWithParam<NameCase> {};

TEST_P(HookweaveName, PrintsTheScriptOnlyForAnExactName) {
    const NameCase& c = GetParam();
    testing::internal::CaptureStdout();
    // The path is handed over already quoted for a shell: it stands for /opt/it's/tarvik, whose
    // apostrophe would end a plain quoted word.
    bool printed = hookweave_init(c.name, "'/opt/it'\\''s/tarvik'");
    // Text still held in the stdio buffer has to reach the capture before it ends.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.first_line == nullptr) {
        EXPECT_FALSE(printed);
        EXPECT_EQ(out, "");
        return;
    }
    EXPECT_TRUE(printed);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.first_line);
    // A placeholder left in the text would mean that the path was not filled in there.
    EXPECT_EQ(out.find("%1$s"), std::string::npos);
    // The binary is printed as given, where each script calls it.
    EXPECT_NE(out.find("'/opt/it'\\''s/tarvik' record --stdin"), std::string::npos);
    EXPECT_NE(out.find("'/opt/it'\\''s/tarvik' search -i"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HookweaveName,
    testing::Values(NameCase{"bash", "# tarvik bash integration\n"},
                    NameCase{"zsh", "# tarvik zsh integration\n"},
                    NameCase{"fish", "# tarvik fish integration\n"},
                    NameCase{"", nullptr}, NameCase{"Bash", nullptr}, NameCase{"ksh", nullptr},
                    NameCase{"bas", nullptr}, NameCase{"bashx", nullptr},
                    NameCase{"fish\n", nullptr}));

}  // namespace
