// The cursor always stands on a character boundary, as text_char_length steps from the
// start of the query; every key moves it or cuts the query by whole characters only, so
// the view never meets half a character. The selection is an index into the rows whenever
// there are rows, and rows change only through a search, after a change of the query.
#include "picker.h"

#include <utility>

#include "utils.h"

namespace {

// The length of the sequence a lead byte announces when it may start a well-formed one.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 1;
}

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

}  // namespace

size_t text_char_length(std::string_view text, size_t at, TextMode mode) {
    if (at >= text.size()) return 0;
    if (mode == TextMode::kBytes) return 1;
    size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (length > 1 && length <= text.size() - at && utf8_valid(text.substr(at, length))) return length;
    return 1;
}

int32_t text_code_point(std::string_view text, size_t at, TextMode mode) {
    size_t length = text_char_length(text, at, mode);
    if (length == 0) return -1;
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead < 0x80 ? lead : -1;
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; k++) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    return static_cast<int32_t>(code);
}

std::string text_from_code_point(uint32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        if (code >= 0xd800 && code <= 0xdfff) return out;
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code <= 0x10ffff) {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    return out;
}

PickerState picker_open(std::string query, TextMode mode) {
    PickerState state;
    state.mode = mode;
    state.query = std::move(query);
    state.cursor = state.query.size();
    return state;
}

PickerEffect picker_press(PickerState* state, const PickerInput& input) {
    const int32_t count = static_cast<int32_t>(state->rows.size());
    switch (input.key) {
    case PickerKey::kUp:
        if (state->selection > 0) state->selection--;
        return PickerEffect::kNone;
    case PickerKey::kDown:
        if (state->selection < count - 1) state->selection++;
        return PickerEffect::kNone;
    case PickerKey::kLeft:
        state->cursor = previous_boundary(state->query, state->cursor, state->mode);
        return PickerEffect::kNone;
    case PickerKey::kRight:
        state->cursor += text_char_length(state->query, state->cursor, state->mode);
        return PickerEffect::kNone;
    case PickerKey::kHome:
        state->cursor = 0;
        return PickerEffect::kNone;
    case PickerKey::kEnd:
        state->cursor = state->query.size();
        return PickerEffect::kNone;
    case PickerKey::kBackspace: {
        if (state->cursor == 0) return PickerEffect::kNone;
        size_t start = previous_boundary(state->query, state->cursor, state->mode);
        state->query.erase(start, state->cursor - start);
        state->cursor = start;
        back_to_first_row(state);
        return PickerEffect::kQueryChanged;
    }
    case PickerKey::kInsert:
        if (input.text.empty()) return PickerEffect::kNone;
        state->query.insert(state->cursor, input.text);
        state->cursor += input.text.size();
        back_to_first_row(state);
        return PickerEffect::kQueryChanged;
    case PickerKey::kEnter:
        return count > 0 ? PickerEffect::kPick : PickerEffect::kNone;
    case PickerKey::kLeave:
        return PickerEffect::kLeave;
    case PickerKey::kCycleScope:
    case PickerKey::kToggleUnique:
        return PickerEffect::kNone;
    }
    return PickerEffect::kNone;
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
    if (state->selection < state->top) state->top = state->selection;
    if (state->selection >= state->top + visible) state->top = state->selection - visible + 1;
    if (state->top > count - visible) state->top = count - visible > 0 ? count - visible : 0;
}

void picker_search(PickerState* state, const PickerSearch& search) {
    std::vector<Entry> rows;
    std::string err;
    if (search(state->query, &rows, &err)) {
        state->rows = std::move(rows);
        state->error.clear();
    } else {
        state->rows.clear();
        state->error = err.empty() ? "Search failed." : err;
    }
}

PickerEffect picker_step(PickerState* state, const PickerInput& input, const PickerSearch& search) {
    PickerEffect effect = picker_press(state, input);
    if (effect == PickerEffect::kQueryChanged) picker_search(state, search);
    return effect;
}
