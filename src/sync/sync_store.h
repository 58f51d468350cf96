// The local side of sync, in the history database (schema version 7 on): the rows this
// machine has not pushed yet, the tombstones of deleted rows, the pull cursor, storing the
// rows pulled (through the store's insert, so that they reach the table of distinct
// commands like any row, and into the substring index in the batch's own transaction), and
// giving older rows their global ids in steps.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

// A row as it goes to or comes from the server.
struct SyncRow {
    int64_t local_id = 0;
    std::string global_id;  // kGlobalIdBytes bytes
    Entry entry;
    int64_t order_in_second = 0;
};

// Whether the store can take part in a sync: schema version 7, written. `err` says why not.
bool sync_store_ready(const Store& store, std::string* err);

// Gives the rows recorded before version 7 their global ids, in short transactions, with
// progress; a no-op once all have one. False with `err` set when a step fails.
bool sync_number_rows(Store& store, const Progress& progress, std::string* err);
// Whether rows without a global id remain (one index look).
bool sync_rows_unnumbered(const Store& store);

// Up to `most` rows not pushed yet with local ids above `after`, in id order.
bool sync_unpushed(const Store& store, int64_t after, size_t most, std::vector<SyncRow>* rows, std::string* err);
// How many rows are not pushed yet.
int64_t sync_unpushed_count(const Store& store);
// Marks the rows of these local ids as pushed.
bool sync_mark_pushed(Store& store, const std::vector<int64_t>& local_ids, std::string* err);

// The global ids of deleted rows not yet reported to the server (up to `most`), and
// dropping them once the server has them.
bool sync_tombstones(const Store& store, size_t most, std::vector<std::string>* ids, std::string* err);
bool sync_drop_tombstones(Store& store, const std::vector<std::string>& ids, std::string* err);

// A value of the sync state ("pull_cursor", "server"); none when it is not set.
std::optional<std::string> sync_state_text(const Store& store, const char* name);
int64_t sync_state_int(const Store& store, const char* name);
bool sync_state_set(Store& store, const char* name, const std::string& value, std::string* err);
bool sync_state_set(Store& store, const char* name, int64_t value, std::string* err);
// A server other than the one last synced with: every row is to be pushed to it, and its
// rows pulled from the start.
bool sync_reset_for_server(Store& store, const std::string& server, std::string* err);

// What storing a pulled batch did.
struct PullCounts {
    int64_t stored = 0;    // new rows
    int64_t present = 0;   // rows this machine had already (pushed from here or pulled before)
    int64_t removed = 0;   // rows deleted here by a tombstone
    // What the tombstones erased, over every batch stored with these counts: the caller
    // finishes it with Store::erase_settle once it is done pulling.
    EraseReport erased;
};

// In one transaction: stores the rows whose global ids are new here and not deleted here,
// indexes them for search (with the few rows above the index's mark before them; a longer
// lag is left to search_index_catch_up), erases the rows named by `tombstones`
// (Store::erase_within, keeping no tombstone of its own for them: they were deleted
// elsewhere), and sets the pull cursor to `cursor`. All or nothing: a failure leaves the
// store as it was, and `counts` as they were.
bool sync_store_pulled(Store& store, const std::vector<SyncRow>& rows, const std::vector<std::string>& tombstones,
                       int64_t cursor, PullCounts* counts, std::string* err);

