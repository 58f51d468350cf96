/*
 * Drives the picker without a screen or a database. A key goes to the controller, which answers
 * with an effect; Driver carries out searches and erases through replaceable functions and feeds
 * the results back until an effect remains that the screen would handle. Tests of scrolling work
 * on the bare state instead, where picker_fit has to follow each key as it does on a screen. The
 * later tests cover the plain functions that format durations, ages and counts, tell which details
 * of a row are known, and mark matches.
 */
#include "ui/picker.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/picker_controller.h"

namespace {

PickerInput key(PickerKey k) { return PickerInput{k, {}}; }
// The text may be several bytes long for one character, or empty.
PickerInput type(const char* text) { return PickerInput{PickerKey::kInsert, text}; }
// Sets the command alone; a test that needs ids or times fills them in itself.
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

using Search = std::function<bool(const SearchRequest& request, std::vector<Entry>* rows, std::string* err)>;

// A search over a fixed list of commands that counts how often it ran.
struct CountingSearch {
    std::vector<std::string> commands;
    int runs = 0;
    // The returned function points back at this object, which therefore has to outlive the Driver
    // that holds it.
    Search function() {
        return [this](const SearchRequest& request, std::vector<Entry>* rows, std::string*) {
            // Counted before anything is looked at, so a search that finds nothing counts too.
            runs++;
            int32_t skipped = 0;
            for (const std::string& command : commands) {
                if (command.find(request.query) == std::string::npos) continue;
                // Only matching commands use up the offset: with an offset of 100 the first 100
                // matches are passed over and the 101st is the first one returned.
                if (skipped++ < request.offset) continue;
                if (static_cast<int32_t>(rows->size()) < request.limit) rows->push_back(row(command));
            }
            return true;
        };
    }
};

// Applies the controller's effects as the picker's loop does: its own searches through
// `own`, the others (whether any row exists, the runs a delete takes) through `plain`, an
// erase through `erase`. The last effect that was neither a search nor an erase is kept.
struct Driver {
    explicit Driver(Search own_search) : own(std::move(own_search)) {}
    Search own;
    // Finds one row by default, so the history does not count as empty even when the picker's own
    // search finds nothing.
    Search plain = [](const SearchRequest&, std::vector<Entry>* rows, std::string*) {
        rows->push_back(row("any"));
        return true;
    };
    // Reports by default that each id was removed; no rows are kept here to remove them from.
    std::function<PickerErased(const std::vector<int64_t>& ids)> erase = [](const std::vector<int64_t>& ids) {
        return PickerErased{true, static_cast<int64_t>(ids.size()), ""};
    };
    const std::string* note = nullptr;  // what each of the picker's own searches says of its read
    PickerController controller;
    // The ids of each erase asked for, in order, whether or not the erase then succeeded.
    std::vector<std::vector<int64_t>> erased;

