#include "picker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

PickerInput key(PickerKey k) { return PickerInput{k, {}}; }
PickerInput type(const char* text) { return PickerInput{PickerKey::kInsert, text}; }
Entry row(std::string command) {
    Entry entry;
    entry.command = std::move(command);
    return entry;
}

const PickerInput kUp = key(PickerKey::kUp), kDown = key(PickerKey::kDown), kLeft = key(PickerKey::kLeft),
                  kRight = key(PickerKey::kRight), kHome = key(PickerKey::kHome), kEnd = key(PickerKey::kEnd),
                  kBack = key(PickerKey::kBackspace);

// A search over a fixed list of commands that counts how often it ran.
struct CountingSearch {
    std::vector<std::string> commands;
    int runs = 0;
    PickerSearch function() {
        return [this](const std::string& query, std::vector<Entry>* rows, std::string*) {
            runs++;
            for (const std::string& command : commands) {
                if (command.find(query) != std::string::npos) rows->push_back(row(command));
            }
            return true;
        };
    }
};

struct EditCase {
    const char* name;
    TextMode mode;
    const char* query;  // as given on the command line; the cursor starts at its end
    std::vector<PickerInput> keys;
    std::string edited;
    size_t cursor;
    int searches;  // after the first one
};

class Editing : public testing::TestWithParam<EditCase> {};

TEST_P(Editing, KeysEditWholeCharactersAndSearchOnlyWhenTheQueryChanged) {
    const EditCase& c = GetParam();
    CountingSearch search{{"git status", "ls"}};
    PickerState state = picker_open(c.query, c.mode);
    picker_search(&state, search.function());
    for (const PickerInput& input : c.keys) picker_step(&state, input, search.function());
    EXPECT_EQ(state.query, c.edited);
    EXPECT_EQ(state.cursor, c.cursor);
    EXPECT_EQ(search.runs - 1, c.searches);
}

