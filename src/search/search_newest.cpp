// A way through the substring index only chooses which rows the plain statement looks at:
// the candidates of the plan (a superset of the matches, see search_index.cpp) and every
// row the index does not cover yet.
#include "search/search_newest.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "search/search_tree.h"
#include "search/search_unique.h"
#include "store/search_index.h"

namespace {

// More terms than this beginning with a short run: the run is common and narrows little,
// and looking them up costs more than it saves ("k%z%x", "1%9%8%7").
constexpr int kPrefixTermsAllowed = 32;

// Seeks among the index's terms allowed for a gapped window (each one's cost:
// bench/results.md, "The figures behind the search's choices"): a window of common
// characters has many trigrams, and the walk is sooner ("0_0_0").
constexpr int kGapSeeksAllowed = 300;

// Beside a filter: candidates few enough to read at once (a millisecond or two of row
// reads), rare text ("--exit 0 fsck"), and found as soon as the substring index is open;
// and too many to gather for a walk along the filter's index, a common word with filters
// that seldom meet ("--exit 130 --cwd /tmp git").
constexpr int64_t kFewCandidates = 500;

constexpr int64_t kAlongCandidates = 50000;

// Newest first through the index, the order of a page is proven only when the page's last
// row is at most this many ids below the newest: the proof reads about as many entries of
// the time index as there are ids above that row, and reading the rest of the candidates
// at once is the shorter way for a rare text far down ("api-0", "~/backup/4", "e_3").
constexpr int64_t kProofSpan = 100000;

}  // namespace

// The same conditions, order, limit and offset as the plain statement over `ids` (a JSON
// array of the index's candidates) and every row above the index's mark; the candidates
// come first (CROSS JOIN keeps them the outer loop).
// Without `uncovered`, the ids are all there is to look at (the rows of a tree, covered or not).
bool search_candidates(sqlite3* db, const Bound& bound, const std::string& ids, std::vector<Entry>* out,
                       std::string* err, bool uncovered) {
    std::string sql = std::string("SELECT ") + kQualifiedColumns + " FROM (SELECT value AS id FROM json_each(?)" +
                      (uncovered ? std::string(" UNION ALL ") + search_index_uncovered_ids() : std::string()) +
                      ") AS c CROSS JOIN history AS h ON h.id = c.id" +
                      where_text(bound, "h.") + order_text(bound, "h.") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bind_request(statement.get(), bound, &ids, bound.limit, bound.offset);
    return read_rows(statement.get(), nullptr, out, err) == Walk::kDone;
}

namespace {

// Appends to `matched` the ids of the candidates `ids` (a JSON array) that meet the
// conditions.
bool keep_matching(sqlite3* db, const Bound& bound, const std::string& ids, std::vector<int64_t>* matched,
                   std::string* err) {
    std::string sql = "SELECT h.id FROM json_each(?) AS c CROSS JOIN history AS h ON h.id = c.value" +
                      where_text(bound, "h.") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bind_request(statement.get(), bound, &ids, -1, 0);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) matched->push_back(sqlite3_column_int64(statement.get(), 0));
    if (step == SQLITE_DONE) return true;
    *err = engine_error(db, "Search failed");
    return false;
}

// True when some row below id `below` is newer than the row `row`: only such a row could
// come before it, since at one key the higher id comes first and every id below `below`
// is lower than the row's. The walk reads the time index's entries newer than the row
// alone, fewer than the plain walk reads to reach the row. A failure answers true.
bool newer_row_below(sqlite3* db, int64_t below, int64_t row) {
    Statement statement(db, "SELECT 1 FROM history INDEXED BY idx_order WHERE (timestamp, order_in_second) >"
                            " (SELECT timestamp, order_in_second FROM history WHERE id = ?1) AND id < ?2 LIMIT 1;");
    if (!statement.ok()) return true;
    sqlite3_bind_int64(statement.get(), 1, row);
    sqlite3_bind_int64(statement.get(), 2, below);
    return sqlite3_step(statement.get()) != SQLITE_DONE;
}