    PickerState& state() { return controller.state; }
    // The answer to a search or an erase can bring a further effect, such as the new search after
    // a delete, so this goes on until one comes that is neither.
    PickerEffect apply(PickerEffect effect) {
        for (;;) {
            if (effect.kind == PickerEffect::Kind::kSearch) {
                PickerFound found;
                // `kept` tells whether the rows are meant for the list. The others only answer a
                // question of the controller and must not pass through the counted search.
                found.ok = (effect.kept ? own : plain)(effect.request, &found.rows, &found.err);
                if (effect.kept && note) found.note = *note;
                effect = controller_found(&controller, std::move(found));
            } else if (effect.kind == PickerEffect::Kind::kErase) {
                erased.push_back(effect.ids);
                effect = controller_erased(&controller, erase(effect.ids));
            } else {
                return effect;
            }
        }
    }
    // The controller is replaced in place, so a reference taken from state() refers to the new one
    // too. The first search has run when this returns.
    void open(std::string query, TextMode mode, SearchRequest request = {}) {
        controller = controller_open(request, std::move(query), mode);
        apply(controller_begin(&controller));
    }
    // Gives back the last effect, with its searches and erases already carried out.
    PickerEffect press(const PickerInput& input) { return apply(controller_key(&controller, input)); }
    // What the picker does while no key waits.
    void idle() {
        // Nothing is run unless the controller says there is work, so the number of searches shows
        // whether it asked for a count.
        if (controller_idle_work(controller)) apply(controller_idle(&controller));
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
    // Counted in bytes, not characters: after "gr" and a two-byte letter it is 4.
    size_t cursor;
    int searches;  // after the first one
};

class Editing : public testing::TestWithParam<EditCase> {};

// The search that runs on opening is taken off, so `searches` counts only what the keys caused. A
// key that leaves the query as it was must not search again.
TEST_P(Editing, KeysEditWholeCharactersAndSearchOnlyWhenTheQueryChanged) {
    const EditCase& c = GetParam();
    CountingSearch search{{"git status", "ls"}};
    Driver picker{search.function()};
    picker.open(c.query, c.mode);
    for (const PickerInput& input : c.keys) picker.press(input);
    const PickerState& state = picker.state();
    EXPECT_EQ(state.query, c.edited);
    EXPECT_EQ(state.cursor, c.cursor);
    EXPECT_EQ(search.runs - 1, c.searches);
}

const TextMode kUtf8 = TextMode::kUtf8, kBytes = TextMode::kBytes;

// In left_over_a_wide_character the query is two characters of three bytes each and the cursor
// starts at 6. Left moves it to 3, and backspace then removes bytes 0 to 2, so the second
// character remains with the cursor at 0. Invalid sequences go byte by byte instead: in the cut
// one, left moves from 2 to 1 and backspace takes the first byte only.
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
        // ... and search again each, for the rows of the new setting.
        EditCase{"search_keys_leave_the_query_alone", kUtf8, "git",
                 {key(PickerKey::kCycleScope), key(PickerKey::kToggleUnique), key(PickerKey::kToggleOrder),
                  key(PickerKey::kToggleMatch)},
                 "git", 3, 4},
        // Without a UTF-8 locale every byte is a character, as before.
        EditCase{"bytes_backspace_removes_one_byte", kBytes, "gr\xc3\xbc", {kBack}, "gr\xc3", 3, 1},
        EditCase{"bytes_left_moves_one_byte", kBytes, "\xc3\xbc", {kLeft, type("x")}, "\xc3x\xbc", 2, 1}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

struct ScrollCase {
    const char* name;
    int rows;
    // Each step can change the height of the window; a step without keys is a mere resize.
    std::vector<std::pair<int, std::vector<PickerInput>>> steps;  // visible rows, then keys
    int selection;
    // The index of the first row drawn.
    int top;
};

class Scrolling : public testing::TestWithParam<ScrollCase> {};

// Works on the state alone, without a controller or a search, so the rows put in at the start are
// the whole list.
TEST_P(Scrolling, TheSelectedRowStaysInView) {
    const ScrollCase& c = GetParam();
    PickerState state = picker_open("", kUtf8);
    for (int i = 0; i < c.rows; i++) state.rows.push_back(row("entry " + std::to_string(i)));
    for (const auto& [visible, keys] : c.steps) {
        // As the screen does: drawn before the first key.
        picker_fit(&state, visible);
        for (const PickerInput& input : keys) {
            // The order matters: the key moves the selection, and fitting then moves `top` after
            // it.
            picker_press(&state, input);
            picker_fit(&state, visible);
        }
        picker_fit(&state, visible);
        // The rule that fitting keeps is top <= selection < top + visible. With no visible rows
        // the upper bound cannot hold, so only the lower one is checked.
        ASSERT_GE(state.selection, state.top);
        if (visible > 0) {
            ASSERT_LT(state.selection, state.top + visible);
        }
    }
    EXPECT_EQ(state.selection, c.selection);
    EXPECT_EQ(state.top, c.top);
}

std::vector<PickerInput> times(int n, const PickerInput& input) { return std::vector<PickerInput>(n, input); }

// With 8 visible rows, 20 steps down put the selection on 20 and `top` on 20 - 8 + 1 = 13. Eight
// steps up reach 12, one row above the window, so `top` follows to 12. Shrinking a window to 4
// rows with the selection on 12 gives 12 - 4 + 1 = 9, and 22 rows of room for 20 entries bring
// `top` back to 0.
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
    Driver picker{search.function()};
    picker.open("", kUtf8);
    PickerState& state = picker.state();
    for (const PickerInput& input : {kDown, kDown, kDown}) picker.press(input);
    // Three steps down select row 3; in a window of two rows that puts `top` on 2, so the reset
    // below has something to undo.
    picker_fit(&state, 2);
    ASSERT_EQ(state.top, 2);
    // Three of the four commands contain a "g"; "make" drops out.
    picker.press(type("g"));
    EXPECT_EQ(state.rows.size(), 3u);
    EXPECT_EQ(state.selection, 0);
    EXPECT_EQ(state.top, 0);
}

// A history of numbered rows (ids from 1, in the list's order) searched as the picker's
// searches read it: every query a part of the command, one row per command with its runs,
// the offset and the limit; an erase removes the rows.
struct FakeHistory {
    std::vector<Entry> rows;
    explicit FakeHistory(const std::vector<std::string>& commands) {
        for (const std::string& command : commands) {
            rows.push_back(row(command));
            // Taken after the row went in, so the first row gets id 1. Ids stay with their rows
            // when others are erased.
            rows.back().id = static_cast<int64_t>(rows.size());
        }
    }
    // Returns a function that reads `rows` at each call, so a search after an erase sees the
    // shorter list. The object must outlive that function.
    Search search() {
        return [this](const SearchRequest& request, std::vector<Entry>* out, std::string*) {
            std::vector<Entry> matched;
            for (const Entry& entry : rows) {
                if (entry.command.find(request.query) == std::string::npos) continue;
                if (request.unique) {
                    bool seen = false;
                    for (Entry& kept : matched) {
                        // Adds one run to the row already kept for this command and marks it as
                        // seen in the same step; the count starts at 1, so the comparison is true.
                        // For "ls", "ls -l", "ls" the result is "ls" with id 1 and 2 runs, then
                        // "ls -l" with 1.
                        if (kept.command == entry.command) seen = ++kept.runs > 0;
                    }
                    if (seen) continue;
                }
                matched.push_back(entry);
                if (request.unique) matched.back().runs = 1;
            }
            // The offset and the limit come after the grouping, so with `unique` they count
            // commands and not runs.
            for (size_t i = static_cast<size_t>(request.offset);
                 i < matched.size() && static_cast<int32_t>(out->size()) < request.limit; i++) {
                out->push_back(matched[i]);
            }
            return true;
        };
    }
    // An id that is not there is passed over and not counted in `removed`.
    PickerErased erase(const std::vector<int64_t>& ids) {
        PickerErased erased{true, 0, ""};
        for (int64_t id : ids) {
            for (size_t i = 0; i < rows.size(); i++) {
                if (rows[i].id != id) continue;
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
                erased.removed++;
                // Leaving the loop here matters, because the erase has shifted the indexes of the
                // rows behind it.
                break;
            }
        }
        return erased;
    }
};

const char* kind_name(PickerEffect::Kind kind) {
    switch (kind) {
    case PickerEffect::Kind::kRedraw: return "redraw";
    case PickerEffect::Kind::kSearch: return "search";
    case PickerEffect::Kind::kErase: return "erase";
    case PickerEffect::Kind::kPick: return "pick";
    case PickerEffect::Kind::kLeave: return "leave";
    }
    return "?";
}

// An effect in one line: "search 'l' from 0, 101 rows, kept, scope all, every run, newest,
// substring", "erase 1 3", "pick 'ls'".
std::string described(const PickerEffect& effect) {
    std::string text = kind_name(effect.kind);
    if (effect.kind == PickerEffect::Kind::kSearch) {
        const SearchRequest& r = effect.request;
        // "own" in this text marks a search that is not kept, such as the one for the runs of a
        // delete. Driver::own is the other way round: it answers the kept ones.
        text += " '" + r.query + "' from " + std::to_string(r.offset) + ", " + std::to_string(r.limit) + " rows, " +
                (effect.kept ? "kept" : "own") + ", scope " + search_scope_name(r.scope) +
                (r.unique ? ", unique" : ", every run") +
                (r.order == SearchOrder::kNewest ? ", newest" : ", context") +
                (r.match == SearchMatch::kSubstring ? ", substring" : ", fuzzy") + (r.literal ? ", literal" : "");
    }
    // Ids are written whatever the kind, so an effect that carried some by mistake would not match
    // its expected text.
    for (int64_t id : effect.ids) text += " " + std::to_string(id);
    if (effect.kind == PickerEffect::Kind::kPick) text += " '" + effect.command + "'";
    return text;
}

// What the status line says in place of the details: a question, else a notice.
std::string status_of(const PickerState& state) { return state.question.empty() ? state.notice : state.question; }

SearchRequest settings(bool unique, SearchOrder order = SearchOrder::kNewest,
                       SearchMatch match = SearchMatch::kSubstring, int32_t offset = 0) {
    SearchRequest request;
    request.unique = unique;
    request.order = order;
    request.match = match;
    request.offset = offset;
    return request;
}

const PickerInput kDelete = key(PickerKey::kDelete), kEnter = key(PickerKey::kEnter), kLeave = key(PickerKey::kLeave);
const std::vector<std::string> kTwo = {"ls", "make"};
// The end of a described search with the default settings; it has to match the spelling in
// `described` to the letter.
const std::string kEveryRun = ", scope all, every run, newest, substring";

struct KeyEffectCase {
    const char* name;
    std::vector<std::string> commands;
    SearchRequest request;
    std::vector<PickerInput> before;  // applied, with every effect they bring
    PickerInput input;
    std::string effect;  // what the key asks for, as `described` spells it
    // The status line right after the key; empty when the key leaves neither a question nor a
    // notice.
    std::string status = "";
};

class KeyEffects : public testing::TestWithParam<KeyEffectCase> {};

// The last key goes straight to the controller instead of through press(), so its effect is looked
// at and not carried out. The keys in `before` are carried out in full, since the tested key may
// depend on the rows or the question they lead to.
TEST_P(KeyEffects, EachKeyAsksForItsEffect) {
    const KeyEffectCase& c = GetParam();
    FakeHistory history(c.commands);
    Driver picker{history.search()};
    // The search for the runs of a delete has to read the same rows as the list, or the ids to
    // erase would not be found.
    picker.plain = history.search();
    picker.open("", kUtf8, c.request);
    for (const PickerInput& input : c.before) picker.press(input);
    EXPECT_EQ(described(controller_key(&picker.controller, c.input)), c.effect);
    EXPECT_EQ(status_of(picker.state()), c.status);
}

// A search asks for 101 rows: a page of 100, and one more that tells whether others follow.
// Nothing calls picker_fit here, and the next page is asked for on reaching index 99, the last row
// read, so 98 steps down still stay within the page. For "erase 1 3" the search for 'ls' also
// returns "ls -l", because FakeHistory looks for a part of the command and ignores `literal`; the
// controller has to leave id 2 out by comparing the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyEffects,
    testing::Values(
        KeyEffectCase{"typing_searches_the_new_query_from_its_first_row", kTwo, {}, {}, type("l"),
                      "search 'l' from 0, 101 rows, kept" + kEveryRun},
        KeyEffectCase{"the_rows_start_at_the_requests_offset", kTwo, settings(false, SearchOrder::kNewest,
                                                                             SearchMatch::kSubstring, 5),
                      {}, type("l"), "search 'l' from 5, 101 rows, kept" + kEveryRun},
        KeyEffectCase{"typing_nothing_only_draws", kTwo, {}, {}, type(""), "redraw"},
        KeyEffectCase{"moving_within_the_rows_read_only_draws", kTwo, {}, {}, kDown, "redraw"},
        KeyEffectCase{"backspace_on_an_empty_query_only_draws", kTwo, {}, {}, kBack, "redraw"},
        KeyEffectCase{"nearing_the_last_row_read_asks_for_the_next_page", numbered(150), {}, times(98, kDown), kDown,
                      "search '' from 100, 101 rows, kept" + kEveryRun},
        KeyEffectCase{"ctrl_r_cycles_the_scope", kTwo, {}, {type("l")}, key(PickerKey::kCycleScope),
                      "search 'l' from 0, 101 rows, kept, scope host, every run, newest, substring"},
        KeyEffectCase{"ctrl_t_one_row_per_command", kTwo, {}, {}, key(PickerKey::kToggleUnique),
                      "search '' from 0, 101 rows, kept, scope all, unique, newest, substring"},
        KeyEffectCase{"ctrl_o_the_order", kTwo, {}, {}, key(PickerKey::kToggleOrder),
                      "search '' from 0, 101 rows, kept, scope all, every run, context, substring"},
        KeyEffectCase{"ctrl_f_the_matching", kTwo, {}, {}, key(PickerKey::kToggleMatch),
                      "search '' from 0, 101 rows, kept, scope all, every run, newest, fuzzy"},
        KeyEffectCase{"ctrl_f_twice_back_to_substrings", kTwo, {}, {key(PickerKey::kToggleMatch)},
                      key(PickerKey::kToggleMatch), "search '' from 0, 101 rows, kept" + kEveryRun},
        KeyEffectCase{"enter_picks_the_selected_command", kTwo, {}, {kDown}, kEnter, "pick 'make'"},
        KeyEffectCase{"enter_without_rows_only_draws", {}, {}, {}, kEnter, "redraw"},
        KeyEffectCase{"leaving", kTwo, {}, {}, kLeave, "leave"},
        KeyEffectCase{"leaving_without_rows", {}, {}, {}, kLeave, "leave"},
        KeyEffectCase{"ctrl_d_asks_about_the_selected_row", kTwo, {}, {kDown}, kDelete, "redraw",
                      "Delete 'make'? y/N"},
        KeyEffectCase{"ctrl_d_without_rows_asks_nothing", {}, {}, {}, kDelete, "redraw"},
        // Every run of the text in the view's scope and filters, whatever order and matching.
        KeyEffectCase{"ctrl_d_for_one_row_per_command_finds_the_runs_first", kTwo,
                      settings(true, SearchOrder::kContext, SearchMatch::kFuzzy), {}, kDelete,
                      "search 'ls' from 0, 2147483647 rows, own" + kEveryRun + ", literal"},
        KeyEffectCase{"yes_erases_the_row_asked_about", kTwo, {}, {kDown, kDelete}, type("y"), "erase 2"},
        KeyEffectCase{"yes_erases_every_run_asked_about", {"ls", "ls -l", "ls"}, settings(true), {kDelete},
                      type("Y"), "erase 1 3"},
        KeyEffectCase{"no_only_draws", kTwo, {}, {kDelete}, type("n"), "redraw"},
        // The answer is all a key does while the question waits.
        KeyEffectCase{"enter_answers_no_and_picks_nothing", kTwo, {}, {kDelete}, kEnter, "redraw"},
        KeyEffectCase{"escape_answers_no_and_stays", kTwo, {}, {kDelete}, kLeave, "redraw"},
        KeyEffectCase{"ctrl_r_answers_no_and_keeps_the_scope", kTwo, {}, {kDelete}, key(PickerKey::kCycleScope),
                      "redraw"}),
    [](const testing::TestParamInfo<KeyEffectCase>& info) { return std::string(info.param.name); });

