// What the context order knows of the session: its previous commands, and what ran next
// after a command's stem (search_followers, in search.h). Private to src/search.
#pragma once
#include <string>

#include "search/rank.h"
#include "search/search.h"

// The command this session ran last and the one before it, "" when none (or no session):
// the first two rows of the plain statement for the session (`keyed` as the plain
// statement's).
bool previous_commands(sqlite3* db, const SearchPlace& here, bool keyed, RankContext* context, std::string* err);