// Newest first (the default order), the candidates are read from the highest id down, in
// growing batches; each batch is sifted by the conditions once, and the statement runs
// over the matches so far when they fill a page. Once no unread row (all below the lowest
// id read) is newer than the page's last row, no unread row can come before it, and the
// page is the whole statement's. Ids grow with the order key in a recorded history (but
// for records that raced), so this ends early ("z", "run_test", "docker compose logs");
// imported rows with old times only make it read on.
bool search_newest_first(sqlite3* db, const Bound& bound, const std::string& match,
                         std::vector<Entry>* out, std::string* err) {
    CandidateReader reader;
    if (!reader.open(db, match, err)) return false;
    int64_t wanted = bound.limit + bound.offset;
    int64_t batch = 2 * wanted;
    int64_t read = 0;
    int64_t lowest = INT64_MAX;
    std::optional<int64_t> top = query_int(db, "SELECT coalesce(max(id), 0) FROM history;");
    if (!top) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    // The candidates read so far that meet the conditions: the others never will.
    std::vector<int64_t> matched;
    std::vector<int64_t> fresh;
    for (;;) {
        fresh.clear();
        if (!reader.read_below(lowest, batch, &fresh, err)) return false;
        int64_t got = static_cast<int64_t>(fresh.size());
        if (got > 0) lowest = fresh.back();
        read += got;
        // All read: the last batch goes to the statement as it is.
        if (got < batch) {
            matched.insert(matched.end(), fresh.begin(), fresh.end());
            return search_candidates(db, bound, json_ids(matched), out, err);
        }
        if (!keep_matching(db, bound, json_ids(fresh), &matched, err)) return false;
        batch = read;
        // Too few matches yet for a page (rows above the mark aside): read on.
        if (static_cast<int64_t>(matched.size()) < wanted) continue;
        if (!search_candidates(db, bound, json_ids(matched), out, err)) return false;
        // A page left short (rows another program removed meanwhile) is read on from.
        bool full = static_cast<int64_t>(out->size()) == bound.limit;
        if (full && *top - out->back().id > kProofSpan) {
            batch = INT64_MAX;
        } else if (full && !newer_row_below(db, lowest, out->back().id)) {
            return true;
        }
        out->clear();
    }
}

// Rows of a filter read at the newest end of its index (or the oldest, reversed) to tell
// how sparse they lie there: enough to look past a burst of one host's rows (a session's
// worth), which would make a few of them seem denser than a rare exit status's
// ("--exit 130 --host db-prod-2").
constexpr int64_t kProbeRows = 256;

// How far into the history the first kProbeRows rows of one filter reach, in the walk's
// direction: the rows found, and the id of the farthest of them (negated newest first, so
// that the farther reach is the greater either way).
struct Reach {
    int64_t rows = 0;
    int64_t farthest = 0;
    // Fewer rows than a probe reads (all the filter has) are sparser than a full probe;
    // of two full probes, the one reaching farther is sparser.
    bool sparser_than(const Reach& other) const {
        bool whole = rows < kProbeRows, other_whole = other.rows < kProbeRows;
        if (whole != other_whole) return whole;
        return whole ? rows < other.rows : farthest > other.farthest;
    }
};

// None when the index cannot be read.
std::optional<Reach> probe_reach(sqlite3* db, const char* index, const SearchRequest& filter) {
    Bound bound{filter, "", kProbeRows, 0, true, ""};
    std::string sql = std::string("SELECT count(*), ") + (filter.reverse ? "max(id)" : "-min(id)") +
                      " FROM (SELECT id FROM history" +
                      indexed_by(index) + where_text(bound, "") + order_text(bound, "") + " LIMIT ? OFFSET ?);";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) return std::nullopt;
    bind_request(statement.get(), bound, nullptr, kProbeRows, 0);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return Reach{sqlite3_column_int64(statement.get(), 0), sqlite3_column_int64(statement.get(), 1)};
}

}  // namespace

