// The server holds, per role (current_user, kept apart by row-level security): ids, a
// sequence number and ciphertext. Every push takes its sequence numbers from the role's
// counter row in the statement that inserts the rows, and that row stays locked until the
// statement commits: a role's rows therefore commit in the order of their numbers, and a
// pull that reads everything above its cursor in number order never passes over a row
// that commits later. A deleted row keeps its id (a tombstone, its ciphertext gone) and
// gets a new number, so that every machine pulls the deletion.
#include "sync/sync.h"

#include <map>
#include <sqlite3.h>
#include <cstdio>
#include "utils.h"

#include "admission/admission.h"
#include "store/search_index.h"
#include "sync/sync_seal.h"
#include "sync/sync_store.h"
#include "config.h"

namespace {

constexpr size_t kPushBatch = 1000;
// Rows of one pull statement and one local transaction: the random global ids touch most
// pages of their index in every transaction, so fewer, larger ones write far less.
constexpr int64_t kPullBatch = 10000;
constexpr const char* kCheckPlain = "tarvik sync key check 1";

// Each statement of the schema, in one transaction under a lock of its own.
constexpr const char* kServerSchema =
    "CREATE TABLE IF NOT EXISTS tarvik_schema (version integer NOT NULL, database_id text NOT NULL);"
    "INSERT INTO tarvik_schema (version, database_id) SELECT 1, md5(random()::text || clock_timestamp()::text)"
    " WHERE NOT EXISTS (SELECT 1 FROM tarvik_schema);"
    "CREATE TABLE IF NOT EXISTS tarvik_users (owner name PRIMARY KEY DEFAULT current_user,"
    " seq bigint NOT NULL DEFAULT 0, key_check bytea);"
    "CREATE TABLE IF NOT EXISTS tarvik_rows (owner name NOT NULL DEFAULT current_user, id bytea NOT NULL,"
    " seq bigint NOT NULL, sealed bytea, PRIMARY KEY (owner, id));"
    "CREATE INDEX IF NOT EXISTS tarvik_rows_seq ON tarvik_rows (owner, seq);"
    "ALTER TABLE tarvik_users ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE tarvik_users FORCE ROW LEVEL SECURITY;"
    "ALTER TABLE tarvik_rows ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE tarvik_rows FORCE ROW LEVEL SECURITY;"
    "DROP POLICY IF EXISTS tarvik_own ON tarvik_users;"
    "CREATE POLICY tarvik_own ON tarvik_users USING (owner = current_user) WITH CHECK (owner = current_user);"
    "DROP POLICY IF EXISTS tarvik_own ON tarvik_rows;"
    "CREATE POLICY tarvik_own ON tarvik_rows USING (owner = current_user) WITH CHECK (owner = current_user);"
    "GRANT SELECT ON tarvik_schema TO PUBLIC;"
    "GRANT SELECT, INSERT, UPDATE, DELETE ON tarvik_users, tarvik_rows TO PUBLIC;";

std::string push_sql(size_t rows) {
    std::string sql =
        "WITH counter AS (UPDATE tarvik_users SET seq = seq + $1 WHERE owner = current_user RETURNING seq - $1 AS base),"
        " added AS (INSERT INTO tarvik_rows (owner, id, seq, sealed) SELECT current_user, v.id, counter.base + v.n,"
        " v.sealed FROM counter, (VALUES ";
    for (size_t i = 0; i < rows; i++) {
        if (i > 0) sql += ", ";
        sql += "($" + std::to_string(2 + 2 * i) + "::bytea, " + std::to_string(i + 1) + "::bigint, $" +
               std::to_string(3 + 2 * i) + "::bytea)";
    }
    sql += ") AS v (id, n, sealed) ON CONFLICT (owner, id) DO NOTHING RETURNING 1)"
           " SELECT base, (SELECT count(*) FROM added) FROM counter;";
    return sql;
}

std::string tombstone_sql(size_t rows) {
    std::string sql =
        "WITH counter AS (UPDATE tarvik_users SET seq = seq + $1 WHERE owner = current_user RETURNING seq - $1 AS base),"
        " marked AS (INSERT INTO tarvik_rows (owner, id, seq, sealed) SELECT current_user, v.id, counter.base + v.n,"
        " NULL FROM counter, (VALUES ";
    for (size_t i = 0; i < rows; i++) {
        if (i > 0) sql += ", ";
        sql += "($" + std::to_string(2 + i) + "::bytea, " + std::to_string(i + 1) + "::bigint)";
    }
    sql += ") AS v (id, n) ON CONFLICT (owner, id) DO UPDATE SET sealed = NULL, seq = excluded.seq RETURNING 1)"
           " SELECT base, (SELECT count(*) FROM marked) FROM counter;";
    return sql;
}

PgParam bytes(const std::string& value) { return {value, true}; }

bool ensure_user(PgConnection& pg, std::string* err) {
    std::string reason;
    if (pg.exec("INSERT INTO tarvik_users (owner) VALUES (current_user) ON CONFLICT (owner) DO NOTHING;", &reason)) {
        return true;
    }
    *err = "The sync server refused this role's row: " + reason;
    return false;
}

// Moves the pull cursor over a push's own numbers when nothing else was committed between
// the last pull and the push: those rows are this machine's, and need not come back.
bool advance_over_own(Store& store, int64_t base, int64_t count, std::string* err) {
    if (sync_state_int(store, "pull_cursor") != base) return true;
    return sync_state_set(store, "pull_cursor", base + count, err);
}

bool pull(Store& store, PgConnection& pg, const std::string& key, const SyncProgress& progress, SyncReport* report,
          std::string* err) {
    int64_t cursor = sync_state_int(store, "pull_cursor");
    Admission admission = Admission::of_settings();
    PgResult counted;
    std::string reason;
    if (!pg.exec("SELECT count(*) FROM tarvik_rows WHERE owner = current_user AND seq > $1::bigint;",
                 {{std::to_string(cursor)}}, &counted, &reason)) {
        *err = "Pulling from the sync server failed: " + reason;
        return false;
    }
    int64_t total = counted.rows() > 0 ? counted.int64(0, 0) : 0;
    int64_t done = 0;
    const char* next_batch = "SELECT id, seq, sealed FROM tarvik_rows WHERE owner = current_user AND seq > $1::bigint"
                             " ORDER BY seq LIMIT $2::bigint;";
    auto ask = [&](int64_t after) {
        if (pg.send(next_batch, {{std::to_string(after)}, {std::to_string(kPullBatch)}}, &reason, true)) return true;
        *err = "Pulling from the sync server failed: " + reason;
        return false;
    };
    if (!ask(cursor)) return false;
    for (;;) {
        PgResult batch;
        if (!pg.receive(&batch, &reason)) {
            *err = "Pulling from the sync server failed: " + reason;
            return false;
        }
        int rows = batch.rows();
        if (rows == 0) return true;
        // The server reads the next batch while this one is opened and stored.
        if (!ask(batch.int64(rows - 1, 1))) return false;
        std::vector<SyncRow> opened;
        std::vector<std::string> tombstones;
        int64_t last = cursor;
        for (int i = 0; i < rows; i++) {
            std::string id = batch.value(i, 0);
            last = batch.int64(i, 1);
            if (batch.null(i, 2)) {
                tombstones.push_back(std::move(id));
                continue;
            }
            std::optional<std::string> plain = id.size() == kGlobalIdBytes ? sync_open(key, id, batch.value(i, 2))
                                                                           : std::nullopt;
            SyncRow row;
            if (!plain || !sync_row_decode(*plain, &row.entry)) {
                report->refused.push_back(sync_hex(id));
                continue;
            }
            // Opened whole, so sealed as it is: only now does this machine's admission decide
            // whether it is stored here. One kept out is not stored, and the cursor passes it.
            if (!admission.admits(row.entry.command)) {
                report->kept_out++;
                continue;
            }
            row.global_id = std::move(id);
            opened.push_back(std::move(row));
        }
        PullCounts counts;
        if (!sync_store_pulled(store, opened, tombstones, last, &counts, err)) return false;
        report->pulled += counts.stored;
        report->deleted_here += counts.removed;
        cursor = last;
        done += rows;
        if (progress) progress("pull", done, std::max(total, done));
    }
}

bool push_tombstones(Store& store, PgConnection& pg, SyncReport* report, std::string* err) {
    for (;;) {
        std::vector<std::string> ids;
        if (!sync_tombstones(store, kPushBatch, &ids, err)) return false;
        if (ids.empty()) return true;
        std::vector<PgParam> params{{std::to_string(ids.size())}};
        for (const std::string& id : ids) params.push_back(bytes(id));
        PgResult result;
        std::string reason;
        if (!pg.exec(tombstone_sql(ids.size()), params, &result, &reason)) {
            *err = "Pushing the deletions to the sync server failed: " + reason;
            return false;
        }
        if (result.rows() != 1) {
            *err = "Pushing the deletions to the sync server failed: this role has no counter row";
            return false;
        }
        if (!advance_over_own(store, result.int64(0, 0), static_cast<int64_t>(ids.size()), err)) return false;
        if (!sync_drop_tombstones(store, ids, err)) return false;
        report->deletions_sent += static_cast<int64_t>(ids.size());
    }
}

bool push_rows(Store& store, PgConnection& pg, const std::string& key, const SyncProgress& progress,
               SyncReport* report, std::string* err) {
    int64_t total = sync_unpushed_count(store);
    int64_t done = 0;
    int64_t after = 0;
    std::map<size_t, std::string> statements;
    for (;;) {
        std::vector<SyncRow> rows;
        if (!sync_unpushed(store, after, kPushBatch, &rows, err)) return false;
        if (rows.empty()) return true;
        std::vector<PgParam> params{{std::to_string(rows.size())}};
        params.reserve(1 + 2 * rows.size());
        std::vector<int64_t> ids;
        for (const SyncRow& row : rows) {
            params.push_back(bytes(row.global_id));
            params.push_back(bytes(sync_seal(key, row.global_id, sync_row_encode(row.entry, row.order_in_second))));
            ids.push_back(row.local_id);
        }
        std::string& sql = statements[rows.size()];
        if (sql.empty()) sql = push_sql(rows.size());
        PgResult result;
        std::string reason;
        if (!pg.exec(sql, params, &result, &reason)) {
            *err = "Pushing to the sync server failed: " + reason;
            return false;
        }
        if (result.rows() != 1) {
            *err = "Pushing to the sync server failed: this role has no counter row";
            return false;
        }
        if (!advance_over_own(store, result.int64(0, 0), static_cast<int64_t>(rows.size()), err)) return false;
        if (!sync_mark_pushed(store, ids, err)) return false;
        report->pushed += result.int64(0, 1);
        after = rows.back().local_id;
        done += static_cast<int64_t>(rows.size());
        if (progress) progress("push", done, std::max(total, done));
    }
}

}  // namespace

