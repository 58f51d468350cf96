// Every way to a result gives the rows of one plain statement: the request's conditions,
// in the order of the rows' key (see store.cpp), newest first (ties: the higher id first)
// or oldest first (ties: the lower id first), its limit and offset. A way through the
// substring index only chooses which rows that statement looks at: the candidates of the
// plan (a superset of the matches, see search_index.cpp) and every row the index does not
// cover yet.
//
// A scope is one more filter of that statement: the host's, the session's and the
// directory's are the filters of those columns, and a tree is a range of the directory
// column. One row per command is another statement over the same conditions (see
// search_unique); while the picker is open, the window of distinct commands it keeps gives
// the same rows from memory (see unique_from_window).
#include "search/search.h"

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
#include <sys/stat.h>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>
#include <variant>
#include <vector>

#include "search/rank.h"
#include "store/search_index.h"
#include "search/search_plan.h"
#include "utils.h"

namespace {

constexpr int kDefaultLimit = 100;

// The columns of an entry, in the order read_entry reads them.
constexpr const char* kColumns = "id, command, cwd, exit_code, duration, hostname, username, shell, session, timestamp";
constexpr const char* kQualifiedColumns =
    "h.id, h.command, h.cwd, h.exit_code, h.duration, h.hostname, h.username, h.shell, h.session, h.timestamp";
// The plain walk is tried first, until the clock has moved on by a millisecond: a common
// word has its page by then ("git"). It goes on while the rows found so far foretell a
// full page within the longer time, which a word in some hundredths of the rows needs
// beside a filter ("--cwd /tmp run_test"). A walk's time is looked at after this many of
// the engine's instructions.
constexpr int64_t kQuickWalkMs = 1;
constexpr int64_t kOnCourseWalkMs = 8;
constexpr int kBudgetCheckInstructions = 1000;
// More terms than this beginning with a short run: the run is common and narrows little,
// and looking them up costs more than it saves ("k%z%x", "1%9%8%7").
constexpr int kPrefixTermsAllowed = 32;
// Seeks among the index's terms allowed for a gapped window (some tens of microseconds
// each): a window of common characters has many trigrams, and the walk is sooner ("0_0_0").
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

// What a search asked for, with its pattern, as its statements bind it.
struct Bound {
    const SearchRequest& request;
    std::string pattern;  // empty: no query
    int64_t limit;
    int64_t offset;
    bool keyed;  // the file has the order key (see store.cpp)
    // The tree scope's directory: rows in it or below it. Empty: none.
    std::string tree = {};
};

// The rows of a directory and below: the directory itself and the cwds from "D/" up to,
// not including, "D0" ('0' follows '/'), a range the directory's index reads in order,
// where LIKE would need escaping of '%' and '_' and reads every row. The root's tree is
// every cwd that begins with "/".
struct TreeRange {
    std::string low, high;
};

TreeRange tree_range(const std::string& directory) {
    std::string low = !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    std::string high = low;
    high.back() = '0';
    return {low, high};
}

// A row keeps its time in whole seconds: it is at or after the time `ms` when its second is
// at or after the first whole second from `ms` on, and before `ms` when its second is
// before that one (the division rounds towards zero, which is up below zero).
int64_t row_seconds_from(int64_t ms) { return ms / 1000 + (ms % 1000 > 0 ? 1 : 0); }

// Whether the request narrows the rows beyond its query and its tree: the table of distinct
// commands counts every row, and serves one row per command only without these.
bool has_filter(const SearchRequest& request) { return request.filters != Filters{} || request.older_than; }

// Whether the fast ways may read the file: it is at the current schema, as opened or since
// (another process migrated it while this one kept it open). A file of a newer version
// may keep its tables otherwise.
bool schema_current(const Store& store) {
    if (store.current()) return true;
    return store.version() < kSchemaVersion && query_int(store.connection(), "PRAGMA user_version;") == kSchemaVersion;
}

std::string engine_error(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// One condition of a search: its SQL, with a "?" for each of its values, in their order.
struct Condition {
    std::string fragment;
    std::vector<std::variant<int64_t, std::string>> values;
};

// The conditions of the request, each with its values; `table` qualifies the columns ("" or
// "h."). The statement's text and its bindings both come from this one list. The pattern
// comes last: the engine checks the conditions in this order, and the filters cost less.
std::vector<Condition> conditions(const Bound& bound, const std::string& table) {
    const Filters& filters = bound.request.filters;
    std::vector<Condition> list;
    auto add = [&](std::string fragment, std::vector<std::variant<int64_t, std::string>> values = {}) {
        list.push_back({std::move(fragment), std::move(values)});
    };
    if (!filters.id_ranges.empty()) {
        Condition ranges{"(", {}};
        for (const auto& [low, high] : filters.id_ranges) {
            ranges.fragment += (ranges.values.empty() ? "" : " OR ") + table + "id BETWEEN ? AND ?";
            ranges.values.insert(ranges.values.end(), {low, high});
        }
        ranges.fragment += ")";
        list.push_back(std::move(ranges));
    }
    if (filters.cwd) add(table + "cwd = ?", {*filters.cwd});
    if (filters.hostname) add(table + "hostname = ?", {*filters.hostname});
    if (filters.session) add(table + "session = ?", {*filters.session});
    if (!bound.tree.empty()) {
        TreeRange range = tree_range(bound.tree);
        add("(" + table + "cwd = ? OR (" + table + "cwd >= ? AND " + table + "cwd < ?))",
            {bound.tree, range.low, range.high});
    }
    // "exit_code != 0" as written is what lets the engine take the exit status's index,
    // which holds the failed runs alone.
    if (filters.exit_code) {
        add(table + "exit_code = ?" + (*filters.exit_code != 0 ? " AND " + table + "exit_code != 0" : ""),
            {int64_t{*filters.exit_code}});
    }
    if (filters.exit_code_not && *filters.exit_code_not == 0) add(table + "exit_code != 0");
    if (filters.exit_code_not && *filters.exit_code_not != 0) {
        add(table + "exit_code != ?", {int64_t{*filters.exit_code_not}});
    }
    if (filters.after_ms) add(table + "timestamp >= ?", {row_seconds_from(*filters.after_ms)});
    if (filters.before_ms) add(table + "timestamp < ?", {row_seconds_from(*filters.before_ms)});
    if (bound.request.older_than) {
        add(bound.keyed ? "(" + table + "timestamp, " + table + "order_in_second, " + table +
                              "id) < (SELECT timestamp, order_in_second, id FROM history WHERE id = ?)"
                        : "(" + table + "timestamp, " + table + "id) < (SELECT timestamp, id FROM history WHERE id = ?)",
            {*bound.request.older_than});
    }
    if (!bound.pattern.empty() && bound.request.literal) {
        add("instr(CAST(" + table + "command AS BLOB), CAST(? AS BLOB)) > 0", {bound.pattern});
    } else if (!bound.pattern.empty()) {
        add(table + "command LIKE ?", {bound.pattern});
    }
    return list;
}

// The conditions of the request after `first`, as a WHERE clause.
std::string where_text(const Bound& bound, const std::string& table, const std::string& first = "1=1") {
    std::string where = " WHERE " + first;
    for (const Condition& condition : conditions(bound, table)) where += " AND " + condition.fragment;
    return where;
}

std::string order_text(const Bound& bound, const std::string& table) {
    std::string direction = bound.request.reverse ? " ASC" : " DESC";
    std::string order = " ORDER BY " + table + "timestamp" + direction;
    if (bound.keyed) order += ", " + table + "order_in_second" + direction;
    return order + ", " + table + "id" + direction;
}

// Binds the candidates when there are some (a JSON array, first), then the values of the
// conditions, from parameter `index` on; returns the number after the last.
int bind_conditions(sqlite3_stmt* statement, const Bound& bound, const std::string* candidates, int index) {
    auto text = [&](const std::string& value) {
        sqlite3_bind_text(statement, index++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    if (candidates) text(*candidates);
    for (const Condition& condition : conditions(bound, "")) {
        for (const auto& value : condition.values) {
            if (const int64_t* number = std::get_if<int64_t>(&value)) {
                sqlite3_bind_int64(statement, index++, *number);
            } else {
                text(std::get<std::string>(value));
            }
        }
    }
    return index;
}

void bind_request(sqlite3_stmt* statement, const Bound& bound, const std::string* candidates, int64_t limit,
                  int64_t offset) {
    int index = bind_conditions(statement, bound, candidates, 1);
    sqlite3_bind_int64(statement, index++, limit);
    sqlite3_bind_int64(statement, index++, offset);
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return "";
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

Entry read_entry(sqlite3_stmt* statement) {
    Entry entry;
    entry.id = sqlite3_column_int64(statement, 0);
    entry.command = column_text(statement, 1);
    entry.cwd = column_text(statement, 2);
    entry.exit_code = sqlite3_column_int(statement, 3);
    entry.duration = sqlite3_column_int(statement, 4);
    entry.hostname = column_text(statement, 5);
    entry.username = column_text(statement, 6);
    entry.shell = column_text(statement, 7);
    entry.session = column_text(statement, 8);
    entry.timestamp = sqlite3_column_int64(statement, 9);
    // A search for one row per command reads how often each ran after the row.
    if (sqlite3_column_count(statement) > 10 && strcmp(sqlite3_column_name(statement, 10), "runs") == 0) {
        entry.runs = sqlite3_column_int64(statement, 10);
    }
    return entry;
}

// A walk's time: reading pages from the disk, not the engine's instructions, is most of it.
// The walk may go on from `first_ms` to `last_ms` while the rows found so far foretell
// `wanted` of them by then.
struct WalkBudget {
    WalkBudget(int64_t first, int64_t last, const std::vector<Entry>* found, int64_t wanted_rows)
        : start_ms(monotonic_ms()), first_ms(start_ms + first), last_ms(start_ms + last), rows(found),
          wanted(wanted_rows) {}
    int64_t start_ms, first_ms, last_ms;
    const std::vector<Entry>* rows;
    int64_t wanted;
    bool exceeded = false;
};

int check_budget(void* data) {
    auto* budget = static_cast<WalkBudget*>(data);
    int64_t now = monotonic_ms();
    if (now < budget->first_ms) return 0;
    if (now < budget->last_ms && !budget->rows->empty()) {
        int64_t found = static_cast<int64_t>(budget->rows->size());
        if ((now - budget->start_ms) * budget->wanted <= (budget->last_ms - budget->start_ms) * found) return 0;
    }
    budget->exceeded = true;
    return 1;
}

enum class Walk { kDone, kInterrupted, kFailed };

// Steps the statement from its start into `out`. With a budget, the walk is interrupted
// once the budget is spent (`out` then holds part of the result). A failed step leaves
// `out` empty: the result is whole or none.
Walk read_rows(sqlite3_stmt* statement, WalkBudget* budget, std::vector<Entry>* out, std::string* err) {
    sqlite3* db = sqlite3_db_handle(statement);
    sqlite3_reset(statement);
    out->clear();
    if (budget) sqlite3_progress_handler(db, kBudgetCheckInstructions, check_budget, budget);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) out->push_back(read_entry(statement));
    if (budget) sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (step == SQLITE_DONE) return Walk::kDone;
    if (budget && budget->exceeded) return Walk::kInterrupted;
    *err = engine_error(db, "Search failed");
    out->clear();
    return Walk::kFailed;
}

// The ids as a JSON array, which json_each reads as a table.
std::string json_ids(const std::vector<int64_t>& ids) {
    std::string json = "[";
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0) json += ',';
        json += std::to_string(ids[i]);
    }
    return json + "]";
}

// The same conditions, order, limit and offset as the plain statement over `ids` (a JSON
// array of the index's candidates) and every row above the index's mark; the candidates
// come first (CROSS JOIN keeps them the outer loop).
// Without `uncovered`, the ids are all there is to look at (the rows of a tree, covered or not).
bool search_candidates(sqlite3* db, const Bound& bound, const std::string& ids, std::vector<Entry>* out,
                       std::string* err, bool uncovered = true) {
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

std::string indexed_by(const std::string& index) { return index.empty() ? "" : " INDEXED BY " + index; }

// The plain statement, bound: the request's conditions over the history table, in the order
// of the rows' key, its limit and offset. Along no named index it reads a file of every
// schema version (`bound.keyed` for a file with the order key), and it is the one way a
// file that is not at the current schema is searched; every other way gives its rows.
Statement plain_statement(sqlite3* db, const Bound& bound, const std::string& index = "") {
    std::string sql = std::string("SELECT ") + kColumns + " FROM history" + indexed_by(index) +
                      where_text(bound, "") + order_text(bound, "") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (statement.ok()) bind_request(statement.get(), bound, nullptr, bound.limit, bound.offset);
    return statement;
}

// The index a walk in the order of the result takes, and the filters it holds: a walk
// along it checks those in the index alone, without reading the rows.
struct WalkIndex {
    std::string name;       // empty: the engine's choice
    SearchRequest held;     // the request's filters the index holds (no query)
    bool filtered = false;  // the index is a filter's: it holds one at least
};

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

// The index a walk in the order of the result takes: the time index without a filter, a
// filter's with one. Of several filters, the engine takes one it cannot tell apart from the
// others and may walk most of the history for a page ("--exit 0 --session S": 400 ms).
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
    if (request.filters.cwd) choices.push_back({"idx_cwd_order", one([&](SearchRequest& f) { f.filters.cwd = request.filters.cwd; })});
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

// The walk in the order of the result along the index that keeps the candidates `ids` and
// the rows above the index's mark. The index alone is read (a few tenths of a microsecond
// for each entry) and checked against the filters it holds, and only the rows both in it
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

// The full-text query of the plan, looked up among the index's terms where it needs them.
enum class Match { kQuery, kNone, kWalk, kFailed };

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

// A filter whose rows are most of the newest rows narrows the search too little for the
// ways beside a filter (a laptop's host: three rows in four): the candidates newest first,
// sifted by the filters, find its page as soon as they find the unfiltered one, where the walk
// along the filter's index reads as many rows as the plain walk ("--host laptop --fast").
// Only a filter alone is looked at: its rows lie together in its index, and the probe reads
// the newest of them at once, where beside another filter it would read on past every row
// the other leaves out ("--exit 130 --cwd /tmp": 3,800 entries for 256 rows).
bool dense_filter(sqlite3* db, const WalkIndex& index) {
    const SearchRequest& held = index.held;
    int filters = (held.filters.cwd ? 1 : 0) + (held.filters.hostname ? 1 : 0) + (held.filters.exit_code ? 1 : 0) + (held.filters.session ? 1 : 0);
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

constexpr SearchScope kScopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                   SearchScope::kDirectory, SearchScope::kTree};

// The scope as filters: the host's, the session's and the directory's are those filters
// (and a filter given beside one that differs leaves no row); the tree goes to `tree`.
// False when no row can match.
bool fold_scope(const SearchRequest& asked, SearchRequest* folded, std::string* tree) {
    *folded = asked;
    folded->scope = SearchScope::kAll;
    auto narrow = [](std::optional<std::string>* filter, const std::string& value) {
        if (*filter && **filter != value) return false;
        *filter = value;
        return true;
    };
    const std::string& directory = asked.here.directory;
    switch (asked.scope) {
    case SearchScope::kAll: return true;
    case SearchScope::kHost: return narrow(&folded->filters.hostname, asked.here.hostname);
    case SearchScope::kSession: return asked.here.session && narrow(&folded->filters.session, *asked.here.session);
    case SearchScope::kDirectory: return !directory.empty() && narrow(&folded->filters.cwd, directory);
    case SearchScope::kTree: {
        if (directory.empty()) return false;
        if (!folded->filters.cwd) {
            *tree = directory;
            return true;
        }
        TreeRange range = tree_range(directory);
        const std::string& cwd = *folded->filters.cwd;
        return cwd == directory || (cwd >= range.low && cwd < range.high);
    }
    }
    return true;
}

// At most this many rows in a tree are read at once by id (a millisecond or two), in
// place of a walk in time order that checks each row's directory.
constexpr int64_t kFewTreeRows = 2000;

// The ids of the tree's rows from the directory's index, when there are at most
// kFewTreeRows of them (`few`).
bool tree_ids(sqlite3* db, const std::string& tree, std::vector<int64_t>* ids, bool* few, std::string* err) {
    TreeRange range = tree_range(tree);
    Statement statement(db, "SELECT id FROM history INDEXED BY idx_cwd_order WHERE cwd = ?1 UNION ALL"
                            " SELECT id FROM history INDEXED BY idx_cwd_order WHERE cwd >= ?2 AND cwd < ?3 LIMIT ?4;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_text(statement.get(), 1, tree.data(), static_cast<int>(tree.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement.get(), 2, range.low.data(), static_cast<int>(range.low.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement.get(), 3, range.high.data(), static_cast<int>(range.high.size()), SQLITE_STATIC);
    sqlite3_bind_int64(statement.get(), 4, kFewTreeRows + 1);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        ids->push_back(sqlite3_column_int64(statement.get(), 0));
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    *few = static_cast<int64_t>(ids->size()) <= kFewTreeRows;
    return true;
}

// A tree of at most this many directories is read as their rows merged in time order,
// each directory's along its index: the tree's rows alone, where the walk in time order
// reads every row of the history and checks its directory.
constexpr size_t kMostTreeDirectories = 64;

// The directories of the tree that hold rows, one seek of the directory's index each, when
// there are at most kMostTreeDirectories of them (`few`).
bool tree_directories(sqlite3* db, const std::string& tree, std::vector<std::string>* directories, bool* few,
                      std::string* err) {
    TreeRange range = tree_range(tree);
    Statement own(db, "SELECT 1 FROM history INDEXED BY idx_cwd_order WHERE cwd = ?1 LIMIT 1;");
    // The first at or after the range's start ("D/"), then the first past each one found.
    Statement first(db, "SELECT cwd FROM history INDEXED BY idx_cwd_order WHERE cwd >= ?1 AND cwd < ?2"
                        " ORDER BY cwd LIMIT 1;");
    Statement next(db, "SELECT cwd FROM history INDEXED BY idx_cwd_order WHERE cwd > ?1 AND cwd < ?2"
                       " ORDER BY cwd LIMIT 1;");
    if (!own.ok() || !first.ok() || !next.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_text(own.get(), 1, tree.data(), static_cast<int>(tree.size()), SQLITE_STATIC);
    int step = sqlite3_step(own.get());
    if (step == SQLITE_ROW) directories->push_back(tree);
    std::string after = range.low;
    for (Statement* seek = &first; step == SQLITE_ROW || step == SQLITE_DONE; seek = &next) {
        if (directories->size() > kMostTreeDirectories) break;
        sqlite3_bind_text(seek->get(), 1, after.data(), static_cast<int>(after.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(seek->get(), 2, range.high.data(), static_cast<int>(range.high.size()), SQLITE_STATIC);
        step = sqlite3_step(seek->get());
        if (step != SQLITE_ROW) break;
        after = column_text(seek->get(), 0);
        sqlite3_reset(seek->get());
        // The root's own rows ("/") are in its range too.
        if (after != tree) directories->push_back(after);
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    *few = directories->size() <= kMostTreeDirectories;
    return true;
}

// The search of a tree (no other directory filter) over its few `directories`: a statement
// for each directory's rows along its index, merged in the result's order.
bool search_tree_merged(sqlite3* db, const Bound& bound, const std::vector<std::string>& directories,
                        std::vector<Entry>* out, std::string* err) {
    // The statement binds their texts in place: requests and bounds live as long as it does.
    std::vector<SearchRequest> requests(directories.size(), bound.request);
    std::vector<Bound> arms;
    arms.reserve(directories.size());
    std::string sql;
    for (size_t i = 0; i < directories.size(); i++) {
        requests[i].filters.cwd = directories[i];
        arms.push_back(Bound{requests[i], bound.pattern, bound.limit, bound.offset, bound.keyed});
        if (i > 0) sql += " UNION ALL ";
        sql += std::string("SELECT ") + kColumns + ", order_in_second AS place FROM history INDEXED BY idx_cwd_order" +
               where_text(arms.back(), "");
    }
    std::string direction = bound.request.reverse ? " ASC" : " DESC";
    sql += " ORDER BY timestamp" + direction + ", place" + direction + ", id" + direction + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    int index = 1;
    for (const Bound& arm : arms) index = bind_conditions(statement.get(), arm, nullptr, index);
    sqlite3_bind_int64(statement.get(), index++, bound.limit);
    sqlite3_bind_int64(statement.get(), index++, bound.offset);
    return read_rows(statement.get(), nullptr, out, err) == Walk::kDone;
}

// Rows of the plain search read for one page of one row per command, at most: beyond, the
// statement that groups every matching row is the shorter way.
constexpr int64_t kMostRowsForUnique = 4000;
// Parameters from this number on hold the commands of a page, after those of the filters.
constexpr int kFirstCommandParameter = 1001;

// Newest first, a command's first row among the search's rows is its newest run: the
// search's rows are read in growing pages until they hold a page of distinct commands, and
// how often each ran is counted for those commands alone (from the table of distinct
// commands without a filter, among the filter's rows with one). `done` false: more than
// kMostRowsForUnique rows would be read (one command run over and over), or, with
// `give_up_early`, the rows read so far hold too few commands to foretell a page by then.
bool unique_by_rows(const Store& store, const SearchRequest& request, const std::string& tree, const Bound& bound,
                    bool give_up_early, std::vector<Entry>* out, bool* done, std::string* err) {
    *done = false;
    SearchRequest rows = request;
    rows.unique = false;
    rows.offset = 0;
    if (!tree.empty()) {
        rows.scope = SearchScope::kTree;
        rows.here.directory = tree;
    }
    int64_t wanted = bound.limit + bound.offset;
    std::vector<Entry> found;
    std::vector<Entry> distinct;
    for (int64_t limit = std::max<int64_t>(4 * wanted, 200);; limit *= 4) {
        if (limit > kMostRowsForUnique) return true;
        rows.limit = static_cast<int32_t>(limit);
        if (!search_run(store, rows, &found, err)) return false;
        distinct.clear();
        std::set<std::string> seen;
        for (Entry& entry : found) {
            if (seen.insert(entry.command).second) distinct.push_back(std::move(entry));
        }
        if (static_cast<int64_t>(distinct.size()) >= wanted || static_cast<int64_t>(found.size()) < limit) break;
        // Without a filter the table of distinct commands answers in a few milliseconds:
        // rows this repetitive foretell too few commands by the last page ("run_test": 4
        // commands in 13,000 rows), and reading on would only add to that.
        if (give_up_early && static_cast<int64_t>(distinct.size()) * kMostRowsForUnique < wanted * limit) return true;
    }
    out->clear();
    for (size_t i = static_cast<size_t>(bound.offset); i < distinct.size(); i++) {
        if (static_cast<int64_t>(out->size()) == bound.limit) break;
        out->push_back(std::move(distinct[i]));
    }
    if (out->empty()) {
        *done = true;
        return true;
    }
    sqlite3* db = store.connection();
    std::string marks;
    for (size_t i = 0; i < out->size(); i++) {
        marks += (i > 0 ? ", ?" : "?") + std::to_string(kFirstCommandParameter + static_cast<int>(i));
    }
    bool filtered = has_filter(request) || !tree.empty();
    Bound counted{request, "", -1, 0, bound.keyed, tree};
    // The filters' parameters come first, numbered from 1; the commands' after them.
    std::string sql = filtered
                          ? "SELECT command, count(*) FROM history" + where_text(counted, "") + " AND command IN (" +
                                marks + ") GROUP BY command;"
                          : "SELECT command, runs FROM command_runs WHERE command IN (" + marks + ");";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    // The limit and offset bind_request adds fall on unused numbers below the commands'.
    if (filtered) bind_request(statement.get(), counted, nullptr, -1, 0);
    for (size_t i = 0; i < out->size(); i++) {
        const std::string& command = (*out)[i].command;
        sqlite3_bind_text(statement.get(), kFirstCommandParameter + static_cast<int>(i), command.data(),
                          static_cast<int>(command.size()), SQLITE_STATIC);
    }
    std::map<std::string, int64_t> runs;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        runs[column_text(statement.get(), 0)] = sqlite3_column_int64(statement.get(), 1);
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        out->clear();
        return false;
    }
    for (Entry& entry : *out) entry.runs = runs[entry.command];
    *done = true;
    return true;
}

// The statement of one row per command over every matching row, bound: from the table of
// distinct commands (`table`: no filter) or grouping the rows the conditions leave.
Statement unique_statement(sqlite3* db, const Bound& bound, bool table) {
    std::string direction = bound.request.reverse ? " ASC" : " DESC";
    std::string sql;
    if (table) {
        sql = std::string("SELECT ") + kQualifiedColumns +
              ", c.runs FROM command_runs AS c INDEXED BY idx_command_runs_order CROSS JOIN history AS h"
              " ON h.id = c.newest_id" +
              (bound.pattern.empty()    ? ""
               : bound.request.literal ? " WHERE instr(CAST(c.command AS BLOB), CAST(? AS BLOB)) > 0"
                                 : " WHERE c.command LIKE ?") + " ORDER BY c.newest_time" + direction +
              ", c.newest_order" + direction + ", c.newest_id" + direction + " LIMIT ? OFFSET ?;";
    } else {
        std::string newest = bound.keyed ? "timestamp DESC, order_in_second DESC, id DESC" : "timestamp DESC, id DESC";
        sql = std::string("SELECT ") + kColumns +
              ", runs FROM (SELECT *, count(*) OVER (PARTITION BY command) AS runs, row_number() OVER"
              " (PARTITION BY command ORDER BY " + newest + ") AS place FROM history" + where_text(bound, "") +
              ") WHERE place = 1" + order_text(bound, "") + " LIMIT ? OFFSET ?;";
    }
    Statement statement(db, sql.c_str());
    if (!statement.ok()) return statement;
    if (table) {
        int index = 1;
        if (!bound.pattern.empty()) {
            sqlite3_bind_text(statement.get(), index++, bound.pattern.data(), static_cast<int>(bound.pattern.size()),
                              SQLITE_STATIC);
        }
        sqlite3_bind_int64(statement.get(), index++, bound.limit);
        sqlite3_bind_int64(statement.get(), index++, bound.offset);
    } else {
        bind_request(statement.get(), bound, nullptr, bound.limit, bound.offset);
    }
    return statement;
}

// Where one row per command is read from the tables of each command's runs (see store.cpp):
// one host's table rows, one directory's, the directories of a tree (`keys`, merged), the
// whole range of a tree of many directories (`range`), or the whole history's (no table).
struct ScopeRuns {
    std::string table;   // empty: command_runs
    std::string column;  // the table's place column
    std::vector<std::string> keys;
    std::string range;  // a tree's directory: the table's rows in it and below it
};

// One command's runs in a scope and its newest run there.
struct CommandRuns {
    int64_t command = 0, runs = 0, id = 0, time = 0, order = 0;
};

bool newer(const CommandRuns& a, const CommandRuns& b) {
    return std::tie(a.time, a.order, a.id) > std::tie(b.time, b.order, b.id);
}

// `*usable` true when the request's rows are a scope those tables hold: one host, one
// directory or a tree, with no other filter (an exit status, a time, a session, ids, a host
// and a directory together keep the grouping of the rows). False when the tree's
// directories cannot be read.
bool scope_runs_for(const Store& store, const SearchRequest& request, const std::string& tree, ScopeRuns* scope,
                    bool* usable, std::string* err) {
    int places = (request.filters.hostname ? 1 : 0) + (request.filters.cwd ? 1 : 0) + (tree.empty() ? 0 : 1);
    *usable = places == 1 && !request.filters.session && !request.filters.exit_code &&
              !request.filters.exit_code_not && !request.filters.after_ms && !request.filters.before_ms && request.filters.id_ranges.empty();
    if (!*usable) return true;
    if (request.filters.hostname) {
        *scope = ScopeRuns{"host_command_runs", "hostname", {*request.filters.hostname}, ""};
        return true;
    }
    *scope = ScopeRuns{"cwd_command_runs", "cwd", {}, ""};
    if (request.filters.cwd) {
        scope->keys.push_back(*request.filters.cwd);
        return true;
    }
    bool few = false;
    if (!tree_directories(store.connection(), tree, &scope->keys, &few, err)) return false;
    if (!few) {
        scope->keys.clear();
        scope->range = tree;
    }
    return true;
}

// The scope's commands that match the pattern, as rows of (command, runs, newest id, time,
// order): `candidates` the ids in command_runs to look at (a JSON array; null: all), one
// arm of a UNION ALL for each key, `in_order` each arm along its table's index in the
// order of the newest runs. Parameters: ?1 the candidates, ?2 the pattern, ?3... the keys
// (or the range's three).
std::string scope_runs_sql(const ScopeRuns& scope, const Bound& bound, bool with_candidates, bool in_order) {
    std::string match = bound.pattern.empty()    ? ""
                        : bound.request.literal ? " AND instr(CAST(r.command AS BLOB), CAST(?2 AS BLOB)) > 0"
                                                : " AND r.command LIKE ?2";
    std::string from = with_candidates ? " FROM json_each(?1) AS c CROSS JOIN " : " FROM ";
    if (scope.table.empty()) {
        return "SELECT r.id, r.runs, r.newest_id, r.newest_time, r.newest_order" + from +
               "command_runs AS r" + (with_candidates ? " ON r.id = c.value" : "") + " WHERE 1=1" + match;
    }
    std::string columns = "SELECT s.command_id AS command, s.runs, s.newest_id AS id, s.newest_time AS time,"
                          " s.newest_order AS place";
    std::string index = in_order ? " INDEXED BY idx_" + scope.table + "_order" : "";
    std::string arm = columns + from + scope.table + " AS s" + index +
                      " CROSS JOIN command_runs AS r ON r.id = s.command_id WHERE ";
    std::string candidate = with_candidates ? " AND s.command_id = c.value" : "";
    if (!scope.range.empty()) {
        return arm + "(s.cwd = ?3 OR (s.cwd >= ?4 AND s.cwd < ?5))" + candidate + match;
    }
    std::string sql;
    for (size_t i = 0; i < scope.keys.size(); i++) {
        if (i > 0) sql += " UNION ALL ";
        sql += arm + "s." + scope.column + " = ?" + std::to_string(3 + i) + candidate + match;
    }
    if (in_order) {
        std::string direction = bound.request.reverse ? " ASC" : " DESC";
        sql += " ORDER BY time" + direction + ", place" + direction + ", id" + direction;
    }
    return sql;
}

void bind_scope_runs(sqlite3_stmt* statement, const ScopeRuns& scope, const Bound& bound,
                     const std::string* candidates) {
    auto text = [statement](int index, const std::string& value) {
        sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    if (candidates) text(1, *candidates);
    if (!bound.pattern.empty()) text(2, bound.pattern);
    if (!scope.range.empty()) {
        TreeRange range = tree_range(scope.range);
        text(3, scope.range);
        text(4, range.low);
        text(5, range.high);
    }
    for (size_t i = 0; i < scope.keys.size(); i++) text(3 + static_cast<int>(i), scope.keys[i]);
}

CommandRuns read_command_runs(sqlite3_stmt* statement) {
    return {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2),
            sqlite3_column_int64(statement, 3), sqlite3_column_int64(statement, 4)};
}

// Candidate rows read from the substring index for a rare text's commands, at most: a text
// in more rows is common, and the walk of a table in order finds its page.
constexpr int64_t kMostCandidateRows = 20000;

// The ids in command_runs of the commands that may hold the text (a JSON array in `ids`):
// those of the rows the substring index has for it and of the rows it does not cover yet,
// when they are few; else those whose texts match, read from the whole table (its 124,000
// texts at a million rows: 25 ms), which a text that many rows hold in few commands needs
// ("mk": 53 commands).
bool command_candidates(const Store& store, const SearchPlan& plan, const Bound& bound, std::string* ids,
                        bool* found, std::string* err) {
    *found = false;
    sqlite3* db = store.connection();
    std::vector<int64_t> rows;
    bool narrowed = false;
    std::optional<int64_t> lag = search_index_lag(db);
    if (!plan.plain_only() && lag && *lag <= kMostCandidateRows) {
        std::string match;
        Match planned = plan_match(db, plan, &match, err);
        if (planned == Match::kFailed) return false;
        bool too_many = false;
        if (planned == Match::kQuery &&
            !search_index_candidates(db, match, kMostCandidateRows, &rows, &too_many, err)) {
            return false;
        }
        narrowed = planned != Match::kWalk && !too_many;
    }
    std::string sql;
    if (narrowed) {
        sql = std::string("SELECT DISTINCT r.id FROM (SELECT value AS id FROM json_each(?1) UNION ALL ") +
              search_index_uncovered_ids() +
              ") AS c CROSS JOIN history AS h ON h.id = c.id CROSS JOIN command_runs AS r ON r.command = h.command;";
    } else {
        sql = bound.request.literal ? "SELECT id FROM command_runs WHERE instr(CAST(command AS BLOB), CAST(?2 AS BLOB)) > 0;"
                                    : "SELECT id FROM command_runs WHERE command LIKE ?2;";
    }
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    std::string json = json_ids(rows);
    if (narrowed) {
        sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_text(statement.get(), 2, bound.pattern.data(), static_cast<int>(bound.pattern.size()),
                          SQLITE_STATIC);
    }
    std::vector<int64_t> commands;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) commands.push_back(sqlite3_column_int64(statement.get(), 0));
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    *ids = json_ids(commands);
    *found = true;
    return true;
}

// The page of one row per command from the commands' runs: each command's runs summed
// over the scope's arms and its newest run the newest of theirs, in the result's order.
std::vector<CommandRuns> runs_page(std::unordered_map<int64_t, CommandRuns>& merged, const Bound& bound) {
    std::vector<CommandRuns> all;
    all.reserve(merged.size());
    for (auto& [command, runs] : merged) all.push_back(runs);
    auto before = [&bound](const CommandRuns& a, const CommandRuns& b) {
        return bound.request.reverse ? newer(b, a) : newer(a, b);
    };
    size_t end = std::min(all.size(), static_cast<size_t>(bound.offset + bound.limit));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end), all.end(), before);
    all.resize(end);
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(end, static_cast<size_t>(bound.offset))));
    return all;
}

// Every matching command of the scope (of the candidates, when there are some), merged.
bool scope_runs_merged(sqlite3* db, const ScopeRuns& scope, const Bound& bound, const std::string* candidates,
                       std::vector<CommandRuns>* page, std::string* err) {
    Statement statement(db, scope_runs_sql(scope, bound, candidates != nullptr, false).c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bind_scope_runs(statement.get(), scope, bound, candidates);
    std::unordered_map<int64_t, CommandRuns> merged;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        CommandRuns runs = read_command_runs(statement.get());
        auto [at, fresh] = merged.emplace(runs.command, runs);
        if (fresh) continue;
        int64_t total = at->second.runs + runs.runs;
        if (newer(runs, at->second)) at->second = runs;
        at->second.runs = total;
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    *page = runs_page(merged, bound);
    return true;
}

// The walk in the order of the newest runs, each arm along its table's index and the arms
// merged: a command's first row is its newest run in the scope. With a budget the walk
// stops once spent (a rare text). `*done` false then.
bool scope_runs_walk(sqlite3* db, const ScopeRuns& scope, const Bound& bound, bool budgeted,
                     std::vector<CommandRuns>* page, bool* done, std::string* err) {
    *done = false;
    Statement statement(db, scope_runs_sql(scope, bound, false, true).c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    bind_scope_runs(statement.get(), scope, bound, nullptr);
    int64_t wanted = bound.offset + bound.limit;
    std::vector<Entry> found;  // the commands found so far, for the budget's forecast
    std::unordered_map<int64_t, size_t> seen;
    std::vector<CommandRuns> distinct;
    WalkBudget budget(kQuickWalkMs, kOnCourseWalkMs, &found, bound.limit);
    if (budgeted) sqlite3_progress_handler(db, kBudgetCheckInstructions, check_budget, &budget);
    int step;
    while (static_cast<int64_t>(distinct.size()) < wanted && (step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        CommandRuns runs = read_command_runs(statement.get());
        if (!seen.emplace(runs.command, distinct.size()).second) continue;
        distinct.push_back(runs);
        found.emplace_back();
    }
    if (budgeted) sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (static_cast<int64_t>(distinct.size()) < wanted && step != SQLITE_DONE) {
        if (budget.exceeded) return true;
        *err = engine_error(db, "Search failed");
        return false;
    }
    page->assign(distinct.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(distinct.size()), bound.offset),
                 distinct.end());
    if (scope.keys.size() > 1 && !page->empty()) {
        // A command's runs are those of every directory of the tree.
        std::vector<int64_t> commands;
        for (const CommandRuns& runs : *page) commands.push_back(runs.command);
        std::string sql = "SELECT command_id, sum(runs) FROM cwd_command_runs WHERE command_id IN"
                          " (SELECT value FROM json_each(?1)) AND cwd IN (";
        for (size_t i = 0; i < scope.keys.size(); i++) sql += (i > 0 ? ", ?" : "?") + std::to_string(3 + i);
        sql += ") GROUP BY command_id;";
        Statement sums(db, sql.c_str());
        if (!sums.ok()) {
            *err = engine_error(db, "Search prepare failed");
            return false;
        }
        std::string ids = json_ids(commands);
        Bound plain{bound.request, "", bound.limit, bound.offset, bound.keyed, ""};
        bind_scope_runs(sums.get(), scope, plain, &ids);
        std::unordered_map<int64_t, int64_t> total;
        while ((step = sqlite3_step(sums.get())) == SQLITE_ROW) {
            total[sqlite3_column_int64(sums.get(), 0)] = sqlite3_column_int64(sums.get(), 1);
        }
        if (step != SQLITE_DONE) {
            *err = engine_error(db, "Search failed");
            return false;
        }
        for (CommandRuns& runs : *page) runs.runs = total[runs.command];
    }
    *done = true;
    return true;
}

// The history's rows of `ids`, whole, by id; an id without a row is left out.
bool rows_by_id(sqlite3* db, const std::vector<int64_t>& ids, std::unordered_map<int64_t, Entry>* rows,
                std::string* err) {
    rows->clear();
    std::string json = json_ids(ids);
    std::string sql = std::string("SELECT ") + kQualifiedColumns +
                      " FROM json_each(?1) AS c CROSS JOIN history AS h ON h.id = c.value;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        Entry entry = read_entry(statement.get());
        rows->emplace(entry.id, std::move(entry));
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

// The history's rows of the page's newest runs, in the page's order, with their runs.
bool page_rows(sqlite3* db, const std::vector<CommandRuns>& page, std::vector<Entry>* out, std::string* err) {
    out->clear();
    std::vector<int64_t> ids;
    for (const CommandRuns& runs : page) ids.push_back(runs.id);
    std::unordered_map<int64_t, Entry> rows;
    if (!rows_by_id(db, ids, &rows, err)) return false;
    for (const CommandRuns& runs : page) {
        auto row = rows.find(runs.id);
        if (row == rows.end()) continue;
        out->push_back(std::move(row->second));
        out->back().runs = runs.runs;
    }
    return true;
}

// One row per command from the tables of each command's runs: a scope's table (its
// arms merged) walked in the order of the newest runs, as many rows as the page for a
// common text; for a rare text (the walk's budget spent, or `path` kIndex/kIndexAlong)
// the commands that may hold it (command_candidates), looked up in the scope's table; a
// tree of many directories, or one oldest first, merged whole. `path` kPlain leaves the
// page to the grouping of the rows (`*used` false).
bool unique_by_scope_runs(const Store& store, const ScopeRuns& scope, const Bound& bound, SearchPath path,
                          std::vector<Entry>* out, bool* used, std::string* err) {
    *used = false;
    if (path == SearchPath::kPlain) return true;
    sqlite3* db = store.connection();
    // A tree without a row.
    if (!scope.table.empty() && scope.keys.empty() && scope.range.empty()) {
        out->clear();
        *used = true;
        return true;
    }
    SearchPlan plan = search_plan(bound.request.query);
    std::vector<CommandRuns> page;
    bool done = false;
    bool whole = !scope.range.empty() || (scope.keys.size() > 1 && bound.request.reverse);
    if (path == SearchPath::kAuto || bound.pattern.empty()) {
        if (!whole && !scope_runs_walk(db, scope, bound, !bound.pattern.empty(), &page,
                                       &done, err)) {
            return false;
        }
    }
    if (!done) {
        std::string candidates;
        bool found = false;
        if (!bound.pattern.empty() && !command_candidates(store, plan, bound, &candidates, &found, err)) return false;
        if (!scope_runs_merged(db, scope, bound, found ? &candidates : nullptr, &page, err)) return false;
    }
    *used = true;
    return page_rows(db, page, out, err);
}

// One row per command. Without a filter, the table of distinct commands is read in the
// order of their newest runs, a row each, the query checked on each command's text: as
// many rows as the page for a common text, never all of the history. When that finds no
// page soon, newest first, the search's own rows give the page while they hold enough
// distinct commands soon (unique_by_rows: a rare text, "fsck"); for a command run over and
// over, the whole table is read at once, its matches sorted ("--unique run_test": 4 of
// 124,000 commands, where the walk in order reads every row of the table through its
// index). With a filter, newest first, the search's own rows are tried the same way, and
// then the rows the conditions
// leave are grouped by command, which a session's, a directory's or a rare text's rows
// make quick and a host's may make slow. `path` kPlain takes the walk in order (or the
// grouping) alone, kIndex and kIndexAlong the whole table (or the grouping), for tests.
// The picker, once its window of distinct commands is loaded, does not come here for the
// scopes that window holds (unique_from_window).
bool search_unique(const Store& store, const SearchRequest& request, const std::string& tree,
                   std::vector<Entry>* out, std::string* err, SearchPath path) {
    sqlite3* db = store.connection();
    SearchPlan plan = request.literal ? SearchPlan{} : search_plan(request.query);
    Bound bound{request, request.literal ? request.query : plan.pattern,
                request.limit < 1 ? kDefaultLimit : request.limit, std::max<int64_t>(request.offset, 0),
                true, tree};
    bool filtered = has_filter(request) || !tree.empty();
    std::string direction = request.reverse ? " ASC" : " DESC";
    bool table = !filtered;
    ScopeRuns scope;
    bool usable = false;
    if (!scope_runs_for(store, request, tree, &scope, &usable, err)) return false;
    if (usable) {
        bool used = false;
        if (!unique_by_scope_runs(store, scope, bound, path, out, &used, err)) return false;
        if (used) return true;
    }
    // A rare text over the whole history: the commands that may hold it (command_candidates).
    auto by_candidates = [&](bool* used) {
        *used = false;
        std::string candidates;
        std::vector<CommandRuns> page;
        if (!command_candidates(store, search_plan(request.query), bound, &candidates, used, err)) return false;
        if (!*used) return true;
        return scope_runs_merged(db, ScopeRuns{}, bound, &candidates, &page, err) && page_rows(db, page, out, err);
    };
    if (!table && !request.reverse && path == SearchPath::kAuto) {
        bool done = false;
        if (!unique_by_rows(store, request, tree, bound, false, out, &done, err)) return false;
        if (done) return true;
    }
    auto table_sql = [&](bool in_order) {
        return std::string("SELECT ") + kQualifiedColumns + ", c.runs FROM command_runs AS c" +
               (in_order ? " INDEXED BY idx_command_runs_order" : " NOT INDEXED") +
               " CROSS JOIN history AS h ON h.id = c.newest_id" +
               (bound.pattern.empty()    ? ""
                : request.literal ? " WHERE instr(CAST(c.command AS BLOB), CAST(? AS BLOB)) > 0"
                                  : " WHERE c.command LIKE ?") + " ORDER BY c.newest_time" + direction +
               ", c.newest_order" + direction + ", c.newest_id" + direction + " LIMIT ? OFFSET ?;";
    };
    auto bind_table = [&](sqlite3_stmt* statement) {
        int index = 1;
        if (!bound.pattern.empty()) {
            sqlite3_bind_text(statement, index++, bound.pattern.data(), static_cast<int>(bound.pattern.size()),
                              SQLITE_STATIC);
        }
        sqlite3_bind_int64(statement, index++, bound.limit);
        sqlite3_bind_int64(statement, index++, bound.offset);
    };
    if (table) {
        bool whole = !bound.pattern.empty() && (path == SearchPath::kIndex || path == SearchPath::kIndexAlong);
        if (whole) {
            bool used = false;
            if (!by_candidates(&used)) return false;
            if (used) return true;
        }
        if (!whole) {
            Statement in_order(db, table_sql(true).c_str());
            if (!in_order.ok()) {
                *err = engine_error(db, "Search prepare failed");
                return false;
            }
            bind_table(in_order.get());
            if (bound.pattern.empty() || path != SearchPath::kAuto) {
                return read_rows(in_order.get(), nullptr, out, err) == Walk::kDone;
            }
            WalkBudget budget(kQuickWalkMs, kOnCourseWalkMs, out, bound.limit);
            Walk walked = read_rows(in_order.get(), &budget, out, err);
            if (walked != Walk::kInterrupted) return walked == Walk::kDone;
            bool used = false;
            if (!by_candidates(&used)) return false;
            if (used) return true;
            // A rare text: its rows, found through the substring index, hold its commands.
            if (!request.reverse) {
                bool done = false;
                if (!unique_by_rows(store, request, tree, bound, true, out, &done, err)) return false;
                if (done) return true;
            }
        }
        Statement sorted(db, table_sql(false).c_str());
        if (!sorted.ok()) {
            *err = engine_error(db, "Search prepare failed");
            return false;
        }
        bind_table(sorted.get());
        return read_rows(sorted.get(), nullptr, out, err) == Walk::kDone;
    }
    Statement statement = unique_statement(db, bound, false);
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    return read_rows(statement.get(), nullptr, out, err) == Walk::kDone;
}

}  // namespace

std::optional<SearchScope> search_scope_named(std::string_view name) {
    for (SearchScope scope : kScopes) {
        if (name == search_scope_name(scope)) return scope;
    }
    return std::nullopt;
}

const char* search_scope_name(SearchScope scope) {
    switch (scope) {
    case SearchScope::kAll: return "all";
    case SearchScope::kHost: return "host";
    case SearchScope::kSession: return "session";
    case SearchScope::kDirectory: return "directory";
    case SearchScope::kTree: return "tree";
    }
    return "all";
}

SearchScope search_scope_next(SearchScope scope) {
    for (size_t i = 0; i + 1 < std::size(kScopes); i++) {
        if (kScopes[i] == scope) return kScopes[i + 1];
    }
    return kScopes[0];
}

std::optional<SearchOrder> search_order_named(std::string_view name) {
    if (name == "newest") return SearchOrder::kNewest;
    if (name == "context") return SearchOrder::kContext;
    return std::nullopt;
}

std::optional<SearchMatch> search_match_named(std::string_view name) {
    if (name == "substring") return SearchMatch::kSubstring;
    if (name == "fuzzy") return SearchMatch::kFuzzy;
    return std::nullopt;
}

SearchPlace search_place_here() {
    SearchPlace place;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) place.hostname = host;
    if (const char* session = getenv("__tarvik_session"); session && session[0] != '\0') place.session = session;
    // The shells record $PWD, the path as the user went there (through links); it stands
    // only while it still names the working directory, as the shells check it.
    struct stat named = {}, current = {};
    const char* pwd = getenv("PWD");
    if (pwd && pwd[0] == '/' && stat(pwd, &named) == 0 && stat(".", &current) == 0 && named.st_dev == current.st_dev &&
        named.st_ino == current.st_ino) {
        place.directory = pwd;
    } else if (char* cwd = getcwd(nullptr, 0)) {
        place.directory = cwd;
        free(cwd);
    }
    return place;
}

namespace {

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
                store.has_order_key(), tree};
    Statement statement = request.unique ? unique_statement(db, bound, false) : plain_statement(db, bound);
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    return read_rows(statement.get(), nullptr, out, err) == Walk::kDone;
}

// The query a fuzzy match's candidates are read with: each of its characters a word of its
// own, so that the words-in-order pattern (%c1%c2%...%) holds exactly for the texts that hold
// its characters in order, as fuzzy_match requires; blanks between the query's words drop out.
std::string fuzzy_candidates_query(std::string_view query) {
    std::string words;
    for (size_t at = 0; at < query.size();) {
        size_t step = std::max<size_t>(utf8_step(query, at), 1);
        std::string_view character = query.substr(at, step);
        at += step;
        if (character == " " || character == "\t") continue;
        if (!words.empty()) words += ' ';
        words += character;
    }
    return words;
}

// The command this session ran last and the one before it, "" when none (or no session):
// the first two rows of the plain statement for the session (`keyed` as the plain
// statement's).
bool previous_commands(sqlite3* db, const SearchPlace& here, bool keyed, RankContext* context, std::string* err) {
    if (!here.session) return true;
    SearchRequest session;
    session.filters.session = here.session;
    Bound bound{session, "", 2, 0, keyed, ""};
    Statement statement = plain_statement(db, bound);
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    int status;
    for (int row = 0; (status = sqlite3_step(statement.get())) == SQLITE_ROW; row++) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 1);
        (row == 0 ? context->previous_command : context->before_previous) = text ? reinterpret_cast<const char*>(text) : "";
    }
    if (status != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

// How the newest runs of any session went on after a command of the previous command's stem
// (its text, or its text and more after a blank): what ran next in that session (the row of
// the session with the next higher id), and how often. The look goes back as far as
// kFollowerWindow rows, so that it costs the same at any size. The rows of the window are
// read once in the order of their ids, each session's last row kept in mind: a row follows
// that one when it was of the stem. (A statement with a look-up of the next row for each
// run of the stem walked a session's rows for each: seconds for "git" in 1M rows.)
constexpr int64_t kFollowerWindow = 50000;

}  // namespace

bool search_followers(const Store& store, const std::string& previous, Followers* followers, std::string* err) {
    sqlite3* db = store.connection();
    *followers = Followers{};
    if (previous.empty()) return true;
    const std::string stem = command_stem(previous);
    Statement statement(db, "SELECT session, command FROM history WHERE id > (SELECT max(id) FROM history) - ?1"
                            " ORDER BY id;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_int64(statement.get(), 1, kFollowerWindow);
    // A text of the stem: the stem itself, or the stem, a blank and more. Compared here, where
    // the engine's three comparisons of each row cost a third of the walk.
    auto of_stem = [&stem](std::string_view command) {
        return command.starts_with(stem) && (command.size() == stem.size() || command[stem.size()] == ' ');
    };
    // The sessions whose last row read is of the stem, looked up by the row's text in place.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> after_stem;
    auto text_of = [&statement](int column) {
        const unsigned char* text = sqlite3_column_text(statement.get(), column);
        return text ? std::string_view(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement.get(), column)))
                    : std::string_view();
    };
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::string_view session = text_of(0);
        std::string_view command = text_of(1);
        bool stem_row = of_stem(command);
        auto at = after_stem.find(session);
        if (at == after_stem.end()) {
            after_stem.emplace(std::string(session), stem_row);
            continue;
        }
        if (at->second) {
            followers->counts[std::string(command)]++;
            followers->total++;
        }
        at->second = stem_row;
    }
    if (status != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

namespace {

// The fuzzy match and the context order rank in memory what SQL cannot: they take the newest
// kContextCandidates rows that can match (every run: the context order learns from the runs;
// a fuzzy match among the newest kFuzzyWindow rows of the scope only), order them, and keep
// the page asked for. The candidates are the matches among a window of the scope's newest
// rows (RankedWindow), then the matches below it; the window holds while the picker is open,
// so that a key reads only the rows no key before it read. The bounds keep a key's time flat
// at any size; the help line and the manual say what they are.
// A request without its query and its page: what a kept result or window is of, so that
// two requests differing in those alone are equal.
SearchRequest unpaged(SearchRequest request) {
    request.query.clear();
    request.limit = 0;
    request.offset = 0;
    return request;
}

// Every command that matches the pattern `longer` matches `shorter` too when `longer` is
// `shorter` without its last "%" and then more ("%git%" and "%git c%", "%git%c%"): LIKE
// matches a whole text, so the part that matched what follows can match "%" instead. Unless
// what follows begins with a UTF-8 continuation byte: the engine reads a character on through
// every such byte, so that the end of `shorter` is another character in `longer` ("%caf\xc3%",
// a U+FFFD, and "%caf\xc3\xa9%", an "é").
bool pattern_narrows(const std::string& shorter, const std::string& longer) {
    if (shorter.empty()) return true;
    if (shorter.back() != '%' || longer.size() < shorter.size()) return false;
    const size_t shared = shorter.size() - 1;
    return longer.compare(0, shared, shorter, 0, shared) == 0 &&
           (static_cast<unsigned char>(longer[shared]) & 0xC0) != 0x80;
}

// The database as this connection sees it now: changed by another connection when
// data_version moved, by this one when its count of changes did.
std::pair<int64_t, int64_t> database_stamp(sqlite3* db) {
    return {query_int(db, "PRAGMA data_version;").value_or(-2), sqlite3_total_changes64(db)};
}

// The rows of search_newest for `request` (no literal text), from the kept result of a
// search that held every match of a shorter query when there is one: its rows that match
// this pattern, through the engine's own LIKE. Keeps this result when it holds every match.
bool newest_kept(const Store& store, const SearchRequest& request, SearchKept* kept, std::vector<Entry>* out,
                 std::string* err) {
    std::string pattern = search_pattern(request.query);
    int64_t limit = request.limit < 1 ? kDefaultLimit : request.limit;
    int64_t offset = std::max<int32_t>(request.offset, 0);
    out->clear();
    if (kept && kept->has_whole && !request.literal && unpaged(kept->whole) == unpaged(request) &&
        pattern_narrows(search_pattern(kept->whole.query), pattern)) {
        sqlite3* db = store.connection();
        Statement like(db, "SELECT ?1 LIKE ?2;");
        if (!like.ok()) {
            *err = engine_error(db, "Search prepare failed");
            return false;
        }
        sqlite3_bind_text(like.get(), 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
        std::vector<Entry> matching;
        for (const Entry& row : kept->rows) {
            bool matches = pattern.empty();
            if (!matches) {
                sqlite3_reset(like.get());
                sqlite3_bind_text(like.get(), 1, row.command.data(), static_cast<int>(row.command.size()),
                                  SQLITE_STATIC);
                if (sqlite3_step(like.get()) != SQLITE_ROW) {
                    *err = engine_error(db, "Search failed");
                    return false;
                }
                matches = sqlite3_column_int(like.get(), 0) != 0;
            }
            if (matches) matching.push_back(row);
        }
        for (size_t i = static_cast<size_t>(offset); i < matching.size(); i++) {
            if (static_cast<int64_t>(out->size()) == limit) break;
            out->push_back(matching[i]);
        }
        kept->whole = request;
        kept->rows = std::move(matching);
        return true;
    }
    if (!search_newest(store, request, out, err, SearchPath::kAuto)) return false;
    if (kept && !request.literal && offset == 0 && static_cast<int64_t>(out->size()) < limit) {
        kept->has_whole = true;
        kept->whole = request;
        kept->rows = *out;
    }
    return true;
}

// The window of distinct commands (UniqueWindow) gives one row per command newest first, in a
// scope the tables of each command's runs hold and with no other filter, the same rows as
// search_unique: its commands are those tables' rows, in their order (the newest run's key,
// then its id), and a text matches where the engine's LIKE says it does. A text of
// well-formed UTF-8 is read by the engine code point for code point, so that a pattern of
// well-formed pieces between "%" matches it exactly where its ASCII-lowercased bytes hold the
// lowercased pieces in their order; every other text and pattern goes to sqlite3_strlike,
// the engine's own rule (which folds ASCII case alone, as the lowercased text keeps it).
//
// Reading the texts costs some tens of milliseconds at a million rows (a scan of the table in
// the order of its rows, 124,000 texts), more than a key may take: they are read at a search
// that asks for as many rows as the picker's count (which then costs no more than the rows
// through SQL did), or at any search in a history of few commands. Until then the SQL ways
// answer.
constexpr int64_t kWindowLoadRows = 1000;
constexpr int64_t kFewWindowCommands = 4096;

// Whether `text` is well-formed UTF-8 that the engine reads as written: no overlong form,
// surrogate or code point past U+10FFFF, and neither U+FFFE nor U+FFFF (read as U+FFFD).
bool reads_as_written(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t point = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF) || point == 0xFFFE || point == 0xFFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

void lowercase_ascii(std::string* text, size_t from) {
    for (size_t i = from; i < text->size(); i++) {
        char& c = (*text)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

constexpr uint8_t kByBytes = 0, kByEngine = 1, kNever = 2;

// The texts of every distinct command (`top`: the highest id, for the sizes).
bool load_window_texts(sqlite3* db, int64_t top, UniqueWindow* window, std::string* err) {
    Statement statement(db, "SELECT id, command FROM command_runs ORDER BY id;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    const bool blobs_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") == 0;
    std::string texts;
    std::vector<size_t> starts;
    std::vector<int64_t> ids;
    std::vector<uint8_t> kinds;
    const size_t expected = static_cast<size_t>(std::clamp<int64_t>(top, 0, 1 << 24));
    // Commands average some fifty bytes.
    texts.reserve(expected * 56);
    starts.reserve(expected + 1);
    ids.reserve(expected);
    kinds.reserve(expected);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (starts.size() >= UINT32_MAX) return true;
        sqlite3_stmt* row = statement.get();
        const bool blob = !blobs_match && sqlite3_column_type(row, 1) == SQLITE_BLOB;
        const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
        // The engine's LIKE reads a text up to its first NUL.
        size_t length = bytes ? strnlen(bytes, static_cast<size_t>(sqlite3_column_bytes(row, 1))) : 0;
        size_t start = texts.size();
        starts.push_back(start);
        texts.append(bytes ? bytes : "", length);
        texts.push_back('\0');
        // Lowercased in place; looked at closer only when a byte is beyond ASCII.
        unsigned char high = 0;
        char* text = texts.data() + start;
        for (size_t i = 0; i < length; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            high |= c;
            text[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
        }
        ids.push_back(sqlite3_column_int64(row, 0));
        kinds.push_back(blob ? kNever
                        : high < 0x80 || reads_as_written(std::string_view(bytes, length)) ? kByBytes
                                                                                      : kByEngine);
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    starts.push_back(texts.size());
    // Ids in command_runs are its rows' keys, dense unless many commands went: each id's text
    // is then looked up by its place.
    std::vector<uint32_t> by_id;
    if (!ids.empty() && ids.front() >= 0 && static_cast<size_t>(ids.back()) <= 4 * ids.size() + 1024) {
        by_id.assign(static_cast<size_t>(ids.back()) + 1, UINT32_MAX);
        for (size_t i = 0; i < ids.size(); i++) by_id[static_cast<size_t>(ids[i])] = static_cast<uint32_t>(i);
    }
    window->texts = std::move(texts);
    window->starts = std::move(starts);
    window->command_ids = std::move(ids);
    window->text_of_id = std::move(by_id);
    window->kinds = std::move(kinds);
    window->loaded = true;
    return true;
}

// The text of the command of id `id`; none when the texts lack it (which one snapshot rules out).
std::optional<uint32_t> window_text_of(const UniqueWindow& window, int64_t id) {
    if (!window.text_of_id.empty()) {
        if (id < 0 || static_cast<size_t>(id) >= window.text_of_id.size() ||
            window.text_of_id[static_cast<size_t>(id)] == UINT32_MAX) {
            return std::nullopt;
        }
        return window.text_of_id[static_cast<size_t>(id)];
    }
    auto at = std::lower_bound(window.command_ids.begin(), window.command_ids.end(), id);
    if (at == window.command_ids.end() || *at != id) return std::nullopt;
    return static_cast<uint32_t>(at - window.command_ids.begin());
}

// The scope's commands newest first: the whole history's, a host's or a directory's read
// along their table's index in that order (the command alone: the page's runs are read with
// its rows), or a tree's directories merged (runs summed, the newest run the newest of
// theirs) and sorted. `*read` false when a row names a command the texts lack.
bool load_window_scope(sqlite3* db, UniqueWindow* window, SearchScope kind, const std::string& key, bool* read,
                       std::string* err) {
    *read = false;
    const std::string newest = " ORDER BY newest_time DESC, newest_order DESC, newest_id DESC";
    // Each statement with its parameters.
    std::vector<std::pair<std::string, std::vector<std::string>>> arms;
    if (kind == SearchScope::kAll) {
        arms.push_back({"SELECT id FROM command_runs INDEXED BY idx_command_runs_order" + newest, {}});
    } else if (kind == SearchScope::kHost) {
        arms.push_back({"SELECT command_id FROM host_command_runs INDEXED BY idx_host_command_runs_order"
                        " WHERE hostname = ?" + newest, {key}});
    } else if (kind == SearchScope::kDirectory) {
        arms.push_back({"SELECT command_id FROM cwd_command_runs INDEXED BY idx_cwd_command_runs_order"
                        " WHERE cwd = ?" + newest, {key}});
    } else {
        const std::string columns = "SELECT command_id, runs, newest_id, newest_time, newest_order FROM cwd_command_runs";
        // The root's tree is its range alone, which holds the root.
        TreeRange range = tree_range(key);
        if (key != range.low) arms.push_back({columns + " WHERE cwd = ?", {key}});
        arms.push_back({columns + " WHERE cwd >= ? AND cwd < ?", {range.low, range.high}});
    }
    std::vector<uint32_t> commands;
    struct Merged {
        uint32_t text;
        int64_t runs, id, time, order;
    };
    std::vector<Merged> merged;
    std::vector<int32_t> slots;  // a tree's commands by text
    if (kind == SearchScope::kTree) slots.assign(window->command_ids.size(), -1);
    for (const auto& [sql, binds] : arms) {
        Statement statement(db, sql.c_str());
        if (!statement.ok()) {
            *err = engine_error(db, "Search prepare failed");
            return false;
        }
        for (size_t i = 0; i < binds.size(); i++) {
            sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), binds[i].data(),
                              static_cast<int>(binds[i].size()), SQLITE_STATIC);
        }
        int step;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = statement.get();
            std::optional<uint32_t> text = window_text_of(*window, sqlite3_column_int64(row, 0));
            if (!text) return true;
            if (kind != SearchScope::kTree) {
                commands.push_back(*text);
                continue;
            }
            Merged command{*text, sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2),
                           sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4)};
            int32_t& slot = slots[command.text];
            if (slot < 0) {
                slot = static_cast<int32_t>(merged.size());
                merged.push_back(command);
                continue;
            }
            Merged& known = merged[static_cast<size_t>(slot)];
            int64_t runs = known.runs + command.runs;
            if (std::tie(command.time, command.order, command.id) > std::tie(known.time, known.order, known.id)) {
                known = command;
            }
            known.runs = runs;
        }
        if (step != SQLITE_DONE) {
            *err = engine_error(db, "Search failed");
            return false;
        }
    }
    window->tree_runs.clear();
    if (kind == SearchScope::kTree) {
        std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
            return std::tie(a.time, a.order, a.id) > std::tie(b.time, b.order, b.id);
        });
        commands.reserve(merged.size());
        window->tree_runs.reserve(merged.size());
        for (const Merged& command : merged) {
            commands.push_back(command.text);
            window->tree_runs.push_back({command.runs, command.id});
        }
    }
    window->commands = std::move(commands);
    window->has_scope = true;
    window->scope_kind = kind;
    window->scope_key = key;
    window->scanned_any = false;
    window->matches.clear();
    window->scanned = 0;
    *read = true;
    return true;
}

