// The cursor always stands on a character boundary, as text_char_length steps from the
// start of the query; every key moves it or cuts the query by whole characters only, so
// the view never meets half a character. The selection is an index into the rows whenever
// there are rows, and rows change only through the rows a search found: all of them at
// picker_take_first, or one more page appended at picker_take_page.
#include "ui/picker.h"

#include "ui/format.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace {

// The boundary before `at`: stepping from the start keeps it where text_char_length
// would have stopped.
size_t previous_boundary(std::string_view text, size_t at, TextMode mode) {
    size_t boundary = 0;
    for (size_t next = 0; next < at; next += text_char_length(text, next, mode)) boundary = next;
    return boundary;
}

void back_to_first_row(PickerState* state) {
    state->selection = 0;
    state->top = 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `word` first stands in `text` at or after `from`, ASCII letters in either case.
size_t find_word(std::string_view text, std::string_view word, size_t from) {
    if (word.size() > text.size()) return std::string_view::npos;
    for (size_t at = from; at + word.size() <= text.size(); at++) {
        size_t k = 0;
        while (k < word.size() && ascii_lower(text[at + k]) == ascii_lower(word[k])) k++;
        if (k == word.size()) return at;
    }
    return std::string_view::npos;
}

// The rows the search returned after asking for one more than `wanted`: whether there
// were more, the extra one dropped.
bool keep_at_most(std::vector<Entry>* rows, size_t wanted) {
    if (rows->size() <= wanted) return false;
    rows->resize(wanted);
    return true;
}

std::string failure_text(const std::string& err) { return err.empty() ? "Search failed." : err; }

}  // namespace

PickerState picker_open(std::string query, TextMode mode) {
    PickerState state;
    state.mode = mode;
    state.query = std::move(query);
    state.cursor = state.query.size();
    return state;
}

void picker_ask(PickerState* state, std::string question) {
    state->notice.clear();
    state->question = std::move(question);
}

PickerChange picker_press(PickerState* state, const PickerInput& input) {
    const int32_t count = static_cast<int32_t>(state->rows.size());
    state->notice.clear();
    // A question takes the key that answers it, whatever key that is.
    if (!state->question.empty()) {
        state->question.clear();
        bool yes = input.key == PickerKey::kInsert && (input.text == "y" || input.text == "Y");
        return yes ? PickerChange::kYes : PickerChange::kNo;
    }
    switch (input.key) {
    case PickerKey::kUp:
        if (state->selection > 0) state->selection--;
        return PickerChange::kNone;
    case PickerKey::kDown:
        if (state->selection < count - 1) state->selection++;
        return PickerChange::kNone;
    case PickerKey::kPageUp:
        state->selection = state->selection > state->page ? state->selection - state->page : 0;
        return PickerChange::kNone;
    case PickerKey::kPageDown:
        state->selection = count - 1 - state->selection > state->page ? state->selection + state->page
                                                                      : (count > 0 ? count - 1 : 0);
        return PickerChange::kNone;
    case PickerKey::kLeft:
        state->cursor = previous_boundary(state->query, state->cursor, state->mode);
        return PickerChange::kNone;
    case PickerKey::kRight:
        state->cursor += text_char_length(state->query, state->cursor, state->mode);
        return PickerChange::kNone;
    case PickerKey::kHome:
        state->cursor = 0;
        return PickerChange::kNone;
    case PickerKey::kEnd:
        state->cursor = state->query.size();
        return PickerChange::kNone;
    case PickerKey::kBackspace: {
        if (state->cursor == 0) return PickerChange::kNone;
        size_t start = previous_boundary(state->query, state->cursor, state->mode);
        state->query.erase(start, state->cursor - start);
        state->cursor = start;
        back_to_first_row(state);
        return PickerChange::kQueryChanged;
    }
    case PickerKey::kDeleteWord: {
        // Back over the blanks before the cursor, then the word before them, as a shell's
        // Ctrl+W does.
        size_t start = state->cursor;
        while (start > 0 && is_blank(state->query[start - 1])) start--;
        while (start > 0 && !is_blank(state->query[start - 1])) start--;
        if (start == state->cursor) return PickerChange::kNone;
        state->query.erase(start, state->cursor - start);
        state->cursor = start;
        back_to_first_row(state);
        return PickerChange::kQueryChanged;
    }
    case PickerKey::kClearQuery:
        if (state->query.empty()) return PickerChange::kNone;
        state->query.clear();
        state->cursor = 0;
        back_to_first_row(state);
        return PickerChange::kQueryChanged;
    case PickerKey::kCycleScope:
    case PickerKey::kToggleUnique:
    case PickerKey::kToggleOrder:
    case PickerKey::kToggleMatch:
        return PickerChange::kSearchKey;
    case PickerKey::kInsert:
        if (input.text.empty()) return PickerChange::kNone;
        state->query.insert(state->cursor, input.text);
        state->cursor += input.text.size();
        back_to_first_row(state);
        return PickerChange::kQueryChanged;
    case PickerKey::kEnter:
        return count > 0 ? PickerChange::kPick : PickerChange::kNone;
    case PickerKey::kDelete:
        return count > 0 ? PickerChange::kDelete : PickerChange::kNone;
    case PickerKey::kLeave:
        return PickerChange::kLeave;
    }
    return PickerChange::kNone;
}

