// Every row of a search newest first (or oldest first): the plain walk in the order of the
// result along the index of its filters, or the substring index's candidates read by id in
// growing batches, or a walk along a filter's index that keeps the candidates; and the plain
// statement alone for a file not at the current schema. Private to src/search.
#pragma once
#include <string>
#include <vector>

#include "search/search.h"
#include "search/search_plan.h"
#include "search/search_sql.h"

// The index a walk in the order of the result takes, and the filters it holds: a walk
// along it checks those in the index alone, without reading the rows.
struct WalkIndex {
    std::string name;       // empty: the engine's choice
    SearchRequest held;     // the request's filters the index holds (no query)
    bool filtered = false;  // the index is a filter's: it holds one at least
};

// The full-text query of the plan, looked up among the index's terms where it needs them.
enum class Match { kQuery, kNone, kWalk, kFailed };

// The index a walk in the order of the result takes for `request`, and the filters it holds.
WalkIndex walk_index(sqlite3* db, const SearchRequest& request);
// kQuery with `match` set; kNone when no indexed row can match (only rows above the mark
// may); kWalk when the index does not narrow the search enough to pay.
Match plan_match(sqlite3* db, const SearchPlan& plan, std::string* match, std::string* err);
// The same conditions, order, limit and offset as the plain statement over the candidates
// `ids` (a JSON array) and, with `uncovered`, every row above the index's mark.
bool search_candidates(sqlite3* db, const Bound& bound, const std::string& ids, std::vector<Entry>* out,
                       std::string* err, bool uncovered = true);
// The rows in the order of the result, in the current schema (one row per command goes to
// search_unique).
bool search_newest(const Store& store, const SearchRequest& asked, std::vector<Entry>* out, std::string* err,
                   SearchPath path);
// The rows of a file that is not at the current schema: the plain statement, or for one row
// per command the grouping of the rows it leaves.
bool search_plain(const Store& store, const SearchRequest& asked, std::vector<Entry>* out, std::string* err);
