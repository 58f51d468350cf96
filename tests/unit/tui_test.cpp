/*
 * Checks, with tables of cases, how the terminal UI turns raw command text into one drawable row,
 * curses input into picker keys, and a terminal's type into a list of types to try. Each row
 * becomes a test of its own and carries its text mode, so both modes run under the same UTF-8
 * locale. That locale is process-wide, so a shared fixture sets it before each text and key case
 * and restores it afterwards; the type list needs none. Curses is never started here: key codes go
 * in as plain numbers.
 */
#include "ui/tui.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>
#include <wchar.h>

// Has to stand before curses.h, which reads it to decide whether to declare its wide-character
// interface.
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace {

// The drawing of characters follows the C library's tables for a UTF-8 locale.
class Utf8Locale : public testing::Test {
protected:
    void SetUp() override {
        // With a null locale, setlocale only asks for the current name. The string belongs to the
        // C library and the next setlocale call may overwrite it, so it is copied before the
        // switch.
        if (const char* current = setlocale(LC_ALL, nullptr)) saved_ = current;
        // Skipping here keeps the test body from running, but TearDown still runs. A setlocale
        // call that fails changes nothing, so the restore then sets what was already there.
        if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

private:
    // The locale a C program starts in, kept in case the query gives null.
    std::string saved_ = "C";
};

// One row of the drawing tables: the bytes of a command, the space for it, and the exact
// characters expected.
struct VisibleCase {
    TextMode mode;
    // Read up to its first NUL, so a row can't hold a NUL byte within the text.
    const char* command;
    // Counted in terminal cells, not characters or bytes. Zero and negative widths are valid input
    // and give an empty row.
    int width;
    const wchar_t* shown;
};

// Utf8Locale already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VisibleText : public Utf8Locale, public testing::WithParamInterface<VisibleCase> {};

TEST_P(VisibleText, DrawsOneRowOfAtMostWidthCells) {
    const VisibleCase& c = GetParam();
    std::wstring shown = tui_visible_text(c.command, c.width, c.mode);
    EXPECT_EQ(shown, c.shown);
    // Cells and characters differ: "e" with a combining accent is two wide characters in one cell,
    // while two Japanese characters fill four. A negative width is compared as 0, since even an
    // empty row takes 0 cells.
    EXPECT_LE(wcswidth(shown.c_str(), shown.size()), c.width < 0 ? 0 : c.width);
}

const TextMode kBytes = TextMode::kBytes, kUtf8 = TextMode::kUtf8;

// A control byte is shown as "^" and the byte plus 0x40, so line feed 0x0a gives "^J". From 0x80
// on, "M-" comes first and the rest is spelled as the byte less 0x80: 0xc3 gives 0x43, "M-C". At
// width 5, "abcd" leaves one cell and the two-cell "^J" is dropped, but after "abc" it just fits.
INSTANTIATE_TEST_SUITE_P(
    Bytes, VisibleText,
    testing::Values(VisibleCase{kBytes, "git status", 80, L"git status"},
                    VisibleCase{kBytes, "", 10, L""},
                    VisibleCase{kBytes, "abcdefgh", 5, L"abcde"},
                    VisibleCase{kBytes, "abc", 3, L"abc"},
                    VisibleCase{kBytes, "abc", 0, L""},
                    VisibleCase{kBytes, "abc", -4, L""},
                    // Line breaks, tabs and escapes would move the cursor or change the terminal.
                    VisibleCase{kBytes, "for i\ndo\techo\r", 80, L"for i^Jdo^Iecho^M"},
                    VisibleCase{kBytes, "\x1b[2Jx", 80, L"^[[2Jx"},
                    VisibleCase{kBytes, "a\x7f", 80, L"a^?"},
                    // Bytes above 126 (UTF-8 text here) are not printable without a UTF-8 locale.
                    VisibleCase{kBytes, "\xc3\xa9", 80, L"M-CM-)"},
                    VisibleCase{kBytes, "\x9f\xff", 80, L"M-^_M-^?"},
                    // A mark is never cut in half.
                    VisibleCase{kBytes, "abcd\n", 5, L"abcd"},
                    VisibleCase{kBytes, "abc\n", 5, L"abc^J"}));

// Literals are split after some hex escapes because a following "e" or "a" would be read as
// another hex digit. Widths in numbers: three Japanese characters need 6 cells, so width 5 keeps
// two of them and leaves one cell unused; "ab" plus the four-cell "M-^?" needs 6, so width 4 keeps
// only "ab".
INSTANTIATE_TEST_SUITE_P(
    Utf8, VisibleText,
    testing::Values(VisibleCase{kUtf8, "gr\xc3\xbc\xc3\x9f" "e welt", 80, L"grüße welt"},
                    VisibleCase{kUtf8, "gr\xc3\xbc\xc3\x9f" "e welt", 4, L"grüß"},
                    // Two cells each; the one that no longer fits is left out whole.
                    VisibleCase{kUtf8, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, L"日本"},
                    VisibleCase{kUtf8, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6, L"日本語"},
                    VisibleCase{kUtf8, "ab\xe6\x97\xa5", 3, L"ab"},
                    // A combining mark joins its base and takes no cell of its own.
                    VisibleCase{kUtf8, "e\xcc\x81x", 1, L"e\u0301"},
                    VisibleCase{kUtf8, "e\xcc\x81x", 2, L"e\u0301x"},
                    // ... and a lone one, or one after a mark, is drawn on a blank.
                    VisibleCase{kUtf8, "\xcc\x81" "a", 2, L" \u0301a"},
                    VisibleCase{kUtf8, "\n\xcc\x81", 3, L"^J \u0301"},
                    // Bytes that are no character, and control characters, become marks.
                    VisibleCase{kUtf8, "bad \xff\xfe x \xc3", 80, L"bad M-^?M-~ x M-C"},
                    VisibleCase{kUtf8, "\xe6\x97" "a", 80, L"M-fM-^Wa"},
                    VisibleCase{kUtf8, "\xed\xa0\x80", 80, L"M-mM- M-^@"},
                    VisibleCase{kUtf8, "a\tb\n", 80, L"a^Ib^J"},
                    VisibleCase{kUtf8, "\xc2\x85" "x", 80, L"M-BM-^Ex"},
                    VisibleCase{kUtf8, "ab\xff", 4, L"ab"}));

struct KeyCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // As curses' get_wch returns it: OK for a character, KEY_CODE_YES for a function key. It
    // decides how the number in key is to be read.
    int status;
    uint32_t key;
    TextMode mode;
    // Empty when the input is expected to give no picker key at all.
    std::optional<PickerKey> picker_key;
    // The typed character in UTF-8, for kInsert; the other keys carry no text.
    std::string text;
    bool alt = false;  // right behind an Escape
};

class Keys : public Utf8Locale, public testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, TheTerminalsKeysBecomeThePickersKeys) {
    const KeyCase& c = GetParam();
    std::optional<PickerInput> input = tui_key(c.status, c.key, c.mode, c.alt);
    // An assertion, not an expectation: it ends the test on a mismatch, so past the next line both
    // optionals hold a value and can be dereferenced.
    ASSERT_EQ(input.has_value(), c.picker_key.has_value());
    if (!input) return;
    EXPECT_EQ(input->key, *c.picker_key);
    EXPECT_EQ(input->text, c.text);
}

