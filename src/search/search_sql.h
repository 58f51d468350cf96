// The SQL of a search, shared by its ways: a request's conditions as (fragment, values)
// pairs, so that a statement's text and its bindings come from one list; the plain
// statement every way must equal; reading a statement's rows within a time budget; rows
// by id. Private to src/search; it knows nothing of which way a search takes.
#pragma once
#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/search.h"
#include "store/store.h"
#include "utils.h"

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

// The progress handler of a walk with a budget (a WalkBudget): non-zero once it is spent.
int check_budget(void* data);

enum class Walk { kDone, kInterrupted, kFailed };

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

// The directory's tree as a range of the directory column (see TreeRange).
TreeRange tree_range(const std::string& directory);
// Whether the request narrows the rows beyond its query and its tree: the table of distinct
// commands counts every row, and serves one row per command only without these.
bool has_filter(const SearchRequest& request);
// Whether the fast ways may read the file: it is at the current schema, as opened or since.
bool schema_current(const Store& store);
// Whether the file has the order key now, as the plain statement orders by it: as opened,
// or since another process migrated it that far.
bool has_order_key_now(const Store& store);
// The conditions of the request after `first`, as a WHERE clause; `table` qualifies the
// columns ("" or "h.").
std::string where_text(const Bound& bound, const std::string& table, const std::string& first = "1=1");
// The result's order by the rows' key, newest first unless reversed.
std::string order_text(const Bound& bound, const std::string& table);
// Binds the candidates (a JSON array, first) when there are some, then the conditions'
// values, from parameter `index` on; returns the number after the last.
int bind_conditions(sqlite3_stmt* statement, const Bound& bound, const std::string* candidates, int index);
// bind_conditions from 1, then the limit and the offset.
void bind_request(sqlite3_stmt* statement, const Bound& bound, const std::string* candidates, int64_t limit,
                  int64_t offset);
// The row of a statement that selects kColumns (and, for one row per command, "runs").
Entry read_entry(sqlite3_stmt* statement);
// Steps the statement from its start into `out`. With a budget, the walk is interrupted
// once the budget is spent (`out` then holds part of the result). A failed step leaves
// `out` empty: the result is whole or none.
Walk read_rows(sqlite3_stmt* statement, WalkBudget* budget, std::vector<Entry>* out, std::string* err);
// The ids as a JSON array, which json_each reads as a table.
std::string json_ids(const std::vector<int64_t>& ids);
std::string indexed_by(const std::string& index);
// The plain statement, bound (see search_sql.cpp).
Statement plain_statement(sqlite3* db, const Bound& bound, const std::string& index = "");
// The history's rows of `ids`, whole, by id; an id without a row is left out.
bool rows_by_id(sqlite3* db, const std::vector<int64_t>& ids, std::unordered_map<int64_t, Entry>* rows,
                std::string* err);
