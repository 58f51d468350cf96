// The picker's state apart from any terminal: the query being typed (text with a cursor),
// the rows its search found, the selected row and the first row in view, and what each key
// does to them. The search runs again only when a key changed the query.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

// How the bytes of a text make up characters: under a UTF-8 locale a well-formed UTF-8
// sequence is one character and any other byte is one on its own; otherwise every byte is.
enum class TextMode { kBytes, kUtf8 };

// Bytes of the character that starts at `at`; 0 at the end of `text`.
size_t text_char_length(std::string_view text, size_t at, TextMode mode);
// The code point of the character that starts at `at`: a byte below 0x80, or under kUtf8
// a well-formed sequence; -1 for a byte that is no character of its own.
int32_t text_code_point(std::string_view text, size_t at, TextMode mode);
// `code_point` in UTF-8; empty for a surrogate or a value beyond U+10FFFF.
std::string text_from_code_point(uint32_t code_point);

struct PickerState {
    TextMode mode = TextMode::kBytes;
    std::string query;
    size_t cursor = 0;         // a byte offset into `query`, always on a character boundary
    std::vector<Entry> rows;   // the search's rows for `query`, in the order drawn
    int32_t selection = 0;     // index into `rows`
    int32_t top = 0;           // the row drawn first
    std::string error;         // why the last search failed; empty when it worked
};

// The keys the picker knows. kInsert comes with the text of one character.
// kCycleScope and kToggleUnique change the search's request, which the caller holds.
enum class PickerKey {
    kUp, kDown, kLeft, kRight, kHome, kEnd, kBackspace, kEnter, kLeave, kInsert, kCycleScope, kToggleUnique
};

struct PickerInput {
    PickerKey key;
    std::string text;  // kInsert only
};

// What a key asks of the caller beyond redrawing.
enum class PickerEffect { kNone, kQueryChanged, kPick, kLeave };

// A state for `query` under `mode`, its cursor at the end, with no rows yet.
PickerState picker_open(std::string query, TextMode mode);

// Applies one key. A key that changes the query puts the selection back on the first row;
// Enter picks only when there is a row to pick.
PickerEffect picker_press(PickerState* state, const PickerInput& input);

// Keeps the selection on a row and, with `visible` rows on the screen, keeps the selected
// row among them; a window taller than what lies below `top` shows the rows above.
void picker_fit(PickerState* state, int32_t visible);

// Finds the rows for a query; false with `err` set when the search fails.
using PickerSearch = std::function<bool(const std::string& query, std::vector<Entry>* rows, std::string* err)>;

// Runs `search` for the state's query: its rows on success; no rows and `error` set on
// failure.
void picker_search(PickerState* state, const PickerSearch& search);

// picker_press, then the search again when the query changed.
PickerEffect picker_step(PickerState* state, const PickerInput& input, const PickerSearch& search);