std::string sync_hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}

bool sync_server_prepare(PgConnection& pg, std::string* err) {
    std::string reason;
    PgResult found;
    if (!pg.exec("SELECT to_regclass('tarvik_schema') IS NOT NULL;", {}, &found, &reason)) {
        *err = "The sync server cannot be read: " + reason;
        return false;
    }
    bool present = found.rows() == 1 && found.value(0, 0) == "t";
    if (!present) {
        // The lock's number is tarvik's own; the second look under it sees what another
        // process made meanwhile.
        std::string sql = std::string("BEGIN; SELECT pg_advisory_xact_lock(7403172511);") + kServerSchema + "COMMIT;";
        if (!pg.exec(sql, &reason)) {
            pg.exec("ROLLBACK;", &reason);
            *err = "Cannot make tarvik's tables on the sync server (the role needs CREATE on the database's schema, "
                   "or the tables made by a role that has it): " + reason;
            return false;
        }
    }
    PgResult version;
    if (!pg.exec("SELECT max(version) FROM tarvik_schema;", {}, &version, &reason) || version.rows() != 1) {
        *err = "The sync server's tables cannot be read: " + reason;
        return false;
    }
    int64_t at = version.int64(0, 0);
    if (at > kServerSchemaVersion) {
        *err = "The sync server's tables are at version " + std::to_string(at) + ", newer than this tarvik's " +
               std::to_string(kServerSchemaVersion) + "; update tarvik on this machine.";
        return false;
    }
    return ensure_user(pg, err);
}

