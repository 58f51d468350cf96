#include "search/stats.h"

#include <functional>
#include <sqlite3.h>

namespace {

// The range as seconds a row's timestamp is compared with: its second starts in the range
// when after <= second * 1000 < before, that is second >= ceil(after / 1000) and second <
// ceil(before / 1000).
int64_t ceil_seconds(int64_t ms) { return ms / 1000 + (ms % 1000 > 0 ? 1 : 0); }

std::string range_condition(const StatsRange& range, const char* joiner) {
    std::string sql;
    if (range.after_ms) sql += std::string(joiner) + " timestamp >= " + std::to_string(ceil_seconds(*range.after_ms));
    if (range.after_ms) joiner = " AND";
    if (range.before_ms) sql += std::string(joiner) + " timestamp < " + std::to_string(ceil_seconds(*range.before_ms));
    return sql;
}

bool unbounded(const StatsRange& range) { return !range.after_ms && !range.before_ms; }

// Runs `sql` (the numbers in it are this program's own), handing each row to `row`.
bool stats_query(sqlite3* db, const std::string& sql, int32_t limit, const std::function<void(sqlite3_stmt*)>& row,
                 std::string* err) {
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = std::string("Stats query failed: ") + engine_message(db);
        return false;
    }
    if (limit > 0) sqlite3_bind_int(statement.get(), 1, limit);
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) row(statement.get());
    if (status != SQLITE_DONE) {
        *err = std::string("Stats query failed: ") + engine_message(db);
        return false;
    }
    return true;
}

}  // namespace

// The counts walk indexes that hold what they count (the directory's, the host's, the
// time's), so that a history of a million rows is read without touching its rows; the most
// frequent commands of the whole history come from the table of distinct commands.
bool stats_top_commands(const Store& store, int32_t top, const StatsRange& range, std::vector<CommandCount>* out,
                        std::string* err) {
    out->clear();
    std::string sql = store.current() && unbounded(range)
                          ? "SELECT command, runs FROM command_runs"
                            " ORDER BY runs DESC, newest_time DESC, newest_order DESC, newest_id DESC LIMIT ?1;"
                          : "SELECT command, COUNT(*) AS c FROM history" + range_condition(range, " WHERE") +
                                " GROUP BY command ORDER BY c DESC, MAX(timestamp) DESC, MAX(id) DESC LIMIT ?1;";
    return stats_query(
        store.connection(), sql, top,
        [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); }, err);
}

bool stats_by_quarter_hour(const Store& store, const StatsRange& range, std::vector<QuarterCount>* out,
                           std::string* err) {
    out->clear();
    // The time's index gives the seconds in order, so the quarters are counted as they
    // pass: the engine's own GROUP BY would sort every row again.
    std::string sql = "SELECT timestamp FROM history WHERE timestamp > 0" + range_condition(range, " AND") +
                      " ORDER BY timestamp;";
    constexpr int64_t kQuarterSeconds = 900;
    return stats_query(
        store.connection(), sql, 0,
        [&](sqlite3_stmt* row) {
            int64_t quarter = sqlite3_column_int64(row, 0) / kQuarterSeconds * kQuarterSeconds;
            if (out->empty() || out->back().start != quarter) out->push_back({quarter, 0});
            out->back().count++;
        },
        err);
}

bool stats_top_directories(const Store& store, int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                           std::string* err) {
    out->clear();
    std::string sql = "SELECT cwd, COUNT(*) AS c FROM history WHERE cwd <> 'unknown'" + range_condition(range, " AND") +
                      " GROUP BY cwd ORDER BY c DESC, cwd LIMIT ?1;";
    return stats_query(
        store.connection(), sql, top,
        [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); }, err);
}

bool stats_top_hosts(const Store& store, int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                     std::string* err) {
    out->clear();
    std::string sql = "SELECT hostname, COUNT(*) AS c FROM history" + range_condition(range, " WHERE") +
                      " GROUP BY hostname ORDER BY c DESC, hostname LIMIT ?1;";
    return stats_query(
        store.connection(), sql, top,
        [&](sqlite3_stmt* row) { out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1)}); }, err);
}

bool stats_top_failures(const Store& store, int32_t top, const StatsRange& range, std::vector<CommandFailures>* out,
                        std::string* err) {
    out->clear();
    // Over the whole history the failures come from the exit status's index, which holds
    // the command, and the runs from the table of distinct commands.
    std::string sql =
        store.current() && unbounded(range)
            ? "SELECT f.command, r.runs, f.failed FROM (SELECT command, COUNT(*) AS failed FROM history"
              " WHERE exit_code <> 0 GROUP BY command) AS f JOIN command_runs AS r ON r.command = f.command"
              " ORDER BY f.failed DESC, r.runs, f.command LIMIT ?1;"
            : "SELECT command, COUNT(*) AS runs, SUM(exit_code <> 0) AS failed FROM history" +
                  range_condition(range, " WHERE") +
                  " GROUP BY command HAVING failed > 0 ORDER BY failed DESC, runs, command LIMIT ?1;";
    return stats_query(
        store.connection(), sql, top,
        [&](sqlite3_stmt* row) {
            out->push_back({column_text(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2)});
        },
        err);
}

