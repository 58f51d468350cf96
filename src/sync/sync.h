// Sync through a PostgreSQL database: the server's tables and their version, the key's
// check value, and one sync (pull, then the tombstones and rows not pushed yet), in
// batches, each of which the server or the store commits whole. Progress and results go
// back to the command; nothing here prints.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "sync/sync_pg.h"

// The server's schema version this program makes and understands.
constexpr int kServerSchemaVersion = 1;
// How long a connection attempt waits for the server (unless the URL says otherwise).
constexpr int kConnectTimeoutSeconds = 5;

// Creates the server's tables (under an advisory lock, so that machines and users that
// start together make them once) or checks their version; false with `err` set.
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
    int64_t kept_out = 0;      // rows pulled that this machine's admission keeps out: not stored
    // Global ids (hex) of rows that did not open (another key, or changed on the server);
    // they are not stored.
    std::vector<std::string> refused;
};

// One sync of `store` with the server on `pg` under `key` (whose check value must match):
// pulls every row committed after the cursor, then pushes the deletions and the rows not
// pushed yet. False with `err` set on the first failure; what was done before it stays
// done (and is in `report`).
bool sync_run(Store& store, PgConnection& pg, const std::string& key, const SyncProgress& progress,
              SyncReport* report, std::string* err);

// Bytes as lower-case hex, for the ids a message names.
std::string sync_hex(const std::string& bytes);