// The runs and the newest run in the window's scope of the commands of `ids` (in command_runs),
// read from the scope's table: a page's, so that the window holds none of them.
bool window_page_runs(sqlite3* db, const UniqueWindow& window, const std::vector<int64_t>& ids,
                      std::unordered_map<int64_t, WindowRuns>* runs, std::string* err) {
    std::string sql = window.scope_kind == SearchScope::kAll
                          ? "SELECT r.id, r.runs, r.newest_id FROM json_each(?1) AS c CROSS JOIN command_runs AS r"
                            " ON r.id = c.value;"
                          : std::string("SELECT s.command_id, s.runs, s.newest_id FROM json_each(?1) AS c CROSS JOIN ") +
                                (window.scope_kind == SearchScope::kHost ? "host_command_runs AS s ON s.hostname = ?2"
                                                        : "cwd_command_runs AS s ON s.cwd = ?2") +
                                " AND s.command_id = c.value;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    std::string json = json_ids(ids);
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (window.scope_kind != SearchScope::kAll) {
        sqlite3_bind_text(statement.get(), 2, window.scope_key.data(), static_cast<int>(window.scope_key.size()),
                          SQLITE_STATIC);
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        (*runs)[sqlite3_column_int64(statement.get(), 0)] = {sqlite3_column_int64(statement.get(), 1),
                                                             sqlite3_column_int64(statement.get(), 2)};
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

// A LIKE pattern as the window matches it: every text (no pattern); a well-formed pattern's
// pieces between its wildcards, lowercased, found in their order in a text's bytes, which
// is the match itself for pieces between "%" alone (`exact`) and, with a "_", what every
// match holds, the engine's rule then deciding; or the engine's rule alone.
struct WindowPattern {
    std::string pattern;
    bool any = false;
    bool by_pieces = false;
    bool exact = false;
    std::vector<std::string> pieces;
};

WindowPattern window_pattern(const std::string& pattern) {
    WindowPattern compiled;
    compiled.pattern = pattern;
    compiled.any = pattern.empty();
    compiled.by_pieces = !compiled.any && pattern.find('\0') == std::string::npos && reads_as_written(pattern);
    if (!compiled.by_pieces) return compiled;
    compiled.exact = pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%' &&
                     pattern.find('_') == std::string::npos;
    for (size_t at = 0; at < pattern.size();) {
        size_t end = pattern.find_first_of("%_", at);
        if (end == std::string::npos) end = pattern.size();
        if (end > at) {
            std::string piece = pattern.substr(at, end - at);
            lowercase_ascii(&piece, 0);
            compiled.pieces.push_back(std::move(piece));
        }
        at = end + 1;
    }
    return compiled;
}

bool window_matches(const UniqueWindow& window, const WindowPattern& pattern, uint32_t text) {
    if (pattern.any) return true;
    uint8_t kind = window.kinds[text];
    if (kind == kNever) return false;
    const char* bytes = window.texts.data() + window.starts[text];
    if (kind == kByBytes && pattern.by_pieces) {
        std::string_view view(bytes, window.starts[text + 1] - window.starts[text] - 1);
        size_t at = 0;
        for (const std::string& piece : pattern.pieces) {
            at = view.find(piece, at);
            if (at == std::string_view::npos) return false;
            at += piece.size();
        }
        if (pattern.exact) return true;
    }
    return sqlite3_strlike(pattern.pattern.c_str(), bytes, 0) == 0;
}

// One row per command for `asked` from the window, loading it where that pays (see above);
// `*served` false when the window does not serve the request (a filter, another order) or
// is not loaded yet.
bool unique_from_window(const Store& store, const SearchRequest& asked, UniqueWindow* window,
                        std::vector<Entry>* out, bool* served, std::string* err) {
    *served = false;
    sqlite3* db = store.connection();
    if (!asked.unique || asked.reverse || asked.literal ||
        asked.order != SearchOrder::kNewest || asked.match != SearchMatch::kSubstring) {
        return true;
    }
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    if (request.filters.session || request.filters.exit_code || request.filters.exit_code_not || request.filters.after_ms || request.filters.before_ms ||
        request.older_than || !request.filters.id_ranges.empty()) {
        return true;
    }
    int places = (request.filters.hostname ? 1 : 0) + (request.filters.cwd ? 1 : 0) + (tree.empty() ? 0 : 1);
    if (places > 1) return true;
    SearchScope kind = request.filters.hostname ? SearchScope::kHost
                       : request.filters.cwd   ? SearchScope::kDirectory
                       : tree.empty()  ? SearchScope::kAll
                                       : SearchScope::kTree;
    std::string key = request.filters.hostname ? *request.filters.hostname : request.filters.cwd ? *request.filters.cwd : tree;
    const std::string pattern = search_pattern(request.query);
    // Past this length the engine's LIKE refuses the pattern; so must the search.
    if (static_cast<int64_t>(pattern.size()) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) return true;
    const int64_t limit = request.limit < 1 ? kDefaultLimit : request.limit;
    const int64_t offset = std::max<int64_t>(request.offset, 0);
    const size_t wanted = static_cast<size_t>(offset + limit);
    if (!window->loaded || !window->has_scope || window->scope_kind != kind || window->scope_key != key) {
        if (!window->sized) {
            window->top = query_int(db, "SELECT coalesce(max(id), 0) FROM command_runs;").value_or(0);
            window->sized = true;
            window->small = window->top <= kFewWindowCommands;
        }
        if (!window->small && wanted < static_cast<size_t>(kWindowLoadRows)) return true;
        if (!window->loaded && !load_window_texts(db, window->top, window, err)) return false;
        if (!window->loaded) return true;
        bool read = false;
        if (!load_window_scope(db, window, kind, key, &read, err)) return false;
        if (!read) {
            window->has_scope = false;
            return true;
        }
    }
    const WindowPattern compiled = window_pattern(pattern);
    if (window->scanned_any && pattern_narrows(window->pattern, pattern)) {
        std::erase_if(window->matches, [&](uint32_t i) {
            return !window_matches(*window, compiled, window->commands[i]);
        });
    } else {
        window->matches.clear();
        window->scanned = 0;
    }
    window->scanned_any = true;
    window->pattern = pattern;
    for (; window->scanned < window->commands.size() && window->matches.size() < wanted; window->scanned++) {
        if (window_matches(*window, compiled, window->commands[window->scanned])) {
            window->matches.push_back(static_cast<uint32_t>(window->scanned));
        }
    }
    std::vector<CommandRuns> page;
    for (size_t i = static_cast<size_t>(offset); i < window->matches.size() && page.size() < static_cast<size_t>(limit);
         i++) {
        size_t place = window->matches[i];
        CommandRuns command;
        command.command = window->command_ids[window->commands[place]];
        if (kind == SearchScope::kTree) {
            command.runs = window->tree_runs[place].runs;
            command.id = window->tree_runs[place].id;
        }
        page.push_back(command);
    }
    if (kind != SearchScope::kTree && !page.empty()) {
        std::vector<int64_t> ids;
        for (const CommandRuns& command : page) ids.push_back(command.command);
        std::unordered_map<int64_t, WindowRuns> runs;
        if (!window_page_runs(db, *window, ids, &runs, err)) return false;
        for (CommandRuns& command : page) {
            auto found = runs.find(command.command);
            if (found == runs.end()) {
                *err = "Search failed: a command went missing while it was read";
                return false;
            }
            command.runs = found->second.runs;
            command.id = found->second.id;
        }
    }
    if (!page_rows(db, page, out, err)) return false;
    *served = true;
    return true;
}

// The ranked orders' window of rows: the first read, enough for the empty query's candidates
// and some letters' (about a millisecond); the most rows one key may read on with, foretold
// by how densely the rows so far match (some milliseconds); and the most rows it holds, past
// which a rarer text's candidates below it are read by SQL (through the substring index).
constexpr size_t kFirstWindowRows = 1000;
constexpr size_t kMostWindowReadOn = 8000;
constexpr size_t kMostWindowRows = 100000;
// The same query asked again (the picker's count, made while no key waits) reads the window
// on ahead by as many rows as it holds, at most this many, so that the next keys find the
// rows they need held.
constexpr size_t kMostReadAhead = 20000;

// Whether `text` matches the LIKE pattern as the engine's LIKE does (no ESCAPE); an empty
// pattern matches every text.
bool like_matches(const std::string& pattern, const std::string& text) {
    return pattern.empty() || sqlite3_strlike(pattern.c_str(), text.c_str(), 0) == 0;
}

// window_candidates for a file that is not at the current schema, from the plain statement:
// the newest `request.limit` matches, or with `bounded` the matches among the scope's newest
// kFuzzyWindow rows; each as the window gives it, its session only when it is the request's own.
bool plain_candidates(const Store& store, const SearchRequest& request, bool bounded, std::vector<Entry>* out,
                      std::string* err) {
    SearchRequest rows = request;
    if (bounded) {
        rows.query.clear();
        rows.limit = static_cast<int32_t>(kFuzzyWindow);
    }
    std::vector<Entry> found;
    if (!search_plain(store, rows, &found, err)) return false;
    const std::string pattern = search_pattern(request.query);
    out->clear();
    for (Entry& row : found) {
        if (out->size() >= static_cast<size_t>(request.limit)) break;
        if (bounded && !like_matches(pattern, row.command)) continue;
        Entry entry;
        entry.id = row.id;
        entry.command = std::move(row.command);
        entry.cwd = std::move(row.cwd);
        entry.exit_code = row.exit_code;
        entry.timestamp = row.timestamp;
        if (request.here.session && row.session == *request.here.session) entry.session = std::move(row.session);
        out->push_back(std::move(entry));
    }
    return true;
}

// The rows of `request` (no query) newest first, with the columns the ranked orders look at
// alone: id, command, directory, exit status, time, and whether the session is the request's
// own; the page shown is read whole afterwards (complete_rows). A row's other columns cost as
// much to read as these, and most rows read are never shown. A tree goes the ways of
// search_newest.
bool read_ranked_rows(const Store& store, const SearchRequest& asked, std::vector<WindowRow>* out,
                      std::string* err) {
    sqlite3* db = store.connection();
    out->clear();
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    if (!tree.empty()) {
        std::vector<Entry> rows;
        if (!search_newest(store, asked, &rows, err, SearchPath::kAuto)) return false;
        for (Entry& row : rows) {
            out->push_back({row.id, row.timestamp, row.exit_code, asked.here.session == row.session,
                            std::move(row.command), std::move(row.cwd)});
        }
        return true;
    }
    Bound bound{request, "", request.limit, 0, true, ""};
    WalkIndex index = walk_index(db, request);
    // The session is the first parameter, the conditions' follow.
    std::string sql = "SELECT id, command, cwd, exit_code, session = ?, timestamp FROM history" +
                      indexed_by(index.name) + where_text(bound, "") + order_text(bound, "") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    const std::string session = asked.here.session.value_or("");
    if (asked.here.session) {
        sqlite3_bind_text(statement.get(), 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
    }
    int next = bind_conditions(statement.get(), bound, nullptr, 2);
    sqlite3_bind_int64(statement.get(), next, bound.limit);
    sqlite3_bind_int64(statement.get(), next + 1, 0);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        WindowRow row;
        row.id = sqlite3_column_int64(statement.get(), 0);
        row.command = column_text(statement.get(), 1);
        row.cwd = column_text(statement.get(), 2);
        row.exit_code = sqlite3_column_int(statement.get(), 3);
        row.this_session = sqlite3_column_int(statement.get(), 4) != 0;
        row.timestamp = sqlite3_column_int64(statement.get(), 5);
        out->push_back(std::move(row));
    }
    if (step == SQLITE_DONE) return true;
    *err = engine_error(db, "Search failed");
    out->clear();
    return false;
}

// `rows` read whole, by id, each keeping its place and its count of runs. A row removed since
// (by another connection, between two searches) is a failure: the list must not show less.
bool complete_rows(const Store& store, std::vector<Entry>* rows, std::string* err) {
    if (rows->empty()) return true;
    std::vector<int64_t> ids;
    ids.reserve(rows->size());
    for (const Entry& row : *rows) ids.push_back(row.id);
    std::unordered_map<int64_t, Entry> whole;
    if (!rows_by_id(store.connection(), ids, &whole, err)) return false;
    for (Entry& row : *rows) {
        auto found = whole.find(row.id);
        if (found == whole.end()) {
            *err = "Search failed: a row went missing while it was read";
            return false;
        }
        int64_t runs = row.runs;
        row = std::move(found->second);
        row.runs = runs;
    }
    return true;
}

// Reads up to `count` more rows of the window's scope, past its last one.
bool read_window(const Store& store, RankedWindow* window, size_t count, std::string* err) {
    SearchRequest more = window->request;
    more.query.clear();
    more.offset = 0;
    more.limit = static_cast<int32_t>(count);
    if (!window->rows.empty()) more.older_than = window->rows.back().id;
    std::vector<WindowRow> rows;
    if (!read_ranked_rows(store, more, &rows, err)) return false;
    if (rows.size() < count) window->complete = true;
    if (window->has_below && !rows.empty()) {
        // The rows below that the window now holds are its matches; those past it stay, and
        // still are every match down to `below_end`.
        std::unordered_set<int64_t> read;
        for (const WindowRow& row : rows) read.insert(row.id);
        std::erase_if(window->below, [&read](const Entry& row) { return read.count(row.id) > 0; });
        if (!window->below_whole && read.count(window->below_end) > 0) window->has_below = false;
    }
    window->rows.reserve(window->rows.size() + rows.size());
    std::move(rows.begin(), rows.end(), std::back_inserter(window->rows));
    return true;
}

// Reads the matches of `request`'s pattern past the window's rows (past `below_end` once some
// were read) until the candidates number its limit.
bool read_below(const Store& store, const SearchRequest& request, RankedWindow* window, std::string* err) {
    const size_t wanted = static_cast<size_t>(request.limit);
    size_t have = window->matches.size() + window->below.size();
    if (have >= wanted || window->below_whole) return true;
    SearchRequest more = request;
    more.offset = 0;
    more.limit = static_cast<int32_t>(wanted - have);
    if (window->has_below) {
        more.older_than = window->below_end;
    } else if (!window->rows.empty()) {
        more.older_than = window->rows.back().id;
    }
    std::vector<Entry> rows;
    if (!search_newest(store, more, &rows, err, SearchPath::kAuto)) return false;
    window->has_below = true;
    window->below_whole = static_cast<int32_t>(rows.size()) < more.limit;
    if (!rows.empty()) window->below_end = rows.back().id;
    std::move(rows.begin(), rows.end(), std::back_inserter(window->below));
    return true;
}

// The newest `request.limit` rows of `request` (newest first, a substring pattern, every run),
// through the window of the scope's rows: its matches, read on as the key needs, then those
// below it. With `bounded` (the fuzzy match), the window holds at most kFuzzyWindow rows and
// nothing below it is looked at. The window is kept for the next query of the same filters.
bool window_candidates(const Store& store, const SearchRequest& request, bool bounded, RankedWindow* window,
                       std::vector<Entry>* out, std::string* err) {
    const size_t wanted = static_cast<size_t>(request.limit);
    const std::string pattern = search_pattern(request.query);
    if (!window->valid || unpaged(window->request) != unpaged(request)) {
        *window = RankedWindow{};
        window->valid = true;
        window->request = request;
    }
    const bool again = window->scanned_any && window->pattern == pattern;
    if (window->scanned_any && pattern_narrows(window->pattern, pattern)) {
        std::erase_if(window->matches,
                      [&](size_t i) { return !like_matches(pattern, window->rows[i].command); });
        std::erase_if(window->below, [&](const Entry& row) { return !like_matches(pattern, row.command); });
    } else {
        window->matches.clear();
        window->scanned = 0;
        window->has_below = window->below_whole = false;
        window->below.clear();
    }
    window->scanned_any = true;
    window->pattern = pattern;
    const size_t most = bounded ? kFuzzyWindow : kMostWindowRows;
    for (;;) {
        for (; window->scanned < window->rows.size() && window->matches.size() < wanted; window->scanned++) {
            if (like_matches(pattern, window->rows[window->scanned].command)) {
                window->matches.push_back(window->scanned);
            }
        }
        if (window->matches.size() >= wanted || window->complete || window->has_below) break;
        const size_t have = window->rows.size();
        size_t read = 0;
        if (have < kFirstWindowRows) {
            read = kFirstWindowRows - have;
        } else if (window->matches.empty()) {
            // No match yet: a rare text, found below the window; a fuzzy match reads on.
            read = bounded ? have : 0;
        } else {
            size_t foretold = (wanted - window->matches.size()) * have / window->matches.size();
            read = foretold + foretold / 4 + 100;
            if (!bounded && read > kMostWindowReadOn) read = 0;
        }
        read = std::min(read, most > have ? most - have : 0);
        if (read == 0) break;
        if (!read_window(store, window, read, err)) return false;
    }
    if (!bounded && window->matches.size() < wanted && !window->complete) {
        if (!read_below(store, request, window, err)) return false;
    }
    out->clear();
    // The rows as entries, with the columns ranking looks at (complete_rows reads the rest).
    const std::string session = request.here.session.value_or("");
    for (size_t i : window->matches) {
        const WindowRow& row = window->rows[i];
        Entry entry;
        entry.id = row.id;
        entry.command = row.command;
        entry.cwd = row.cwd;
        entry.exit_code = row.exit_code;
        entry.timestamp = row.timestamp;
        if (row.this_session) entry.session = session;
        out->push_back(std::move(entry));
    }
    for (const Entry& row : window->below) {
        if (out->size() >= wanted) break;
        out->push_back(row);
    }
    const size_t have = window->rows.size();
    if (again && !window->complete && have < most) {
        if (!read_window(store, window, std::min({have, kMostReadAhead, most - have}), err)) return false;
    }
    return true;
}

// One read transaction over the statements of a search that reads in several steps (the
// ranked orders' window and the rows below it), so that all of them see the same database:
// none when the connection is already in a transaction.
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite3* db)
        : db_(sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK ? db : nullptr) {}
    ~ReadSnapshot() {
        if (db_) sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite3* db_;
};

// `plain`: the file is not at the current schema, and the candidates are the plain
// statement's (plain_candidates).
bool search_ranked(const Store& store, const SearchRequest& asked, bool plain, std::vector<Entry>* out,
                   std::string* err, SearchKept* kept = nullptr) {
    ReadSnapshot snapshot(store.connection());
    bool fuzzy = asked.match == SearchMatch::kFuzzy;
    SearchRequest candidates = asked;
    candidates.order = SearchOrder::kNewest;
    candidates.match = SearchMatch::kSubstring;
    candidates.unique = false;
    candidates.reverse = false;
    candidates.offset = 0;
    candidates.limit = static_cast<int32_t>(kContextCandidates);
    if (fuzzy) candidates.query = fuzzy_candidates_query(asked.query);
    std::vector<Entry> rows;
    RankedWindow own;
    if (plain ? !plain_candidates(store, candidates, fuzzy, &rows, err)
              : !window_candidates(store, candidates, fuzzy, kept ? &kept->window : &own, &rows, err)) {
        return false;
    }
    if (asked.order == SearchOrder::kContext) {
        RankContext context;
        context.cwd = asked.here.directory;
        context.session = asked.here.session.value_or("");
        context.now = wall_clock_sec();
        Followers followers;
        const Followers* known = &followers;
        if (kept && kept->has_context && kept->context_session == asked.here.session) {
            context.previous_command = kept->previous_command;
            context.before_previous = kept->before_previous;
            known = &kept->followers;
        } else {
            if (!previous_commands(store.connection(), asked.here, plain ? store.has_order_key() : true, &context,
                                   err) ||
                !search_followers(store, context.previous_command, &followers, err)) {
                return false;
            }
            if (kept) {
                kept->has_context = true;
                kept->context_session = asked.here.session;
                kept->previous_command = context.previous_command;
                kept->before_previous = context.before_previous;
                kept->followers = std::move(followers);
                known = &kept->followers;
            }
        }
        rows = context_order(std::move(rows), context, *known, asked.query, fuzzy);
    } else {
        rows = fuzzy_order(std::move(rows), asked.query);
    }
    if (asked.unique) {
        // Each command's first row in the ranked order stands for it, with its runs among the rows read.
        std::unordered_map<std::string, size_t> first;
        std::vector<Entry> kept;
        for (Entry& row : rows) {
            auto [at, added] = first.emplace(row.command, kept.size());
            if (added) {
                row.runs = 1;
                kept.push_back(std::move(row));
            } else {
                kept[at->second].runs++;
            }
        }
        rows = std::move(kept);
    }
    if (asked.reverse) std::reverse(rows.begin(), rows.end());
    size_t limit = static_cast<size_t>(asked.limit < 1 ? kDefaultLimit : asked.limit);
    size_t offset = static_cast<size_t>(std::max<int32_t>(asked.offset, 0));
    for (size_t i = offset; i < rows.size() && out->size() < limit; i++) out->push_back(std::move(rows[i]));
    return complete_rows(store, out, err);
}

}  // namespace

