#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct MarkCase {
    TextMode mode;
    std::string text;
    std::string shown;
};

class Marked : public testing::TestWithParam<MarkCase> {};

TEST_P(Marked, ControlsAndStrayBytesBecomeTheirMarks) {
    const MarkCase& c = GetParam();
    EXPECT_EQ(text_marked(c.text, c.mode), c.shown);
}

const TextMode kBytes = TextMode::kBytes, kUtf8 = TextMode::kUtf8;

INSTANTIATE_TEST_SUITE_P(
    Utf8, Marked,
    testing::Values(MarkCase{kUtf8, "git status", "git status"},
                    MarkCase{kUtf8, "", ""},
                    // A window title, the clipboard, and a line wiped before its end.
                    MarkCase{kUtf8, "a\x1b]0;owned\x07z", "a^[]0;owned^Gz"},
                    MarkCase{kUtf8, "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "^[]52;c;cm0gLXJmIH4=^[\\"},
                    MarkCase{kUtf8, "rm -rf ~\r\x1b[Kls", "rm -rf ~^M^[[Kls"},
                    // Tab and line feed as the picker's rows show them.
                    MarkCase{kUtf8, "for i\ndo\techo", "for i^Jdo^Iecho"},
                    MarkCase{kUtf8, std::string("nul\0x", 5), "nul^@x"},
                    MarkCase{kUtf8, "a\x7f", "a^?"},
                    // C1 controls in UTF-8 (CSI, OSC, NEL), and alone, as an 8-bit terminal reads them.
                    MarkCase{kUtf8, "\xc2\x9b" "2J", "M-BM-^[2J"},
                    MarkCase{kUtf8, "\xc2\x9d" "0;t\xc2\x9c", "M-BM-^]0;tM-BM-^\\"},
                    MarkCase{kUtf8, "\xc2\x85", "M-BM-^E"},
                    MarkCase{kUtf8, "\x9b" "2J\x9d", "M-^[2JM-^]"},
                    // Printable characters stay, the first after C1 too.
                    MarkCase{kUtf8, "gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5 \xc2\xa0",
                             "gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5 \xc2\xa0"},
                    // Bytes of no well-formed character: cut, overlong, a surrogate.
                    MarkCase{kUtf8, "\xe6\x97" "a", "M-fM-^Wa"},
                    MarkCase{kUtf8, "\xc0\x9b", "M-@M-^["},
                    MarkCase{kUtf8, "\xed\xa0\x80", "M-mM- M-^@"},
                    MarkCase{kUtf8, "\xff\xfe", "M-^?M-~"}));

INSTANTIATE_TEST_SUITE_P(
    Bytes, Marked,
    testing::Values(MarkCase{kBytes, "a\x1b]0;owned\x07z", "a^[]0;owned^Gz"},
                    MarkCase{kBytes, "x\r\x1b[K\n", "x^M^[[K^J"},
                    // 0x80 to 0x9f are C1 controls in an 8-bit set; from 0xa0 its letters.
                    MarkCase{kBytes, "\x80\x9b\x9f", "M-^@M-^[M-^_"},
                    MarkCase{kBytes, "caf\xe9 \xa0\xff", "caf\xe9 \xa0\xff"},
                    MarkCase{kBytes, "\xc2\x9b", "\xc2M-^["}));

TEST(ByteMark, SpellsEachByteAsUnctrlDoes) {
    const std::pair<unsigned char, const char*> cases[] = {
        {0x00, "^@"}, {0x09, "^I"}, {0x1b, "^["}, {0x1f, "^_"}, {'a', "a"},     {0x7f, "^?"},
        {0x80, "M-^@"}, {0x9b, "M-^["}, {0xa0, "M- "}, {0xe9, "M-i"}, {0xff, "M-^?"},
    };
    for (const auto& [byte, mark] : cases) EXPECT_EQ(text_byte_mark(byte), mark) << int(byte);
}

}  // namespace