// The index a walk in the order of the result takes: the time index without a filter, a
// filter's with one. Of several filters, the engine takes one it cannot tell apart from the
// others and may walk most of the history for a page ("--exit 0 --session S"; see
// bench/results.md, "The figures behind the search's choices").
// A session's rows are few and follow each other, so its index is walked whenever it is
// asked for, the other filters checked on each row. The indexes of directory, host and
// exit status each hold the other two (see store.cpp): the walk takes the one whose rows
// lie sparsest at the end it starts from, read from a few of them ("--exit 130 --host
// db-prod-2 --cwd /srv/data git": the rows of the exit status are a third of the
// directory's).
WalkIndex walk_index(sqlite3* db, const SearchRequest& request) {
    WalkIndex index{"idx_order", {}, true};
    index.held.reverse = request.reverse;
    index.held.filters.after_ms = request.filters.after_ms;
    index.held.filters.before_ms = request.filters.before_ms;
    index.held.older_than = request.older_than;
    if (request.filters.session) {
        index.name = "idx_session_order";
        index.held.filters.session = request.filters.session;
        return index;
    }
    index.held.filters.cwd = request.filters.cwd;
    index.held.filters.hostname = request.filters.hostname;
    index.held.filters.exit_code = request.filters.exit_code;
    struct Choice {
        const char* name;
        SearchRequest filter;
    };
    std::vector<Choice> choices;
    auto one = [&request](auto set) {
        SearchRequest filter;
        filter.reverse = request.reverse;
        filter.filters.after_ms = request.filters.after_ms;
        filter.filters.before_ms = request.filters.before_ms;
        set(filter);
        return filter;
    };
    if (request.filters.cwd && request.filters.hostname) {
        choices.push_back({"idx_host_cwd_order", one([&](SearchRequest& f) {
                               f.filters.hostname = request.filters.hostname;
                               f.filters.cwd = request.filters.cwd;
                           })});
    }
    if (request.filters.cwd) {
        choices.push_back({"idx_cwd_order", one([&](SearchRequest& f) { f.filters.cwd = request.filters.cwd; })});
    }
    if (request.filters.hostname) {
        choices.push_back({"idx_host_order", one([&](SearchRequest& f) { f.filters.hostname = request.filters.hostname; })});
    }
    // The exit status's index holds the failed runs alone.
    if (request.filters.exit_code && *request.filters.exit_code != 0) {
        choices.push_back({"idx_exit_order", one([&](SearchRequest& f) { f.filters.exit_code = request.filters.exit_code; })});
    } else if (request.filters.exit_code_not == 0 && !request.filters.exit_code) {
        index.held.filters.exit_code_not = request.filters.exit_code_not;
        choices.push_back({"idx_exit_order", one([&](SearchRequest& f) { f.filters.exit_code_not = 0; })});
    }
    if (choices.empty()) {
        index.filtered = false;
        return index;
    }
    index.name = choices.front().name;
    if (choices.size() == 1) return index;
    std::optional<Reach> best;
    for (const Choice& choice : choices) {
        std::optional<Reach> reach = probe_reach(db, choice.name, choice.filter);
        // An index that cannot be read is left to the statement, which reports it.
        if (!reach) return index;
        if (!best || reach->sparser_than(*best)) {
            best = reach;
            index.name = choice.name;
        }
    }
    return index;
}

