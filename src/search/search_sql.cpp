// Every way to a result gives the rows of one plain statement: the request's conditions,
// in the order of the rows' key (see store.cpp), newest first (ties: the higher id first)
// or oldest first (ties: the lower id first), its limit and offset. The conditions are a
// list of (fragment, values): the statement's text is their fragments, its bindings their
// values, in the same order.
#include "search/search_sql.h"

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
#include <variant>


TreeRange tree_range(const std::string& directory) {
    std::string low = !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    std::string high = low;
    high.back() = '0';
    return {low, high};
}

namespace {

// A row keeps its time in whole seconds: it is at or after the time `ms` when its second is
// at or after the first whole second from `ms` on, and before `ms` when its second is
// before that one (the division rounds towards zero, which is up below zero).
int64_t row_seconds_from(int64_t ms) { return ms / 1000 + (ms % 1000 > 0 ? 1 : 0); }

}  // namespace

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

bool has_order_key_now(const Store& store) {
    return store.has_order_key() || query_int(store.connection(), "PRAGMA user_version;").value_or(0) >= 4;
}


namespace {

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

}  // namespace

// The conditions of the request after `first`, as a WHERE clause.
std::string where_text(const Bound& bound, const std::string& table, const std::string& first) {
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

std::string indexed_by(const std::string& index) { return index.empty() ? "" : " INDEXED BY " + index; }

// The plain statement, bound: the request's conditions over the history table, in the order
// of the rows' key, its limit and offset. Along no named index it reads a file of every
// schema version (`bound.keyed` for a file with the order key), and it is the one way a
// file that is not at the current schema is searched; every other way gives its rows.
Statement plain_statement(sqlite3* db, const Bound& bound, const std::string& index) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM history" + indexed_by(index) +
                      where_text(bound, "") + order_text(bound, "") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (statement.ok()) bind_request(statement.get(), bound, nullptr, bound.limit, bound.offset);
    return statement;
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