void picker_fit(PickerState* state, int32_t visible) {
    const int32_t count = static_cast<int32_t>(state->rows.size());
    if (count == 0) {
        back_to_first_row(state);
        return;
    }
    if (state->selection >= count) state->selection = count - 1;
    if (state->selection < 0) state->selection = 0;
    if (visible <= 0) return;
    state->page = visible;
    if (state->selection < state->top) state->top = state->selection;
    if (state->selection >= state->top + visible) state->top = state->selection - visible + 1;
    if (state->top > count - visible) state->top = count - visible > 0 ? count - visible : 0;
}

void picker_take_first(PickerState* state, PickerFound found) {
    state->more = false;
    state->total = 0;
    state->total_bounded = false;
    state->counted = true;
    state->note = std::move(found.note);
    if (found.ok) {
        state->more = keep_at_most(&found.rows, kPickerPage);
        state->rows = std::move(found.rows);
        state->total = static_cast<int64_t>(state->rows.size());
        state->total_bounded = state->more;
        state->counted = !state->more;
        state->error.clear();
    } else {
        state->rows.clear();
        state->error = failure_text(found.err);
    }
    // The selection stays where it was (after a delete) as far as the rows reach.
    picker_fit(state, 0);
}

void picker_take_count(PickerState* state, const PickerFound& found) {
    state->counted = true;
    if (!found.ok) {
        state->error = failure_text(found.err);
        return;
    }
    const bool bounded = static_cast<int64_t>(found.rows.size()) > kPickerCountBound;
    const int64_t matched = bounded ? kPickerCountBound : static_cast<int64_t>(found.rows.size());
    const int64_t read = static_cast<int64_t>(state->rows.size());
    state->total = matched > read ? matched : read;
    state->total_bounded = bounded && state->more;
}

std::optional<int32_t> picker_next_page(const PickerState& state) {
    const int64_t count = static_cast<int64_t>(state.rows.size());
    if (!state.more || state.selection + static_cast<int64_t>(state.page) < count) return std::nullopt;
    return static_cast<int32_t>(count);
}

void picker_take_page(PickerState* state, PickerFound found) {
    if (!found.ok) {
        state->error = failure_text(found.err);
        return;
    }
    state->more = keep_at_most(&found.rows, kPickerPage);
    for (Entry& row : found.rows) state->rows.push_back(std::move(row));
    const int64_t read = static_cast<int64_t>(state->rows.size());
    // Past the bound the count grows with what was read; at the end it is exact.
    if (!state->more) {
        state->total = read;
        state->total_bounded = false;
        state->counted = true;
    } else if (read > state->total) {
        state->total = read;
    }
}

std::string picker_duration(int64_t ms) {
    char text[32];
    if (ms < 0) ms = 0;
    if (ms < 1000) {
        snprintf(text, sizeof text, "%" PRId64 "ms", ms);
    } else if (ms < 60'000) {
        // Tenths, rounded down, so that 59.99s never reads "60.0s".
        snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 "s", ms / 1000, ms % 1000 / 100);
    } else if (ms < 3'600'000) {
        snprintf(text, sizeof text, "%" PRId64 "m%" PRId64 "s", ms / 60'000, ms % 60'000 / 1000);
    } else if (ms < 86'400'000) {
        snprintf(text, sizeof text, "%" PRId64 "h%" PRId64 "m", ms / 3'600'000, ms % 3'600'000 / 60'000);
    } else {
        snprintf(text, sizeof text, "%" PRId64 "d%" PRId64 "h", ms / 86'400'000, ms % 86'400'000 / 3'600'000);
    }
    return text;
}

std::string picker_ago(int64_t timestamp, int64_t now) {
    if (timestamp > now) return "in the future";
    const int64_t seconds = now - timestamp;
    constexpr struct {
        int64_t size;
        const char* unit;
    } kUnits[] = {{365 * 86400, "y"}, {30 * 86400, "mo"}, {7 * 86400, "w"}, {86400, "d"},
                  {3600, "h"},        {60, "m"},          {1, "s"}};
    for (const auto& unit : kUnits) {
        if (seconds >= unit.size || unit.size == 1) {
            return std::to_string(seconds / unit.size) + unit.unit + " ago";
        }
    }
    return "0s ago";
}

std::string picker_count(int64_t count) {
    std::string digits = std::to_string(count < 0 ? 0 : count);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string picker_count_line(const PickerState& state) {
    return picker_count(static_cast<int64_t>(state.rows.size())) + " of " + picker_count(state.total) +
           (state.total_bounded ? "+" : "");
}

// The same rules as list and search (ui/format.h).
bool picker_time_known(const Entry& entry) { return entry_time_known(entry); }
bool picker_exit_known(const Entry& entry) { return entry_exit_known(entry); }
bool picker_duration_known(const Entry& entry) { return entry_duration_known(entry); }

bool picker_cwd_known(const Entry& entry) { return !entry.cwd.empty() && entry.cwd != "unknown"; }

std::vector<std::pair<size_t, size_t>> picker_matches(std::string_view command, std::string_view query) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t from = 0;
    for (size_t at = 0; at < query.size();) {
        while (at < query.size() && is_blank(query[at])) at++;
        size_t end = at;
        while (end < query.size() && !is_blank(query[end])) end++;
        if (end == at) break;
        size_t found = find_word(command, query.substr(at, end - at), from);
        if (found == std::string_view::npos) return {};
        spans.emplace_back(found, found + (end - at));
        from = found + (end - at);
        at = end;
    }
    return spans;
}