// Ctrl with a letter arrives as the letter's code less 0x40, so Ctrl+W is 0x57 - 0x40 = 23. The
// alt flag changes the outcome for the same code: 127 alone is kBackspace but deletes a word
// behind an Escape, and 8 gives nothing alone but also deletes a word there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(KeyCase{"letter", OK, 'a', kBytes, PickerKey::kInsert, "a"},
                    // Without a UTF-8 locale only ASCII is typed, as before.
                    KeyCase{"latin_letter_without_utf8", OK, 0xfc, kBytes, std::nullopt, ""},
                    KeyCase{"latin_letter", OK, 0xfc, kUtf8, PickerKey::kInsert, "\xc3\xbc"},
                    KeyCase{"wide_letter", OK, 0x65e5, kUtf8, PickerKey::kInsert, "\xe6\x97\xa5"},
                    KeyCase{"combining_mark", OK, 0x301, kUtf8, PickerKey::kInsert, "\xcc\x81"},
                    KeyCase{"c1_control", OK, 0x85, kUtf8, std::nullopt, ""},
                    KeyCase{"tab", OK, '\t', kUtf8, std::nullopt, ""},
                    KeyCase{"delete_code", OK, 127, kUtf8, PickerKey::kBackspace, ""},
                    KeyCase{"backspace_key", KEY_CODE_YES, KEY_BACKSPACE, kBytes, PickerKey::kBackspace, ""},
                    // Ctrl+H is the backspace key only where the terminal says so (then KEY_BACKSPACE).
                    KeyCase{"ctrl_h", OK, 8, kBytes, std::nullopt, ""},
                    KeyCase{"enter", OK, '\n', kBytes, PickerKey::kEnter, ""},
                    KeyCase{"escape", OK, 27, kBytes, PickerKey::kLeave, ""},
                    KeyCase{"ctrl_c", OK, 3, kUtf8, PickerKey::kLeave, ""},
                    KeyCase{"up", KEY_CODE_YES, KEY_UP, kBytes, PickerKey::kUp, ""},
                    KeyCase{"home", KEY_CODE_YES, KEY_HOME, kBytes, PickerKey::kHome, ""},
                    KeyCase{"end", KEY_CODE_YES, KEY_END, kBytes, PickerKey::kEnd, ""},
                    KeyCase{"resize", KEY_CODE_YES, KEY_RESIZE, kBytes, std::nullopt, ""},
                    KeyCase{"unknown_function_key", KEY_CODE_YES, KEY_F(1), kBytes, std::nullopt, ""},
                    KeyCase{"return", OK, '\r', kBytes, PickerKey::kEnter, ""},
                    KeyCase{"keypad_enter", KEY_CODE_YES, KEY_ENTER, kBytes, PickerKey::kEnter, ""},
                    KeyCase{"ctrl_g", OK, 7, kBytes, PickerKey::kLeave, ""},
                    KeyCase{"ctrl_p", OK, 16, kBytes, PickerKey::kUp, ""},
                    KeyCase{"ctrl_n", OK, 14, kBytes, PickerKey::kDown, ""},
                    KeyCase{"page_up", KEY_CODE_YES, KEY_PPAGE, kBytes, PickerKey::kPageUp, ""},
                    KeyCase{"page_down", KEY_CODE_YES, KEY_NPAGE, kBytes, PickerKey::kPageDown, ""},
                    KeyCase{"ctrl_a", OK, 1, kBytes, PickerKey::kHome, ""},
                    KeyCase{"ctrl_e", OK, 5, kBytes, PickerKey::kEnd, ""},
                    KeyCase{"ctrl_u", OK, 21, kBytes, PickerKey::kClearQuery, ""},
                    KeyCase{"ctrl_w", OK, 23, kBytes, PickerKey::kDeleteWord, ""},
                    KeyCase{"ctrl_r", OK, 18, kBytes, PickerKey::kCycleScope, ""},
                    KeyCase{"ctrl_t", OK, 20, kBytes, PickerKey::kToggleUnique, ""},
                    KeyCase{"ctrl_o", OK, 15, kBytes, PickerKey::kToggleOrder, ""},
                    KeyCase{"ctrl_f", OK, 6, kBytes, PickerKey::kToggleMatch, ""},
                    KeyCase{"ctrl_d", OK, 4, kBytes, PickerKey::kDelete, ""},
                    KeyCase{"alt_delete_code", OK, 127, kUtf8, PickerKey::kDeleteWord, "", true},
                    KeyCase{"alt_backspace_key", KEY_CODE_YES, KEY_BACKSPACE, kBytes, PickerKey::kDeleteWord, "",
                            true},
                    KeyCase{"alt_ctrl_h", OK, 8, kBytes, PickerKey::kDeleteWord, "", true},
                    // Anything else behind an Escape is no key: the Escape counts on its own.
                    KeyCase{"alt_letter", OK, 'x', kBytes, std::nullopt, "", true},
                    KeyCase{"alt_up", KEY_CODE_YES, KEY_UP, kBytes, std::nullopt, "", true}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

