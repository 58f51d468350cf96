// The substring index beside the history table: a trigram full-text table over the
// command, its schema (migration 2), bringing it up to date with the newest rows, and the
// look-ups among its terms. Its candidates are a superset of the LIKE matches; the search
// applies every condition again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

// The statements of migration 2; run by the store inside the migration's transaction.
const char* search_index_schema();

// Ids above the index's mark (rows it does not cover yet); none when it cannot be read.
std::optional<int64_t> search_index_lag(sqlite3* db);

// Whether a step of the catch-up waits out the connection's busy time-out for another
// process's write lock, or tries once and leaves the rest to the search's direct scan.
enum class LockWait { kBusyTimeout, kNever };

// When more than `lag_allowed` rows are above the mark, indexes all of them in short
// transactions (a short hold of the write lock each, with the lock left free between;
// bench/results.md, "Figures quoted by the code").
// Reports progress through `progress` (may be empty). False with `err` set when a step
// fails or the lock cannot be had; the index stays usable as it is.
bool search_index_catch_up(sqlite3* db, int64_t lag_allowed, const Progress& progress, std::string* err,
                           LockWait wait = LockWait::kBusyTimeout);
// The same for a store: nothing to do (true) when its file has no index or is of a newer
// schema, which this program reads but never writes.
bool search_index_catch_up(const Store& store, int64_t lag_allowed, const Progress& progress, std::string* err,
                           LockWait wait = LockWait::kBusyTimeout);

// Rows above the mark that a search reads one by one rather than indexing them first.
constexpr int64_t kSearchIndexLagAllowed = 2000;

// The ids of the rows the index does not cover yet, as a SELECT of one column `id`: a
// search reads them beside the candidates.
const char* search_index_uncovered_ids();

// What a look-up among the index's terms found.
enum class TermLookup {
    kFound,    // every term there is (perhaps none)
    kTooMany,  // more than the look-up may take: the text is common
    kFailed,   // the index could not be read; `err` says why
};

// The terms that every indexed command holding `run` (one or two characters of a query,
// in any case) holds one of: the trigrams beginning with it, the run folded as the
// tokenizer folds it. At most `most` of them.
TermLookup search_index_prefix_terms(sqlite3* db, const std::string& run, int most, std::vector<std::string>* terms,
                                     std::string* err);

// The terms that every indexed command holding `first`, any one character and `last`
// (two ASCII characters that are not wildcards) holds one of: the trigrams of that shape,
// found with at most `seeks_allowed` seeks among the terms.
TermLookup search_index_gap_terms(sqlite3* db, char first, char last, int seeks_allowed,
                                  std::vector<std::string>* terms, std::string* err);

// A full-text query: every group (of at least one term) is required, and a group is met
// by any one of its terms.
std::string search_index_match(const std::vector<std::vector<std::string>>& groups);

// The ids of the rows the index has for `match` (in no set order), up to `most` of them
// (negative: all). False with `err` set when the index cannot be read; `*too_many` tells
// whether there were `most` or more.
bool search_index_candidates(sqlite3* db, const std::string& match, int64_t most, std::vector<int64_t>* ids,
                             bool* too_many, std::string* err);

// The rows the index has for one query, read newest first (highest id first) in batches.
class CandidateReader {
public:
    // Prepares the reads; false with `err` set when the index cannot be read.
    bool open(sqlite3* db, const std::string& match, std::string* err);
    // Appends up to `count` ids below `below`, highest first; false with `err` set when a
    // read fails.
    bool read_below(int64_t below, int64_t count, std::vector<int64_t>* ids, std::string* err);

private:
    Statement statement_;
    std::string match_;
};
