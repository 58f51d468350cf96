// Sync through a PostgreSQL database: the server's version, the key's check value, and one
// sync (pull and check every machine's chain of changes, then push this machine's
// deletions and rows not pushed yet as the next changes of its own chain), in batches,
// each of which the server or the store commits whole. Progress and results go back to
// the command; nothing here prints.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "sync/sync_pg.h"
#include "sync/sync_setup.h"
// How long a connection attempt waits for the server (unless the URL says otherwise).
constexpr int kConnectTimeoutSeconds = 5;

// Checks that the server was set up (`tarvik sync setup`) at this program's version and
// registers the role; false with `err` set, saying what to run when it was not.
bool sync_server_prepare(PgConnection& pg, std::string* err);

// The state of this role's key on the server.
enum class KeyState { kNone, kMatches, kOther };
bool sync_server_key_state(PgConnection& pg, const std::string& key, KeyState* state, std::string* err);
// Stores the check value sealed under `key` unless the role has one already.
bool sync_server_set_check(PgConnection& pg, const std::string& key, std::string* err);

// Progress of one stage ("pull", "push"): done out of total rows.
using SyncProgress = std::function<void(const char* stage, int64_t done, int64_t total)>;

struct SyncReport {
    int64_t pushed = 0;        // rows the server took from here
    int64_t pulled = 0;        // rows stored here from the server
    int64_t deleted_here = 0;  // rows deleted here, deleted on another machine
    int64_t deletions_sent = 0;
    int64_t already_deleted = 0;  // rows pulled whose ids were deleted here: not stored
    int64_t kept_out = 0;         // rows pulled that this machine's admission keeps out: not stored
    // Changes refused, each named (its machine and number, and why: a replay, a gap, out of
    // order, a fork, one that does not open); none of their batch was applied.
    std::vector<std::string> refused;
    bool identity_renewed = false;  // this file syncs under a new machine id
    // What a deletion pulled here left undone (the log held by readers, a purge that
    // failed); empty when it left no copy.
    std::string erase_left;
};

// One sync of `store` with the server on `pg` under `key` (whose check value must match):
// pulls every change committed after the cursor, checking each machine's chain, then
// pushes the deletions and the rows not pushed yet. `note_path` is the machine's note
// (sync_identity). A deletion pulled is an erase like any (Store::erase_within in each
// batch, Store::erase_settle with `purges` once the pull ends). False with `err` set on the
// first failure or the first change refused; what was done before it stays done (and is in
// `report`).
bool sync_run(Store& store, PgConnection& pg, const std::string& key, const std::string& note_path,
              const std::vector<ErasePurge>& purges,
              const SyncProgress& progress, SyncReport* report, std::string* err);

