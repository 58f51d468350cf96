#include "ui/picker.h"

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
                  kBack = key(PickerKey::kBackspace), kWord = key(PickerKey::kDeleteWord),
                  kClear = key(PickerKey::kClearQuery), kPageUp = key(PickerKey::kPageUp),
                  kPageDown = key(PickerKey::kPageDown);

// A search over a fixed list of commands that counts how often it ran.
struct CountingSearch {
    std::vector<std::string> commands;
    int runs = 0;
    PickerSearch function() {
        return [this](const std::string& query, int32_t offset, int32_t limit, std::vector<Entry>* rows,
                      std::string*) {
            runs++;
            int32_t skipped = 0;
            for (const std::string& command : commands) {
                if (command.find(query) == std::string::npos) continue;
                if (skipped++ < offset) continue;
                if (static_cast<int32_t>(rows->size()) < limit) rows->push_back(row(command));
            }
            return true;
        };
    }
};

std::vector<std::string> numbered(int count) {
    std::vector<std::string> commands;
    for (int i = 0; i < count; i++) commands.push_back("entry " + std::to_string(i));
    return commands;
}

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
        EditCase{"word_goes_back_over_blanks_then_a_word", kUtf8, "git push  ", {kWord}, "git ", 4, 1},
        EditCase{"word_before_the_cursor_only", kUtf8, "git push", {kLeft, kLeft, kWord}, "git sh", 4, 1},
        EditCase{"word_takes_a_multibyte_word_whole", kUtf8, "ls gr\xc3\xbc\xc3\x9f", {kWord}, "ls ", 3, 1},
        EditCase{"word_twice_empties_two_words", kUtf8, "a b", {kWord, kWord}, "", 0, 2},
        EditCase{"word_at_the_start_changes_nothing", kUtf8, "ab", {kHome, kWord}, "ab", 0, 0},
        EditCase{"clear_empties_the_query", kUtf8, "git push", {kLeft, kClear}, "", 0, 1},
        EditCase{"clear_on_an_empty_query_searches_not", kUtf8, "", {kClear}, "", 0, 0},
        EditCase{"search_keys_leave_the_query_alone", kUtf8, "git",
                 {key(PickerKey::kCycleScope), key(PickerKey::kToggleUnique), key(PickerKey::kToggleOrder),
                  key(PickerKey::kToggleMatch)},
                 "git", 3, 0},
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
        // As the screen does: drawn before the first key.
        picker_fit(&state, visible);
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
                    ScrollCase{"page_down_moves_a_window", 50, {{8, {kPageDown}}}, 8, 1},
                    ScrollCase{"page_down_stops_at_the_last_row", 10, {{8, {kPageDown, kPageDown}}}, 9, 2},
                    ScrollCase{"page_up_moves_a_window_back", 50, {{8, {kPageDown, kPageDown, kPageUp}}}, 8, 8},
                    ScrollCase{"page_up_stops_at_the_first_row", 50, {{8, {kDown, kDown, kPageUp}}}, 0, 0},
                    ScrollCase{"page_keys_without_rows", 0, {{8, {kPageDown, kPageUp}}}, 0, 0},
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
                    EffectCase{"move", {"ls"}, kDown, PickerEffect::kNone},
                    EffectCase{"scope", {"ls"}, key(PickerKey::kCycleScope), PickerEffect::kNone},
                    EffectCase{"delete_with_rows", {"ls"}, key(PickerKey::kDelete), PickerEffect::kDelete},
                    EffectCase{"delete_without_rows", {}, key(PickerKey::kDelete), PickerEffect::kNone}),
    [](const testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

struct AnswerCase {
    const char* name;
    PickerInput input;
    PickerEffect effect;
};

class Answers : public testing::TestWithParam<AnswerCase> {};

// The key after the question answers it and does nothing else: no pick, no leaving, no
// change of the query.
TEST_P(Answers, TheKeyAfterTheQuestionOnlyAnswersIt) {
    const AnswerCase& c = GetParam();
    CountingSearch search{{"ls", "make"}};
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search.function());
    picker_ask(&state, "Delete 'ls'? y/N");
    EXPECT_EQ(picker_step(&state, c.input, search.function()), c.effect);
    EXPECT_EQ(state.question, "");
    EXPECT_EQ(state.query, "");
    EXPECT_EQ(state.selection, 0);
    EXPECT_EQ(picker_step(&state, kDown, search.function()), PickerEffect::kNone);
    EXPECT_EQ(state.selection, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(AnswerCase{"y", type("y"), PickerEffect::kConfirmDelete},
                    AnswerCase{"Y", type("Y"), PickerEffect::kConfirmDelete},
                    AnswerCase{"n", type("n"), PickerEffect::kNone},
                    AnswerCase{"yes_typed_as_other_letter", type("x"), PickerEffect::kNone},
                    AnswerCase{"enter", key(PickerKey::kEnter), PickerEffect::kNone},
                    AnswerCase{"leave", key(PickerKey::kLeave), PickerEffect::kNone},
                    AnswerCase{"down", kDown, PickerEffect::kNone},
                    AnswerCase{"delete_again", key(PickerKey::kDelete), PickerEffect::kNone}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(Picker, ANoticeLastsUntilTheNextKey) {
    CountingSearch search{{"ls"}};
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search.function());
    state.notice = "Deleted 1 entry.";
    picker_step(&state, kLeft, search.function());
    EXPECT_EQ(state.notice, "");
}

TEST(Picker, AFailedSearchLeavesNoRowsAndItsMessageUntilASearchWorks) {
    bool fail = true;
    PickerSearch search = [&fail](const std::string&, int32_t, int32_t, std::vector<Entry>* rows, std::string* err) {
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

struct PagingCase {
    const char* name;
    int matches;
    std::vector<PickerInput> keys;
    size_t read;  // rows read once the keys are done
    std::string count;
    int searches;  // after the first one
    bool idle = true;  // the screen counts whenever no key waits
};

class Paging : public testing::TestWithParam<PagingCase> {};

TEST_P(Paging, TheListReadsThePageAfterAsTheSelectionNearsTheEnd) {
    const PagingCase& c = GetParam();
    CountingSearch search{numbered(c.matches)};
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search.function());
    picker_fit(&state, 10);
    if (c.idle) picker_count_all(&state, search.function());
    for (const PickerInput& input : c.keys) {
        picker_step(&state, input, search.function());
        picker_fit(&state, 10);
        if (c.idle) picker_count_all(&state, search.function());
    }
    EXPECT_EQ(state.rows.size(), c.read);
    EXPECT_EQ(picker_count_line(state), c.count);
    EXPECT_EQ(search.runs - 1, c.searches);
    for (size_t i = 0; i < state.rows.size(); i++) ASSERT_EQ(state.rows[i].command, "entry " + std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Paging,
    testing::Values(PagingCase{"few_rows_all_read_at_once", 7, {}, 7, "7 of 7", 0},
                    PagingCase{"before_the_count", 1234, {}, 100, "100 of 100+", 0, false},
                    PagingCase{"one_page_then_the_count", 1234, {}, 100, "100 of 1,000+", 1},
                    PagingCase{"an_exact_count_below_the_bound", 250, {}, 100, "100 of 250", 1},
                    PagingCase{"far_from_the_end_reads_nothing", 250, times(80, kDown), 100, "100 of 250", 1},
                    PagingCase{"within_a_page_of_the_end_reads_the_next", 250, times(90, kDown), 200, "200 of 250",
                               2},
                    PagingCase{"the_last_page_is_short", 250, times(19, kPageDown), 250, "250 of 250", 3},
                    PagingCase{"exactly_a_page_needs_no_count", 100, times(12, kPageDown), 100, "100 of 100", 0},
                    // Beyond the bound the count grows with the rows read; at the end it is exact.
                    PagingCase{"past_the_bound", 1234, times(110, kPageDown), 1200, "1,200 of 1,200+", 12},
                    PagingCase{"to_the_end_past_the_bound", 1234, times(130, kPageDown), 1234, "1,234 of 1,234",
                               13},
                    PagingCase{"pages_read_before_the_count", 1234, times(20, kPageDown), 300, "300 of 300+", 2,
                               false},
                    PagingCase{"a_new_query_reads_from_the_start", 250, {kPageDown, kPageDown, type("e")}, 100,
                               "100 of 250", 3}),
    [](const testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

TEST(Picker, AFailedPageKeepsTheRowsReadAndSaysWhy) {
    bool fail = false;
    CountingSearch counting{numbered(300)};
    PickerSearch search = [&](const std::string& query, int32_t offset, int32_t limit, std::vector<Entry>* rows,
                              std::string* err) {
        if (fail) *err = "Search failed: disk I/O error";
        return !fail && counting.function()(query, offset, limit, rows, err);
    };
    PickerState state = picker_open("", kUtf8);
    picker_search(&state, search);
    picker_fit(&state, 10);
    fail = true;
    for (int i = 0; i < 95; i++) picker_step(&state, kDown, search);
    EXPECT_EQ(state.rows.size(), 100u);
    EXPECT_EQ(state.error, "Search failed: disk I/O error");
    EXPECT_TRUE(state.more);
}

struct DurationCase {
    int64_t milliseconds;
    const char* shown;
};

class Durations : public testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ReadAsPeopleWriteThem) { EXPECT_EQ(picker_duration(GetParam().milliseconds), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(Cases, Durations,
                         testing::Values(DurationCase{0, "0ms"}, DurationCase{850, "850ms"},
                                         DurationCase{999, "999ms"}, DurationCase{1000, "1.0s"},
                                         DurationCase{12'449, "12.4s"}, DurationCase{59'999, "59.9s"},
                                         DurationCase{60'000, "1m0s"}, DurationCase{312'000, "5m12s"},
                                         DurationCase{3'599'999, "59m59s"}, DurationCase{3'600'000, "1h0m"},
                                         DurationCase{5'400'000, "1h30m"}, DurationCase{86'399'999, "23h59m"},
                                         DurationCase{90'000'000, "1d1h"}, DurationCase{2'147'483'647, "24d20h"},
                                         DurationCase{-5, "0ms"}));

struct AgoCase {
    int64_t seconds_before;
    const char* shown;
};

class Ago : public testing::TestWithParam<AgoCase> {};

TEST_P(Ago, InTheLargestWholeUnit) {
    const int64_t now = 1'800'000'000;
    EXPECT_EQ(picker_ago(now - GetParam().seconds_before, now), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ago,
                         testing::Values(AgoCase{0, "0s ago"}, AgoCase{59, "59s ago"}, AgoCase{60, "1m ago"},
                                         AgoCase{3599, "59m ago"}, AgoCase{3600, "1h ago"},
                                         AgoCase{86'400 * 2, "2d ago"}, AgoCase{86'400 * 14, "2w ago"},
                                         AgoCase{86'400 * 45, "1mo ago"}, AgoCase{86'400 * 800, "2y ago"},
                                         AgoCase{-10, "in the future"}));

TEST(Picker, CountsAreGroupedByThousands) {
    for (auto [count, shown] : std::vector<std::pair<int64_t, std::string>>{
             {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}}) {
        EXPECT_EQ(picker_count(count), shown);
    }
}

struct KnownCase {
    const char* name;
    Entry entry;
    bool time, duration, cwd;
};

Entry with(int64_t timestamp, int32_t duration, std::string cwd, std::string session) {
    Entry entry;
    entry.timestamp = timestamp;
    entry.duration = duration;
    entry.cwd = std::move(cwd);
    entry.session = std::move(session);
    return entry;
}

class Known : public testing::TestWithParam<KnownCase> {};

TEST_P(Known, AnImportedRowLacksWhatItsFileDidNotHold) {
    const KnownCase& c = GetParam();
    EXPECT_EQ(picker_time_known(c.entry), c.time);
    EXPECT_EQ(picker_duration_known(c.entry), c.duration);
    EXPECT_EQ(picker_cwd_known(c.entry), c.cwd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Known,
    testing::Values(KnownCase{"recorded", with(1'700'000'000, 0, "/tmp", "abc=="), true, true, true},
                    KnownCase{"imported_bash", with(0, 0, "unknown", "import"), false, false, false},
                    KnownCase{"imported_zsh_with_times", with(1'700'000'000, 3000, "unknown", "import"), true, true,
                              false},
                    KnownCase{"empty_directory", with(1, 5, "", "s"), true, true, false}),
    [](const testing::TestParamInfo<KnownCase>& info) { return std::string(info.param.name); });

struct MatchCase {
    const char* name;
    const char* command;
    const char* query;
    std::vector<std::pair<size_t, size_t>> spans;
};

class Matches : public testing::TestWithParam<MatchCase> {};

TEST_P(Matches, EachWordAfterTheOneBefore) {
    EXPECT_EQ(picker_matches(GetParam().command, GetParam().query), GetParam().spans);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Matches,
    testing::Values(MatchCase{"no_query", "ls", "", {}}, MatchCase{"one_word", "git push", "push", {{4, 8}}},
                    MatchCase{"words_in_order", "git push origin main", "push main", {{4, 8}, {16, 20}}},
                    MatchCase{"words_out_of_order_match_not", "git push origin main", "main push", {}},
                    MatchCase{"ascii_case_ignored", "Make TEST", "make test", {{0, 4}, {5, 9}}},
                    MatchCase{"the_same_word_twice", "ab ab", "ab ab", {{0, 2}, {3, 5}}},
                    MatchCase{"blanks_around_words", "git log", "  log  ", {{4, 7}}},
                    MatchCase{"first_occurrence", "xx x", "x", {{0, 1}}}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

}  // namespace
