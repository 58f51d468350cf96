// The picker's state apart from any terminal: the query being typed (text with a cursor),
// the rows its search found so far (page by page as the selection goes down), how many
// there are in all, the selected row and the first row in view, and what each key does to
// them; and the texts the screen shows of a row (durations, times, the matched parts).
// The search runs again only when a key changed the query or the list needs its next page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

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
    bool fuzzy = false;        // the rows match fuzzily: their matched characters are marked one by one
    // How many rows match in all, once counted up to kPickerCountBound (until then, at
    // least the rows read); `more`: rows beyond those in `rows` remain to be read.
    int64_t total = 0;
    bool total_bounded = false;  // at least `total` match, maybe more
    bool counted = true;         // `total` is as exact as the bound allows
    bool more = false;
    int32_t page = 1;            // the rows in view, for Page Up and Page Down
    // A yes/no question on the status line (a delete's): the next key answers it, and
    // does nothing else. Empty: none.
    std::string question;
    // What the last delete did (or why it did not), on the status line until the next key.
    std::string notice;
};

// The rows read at a time.
constexpr int32_t kPickerPage = 100;
// Beyond this many matches the count says "1,000+": counting them all would slow each key.
constexpr int32_t kPickerCountBound = 1000;

// The keys the picker knows. kInsert comes with the text of one character. kDelete asks
// to delete the selected command. The last four change the search itself (scope, one row
// per command, order, fuzzy matching); the state leaves them to the caller.
enum class PickerKey {
    kUp,
    kDown,
    kPageUp,
    kPageDown,
    kLeft,
    kRight,
    kHome,
    kEnd,
    kBackspace,
    kDeleteWord,
    kClearQuery,
    kEnter,
    kLeave,
    kInsert,
    kDelete,
    kCycleScope,
    kToggleUnique,
    kToggleOrder,
    kToggleMatch,
};

struct PickerInput {
    PickerKey key;
    std::string text;  // kInsert only
};

// What a key asks of the caller beyond redrawing. kDelete: ask (picker_ask) whether to
// delete the selected row's command; kConfirmDelete: the question was answered yes.
enum class PickerEffect { kNone, kQueryChanged, kPick, kLeave, kDelete, kConfirmDelete };

// A state for `query` under `mode`, its cursor at the end, with no rows yet.
PickerState picker_open(std::string query, TextMode mode);

// Applies one key. A key that changes the query puts the selection back on the first row;
// Enter picks only when there is a row to pick.
PickerEffect picker_press(PickerState* state, const PickerInput& input);

// Puts `question` on the status line; the next key answers it: y or Y is yes, any other
// key no.
void picker_ask(PickerState* state, std::string question);

// Keeps the selection on a row and, with `visible` rows on the screen, keeps the selected
// row among them; a window taller than what lies below `top` shows the rows above.
void picker_fit(PickerState* state, int32_t visible);

// Finds at most `limit` rows for a query, skipping the first `offset`; false with `err`
// set when the search fails.
using PickerSearch = std::function<bool(const std::string& query, int32_t offset, int32_t limit,
                                        std::vector<Entry>* rows, std::string* err)>;

// Runs `search` for the state's query from its first row: the first page of rows on
// success, counted when it is the last; no rows and `error` set on failure.
void picker_search(PickerState* state, const PickerSearch& search);

// Counts the matches up to kPickerCountBound where the first search left them uncounted:
// a search of its own, for the caller to run when no key is waiting.
void picker_count_all(PickerState* state, const PickerSearch& search);

// Reads the next page when the selection has come within a page of the last row read and
// more remain. A failure keeps the rows read so far and sets `error`.
void picker_load_more(PickerState* state, const PickerSearch& search);

// picker_press, then the search again when the query changed, or the next page when the
// selection nears the end of the rows read.
PickerEffect picker_step(PickerState* state, const PickerInput& input, const PickerSearch& search);

// "850ms", "12.4s", "5m12s", "1h30m", "3d4h" for a duration in milliseconds.
std::string picker_duration(int64_t milliseconds);
// "12s ago", "5m ago", "3h ago", "2d ago", "5w ago", "3mo ago", "2y ago"; "in the future"
// for a time after `now` (both in seconds since the epoch).
std::string picker_ago(int64_t timestamp, int64_t now);
// 1234 as "1,234".
std::string picker_count(int64_t count);
// "shown of total" for the status line: "100 of 1,234", "100 of 1,000+"; before the
// count, "100 of 100+".
std::string picker_count_line(const PickerState& state);
// Whether the row's time, duration or directory is known: imported rows lack them.
bool picker_time_known(const Entry& entry);
bool picker_duration_known(const Entry& entry);
bool picker_cwd_known(const Entry& entry);

// The parts of `command` the query's words match, as [begin, end) byte ranges in order:
// each word (the query split at blanks) found after the one before, ASCII letters in
// either case, as the search matches them.
std::vector<std::pair<size_t, size_t>> picker_matches(std::string_view command, std::string_view query);