const TextMode kUtf8 = TextMode::kUtf8, kBytes = TextMode::kBytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, Editing,
    testing::Values(
        EditCase{"typing_appends", kUtf8, "gi", {type("t")}, "git", 3, 1},
        EditCase{"up_and_down_keep_the_query", kUtf8, "git", {kDown, kDown, kUp, kDown}, "git", 3, 0},
        EditCase{"moving_keeps_the_query", kUtf8, "git", {kLeft, kHome, kRight, kEnd}, "git", 3, 0},
        EditCase{"typing_inserts_at_the_cursor", kUtf8, "gt", {kLeft, type("i")}, "git", 2, 1},
        EditCase{"home_and_end", kUtf8, "ab", {kHome, type("x"), kEnd, type("y")}, "xaby", 4, 2},
        EditCase{"left_stops_at_the_start", kUtf8, "ab", {kLeft, kLeft, kLeft, type("x")}, "xab", 1, 1},
        EditCase{"right_stops_at_the_end", kUtf8, "ab", {kRight, type("x")}, "abx", 3, 1},
        EditCase{"backspace_at_the_start_changes_nothing", kUtf8, "ab", {kHome, kBack}, "ab", 0, 0},
        EditCase{"backspace_on_an_empty_query", kUtf8, "", {kBack, kBack}, "", 0, 0},
        EditCase{"backspace_before_the_cursor", kUtf8, "abc", {kLeft, kBack}, "ac", 1, 1},
        EditCase{"backspace_removes_a_whole_two_byte_character", kUtf8, "gr\xc3\xbc", {kBack}, "gr", 2, 1},
        EditCase{"typed_character_of_two_bytes", kUtf8, "gr", {type("\xc3\xbc")}, "gr\xc3\xbc", 4, 1},
        EditCase{"left_over_a_wide_character", kUtf8, "\xe6\x97\xa5\xe6\x9c\xac", {kLeft, kBack},
                 "\xe6\x9c\xac", 0, 1},
        EditCase{"right_over_a_two_byte_character", kUtf8, "\xc3\xbcx", {kHome, kRight}, "\xc3\xbcx", 2, 0},
        EditCase{"left_over_a_four_byte_character", kUtf8, "a\xf0\x9f\x98\x80", {kLeft, type("b")},
                 "ab\xf0\x9f\x98\x80", 2, 1},
        // A combining mark is a character of its own to edit; it is drawn with its base.
        EditCase{"backspace_removes_a_combining_mark_alone", kUtf8, "e\xcc\x81", {kBack}, "e", 1, 1},
        // Bytes that are no character are one each, as they are drawn.
        EditCase{"stray_bytes_one_at_a_time", kUtf8, "a\xff\xc3", {kBack}, "a\xff", 2, 1},
        EditCase{"cut_sequence_one_byte_at_a_time", kUtf8, "\xe6\x97", {kLeft, kBack}, "\x97", 0, 1},
        EditCase{"overlong_form_one_byte_at_a_time", kUtf8, "\xc0\xaf", {kBack}, "\xc0", 1, 1},
        // Without a UTF-8 locale every byte is a character, as before.
        EditCase{"bytes_backspace_removes_one_byte", kBytes, "gr\xc3\xbc", {kBack}, "gr\xc3", 3, 1},
        EditCase{"bytes_left_moves_one_byte", kBytes, "\xc3\xbc", {kLeft, type("x")}, "\xc3x\xbc", 2, 1}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

struct ScrollCase {
    const char* name;
    int rows;
    std::vector<std::pair<int, std::vector<PickerInput>>> steps;  // visible rows, then keys
    int selection;
    int top;
};

class Scrolling : public testing::TestWithParam<ScrollCase> {};

TEST_P(Scrolling, TheSelectedRowStaysInView) {
    const ScrollCase& c = GetParam();
    PickerState state = picker_open("", kUtf8);
    for (int i = 0; i < c.rows; i++) state.rows.push_back(row("entry " + std::to_string(i)));
    for (const auto& [visible, keys] : c.steps) {
        for (const PickerInput& input : keys) {
            picker_press(&state, input);
            picker_fit(&state, visible);
        }
        picker_fit(&state, visible);
        ASSERT_GE(state.selection, state.top);
        if (visible > 0) {
            ASSERT_LT(state.selection, state.top + visible);
        }
    }
    EXPECT_EQ(state.selection, c.selection);
    EXPECT_EQ(state.top, c.top);
}

std::vector<PickerInput> times(int n, const PickerInput& input) { return std::vector<PickerInput>(n, input); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Scrolling,
    testing::Values(ScrollCase{"up_stops_at_the_first_row", 3, {{8, {kUp, kUp}}}, 0, 0},
                    ScrollCase{"down_stops_at_the_last_row", 3, {{8, times(5, kDown)}}, 2, 0},
                    ScrollCase{"down_scrolls_by_one", 50, {{8, times(20, kDown)}}, 20, 13},
                    ScrollCase{"up_scrolls_back", 50, {{8, times(20, kDown)}, {8, times(8, kUp)}}, 12, 12},
                    ScrollCase{"a_shorter_window_follows_the_selection", 20, {{8, times(12, kDown)}, {4, {}}}, 12, 9},
                    // A taller window shows the rows above rather than blank rows below.
                    ScrollCase{"a_taller_window_fills_from_above", 20, {{8, times(12, kDown)}, {4, {}}, {22, {}}}, 12,
                               0},
                    ScrollCase{"rows_at_the_end_fill_the_window", 20, {{8, times(19, kDown)}, {10, {}}}, 19, 10},
                    ScrollCase{"no_rows", 0, {{8, {kDown, kUp}}}, 0, 0},
                    ScrollCase{"no_room_keeps_the_selection", 5, {{0, times(3, kDown)}}, 3, 0}),
    [](const testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

TEST(Picker, ANewQueryStartsAgainAtTheFirstRow) {
    CountingSearch search{{"git status", "git log", "git diff", "make"}};
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search.function());
    for (const PickerInput& input : {kDown, kDown, kDown}) picker_step(&state, input, search.function());
    picker_fit(&state, 2);
    ASSERT_EQ(state.top, 2);
    picker_step(&state, type("g"), search.function());
    EXPECT_EQ(state.rows.size(), 3u);
    EXPECT_EQ(state.selection, 0);
    EXPECT_EQ(state.top, 0);
}

struct EffectCase {
    const char* name;
    std::vector<std::string> commands;
    PickerInput input;
    PickerEffect effect;
};

class Effects : public testing::TestWithParam<EffectCase> {};

TEST_P(Effects, EnterPicksOnlyARowAndLeavingLeaves) {
    const EffectCase& c = GetParam();
    CountingSearch search{c.commands};
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search.function());
    EXPECT_EQ(picker_step(&state, c.input, search.function()), c.effect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Effects,
    testing::Values(EffectCase{"enter_with_rows", {"ls"}, key(PickerKey::kEnter), PickerEffect::kPick},
                    EffectCase{"enter_without_rows", {}, key(PickerKey::kEnter), PickerEffect::kNone},
                    EffectCase{"leave", {"ls"}, key(PickerKey::kLeave), PickerEffect::kLeave},
                    EffectCase{"type", {"ls"}, type("l"), PickerEffect::kQueryChanged},
                    EffectCase{"type_nothing", {"ls"}, type(""), PickerEffect::kNone},
                    EffectCase{"move", {"ls"}, kDown, PickerEffect::kNone}),
    [](const testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

TEST(Picker, AFailedSearchLeavesNoRowsAndItsMessageUntilASearchWorks) {
    bool fail = true;
    PickerSearch search = [&fail](const std::string&, std::vector<Entry>* rows, std::string* err) {
        rows->push_back(row("partial"));
        if (fail) *err = "Search failed: disk I/O error";
        return !fail;
    };
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search);
    EXPECT_TRUE(state.rows.empty());
    EXPECT_EQ(state.error, "Search failed: disk I/O error");
    EXPECT_EQ(picker_step(&state, key(PickerKey::kEnter), search), PickerEffect::kNone);
    fail = false;
    picker_step(&state, type("p"), search);
    EXPECT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.error, "");
}

}  // namespace