bool sync_server_key_state(PgConnection& pg, const std::string& key, KeyState* state, std::string* err) {
    PgResult result;
    std::string reason;
    if (!pg.exec("SELECT key_check FROM tarvik_users WHERE owner = current_user;", {}, &result, &reason, true)) {
        *err = "The sync server's key check cannot be read: " + reason;
        return false;
    }
    if (result.rows() == 0 || result.null(0, 0)) {
        *state = KeyState::kNone;
        return true;
    }
    std::optional<std::string> plain = sync_open(key, kKeyCheckContext, result.value(0, 0));
    *state = plain && *plain == kCheckPlain ? KeyState::kMatches : KeyState::kOther;
    return true;
}

bool sync_server_set_check(PgConnection& pg, const std::string& key, std::string* err) {
    std::string reason;
    std::string sealed = sync_seal(key, kKeyCheckContext, kCheckPlain);
    if (!pg.exec("UPDATE tarvik_users SET key_check = $1::bytea WHERE owner = current_user AND key_check IS NULL;",
                 {bytes(sealed)}, nullptr, &reason)) {
        *err = "The sync server refused the key check: " + reason;
        return false;
    }
    return true;
}

bool sync_run(Store& store, PgConnection& pg, const std::string& key, const SyncProgress& progress,
              SyncReport* report, std::string* err) {
    PgResult identity;
    std::string reason;
    if (!pg.exec("SELECT min(database_id) FROM tarvik_schema;", {}, &identity, &reason) || identity.rows() != 1) {
        *err = "The sync server's tables cannot be read: " + reason;
        return false;
    }
    std::string server = identity.value(0, 0);
    if (sync_state_text(store, "server") != server && !sync_reset_for_server(store, server, err)) return false;
    bool pulled_any = false;
    int64_t before = report->pulled;
    // The random global ids land all over their index: a cache that holds it saves a read
    // of the file for most rows of a long pull.
    sqlite3_exec(store.connection(), "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    // A pulled batch commits with the cursor that follows it: one lost to a crash of the
    // machine is pulled again, so its commit need not wait for the disk.
    std::optional<int64_t> synchronous = query_int(store.connection(), "PRAGMA synchronous;");
    sqlite3_exec(store.connection(), "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    bool pulled = pull(store, pg, key, progress, report, err);
    if (synchronous) {
        std::string restore = "PRAGMA synchronous = " + std::to_string(*synchronous) + ";";
        sqlite3_exec(store.connection(), restore.c_str(), nullptr, nullptr, nullptr);
    }
    if (!pulled) return false;
    pulled_any = report->pulled > before;
    if (report->deleted_here > 0 && !store_purge_deleted_text(store, report->deleted_here, err)) return false;
    if (!push_tombstones(store, pg, report, err)) return false;
    if (!push_rows(store, pg, key, progress, report, err)) return false;
    if (pulled_any) {
        std::string index_err;
        // The index covers the rows pulled now; a failure leaves them to the search's scan.
        search_index_catch_up(store, kSearchIndexLagAllowed,
                              [&](int64_t done, int64_t total) {
                                  if (progress) progress("index", done, total);
                              },
                              &index_err);
    }
    return true;
}
