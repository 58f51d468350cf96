// History search: a request (query and filters) becomes rows of the history table, newest
// first, through the plan of search_plan and, where it pays, the substring index.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

// The parameters of one search.
struct SearchRequest {
    std::string query;                    // substring of the command (LIKE); empty: any
    std::optional<std::string> cwd;       // exact; none: any
    std::optional<std::string> hostname;  // exact; none: any
    std::optional<std::string> session;   // exact; none: any
    std::optional<int32_t> exit_code;     // exact; none: any
    int32_t limit = 20;                   // below 1 means 100
    int32_t offset = 0;
    bool reverse = false;                 // oldest first
};

// The ways to the same result: the plain statement; the candidates of the substring index
// read by id (newest first, in growing batches); or a walk in the order of the result
// that keeps the candidates. kAuto picks the cheapest; the others exist so that tests can
// compare them.
enum class SearchPath { kAuto, kPlain, kIndex, kIndexAlong };

// Runs the search, newest first by the rows' order key (see Store::add; ties: the higher
// id first) unless `reverse` (oldest first, ties the lower id first). On failure returns
// false with `err` set to one message ("Search prepare failed: ...", "Search failed:
// ..."); a failed read in the middle of the search is a failure, never a shorter list.
bool search_run(const Store& store, const SearchRequest& request, std::vector<Entry>* out, std::string* err,
                SearchPath path = SearchPath::kAuto);