struct DeleteCase {
    const char* name;
    std::vector<std::string> commands;
    bool unique;
    std::vector<PickerInput> keys;
    // One list for each erase asked for; it stays empty when the question was not answered with
    // yes.
    std::vector<std::vector<int64_t>> erased;
    std::string status;  // the status line once the keys are done
    std::vector<std::string> rows;
    int32_t selection = 0;
    std::string query = "";
    // Faults: the search for the runs fails with this; it finds only these commands; the
    // erase fails with this, or says this after a success.
    const char* runs_fail = nullptr;
    // When empty, the search for the runs reads the history itself.
    std::vector<std::string> runs_found = {};
    const char* erase_fail = nullptr;
    const char* erase_says = nullptr;
};

class DeleteFlow : public testing::TestWithParam<DeleteCase> {};

// The erase requests, the status line and the rows left are compared together, so neither a silent
// delete nor a false message passes.
TEST_P(DeleteFlow, CtrlDErasesOnlyWhatTheQuestionNamedAndOnlyOnAYes) {
    const DeleteCase& c = GetParam();
    FakeHistory history(c.commands);
    Driver picker{history.search()};
    // Stands in for the searches whose rows do not go into the list. A failure wins over
    // `runs_found`, and only without either is the real history read.
    picker.plain = [&](const SearchRequest& request, std::vector<Entry>* rows, std::string* err) {
        if (c.runs_fail) *err = c.runs_fail;
        if (c.runs_fail) return false;
        if (c.runs_found.empty()) return history.search()(request, rows, err);
        for (const std::string& command : c.runs_found) rows->push_back(row(command));
        return true;
    };
    picker.erase = [&](const std::vector<int64_t>& ids) {
        // The Driver has noted the ids before calling this, so a failed erase still shows up in
        // `erased` while its rows stay.
        if (c.erase_fail) return PickerErased{false, 0, c.erase_fail};
        PickerErased erased = history.erase(ids);
        if (c.erase_says) erased.said = c.erase_says;
        return erased;
    };
    picker.open("", kUtf8, settings(c.unique));
    picker_fit(&picker.state(), 10);
    for (const PickerInput& input : c.keys) {
        // None of these keys may pick a command or leave; an Enter or a Ctrl-D that answers the
        // question ends in a redraw like the rest.
        EXPECT_EQ(picker.press(input).kind, PickerEffect::Kind::kRedraw);
        picker_fit(&picker.state(), 10);
    }
    EXPECT_EQ(picker.erased, c.erased);
    const PickerState& state = picker.state();
    EXPECT_EQ(status_of(state), c.status);
    std::vector<std::string> shown;
    for (const Entry& entry : state.rows) shown.push_back(entry.command);
    EXPECT_EQ(shown, c.rows);
    EXPECT_EQ(state.selection, c.selection);
    EXPECT_EQ(state.query, c.query);
}

