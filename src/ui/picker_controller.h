// The picker's controller: what every key does, the searches the keys call for (the rows of
// the query, their next page, their count, the scope, view, order and matching) and the
// delete flow (Ctrl+D, the question, the erase). It takes keys and the results of what it
// asked for, and answers each with the next effect, a value for its caller to apply. It
// runs no search, erases nothing and knows nothing of the terminal: the curses loop
// (tui.cpp) draws its state, reads a key and applies the effects; a test or the keystroke
// replay applies them with searches of their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "search/search.h"
#include "ui/picker.h"

// What the controller asks of its caller. Each effect is applied before the next key: a
// search's rows go back through controller_found, an erase's outcome through
// controller_erased, and either answers with the next effect. kRedraw asks for nothing
// but drawing the state.
struct PickerEffect {
    enum class Kind { kRedraw, kSearch, kErase, kPick, kLeave };
    Kind kind = Kind::kRedraw;
    // kSearch: the search to run. `kept`: one of the picker's own searches (its rows, their
    // pages, their count), which may reuse what the one before read (search_run_kept);
    // otherwise a search of its own (search_run).
    SearchRequest request;
    bool kept = false;
    // kErase: the rows to erase.
    std::vector<int64_t> ids;
    // kPick: the command picked, exactly as stored.
    std::string command;
};

// What an erase did: `removed` rows on success. `said`: the erasure's message, why it
// failed or what it adds to a success.
struct PickerErased {
    bool ok = false;
    int64_t removed = 0;
    std::string said;
};

// What the controller waits for: the result of the effect it returned last.
enum class PickerAwait { kNothing, kHistory, kFirstPage, kNextPage, kCount, kRuns, kErase };

struct PickerController {
    PickerState state;
    // The search the rows come from: the picker's request with the scope, view, order and
    // matching the keys chose. Each search sets its query, offset and limit.
    SearchRequest view;
    int32_t offset = 0;          // the request's own offset: where the picker's rows start
    bool history_empty = false;  // no row at all: the empty screen says how to import one
    // The last failure of the picker's own searches, to report once the screen is gone.
    std::string failure;
    // The ids the question on the status line asks about, and their command.
    std::vector<int64_t> doomed;
    std::string doomed_command;
    PickerAwait awaiting = PickerAwait::kNothing;
};

// A controller for `request` (its filters and settings; its limit is the picker's own, a
// page at a time) with `query` typed, under `mode`. No rows until controller_begin.
PickerController controller_open(const SearchRequest& request, std::string query, TextMode mode);

// The first effect: whether the history holds any row, then the rows of the query.
PickerEffect controller_begin(PickerController* controller);

// One key. A key that changes the query, or the search's settings, searches from the first
// row again; one that brings the selection near the last row read asks for the next page.
// Ctrl+D asks first (for one row per command, after finding every run of the selected
// text within the scope and filters); the answer yes erases.
PickerEffect controller_key(PickerController* controller, const PickerInput& input);

// Whether work waits for a moment when no key does: the count of the matches, which
// typing never waits for. controller_idle returns it (kRedraw when none waits).
bool controller_idle_work(const PickerController& controller);
PickerEffect controller_idle(PickerController* controller);

// The rows of the search the last effect asked for.
PickerEffect controller_found(PickerController* controller, PickerFound found);

// What the erase the last effect asked for did. After a success the rows are read again
// from the top of the same query; the selection stays where it was.
PickerEffect controller_erased(PickerController* controller, const PickerErased& erased);
