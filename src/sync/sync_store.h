// The local side of sync, in the history database (schema version 7 on; 11 for the ids
// deleted for good and the machines' chains): the rows this machine has not pushed yet,
// the tombstones of deleted rows, this file's machine identity, the pull cursor, storing the
// rows pulled (through the store's insert, so that they reach the table of distinct
// commands like any row, and into the substring index in the batch's own transaction), and
// giving older rows their global ids in steps.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "store/store.h"
#include "sync/sync_chain.h"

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

// The global ids of deleted rows not yet reported to the server (up to `most`); they go
// once the server has their deletions (sync_pushed).
bool sync_tombstones(const Store& store, size_t most, std::vector<std::string>* ids, std::string* err);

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

// In one transaction: stores the rows whose global ids are new here and not deleted here
// (nor ever deleted: sync_deleted),
// indexes them for search (with the few rows above the index's mark before them; a longer
// lag is left to search_index_catch_up), erases the rows named by `tombstones`
// (Store::erase_within, keeping no tombstone of its own for them: they were deleted
// elsewhere) and keeps their ids for good, runs `within` (the chains' state), and sets the
// pull cursor to `cursor`. All or nothing: a failure leaves the store as it was, and
// `counts` as they were.
bool sync_store_pulled(Store& store, const std::vector<SyncRow>& rows, const std::vector<std::string>& tombstones,
                       int64_t cursor, PullCounts* counts, std::string* err,
                       const std::function<bool()>& within = {});

// The ids deleted for good (inside the caller's transaction), whether an id is one of them
// or a deletion not sent yet, and how many there are.
bool sync_remember_deleted(Store& store, const std::vector<std::string>& global_ids, std::string* err);
bool sync_is_deleted(const Store& store, const std::string& global_id);
int64_t sync_deleted_count(const Store& store);

// A machine's chain as this machine accepted it: its head, the time sealed into the newest
// change, and when this machine saw it.
struct MachineSeen {
    std::string machine;
    ChainHead head;
    int64_t made_at = 0;
    int64_t seen_at = 0;
};
bool sync_machines_seen(const Store& store, std::vector<MachineSeen>* machines, std::string* err);
// Saves one machine's head (inside the caller's transaction).
bool sync_machine_save(Store& store, const MachineSeen& seen, std::string* err);

// This history file as a machine of sync: its random id and the head of its own chain as
// pushed. The id is bound to the file: the file's device and inode, and the note at
// `note_path` (in the state directory: the id and the number of its newest change pushed).
// A file without an id, copied elsewhere (another inode), or older than the note (restored
// from a backup: its chain is behind the one pushed from here) takes a new id, with
// `renewed` set when it had one: two files that went on from one id would fork its chain.
struct SyncIdentity {
    std::string machine;
    ChainHead head;
};
bool sync_identity(Store& store, const std::string& note_path, SyncIdentity* identity, bool* renewed,
                   std::string* err);
SyncIdentity sync_identity_read(const Store& store);
// Sets the own chain's head (inside the caller's transaction, or alone).
bool sync_identity_save_head(Store& store, const ChainHead& head, std::string* err);
// Writes the note after the file's head moved (false when it cannot be written).
bool sync_identity_note(const std::string& note_path, const SyncIdentity& identity);

// In one transaction once the server committed a push: the rows of `local_ids` pushed, the
// deletions of `deleted` sent (their ids kept for good), the own chain's head at `head`,
// then `within`.
bool sync_pushed(Store& store, const std::vector<int64_t>& local_ids, const std::vector<std::string>& deleted,
                 const ChainHead& head, const std::function<bool()>& within, std::string* err);
// This machine's own changes that a pull found committed beyond the head it knew (a sync
// stopped after the server committed a push): marks them pushed or sent and moves the head.
// Inside the caller's transaction.
bool sync_adopt_own(Store& store, const std::vector<std::string>& rows, const std::vector<std::string>& deleted,
                    const ChainHead& head, std::string* err);