const char* const kLocked = "The history database is locked by another process (an import?); nothing was deleted.";
// Ten characters longer than the part of a command that a question shows.
const std::string kLong(70, 'a');

// In ctrl_d_again_is_no the second Ctrl-D answers the question, so the "y" after it is typed into
// the query, which then matches no row. After deleting "b" from "a", "b", "c" the selection stays
// on index 1, now "c"; if the deleted row was the last, it moves up to 0. In the last case 59
// letters and a two-byte character make 61 bytes before the "b": a cut at 60 would split that
// character, so it falls at 59. The literal is written in two pieces because "b" would otherwise
// be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFlow,
    testing::Values(
        DeleteCase{"yes_deletes_the_selected_row", kTwo, false, {kDown, kDelete, type("y")}, {{2}},
                   "Deleted 1 entry.", {"ls"}},
        DeleteCase{"the_question_names_the_selected_command", kTwo, false, {kDown, kDelete}, {},
                   "Delete 'make'? y/N", kTwo, 1},
        DeleteCase{"no_deletes_nothing_and_types_nothing", kTwo, false, {kDelete, type("n")}, {}, "", kTwo},
        DeleteCase{"another_letter_is_no", kTwo, false, {kDelete, type("x")}, {}, "", kTwo},
        DeleteCase{"after_the_answer_keys_work_again", kTwo, false, {kDelete, kEnter, kDown}, {}, "", kTwo, 1},
        DeleteCase{"ctrl_d_again_is_no", kTwo, false, {kDelete, kDelete, type("y")}, {}, "", {}, 0, "y"},
        DeleteCase{"a_search_key_is_no", kTwo, false, {kDelete, key(PickerKey::kToggleUnique), kDown}, {}, "",
                   kTwo, 1},
        DeleteCase{"the_selection_stays_after_a_delete", {"a", "b", "c"}, false, {kDown, kDelete, type("y")},
                   {{2}}, "Deleted 1 entry.", {"a", "c"}, 1},
        DeleteCase{"the_last_row_deleted_leaves_the_selection_on_a_row", kTwo, false,
                   {kDown, kDelete, type("y")}, {{2}}, "Deleted 1 entry.", {"ls"}, 0},
        DeleteCase{"one_per_command_asks_about_every_run", {"ls", "ls -l", "ls", "make"}, true, {kDelete}, {},
                   "Delete all 2 runs of 'ls' in scope all? y/N", {"ls", "ls -l", "make"}},
        DeleteCase{"one_per_command_names_a_single_run", kTwo, true, {kDelete}, {},
                   "Delete its 1 run of 'ls' in scope all? y/N", kTwo},
        DeleteCase{"one_per_command_deletes_every_run", {"ls", "ls -l", "ls", "make"}, true, {kDelete, type("y")},
                   {{1, 3}}, "Deleted 2 entries.", {"ls -l", "make"}},
        // Refused: the runs cannot be read, or none of them is the text itself.
        DeleteCase{"the_runs_cannot_be_read", kTwo, true, {kDelete}, {}, "Search failed: disk I/O error", kTwo, 0,
                   "", "Search failed: disk I/O error"},
        DeleteCase{"after_a_refusal_y_is_typed", kTwo, true, {kDelete, type("y")}, {}, "", {}, 0, "y",
                   "Search failed: disk I/O error"},
        DeleteCase{"no_run_is_the_text_itself", kTwo, true, {kDelete}, {}, "No entry to delete.", kTwo, 0, "",
                   nullptr, {"ls -l"}},
        DeleteCase{"the_lock_is_held", kTwo, false, {kDelete, type("y")}, {{1}}, kLocked, kTwo, 0, "", nullptr, {},
                   kLocked},
        DeleteCase{"what_the_erase_adds_follows", kTwo, false, {kDelete, type("y")}, {{1}},
                   "Deleted 1 entry. The old copies stay in the write-ahead log.", {"make"}, 0, "", nullptr, {},
                   nullptr, "The old copies stay in the write-ahead log."},
        DeleteCase{"a_long_command_is_cut_in_the_question", {kLong}, false, {kDelete}, {},
                   "Delete '" + std::string(60, 'a') + "...'? y/N", {kLong}},
        DeleteCase{"the_cut_takes_no_half_character", {std::string(59, 'a') + "\xc3\xbc" "b"}, false, {kDelete}, {},
                   "Delete '" + std::string(59, 'a') + "...'? y/N", {std::string(59, 'a') + "\xc3\xbc" "b"}}),
    [](const testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

// Moving the selection runs no search, so the note has to survive it. Typing does run one, and its
// empty note replaces the old one.
TEST(Picker, TheStatusNoteOfASearchStaysUntilASearchSaysOtherwise) {
    CountingSearch search{kTwo};
    std::string note = "read through the plain statement";
    Driver picker{search.function()};
    picker.note = &note;
    picker.open("", kUtf8);
    EXPECT_EQ(picker.state().note, note);
    picker.press(kDown);
    // The Driver points at this string, so clearing it changes what the next search reports.
    EXPECT_EQ(picker.state().note, note);
    note.clear();
    picker.press(type("l"));
    EXPECT_EQ(picker.state().note, "");
}

// The filter names a host and the picker's own search finds nothing in both rounds. Only the
// unfiltered search for a single row may decide whether the history is empty.
TEST(Picker, TheHistoryIsEmptyOnlyWhenItHoldsNoRowAtAll) {
    for (bool empty : {true, false}) {
        CountingSearch search{{}};
        Driver picker{search.function()};
        picker.plain = [empty](const SearchRequest& request, std::vector<Entry>* rows, std::string*) {
            // Any row of the whole history, whatever the filters.
            EXPECT_EQ(request.limit, 1);
            EXPECT_FALSE(request.filters.hostname.has_value());
            if (!empty) rows->push_back(row("ls"));
            return true;
        };
        SearchRequest filtered;
        filtered.filters.hostname = "elsewhere";
        picker.open("", kUtf8, filtered);
        EXPECT_EQ(picker.controller.history_empty, empty);
    }
}

// Left does nothing to an empty query and brings no search, yet the notice has to go, since it is
// the key itself that ends it.
TEST(Picker, ANoticeLastsUntilTheNextKey) {
    CountingSearch search{{"ls"}};
    Driver picker{search.function()};
    picker.open("", kUtf8);
    picker.state().notice = "Deleted 1 entry.";
    picker.press(kLeft);
    EXPECT_EQ(picker.state().notice, "");
}

TEST(Picker, AFailedSearchLeavesNoRowsAndItsMessageUntilASearchWorks) {
    bool fail = true;
    Driver picker{[&fail](const SearchRequest&, std::vector<Entry>* rows, std::string* err) {
        // A row is handed over even when the search fails, to show that the partial result is
        // dropped.
        rows->push_back(row("partial"));
        if (fail) *err = "Search failed: disk I/O error";
        return !fail;
    }};
    picker.open("", kUtf8);
    const PickerState& state = picker.state();
    EXPECT_TRUE(state.rows.empty());
    EXPECT_EQ(state.error, "Search failed: disk I/O error");
    // Without rows there is nothing to pick, so Enter only draws.
    EXPECT_EQ(picker.press(key(PickerKey::kEnter)).kind, PickerEffect::Kind::kRedraw);
    // The search holds a reference to this flag, so the next one succeeds.
    fail = false;
    picker.press(type("p"));
    EXPECT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.error, "");
    // Reported once the screen is gone, though a later search worked.
    EXPECT_EQ(picker.controller.failure, "Search failed: disk I/O error");
}

