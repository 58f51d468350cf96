// The substring index beside the history table: a trigram full-text table over the
// command, its schema (migration 2), bringing it up to date with the newest rows, and the
// look-ups among its terms. Its candidates are a superset of the LIKE matches; the search
// applies every condition again.
#pragma once
#include <cstdint>
#include <string>

#include "store.h"

// The statements of migration 2; run by the store inside the migration's transaction.
const char* search_index_schema();

// Ids above the index's mark (rows it does not cover yet); none when it cannot be read.
std::optional<int64_t> search_index_lag(sqlite3* db);

// Indexes the rows above the mark in short transactions (a few milliseconds of write lock
// each, with the lock left free between them) until at most `lag_allowed` are left.
// Reports progress through `progress` (may be empty). False with `err` set when a step
// fails or the lock cannot be had; the index stays usable as it is.
bool search_index_catch_up(sqlite3* db, int64_t lag_allowed, const Progress& progress, std::string* err);

// Rows above the mark that a search reads one by one rather than indexing them first.
constexpr int64_t kSearchIndexLagAllowed = 2000;
