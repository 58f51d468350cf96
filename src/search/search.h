// History search: a request (query and filters) becomes rows of the history table, newest
// first, through the plan of search_plan and, where it pays, the substring index. Every way
// gives the rows of one plain statement (search_sql.h); a file that is not at the current
// schema is read through that statement alone. The ways live behind private headers of
// their own: newest first (search_newest.h), the tree scope (search_tree.h), one row per
// command (search_unique.h), the ranked orders (search_ranked.h), the picker's windows
// (search_windows.h). Nothing here draws or parses options.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/rank.h"
#include "store/store.h"

// Which rows a search looks at, from where it runs: every row, this host's, this shell
// session's, this directory's, or this directory's and those below it.
enum class SearchScope { kAll, kHost, kSession, kDirectory, kTree };
// The order of the rows: newest first (or oldest, reversed), or by what is likely wanted now.
enum class SearchOrder { kNewest, kContext };
// How the query's words meet a command: as substrings in their order, or fuzzily.
enum class SearchMatch { kSubstring, kFuzzy };

// Where a search runs from, as the hooks record it: the scopes narrow to these.
struct SearchPlace {
    std::string hostname;                // gethostname, as $HOSTNAME, $HOST and $hostname hold it
    std::optional<std::string> session;  // $__tarvik_session; none: the shell has no hook
    std::string directory;               // $PWD where it names the working directory, else getcwd

    bool operator==(const SearchPlace&) const = default;
};

// The most id ranges a request may hold (two parameters each).
constexpr size_t kMostIdRanges = 256;

// The filters of a search, each a condition every row must meet; the options of search,
// list, delete and stats read into them.
struct Filters {
    std::optional<std::string> cwd;       // exact; none: any
    std::optional<std::string> hostname;  // exact; none: any
    std::optional<std::string> session;   // exact; none: any
    std::optional<int32_t> exit_code;     // exact; none: any
    std::optional<int32_t> exit_code_not; // any status but this one; none: any
    // The row's time (epoch milliseconds; the row keeps whole seconds) from after_ms on,
    // and before before_ms; none: no bound.
    std::optional<int64_t> after_ms, before_ms;
    // Row ids, as ranges with both ends included (at most kMostIdRanges); empty: any.
    std::vector<std::pair<int64_t, int64_t>> id_ranges;

    bool operator==(const Filters&) const = default;
};

// The parameters of one search.
struct SearchRequest {
    std::string query;                    // words that each must match, in order (LIKE); empty: any
    Filters filters;
    // Only rows older than the row of this id, in the order of the rows' key (see Store::add),
    // which must exist; none: no bound. How the ranked orders read on past the rows they hold.
    std::optional<int64_t> older_than;
    int32_t limit = 20;                   // below 1 means 100
    int32_t offset = 0;
    bool reverse = false;                 // oldest first
    // Beside the filters above (both must hold), relative to `here`.
    SearchScope scope = SearchScope::kAll;
    SearchPlace here;
    // One row per command text: its newest run among the rows, with Entry::runs set.
    bool unique = false;
    SearchOrder order = SearchOrder::kNewest;
    SearchMatch match = SearchMatch::kSubstring;
    // The query is one text, found byte for byte as a part of the command: no words, no
    // wildcards ("_", "%" and a backslash are themselves), case kept; the order and match
    // ways do not apply. What a delete selects by, so that the rows shown are exactly
    // those removed.
    bool literal = false;

    bool operator==(const SearchRequest&) const = default;
};

// The scopes by name ("all", "host", "session", "directory", "tree"); none for another word.
std::optional<SearchScope> search_scope_named(std::string_view name);
const char* search_scope_name(SearchScope scope);
// The scope after `scope`, as the picker's key cycles them: all, host, session, directory,
// tree, and all again.
SearchScope search_scope_next(SearchScope scope);
// "newest"/"context" and "substring"/"fuzzy"; none for another word.
std::optional<SearchOrder> search_order_named(std::string_view name);
std::optional<SearchMatch> search_match_named(std::string_view name);
// This process's place: its host, its shell's session and its working directory.
SearchPlace search_place_here();

// The ways to the same result: the plain statement; the candidates of the substring index
// read by id (newest first, in growing batches); or a walk in the order of the result
// that keeps the candidates. kAuto picks the cheapest; the others exist so that tests can
// compare them.
enum class SearchPath { kAuto, kPlain, kIndex, kIndexAlong };

// Runs the search, newest first by the rows' order key (see Store::add; ties: the higher
// id first) unless `reverse` (oldest first, ties the lower id first). On failure returns
// false with `err` set to one message ("Search prepare failed: ...", "Search failed:
// ..."); a failed read in the middle of the search is a failure, never a shorter list.
// A scope that cannot hold (the session scope without a session, or one that contradicts
// a filter) finds no rows. With `unique`, the rows are each command's newest run, in the
// order of those runs.
bool search_run(const Store& store, const SearchRequest& request, std::vector<Entry>* out, std::string* err,
                SearchPath path = SearchPath::kAuto);

// What the picker keeps from one search to the next while it is open, so that a key repeats
// no work whose answer cannot have changed: the ranked orders' window of rows, the context
// order's inputs (the session's previous commands and what ran after that command elsewhere),
// the window of distinct commands for one row per command, and the last result that held
// every match of its query (fewer rows than asked for), which holds every match of a query
// that extends it (a character typed at the end). All of it holds while no connection has
// changed the database since it was read; search_run_kept checks that at each search and
// forgets what went stale. Opaque to the caller (search/search_windows.h): a default value
// is an empty one.
struct KeptState;
struct SearchKept {
    SearchKept();
    ~SearchKept();
    SearchKept(SearchKept&&) noexcept;
    SearchKept& operator=(SearchKept&&) noexcept;
    // The last search read the file through the plain statement alone: it is not at the
    // current schema (another process held the write lock when it was opened, it cannot be
    // written, or a newer tarvik made it) until a command that can write migrates it. The
    // picker says so on its status line.
    bool plain = false;
    std::unique_ptr<KeptState> state;
};

// search_run (kAuto) with what `kept` holds from the searches before, the same rows as a
// fresh search_run; `kept` takes what this search read.
bool search_run_kept(const Store& store, const SearchRequest& request, SearchKept* kept, std::vector<Entry>* out,
                     std::string* err);

// The same rows as search_run without the request's limit and offset (every row of the
// result), handed to `each` one at a time as the statement reads them, in the result's
// order, so that a listing of the whole history holds one row at a time; `each` returns
// false to stop early. The ranked orders (fuzzy, context) read their bounded candidates
// first. False with `err` set as search_run sets it; rows handed out before a failed read
// stay handed out.
bool search_each(const Store& store, const SearchRequest& request, const std::function<bool(const Entry&)>& each,
                 std::string* err);

// The directory a --cwd value names, as the rows record one: "." and a relative path are
// read from `here` (the scopes' directory), "~" and "~/..." from `home`, and the result is
// normalised (no ".", "..", doubled or trailing "/"; ".." is read lexically, as the shell's
// cd does along $PWD). Empty text stays empty (the rows of no directory).
std::string search_directory_named(std::string_view text, const std::string& here, const std::string& home);

// What ran next, in the same session, after each of the newest runs (up to 50,000 rows back)
// of `previous`'s stem (command_stem): the context order's followers. False with `err` set
// when the rows cannot be read.
bool search_followers(const Store& store, const std::string& previous, Followers* followers, std::string* err);