struct PagingCase {
    const char* name;
    int matches;
    std::vector<PickerInput> keys;
    size_t read;  // rows read once the keys are done
    std::string count;
    int searches;  // after the first one
    // When false, no count is ever run and the total shown rests on the pages alone.
    bool idle = true;  // the screen counts whenever no key waits
};

class Paging : public testing::TestWithParam<PagingCase> {};

// Window height, keys and idle work are applied in the order of a screen: fitting comes after each
// key, so the controller knows how near the selection is to the end, and counting comes last.
TEST_P(Paging, TheListReadsThePageAfterAsTheSelectionNearsTheEnd) {
    const PagingCase& c = GetParam();
    CountingSearch search{numbered(c.matches)};
    Driver picker{search.function()};
    picker.open("", kUtf8);
    PickerState& state = picker.state();
    // Ten visible rows: this height is what decides when the next page is read.
    picker_fit(&state, 10);
    if (c.idle) picker.idle();
    for (const PickerInput& input : c.keys) {
        picker.press(input);
        picker_fit(&state, 10);
        if (c.idle) picker.idle();
    }
    EXPECT_EQ(state.rows.size(), c.read);
    EXPECT_EQ(picker_count_line(state), c.count);
    EXPECT_EQ(search.runs - 1, c.searches);
    // Pages joined with a gap or an overlap would break the numbering.
    for (size_t i = 0; i < state.rows.size(); i++) ASSERT_EQ(state.rows[i].command, "entry " + std::to_string(i));
}

