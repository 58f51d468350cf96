// The ranked orders (fuzzy, by context): the newest candidates that can match, ranked in
// memory, then the page asked for. Private to src/search.
#pragma once
#include <string>
#include <vector>

#include "search/search.h"
#include "search/search_windows.h"

// `plain`: the file is not at the current schema, and the candidates are the plain
// statement's (plain_candidates). `kept`: what the picker keeps, or null.
bool search_ranked(const Store& store, const SearchRequest& asked, bool plain, std::vector<Entry>* out,
                   std::string* err, KeptState* kept = nullptr);
