// What the picker keeps holds only while no connection has changed the database since it
// was read: each search looks at the database's stamp first and forgets what went stale.
#include "search/search_windows.h"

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
#include <memory>

#include "search/search_newest.h"
#include "search/search_plan.h"
#include "search/search_ranked.h"
#include "search/search_sql.h"

// A request without its query and its page: what a kept result or window is of, so that
// two requests differing in those alone are equal.
SearchRequest unpaged(SearchRequest request) {
    request.query.clear();
    request.limit = 0;
    request.offset = 0;
    return request;
}

namespace {

// The database as this connection sees it now: changed by another connection when
// data_version moved, by this one when its count of changes did.
std::pair<int64_t, int64_t> database_stamp(sqlite3* db) {
    return {query_int(db, "PRAGMA data_version;").value_or(-2), sqlite3_total_changes64(db)};
}

// The rows of search_newest for `request` (no literal text), from the kept result of a
// search that held every match of a shorter query when there is one: its rows that match
// this pattern, through the engine's own LIKE. Keeps this result when it holds every match.
bool newest_kept(const Store& store, const SearchRequest& request, KeptState* kept, std::vector<Entry>* out,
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

}  // namespace

SearchKept::SearchKept() : state(std::make_unique<KeptState>()) {}
SearchKept::~SearchKept() = default;
SearchKept::SearchKept(SearchKept&&) noexcept = default;
SearchKept& SearchKept::operator=(SearchKept&&) noexcept = default;

bool search_run_kept(const Store& store, const SearchRequest& request, SearchKept* kept, std::vector<Entry>* out,
                     std::string* err) {
    out->clear();
    ReadSnapshot snapshot(store.connection());
    auto [data_version, changes] = database_stamp(store.connection());
    KeptState* state = kept->state.get();
    if (data_version != state->data_version || changes != state->changes) {
        *state = KeptState{};
        state->data_version = data_version;
        state->changes = changes;
    }
    kept->plain = !schema_current(store);
    if (kept->plain) {
        if (request.literal || (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring)) {
            return search_plain(store, request, out, err);
        }
        return search_ranked(store, request, true, out, err, state);
    }
    if (request.literal) return search_newest(store, request, out, err, SearchPath::kAuto);
    if (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring) {
        bool served = false;
        if (!unique_from_window(store, request, &state->unique, out, &served, err)) return false;
        if (served) return true;
        return newest_kept(store, request, state, out, err);
    }
    return search_ranked(store, request, false, out, err, state);
}