// The next page is read once the selection is within a window of the end: at row 80 of 100 nothing
// happens, at row 90 the next 100 come in. A count stops at a bound, so 1234 matches show as
// "1,000+" until more rows have been read. For past_the_bound, 110 pages of 10 rows reach row
// 1100, which takes 11 further pages and one count, 12 searches. Exactly 100 matches need no
// count, because the 101st row asked for did not come.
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

// From row 90 on each step down is near enough to the end to ask for the next page, and it fails.
// The first 100 rows must stay usable, and `more` stays true because the end was not reached.
TEST(Picker, AFailedPageKeepsTheRowsReadAndSaysWhy) {
    bool fail = false;
    CountingSearch counting{numbered(300)};
    Driver picker{[&](const SearchRequest& request, std::vector<Entry>* rows, std::string* err) {
        if (fail) *err = "Search failed: disk I/O error";
        // A failing search ends here, before the counting one runs or adds rows.
        return !fail && counting.function()(request, rows, err);
    }};
    picker.open("", kUtf8);
    PickerState& state = picker.state();
    picker_fit(&state, 10);
    fail = true;
    for (int i = 0; i < 95; i++) picker.press(kDown);
    EXPECT_EQ(state.rows.size(), 100u);
    EXPECT_EQ(state.error, "Search failed: disk I/O error");
    EXPECT_TRUE(state.more);
}