struct TypesCase {
    const char* name;
    // Null and the empty string both mean that no type is given, leaving just the common ones.
    const char* term;
    // Compared as a whole vector, so the order counts as well as the contents.
    std::vector<std::string> types;
};

class TerminalTypes : public testing::TestWithParam<TypesCase> {};

TEST_P(TerminalTypes, TheTerminalsOwnTypeComesFirstThenTheCommonOnesOnce) {
    EXPECT_EQ(tui_terminal_types(GetParam().term), GetParam().types);
}

// An unlisted type is put before both common ones, making three entries. A type that is itself
// common is not repeated: "vt100" moves to the front and "xterm-256color" follows, two entries in
// all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTypes,
    testing::Values(TypesCase{"unset", nullptr, {"xterm-256color", "vt100"}},
                    TypesCase{"empty", "", {"xterm-256color", "vt100"}},
                    TypesCase{"unknown_here", "xterm-kitty", {"xterm-kitty", "xterm-256color", "vt100"}},
                    TypesCase{"a_fallback_itself", "xterm-256color", {"xterm-256color", "vt100"}},
                    TypesCase{"the_last_fallback", "vt100", {"vt100", "xterm-256color"}}),
    [](const testing::TestParamInfo<TypesCase>& info) { return std::string(info.param.name); });

}  // namespace
