#include "search/search_tree.h"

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

namespace {

// At most this many rows in a tree are read at once by id (a millisecond or two), in
// place of a walk in time order that checks each row's directory.
constexpr int64_t kFewTreeRows = 2000;

}  // namespace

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

namespace {

// A tree of at most this many directories is read as their rows merged in time order,
// each directory's along its index: the tree's rows alone, where the walk in time order
// reads every row of the history and checks its directory.
constexpr size_t kMostTreeDirectories = 64;

}  // namespace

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