struct DurationCase {
    int64_t milliseconds;
    const char* shown;
};

class Durations : public testing::TestWithParam<DurationCase> {};

// Values are cut, not rounded, so a duration is not shown longer than it was.
TEST_P(Durations, ReadAsPeopleWriteThem) { EXPECT_EQ(picker_duration(GetParam().milliseconds), GetParam().shown); }

// From a minute up the two largest units are shown: 312000 ms are 312 s, or 5 min 12 s. Cutting
// keeps 59999 ms at 59.9s, where rounding would give 60.0s. 2147483647 ms are 24 whole days, and
// the 73883647 ms left over hold 20 whole hours. A negative value is shown as 0ms.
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

// The present is passed in as a fixed number, so the result does not depend on the clock.
TEST_P(Ago, InTheLargestWholeUnit) {
    const int64_t now = 1'800'000'000;
    EXPECT_EQ(picker_ago(now - GetParam().seconds_before, now), GetParam().shown);
}

// The unit is the largest that fits at least once, and the rest is dropped: 3599 s are 59 whole
// minutes, 45 days one month, 800 days two years. A time after `now` gets words in place of a
// negative age.
INSTANTIATE_TEST_SUITE_P(Cases, Ago,
                         testing::Values(AgoCase{0, "0s ago"}, AgoCase{59, "59s ago"}, AgoCase{60, "1m ago"},
                                         AgoCase{3599, "59m ago"}, AgoCase{3600, "1h ago"},
                                         AgoCase{86'400 * 2, "2d ago"}, AgoCase{86'400 * 14, "2w ago"},
                                         AgoCase{86'400 * 45, "1mo ago"}, AgoCase{86'400 * 800, "2y ago"},
                                         AgoCase{-10, "in the future"}));

