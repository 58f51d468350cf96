#include "search/search_unique.h"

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

#include "search/search_newest.h"
#include "search/search_plan.h"
#include "search/search_tree.h"
#include "store/search_index.h"

namespace {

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
        // rows this repetitive foretell too few commands by the last page ("run_test", see
        // bench/results.md), and reading on would only add to that.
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

}  // namespace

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

namespace {

// Where one row per command is read from the tables of each command's runs (see store.cpp):
// one host's table rows, one directory's, the directories of a tree (`keys`, merged), the
// whole range of a tree of many directories (`range`), or the whole history's (no table).
struct ScopeRuns {
    std::string table;   // empty: command_runs
    std::string column;  // the table's place column
    std::vector<std::string> keys;
    std::string range;  // a tree's directory: the table's rows in it and below it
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
    // Every other filter, a new one too, keeps the grouping of the rows.
    Filters others = request.filters;
    others.hostname.reset();
    others.cwd.reset();
    *usable = places == 1 && others == Filters{};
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
// when they are few; else those whose texts match, read from the whole table (its cost:
// bench/results.md, "The figures behind the search's choices"), which a text that many rows
// hold in few commands needs ("mk").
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

}  // namespace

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

namespace {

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

}  // namespace

// One row per command. Without a filter, the table of distinct commands is read in the
// order of their newest runs, a row each, the query checked on each command's text: as
// many rows as the page for a common text, never all of the history. When that finds no
// page soon, newest first, the search's own rows give the page while they hold enough
// distinct commands soon (unique_by_rows: a rare text, "fsck"); for a command run over and
// over, the whole table is read at once, its matches sorted ("--unique run_test", where the
// walk in order reads every row of the table through its index; see bench/results.md).
// With a filter, newest first, the search's own rows are tried the same way, and then the
// rows the conditions leave are grouped by command, which a session's, a directory's or a
// rare text's rows make quick and a host's may make slow. `path` kPlain takes the walk in
// order (or the grouping) alone, kIndex and kIndexAlong the whole table (or the grouping),
// for tests.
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
