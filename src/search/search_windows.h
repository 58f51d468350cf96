// The picker's windows in memory and what it keeps from one key to the next: the ranked
// orders' window of the scope's newest rows, the window of distinct commands for one row
// per command, and the kept result of a query whose every match was read. Each gives the
// rows of a fresh search while no connection has changed the database. Private to
// src/search; the picker holds it only as SearchKept.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/rank.h"
#include "search/search.h"

// One row of the window, with what the ranked orders look at alone.
struct WindowRow {
    int64_t id = 0;
    int64_t timestamp = 0;
    int32_t exit_code = 0;
    bool this_session = false;  // of the request's own session
    std::string command, cwd;
};

// The newest rows of one scope (and filters), newest first, as the ranked orders read them:
// their candidates for a query are its matches among these rows, and the rows of no pattern
// below them when the rows run out. `rows` grows at a key by what the matches so far foretell
// the key needs; `matches` and `scanned` are the last pattern's matches among the first
// `scanned` rows, which a pattern that narrows it (a character typed at the end) keeps;
// `below` holds that pattern's newest matches past the rows, read by SQL (all of them when
// `below_whole`), up to the row `below_end`.
struct RankedWindow {
    bool valid = false;
    SearchRequest request;  // the candidates' request: its filters and scope make the window's
    std::vector<WindowRow> rows;
    bool complete = false;  // `rows` holds every row of the scope
    bool scanned_any = false;
    std::string pattern;
    std::vector<size_t> matches;
    size_t scanned = 0;
    bool has_below = false, below_whole = false;
    std::vector<Entry> below;
    int64_t below_end = 0;
};

// A command's runs in a tree and its newest run there (of the tree's directories together).
struct WindowRuns {
    int64_t runs = 0, id = 0;
};

// The history's distinct commands in memory, for one row per command newest first: the texts
// of all of them (read once, by a scan of the table of distinct commands), and one scope's
// commands (the whole history, a host, a directory or a tree) in the order of their newest
// runs there, so that a query's page is its first matches in that order and its count up to
// the picker's bound is found without reading the database (but for the page's rows and
// runs). `matches` and `scanned` are the last pattern's matches (indexes into `commands`)
// among the first `scanned` commands, which a pattern that narrows it (a character typed at
// the end) keeps.
struct UniqueWindow {
    bool sized = false;   // `top` and `small` were looked at
    int64_t top = 0;      // the highest id in command_runs
    bool small = false;   // few enough commands to load at any search
    bool loaded = false;  // the texts are read
    // Each text as the engine's LIKE reads it (up to a NUL), ASCII-lowercased, then a NUL.
    std::string texts;
    std::vector<size_t> starts;        // where each text begins in `texts`
    std::vector<int64_t> command_ids;  // each text's row in command_runs, ascending
    std::vector<uint32_t> text_of_id;  // the text of each id, when the ids are dense
    // How a text is matched: 0 by its bytes (well-formed UTF-8, which LIKE reads code
    // point for code point), 1 by the engine's own rule, 2 never (a blob, where the
    // engine's LIKE matches no blob).
    std::vector<uint8_t> kinds;
    bool has_scope = false;
    SearchScope scope_kind = SearchScope::kAll;  // whose rows: all, a host's, a directory's, a tree's
    std::string scope_key;  // the host or the directory
    std::vector<uint32_t> commands;     // the scope's texts, newest run first
    std::vector<WindowRuns> tree_runs;  // a tree's runs of each of `commands`
    bool scanned_any = false;
    std::string pattern;
    std::vector<uint32_t> matches;
    size_t scanned = 0;
};

// What SearchKept holds (see there).
struct KeptState {
    int64_t data_version = -1;  // PRAGMA data_version and this connection's changes when read
    int64_t changes = -1;
    bool has_context = false;
    std::optional<std::string> context_session;
    std::string previous_command, before_previous;
    Followers followers;
    bool has_whole = false;
    SearchRequest whole;        // the search whose every match `rows` holds, in its order
    std::vector<Entry> rows;
    RankedWindow window;
    UniqueWindow unique;
};

// A request without its query and its page: what a kept result or window is of, so that
// two requests differing in those alone are equal.
SearchRequest unpaged(SearchRequest request);
// Whether every command that matches the pattern `longer` matches `shorter` too.
bool pattern_narrows(const std::string& shorter, const std::string& longer);
// One row per command for `asked` from the window, loading it where that pays; `*served`
// false when the window does not serve the request (a filter, another order) or is not
// loaded yet.
bool unique_from_window(const Store& store, const SearchRequest& asked, UniqueWindow* window,
                        std::vector<Entry>* out, bool* served, std::string* err);
// The newest `request.limit` rows of `request` (newest first, a substring pattern, every
// run) through the window of the scope's rows; with `bounded` (the fuzzy match) among its
// newest kFuzzyWindow rows alone. The rows carry the columns ranking looks at.
bool window_candidates(const Store& store, const SearchRequest& request, bool bounded, RankedWindow* window,
                       std::vector<Entry>* out, std::string* err);
// The same for a file that is not at the current schema, from the plain statement.
bool plain_candidates(const Store& store, const SearchRequest& request, bool bounded, std::vector<Entry>* out,
                      std::string* err);
// `rows` read whole, by id, each keeping its place and its count of runs; a row removed
// since is a failure.
bool complete_rows(const Store& store, std::vector<Entry>* rows, std::string* err);