// Groups are counted from the right, so 1234567 has a first group of one digit, and a number below
// 1000 gets no comma.
TEST(Picker, CountsAreGroupedByThousands) {
    for (auto [count, shown] : std::vector<std::pair<int64_t, std::string>>{
             {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}}) {
        EXPECT_EQ(picker_count(count), shown);
    }
}

struct KnownCase {
    const char* name;
    Entry entry;
    // The expected answers, each asked of a function of its own.
    bool time, duration, cwd;
};

// Sets just the four fields that these answers are tested with.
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

// A duration of 0 is ambiguous: in the recorded row it counts as measured, in the row with the
// session "import" and no time it counts as missing. The zsh row has that session too, but holds a
// time and 3000 ms, so both are known. For the directory, "unknown" and an empty text both mean
// that there is none.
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
    // Byte ranges in the command, the end not included: "push" in "git push" is 4 to 8.
    std::vector<std::pair<size_t, size_t>> spans;
};

class Matches : public testing::TestWithParam<MatchCase> {};

// Each word is looked for from the end of the match before it, so spans come in order and do not
// overlap.
TEST_P(Matches, EachWordAfterTheOneBefore) {
    EXPECT_EQ(picker_matches(GetParam().command, GetParam().query), GetParam().spans);
}

// For "push main" the first word ends at 8 and "main" is then found at 16 to 20. For "main push"
// nothing follows position 20, and the result is empty: the span of "main" is dropped too. In "ab
// ab" the second word starts looking at 2 and so finds the second "ab" at 3.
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
