// The picker's state apart from any terminal and any search: the query being typed (text
// with a cursor), the rows its search found so far (page by page as the selection goes
// down), how many there are in all, the selected row and the first row in view, and what
// each key does to them; and the texts the screen shows of a row (durations, times, the
// matched parts). It never searches: it says which rows it needs next and takes the rows
// found (the controller, picker_controller.h, asks for them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "text.h"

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
    // What the status line says of how the rows were read, beside the settings, until a
    // first page says otherwise (PickerFound::note). Empty: nothing to say.
    std::string note;
};

// The rows read at a time.
constexpr int32_t kPickerPage = 100;
// Beyond this many matches the count says "1,000+": counting them all would slow each key.
constexpr int32_t kPickerCountBound = 1000;

// The keys the picker knows. kInsert comes with the text of one character. kDelete asks
// to delete the selected command. The last four change the search itself (scope, one row
// per command, order, fuzzy matching); the state leaves them to the controller.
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

// What a key did to the state, for the controller to follow up. kSearchKey: one of the
// four keys that change the search itself, which the state leaves alone. kDelete: the
// selected row is to be deleted (once asked); kYes and kNo answer the question (picker_ask).
enum class PickerChange { kNone, kQueryChanged, kSearchKey, kPick, kLeave, kDelete, kYes, kNo };

// A state for `query` under `mode`, its cursor at the end, with no rows yet.
PickerState picker_open(std::string query, TextMode mode);

// Applies one key. A key that changes the query puts the selection back on the first row;
// Enter picks and Ctrl+D deletes only when there is a row. While a question waits, the key
// answers it and does nothing else.
PickerChange picker_press(PickerState* state, const PickerInput& input);

// Puts `question` on the status line; the next key answers it: y or Y is yes, any other
// key no.
void picker_ask(PickerState* state, std::string question);

// Keeps the selection on a row and, with `visible` rows on the screen, keeps the selected
// row among them; a window taller than what lies below `top` shows the rows above.
void picker_fit(PickerState* state, int32_t visible);

// What a search found: at most the rows asked for, or `err` when it failed. `note`: what
// the status line should say of how they were read (empty: nothing).
struct PickerFound {
    bool ok = false;
    std::vector<Entry> rows;
    std::string err;
    std::string note;
};

// The rows of the query from its first one, asked for as kPickerPage + 1 (the extra one
// tells whether more remain): the first page on success, counted when it is the last; no
// rows and `error` set on failure.
void picker_take_first(PickerState* state, PickerFound found);

// Where the next page starts when the selection has come within a page of the last row
// read and more remain; none otherwise.
std::optional<int32_t> picker_next_page(const PickerState& state);

// The page asked for at picker_next_page, as kPickerPage + 1 rows. A failure keeps the
// rows read so far and sets `error`.
void picker_take_page(PickerState* state, PickerFound found);

// The count of the matches, asked for as kPickerCountBound + 1 rows from the first, where
// the first page left them uncounted (`counted` false).
void picker_take_count(PickerState* state, const PickerFound& found);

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
// Whether the row's time, exit status, duration or directory is known: imported rows lack them.
bool picker_time_known(const Entry& entry);
bool picker_exit_known(const Entry& entry);
bool picker_duration_known(const Entry& entry);
bool picker_cwd_known(const Entry& entry);

// The parts of `command` the query's words match, as [begin, end) byte ranges in order:
// each word (the query split at blanks) found after the one before, ASCII letters in
// either case, as the search matches them.
std::vector<std::pair<size_t, size_t>> picker_matches(std::string_view command, std::string_view query);