bool search_run(const Store& store, const SearchRequest& request, std::vector<Entry>* out, std::string* err,
                SearchPath path) {
    out->clear();
    const bool plain = !schema_current(store);
    if (request.literal || (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring)) {
        return plain ? search_plain(store, request, out, err) : search_newest(store, request, out, err, path);
    }
    return search_ranked(store, request, plain, out, err);
}

bool search_run_kept(const Store& store, const SearchRequest& request, SearchKept* kept, std::vector<Entry>* out,
                     std::string* err) {
    out->clear();
    ReadSnapshot snapshot(store.connection());
    auto [data_version, changes] = database_stamp(store.connection());
    if (data_version != kept->data_version || changes != kept->changes) {
        *kept = SearchKept{};
        kept->data_version = data_version;
        kept->changes = changes;
    }
    kept->plain = !schema_current(store);
    if (kept->plain) {
        if (request.literal || (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring)) {
            return search_plain(store, request, out, err);
        }
        return search_ranked(store, request, true, out, err, kept);
    }
    if (request.literal) return search_newest(store, request, out, err, SearchPath::kAuto);
    if (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring) {
        bool served = false;
        if (!unique_from_window(store, request, &kept->unique, out, &served, err)) return false;
        if (served) return true;
        return newest_kept(store, request, kept, out, err);
    }
    return search_ranked(store, request, false, out, err, kept);
}

