// One row per command: each command's newest run among the search's rows, with how often it
// ran, from the table of distinct commands, the tables of each command's runs per host and
// per directory, the search's own rows, or the grouping of the rows the conditions leave.
// Private to src/search.
#pragma once
#include <string>
#include <vector>

#include "search/search.h"
#include "search/search_sql.h"

// One command's runs in a scope and its newest run there.
struct CommandRuns {
    int64_t command = 0, runs = 0, id = 0, time = 0, order = 0;
};

// The statement of one row per command over every matching row, bound: from the table of
// distinct commands (`table`: no filter) or grouping the rows the conditions leave.
Statement unique_statement(sqlite3* db, const Bound& bound, bool table);
// The history's rows of the page's newest runs, in the page's order, with their runs.
bool page_rows(sqlite3* db, const std::vector<CommandRuns>& page, std::vector<Entry>* out, std::string* err);
// One row per command for a request whose scope is folded (`tree` its tree, if any).
bool search_unique(const Store& store, const SearchRequest& request, const std::string& tree,
                   std::vector<Entry>* out, std::string* err, SearchPath path);