namespace {

// The walk in the order of the result along the index that keeps the candidates `ids` and
// the rows above the index's mark. The index alone is read (far cheaper an entry than a
// row: bench/results.md) and checked against the filters it holds, and only the rows both in it
// and among the candidates are read and sifted by the conditions, in batches. Its order is
// the result's, so once the sifted rows fill the page no row after them can come before
// them. With a filter few rows are both a candidate and the filter's, and this reads those
// alone where the other ways read every candidate or every row of the filter.
bool search_along(sqlite3* db, const WalkIndex& index, const Bound& bound, std::vector<int64_t> ids,
                  std::vector<Entry>* out, std::string* err) {
    Statement uncovered(db, search_index_uncovered_ids());
    if (!uncovered.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    std::vector<int64_t> above;
    int step;
    while ((step = sqlite3_step(uncovered.get())) == SQLITE_ROW) above.push_back(sqlite3_column_int64(uncovered.get(), 0));
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    ids.insert(ids.end(), above.begin(), above.end());
    std::sort(ids.begin(), ids.end());
    Bound held{index.held, "", -1, 0, bound.keyed, ""};
    std::string sql = "SELECT id FROM history" + indexed_by(index.name) + where_text(held, "") +
                      order_text(bound, "") + " LIMIT ? OFFSET ?;";
    Statement walk(db, sql.c_str());
    if (!walk.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bind_request(walk.get(), held, nullptr, -1, 0);
    int64_t wanted = bound.limit + bound.offset;
    size_t batch = static_cast<size_t>(std::max<int64_t>(wanted, 64));
    std::vector<int64_t> kept;
    std::vector<int64_t> matched;
    step = SQLITE_ROW;
    while (static_cast<int64_t>(matched.size()) < wanted && step == SQLITE_ROW) {
        while (kept.size() < batch && (step = sqlite3_step(walk.get())) == SQLITE_ROW) {
            int64_t id = sqlite3_column_int64(walk.get(), 0);
            if (std::binary_search(ids.begin(), ids.end(), id)) kept.push_back(id);
        }
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            *err = engine_error(db, "Search failed");
            return false;
        }
        if (!kept.empty() && !keep_matching(db, bound, json_ids(kept), &matched, err)) return false;
        kept.clear();
        batch *= 2;
    }
    // The statement reads the rows above the mark itself.
    std::sort(above.begin(), above.end());
    std::erase_if(matched, [&above](int64_t id) { return std::binary_search(above.begin(), above.end(), id); });
    return search_candidates(db, bound, json_ids(matched), out, err);
}

}  // namespace

// kQuery with `match` set; kNone when no indexed row can match (only rows above the mark
// may); kWalk when the index does not narrow the search enough to pay.
Match plan_match(sqlite3* db, const SearchPlan& plan, std::string* match, std::string* err) {
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> terms;
    if (!plan.trigrams.empty()) {
        for (const std::string& trigram : plan.trigrams) groups.push_back({trigram});
    } else if (plan.gap) {
        TermLookup found = search_index_gap_terms(db, plan.gap->first, plan.gap->last, kGapSeeksAllowed, &terms, err);
        if (found == TermLookup::kFailed) return Match::kFailed;
        if (found == TermLookup::kTooMany) return Match::kWalk;
        if (terms.empty()) return Match::kNone;
        groups.push_back(terms);
    } else {
        std::vector<std::string> runs = plan.short_runs;
        if (runs.empty()) runs.push_back(plan.wide_run);
        for (const std::string& run : runs) {
            TermLookup found = search_index_prefix_terms(db, run, kPrefixTermsAllowed, &terms, err);
            if (found == TermLookup::kFailed) return Match::kFailed;
            // Too common to narrow the search: left out.
            if (found == TermLookup::kTooMany) continue;
            if (terms.empty()) return Match::kNone;
            groups.push_back(terms);
        }
        if (groups.empty()) return Match::kWalk;
    }
    *match = search_index_match(groups);
    return Match::kQuery;
}

namespace {

// A filter whose rows are most of the newest rows narrows the search too little for the
// ways beside a filter (a laptop's host: three rows in four): the candidates newest first,
// sifted by the filters, find its page as soon as they find the unfiltered one, where the walk
// along the filter's index reads as many rows as the plain walk ("--host laptop --fast").
// Only a filter alone is looked at: its rows lie together in its index, and the probe reads
// the newest of them at once, where beside another filter it would read on past every row
// the other leaves out ("--exit 130 --cwd /tmp"; see bench/results.md).
bool dense_filter(sqlite3* db, const WalkIndex& index) {
    const SearchRequest& held = index.held;
    const Filters& f = held.filters;
    int filters = (f.cwd ? 1 : 0) + (f.hostname ? 1 : 0) + (f.exit_code ? 1 : 0) + (f.session ? 1 : 0);
    if (filters != 1 || held.filters.after_ms || held.filters.before_ms) return false;
    std::optional<Reach> reach = probe_reach(db, index.name.c_str(), index.held);
    std::optional<int64_t> top = query_int(db, "SELECT coalesce(max(id), 0) FROM history;");
    if (!reach || !top || reach->rows < kProbeRows) return false;
    return *top + reach->farthest < 2 * kProbeRows;
}

// The way through the index; false with `err` set when a read fails, and `walk` set when
// the plain walk is the better way after all.
bool search_with_index(sqlite3* db, const WalkIndex& index, const Bound& bound,
                       const SearchPlan& plan, SearchPath path, sqlite3_stmt* plain, std::vector<Entry>* out,
                       bool* walk, std::string* err) {
    std::string match;
    switch (plan_match(db, plan, &match, err)) {
        case Match::kFailed: return false;
        case Match::kWalk: *walk = true; return true;
        case Match::kNone: return search_candidates(db, bound, "[]", out, err);
        case Match::kQuery: break;
    }
    std::vector<int64_t> ids;
    bool too_many = false;
    if (path == SearchPath::kAuto && index.filtered && !bound.request.reverse && dense_filter(db, index)) {
        return search_newest_first(db, bound, match, out, err);
    }
    if (path == SearchPath::kAuto && index.filtered) {
        // Beside a filter: few candidates are all read at once. Otherwise the plain walk
        // along the filter's index goes on for the longer time: it checks the filters in
        // the index and reads only the rows that meet them all (along the exit status's,
        // none it does not return), so a text of some hundredths of the rows has its page
        // by then, however seldom the filters meet ("--exit 0 --host db-prod-2 --cwd /tmp
        // run_test"). Failing that, the candidates are met along the filter's index, unless
        // there are so many that the text is common: the plain walk meets its rows as soon.
        if (!search_index_candidates(db, match, kFewCandidates + 1, &ids, &too_many, err)) return false;
        if (!too_many) return search_candidates(db, bound, json_ids(ids), out, err);
        WalkBudget budget(kOnCourseWalkMs, kOnCourseWalkMs, out, bound.limit);
        Walk walked = read_rows(plain, &budget, out, err);
        if (walked != Walk::kInterrupted) return walked == Walk::kDone;
        ids.clear();
        if (!search_index_candidates(db, match, kAlongCandidates, &ids, &too_many, err)) return false;
        if (too_many) {
            *walk = true;
            return true;
        }
        return search_along(db, index, bound, std::move(ids), out, err);
    }
    if (path == SearchPath::kIndexAlong) {
        if (!search_index_candidates(db, match, -1, &ids, &too_many, err)) return false;
        return search_along(db, index, bound, std::move(ids), out, err);
    }
    if (!bound.request.reverse) return search_newest_first(db, bound, match, out, err);
    // Oldest first, the candidates are read once.
    if (!search_index_candidates(db, match, -1, &ids, &too_many, err)) return false;
    return search_candidates(db, bound, json_ids(ids), out, err);
}

}  // namespace

// The rows in the order of the result, newest first (oldest with `reverse`).
bool search_newest(const Store& store, const SearchRequest& asked, std::vector<Entry>* out, std::string* err,
                   SearchPath path) {
    sqlite3* db = store.connection();
    out->clear();
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    if (request.unique) return search_unique(store, request, tree, out, err, path);
    // A literal text holds the words of the same query in their order, so the plan's
    // candidates hold its matches too; the final statement checks the text itself.
    SearchPlan plan = search_plan(request.query);
    Bound bound{request, request.literal ? request.query : plan.pattern,
                request.limit < 1 ? kDefaultLimit : request.limit, std::max<int64_t>(request.offset, 0),
                true, tree};
    // A tree of few rows is read at once from the directory's index, in any order.
    if (!tree.empty() && !request.filters.cwd && path != SearchPath::kPlain) {
        std::vector<int64_t> ids;
        bool few = false;
        if (!tree_ids(db, tree, &ids, &few, err)) return false;
        if (few) return search_candidates(db, bound, json_ids(ids), out, err, false);
        std::vector<std::string> directories;
        if (!tree_directories(db, tree, &directories, &few, err)) return false;
        if (few) return search_tree_merged(db, bound, directories, out, err);
    }
    WalkIndex index = walk_index(db, request);
    Statement plain = plain_statement(db, bound, index.name);
    if (!plain.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bool walk = plan.plain_only() || path == SearchPath::kPlain;
    if (!walk && path == SearchPath::kAuto) {
        WalkBudget budget(kQuickWalkMs, kOnCourseWalkMs, out, bound.limit);
        Walk quick = read_rows(plain.get(), &budget, out, err);
        if (quick != Walk::kInterrupted) return quick == Walk::kDone;
    }
    if (!walk) {
        std::string index_err;
        if (search_with_index(db, index, bound, plan, path, plain.get(), out, &walk, &index_err)) {
            if (!walk) return true;
        } else if (path != SearchPath::kAuto) {
            // Asked for this way alone (a test), a failure must not pass for a result.
            *err = index_err;
            return false;
        }
        // Otherwise the index could not be read: the plain walk gives the same rows.
    }
    return read_rows(plain.get(), nullptr, out, err) == Walk::kDone;
}

// The rows of a file that is not at the current schema, newest first (or oldest): the plain
// statement, or for one row per command the grouping of the rows it leaves.
bool search_plain(const Store& store, const SearchRequest& asked, std::vector<Entry>* out, std::string* err) {
    sqlite3* db = store.connection();
    out->clear();
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    Bound bound{request, request.literal ? request.query : search_plan(request.query).pattern,
                request.limit < 1 ? kDefaultLimit : request.limit, std::max<int64_t>(request.offset, 0),
                has_order_key_now(store), tree};
    Statement statement = request.unique ? unique_statement(db, bound, false) : plain_statement(db, bound);
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    return read_rows(statement.get(), nullptr, out, err) == Walk::kDone;
}
