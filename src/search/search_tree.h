// The scopes of a search as filters, and the tree scope's own ways: a tree (a directory and
// those below it) is a range of the directory column, read at once by id when its rows are
// few, or merged from its few directories along the directory's index. Private to src/search.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "search/search_sql.h"

// The scope as filters: the host's, the session's and the directory's are those filters
// (and a filter given beside one that differs leaves no row); the tree goes to `tree`.
// False when no row can match.
bool fold_scope(const SearchRequest& asked, SearchRequest* folded, std::string* tree);
// The ids of the tree's rows from the directory's index, when they are few (`few`).
bool tree_ids(sqlite3* db, const std::string& tree, std::vector<int64_t>* ids, bool* few, std::string* err);
// The directories of the tree that hold rows, when they are few (`few`).
bool tree_directories(sqlite3* db, const std::string& tree, std::vector<std::string>* directories, bool* few,
                      std::string* err);
// The search of a tree (no other directory filter) over its few `directories`, merged in
// the result's order.
bool search_tree_merged(sqlite3* db, const Bound& bound, const std::vector<std::string>& directories,
                        std::vector<Entry>* out, std::string* err);