bool search_each(const Store& store, const SearchRequest& request, const std::function<bool(const Entry&)>& each,
                 std::string* err) {
    const bool current = schema_current(store);
    if (!request.literal && (request.order != SearchOrder::kNewest || request.match != SearchMatch::kSubstring)) {
        // The ranked orders hold their candidates in memory anyway, at most kContextCandidates.
        SearchRequest whole = request;
        whole.limit = INT32_MAX;
        whole.offset = 0;
        std::vector<Entry> rows;
        if (!search_ranked(store, whole, !current, &rows, err)) return false;
        for (const Entry& row : rows) {
            if (!each(row)) break;
        }
        return true;
    }
    sqlite3* db = store.connection();
    SearchRequest folded;
    std::string tree;
    if (!fold_scope(request, &folded, &tree)) return true;
    SearchPlan plan = search_plan(folded.query);
    Bound bound{folded, request.literal ? folded.query : plan.pattern, -1, 0, current || store.has_order_key(), tree};
    Statement statement;
    if (folded.unique) {
        statement = unique_statement(db, bound, current && !has_filter(folded) && tree.empty());
    } else {
        // The plain statement, along the index the walk of the same search would take.
        statement = plain_statement(db, bound, current ? walk_index(db, folded).name : "");
    }
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (!each(read_entry(statement.get()))) return true;
    }
    if (step == SQLITE_DONE) return true;
    *err = engine_error(db, "Search failed");
    return false;
}

std::string search_directory_named(std::string_view text, const std::string& here, const std::string& home) {
    if (text.empty()) return "";
    std::string path;
    if (text == "~" || text.starts_with("~/")) {
        path = home + "/" + std::string(text.substr(1));
    } else if (text.front() == '/') {
        path = std::string(text);
    } else {
        path = here + "/" + std::string(text);
    }
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string named;
    for (std::string_view part : parts) {
        named += '/';
        named += part;
    }
    return named.empty() ? "/" : named;
}
