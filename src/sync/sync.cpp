// The server holds, per role, a list of changes in the order of a sequence number that the
// role's counter row hands out: every push takes its numbers in the statement that
// inserts its changes, and that row stays locked until the statement commits, so a role's
// changes commit in the order of their numbers, and a pull that reads everything above
// its cursor in that order never passes over a change that commits later. Nothing of a
// change is trusted but what opens under the key: each is sealed with its machine, its
// number in that machine's chain and the link of the change before it, so that a pull
// tells a replayed, dropped, reordered or forked change from the next one, and applies a
// batch only when every change in it is the next of its machine's chain.
#include "sync/sync.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <unordered_set>

#include "admission/admission.h"
#include "config.h"
#include "store/search_index.h"
#include "sync/sync_chain.h"
#include "sync/sync_seal.h"
#include "sync/sync_store.h"
#include "utils.h"

namespace {

constexpr size_t kPushBatch = 1000;
// Changes of one pull statement and one local transaction: the random global ids touch
// most pages of their index in every transaction, so fewer, larger ones write far less.
constexpr int64_t kPullBatch = 10000;
constexpr const char* kCheckPlain = "tarvik sync key check 1";
constexpr const char* kNotSetUp =
    "run the SQL that `tarvik sync setup` prints as a database administrator, once (or `tarvik sync setup --run` "
    "with an administrator's URL in TARVIK_SYNC_URL)";

PgParam bytes(const std::string& value) { return {value, true}; }

std::string short_hex(const std::string& machine) { return sync_hex(machine).substr(0, 12); }

// `SELECT f(ARRAY[$k::bytea, ...])`-style parameter lists, from `first`.
std::string bytea_array(size_t first, size_t count) {
    std::string sql = "ARRAY[";
    for (size_t i = 0; i < count; i++) {
        if (i > 0) sql += ", ";
        sql += '$';
        sql += std::to_string(first + i);
        sql += "::bytea";
    }
    sql += "]::bytea[]";
    return sql;
}

std::string push_sql(size_t changes) {
    return "SELECT tarvik.push($1::bytea, $2::bigint, $3::smallint[], " + bytea_array(4, changes) + ", " +
           bytea_array(4 + changes, changes) + ", " + bytea_array(4 + 2 * changes, changes) + ");";
}

SyncChange read_change(const PgResult& batch, int i) {
    SyncChange change;
    change.seq = batch.int64(i, 0);
    change.machine = batch.value(i, 1);
    change.number = batch.int64(i, 2);
    change.kind = static_cast<int>(batch.int64(i, 3));
    change.id = batch.value(i, 4);
    change.prev = batch.value(i, 5);
    change.sealed_null = batch.null(i, 6);
    if (!change.sealed_null) change.sealed = batch.value(i, 6);
    return change;
}

// The refusal of `change` as a message: which machine's change, and what is wrong with it.
std::string describe(ChainVerdict verdict, const SyncChange& change, const ChainHead& head, bool comes_later) {
    std::string name = "change " + std::to_string(change.number) + " of machine " + short_hex(change.machine);
    std::string at = " (this machine has seen its changes up to " + std::to_string(head.number) + ")";
    switch (verdict) {
    case ChainVerdict::kSeen:
        return name + " was seen before: the server sent it again" + at;
    case ChainVerdict::kFork:
        return name + " is a second, different change with its number: the machine's chain was forked" + at;
    case ChainVerdict::kGap:
        if (comes_later) {
            return name + " came out of order, before change " + std::to_string(head.number + 1) + at;
        }
        return name + " leaves a gap: changes " + std::to_string(head.number + 1) + " to " +
               std::to_string(change.number - 1) + " of that machine are missing from the middle" + at;
    case ChainVerdict::kAltered:
        if (change.kind == static_cast<int>(ChangeKind::kDeletion)) {
            return name + ", a deletion of row " + sync_hex(change.id) +
                   ", is not sealed under this key (forged, changed, or unsealed)";
        }
        if (sync_change_emptied(change)) {
            return name + " had its row " + sync_hex(change.id) + " emptied without a sealed deletion";
        }
        return name + " (row " + sync_hex(change.id) +
               ") does not open under this machine's key (sealed under another key, or changed on the server)";
    case ChainVerdict::kNext:
        break;
    }
    return name;
}

// The ids that the deletions above `cursor` name, from those that open: a machine learns
// the deletions before it stores rows, so that a row deleted later in the pull is never
// written here. Each is checked in its place in the chain by the pull itself.
bool announced_deletions(PgConnection& pg, const std::string& key, int64_t cursor,
                         std::unordered_set<std::string>* ids, std::string* err) {
    PgResult found;
    std::string reason;
    if (!pg.exec("SELECT * FROM tarvik.pull($1::bigint, 9223372036854775807, true);", {{std::to_string(cursor)}},
                 &found, &reason, true)) {
        *err = "Pulling from the sync server failed: " + reason;
        return false;
    }
    for (int i = 0; i < found.rows(); i++) {
        SyncChange change = read_change(found, i);
        int64_t made_at = 0;
        if (sync_change_open(key, change, &made_at)) ids->insert(change.id);
    }
    return true;
}

struct Chains {
    std::map<std::string, MachineSeen> seen;  // by machine id
    SyncIdentity own;
};

// `erased` gains what the deletions pulled erased, for the caller to settle.
bool pull(Store& store, PgConnection& pg, const std::string& key, Chains* chains, const SyncProgress& progress,
          SyncReport* report, EraseReport* erased, std::string* err) {
    int64_t cursor = sync_state_int(store, "pull_cursor");
    Admission admission = Admission::of_settings();
    PgResult counted;
    std::string reason;
    if (!pg.exec("SELECT tarvik.pending($1::bigint);", {{std::to_string(cursor)}}, &counted, &reason)) {
        *err = "Pulling from the sync server failed: " + reason;
        return false;
    }
    int64_t total = counted.rows() > 0 ? counted.int64(0, 0) : 0;
    if (total == 0) return true;
    std::unordered_set<std::string> announced;
    if (!announced_deletions(pg, key, cursor, &announced, err)) return false;
    int64_t done = 0;
    const char* next_batch = "SELECT * FROM tarvik.pull($1::bigint, $2::bigint, false);";
    auto ask = [&](int64_t after) {
        if (pg.send(next_batch, {{std::to_string(after)}, {std::to_string(kPullBatch)}}, &reason, true)) return true;
        *err = "Pulling from the sync server failed: " + reason;
        return false;
    };
    if (!ask(cursor)) return false;
    int64_t now = wall_clock_sec();
    for (;;) {
        PgResult batch;
        if (!pg.receive(&batch, &reason)) {
            *err = "Pulling from the sync server failed: " + reason;
            return false;
        }
        int rows = batch.rows();
        if (rows == 0) return true;
        // The server reads the next batch while this one is checked and stored.
        if (!ask(batch.int64(rows - 1, 0))) return false;
        std::vector<SyncChange> changes;
        changes.reserve(static_cast<size_t>(rows));
        for (int i = 0; i < rows; i++) changes.push_back(read_change(batch, i));
        std::map<std::string, MachineSeen> heads;  // the machines this batch moves
        std::vector<SyncRow> opened;
        std::vector<std::string> deletions, own_rows, own_deleted;
        ChainHead own_head = chains->own.head;
        for (size_t i = 0; i < changes.size(); i++) {
            const SyncChange& change = changes[i];
            auto at = heads.find(change.machine);
            if (at == heads.end()) {
                auto known = chains->seen.find(change.machine);
                MachineSeen start;
                start.machine = change.machine;
                if (known != chains->seen.end()) start = known->second;
                at = heads.emplace(change.machine, start).first;
            }
            MachineSeen& head = at->second;
            bool emptied = sync_change_emptied(change);
            bool deleted = emptied && (announced.count(change.id) > 0 || sync_is_deleted(store, change.id));
            std::string body;
            int64_t made_at = 0;
            ChainVerdict verdict = sync_chain_judge(key, head.head, change, deleted, &body, &made_at);
            Entry entry;
            bool row = change.kind == static_cast<int>(ChangeKind::kRow);
            // Sealed under the key yet not a row: only a broken client makes that.
            if (verdict == ChainVerdict::kNext && row && !emptied &&
                (change.id.size() != kGlobalIdBytes || !sync_row_decode(body, &entry))) {
                verdict = ChainVerdict::kAltered;
            }
            if (verdict != ChainVerdict::kNext) {
                bool later = false;
                for (size_t j = i + 1; j < changes.size() && !later; j++) {
                    later = changes[j].machine == change.machine && changes[j].number == head.head.number + 1;
                }
                report->refused.push_back(describe(verdict, change, head.head, later));
                *err = "The sync server's changes were refused, and nothing of their batch was applied here";
                return false;
            }
            head.head = {change.number, sync_change_link(change)};
            if (made_at > 0) head.made_at = made_at;
            head.seen_at = now;
            bool own_beyond = change.machine == chains->own.machine && change.number > own_head.number;
            if (own_beyond) own_head = head.head;
            if (change.kind == static_cast<int>(ChangeKind::kDeletion)) {
                deletions.push_back(change.id);
                if (own_beyond) own_deleted.push_back(change.id);
            } else if (!emptied) {
                if (own_beyond) own_rows.push_back(change.id);
                if (announced.count(change.id) > 0) {
                    report->already_deleted++;
                    continue;
                }
                // Checked against its chain and opened whole, so sealed as it is: only now does
                // this machine's admission decide whether it is stored here. One kept out is not
                // stored; the chain and the cursor pass it all the same.
                if (!admission.admits(entry.command)) {
                    report->kept_out++;
                    continue;
                }
                SyncRow row;
                row.global_id = change.id;
                row.entry = std::move(entry);
                opened.push_back(std::move(row));
            }
        }
        auto within = [&]() {
            for (auto& [machine, seen] : heads) {
                if (!sync_machine_save(store, seen, err)) return false;
            }
            if (own_head.number == chains->own.head.number) return true;
            return sync_adopt_own(store, own_rows, own_deleted, own_head, err);
        };
        PullCounts counts;
        int64_t last = changes.back().seq;
        if (!sync_store_pulled(store, opened, deletions, last, &counts, err, within)) return false;
        for (auto& [machine, seen] : heads) chains->seen[machine] = seen;
        chains->own.head = own_head;
        report->pulled += counts.stored;
        report->deleted_here += counts.removed;
        erased->removed += counts.erased.removed;
        erased->texts.insert(erased->texts.end(), counts.erased.texts.begin(), counts.erased.texts.end());
        cursor = last;
        done += rows;
        if (progress) progress("pull", done, std::max(total, done));
    }
}

// Pushes `changes` (numbered after the own chain's head) and records them here: `marked`
// local rows pushed, `deleted` ids sent. When nothing else was committed between the last
// pull and the push, the pull cursor moves over the push's own numbers, and the own chain
// counts as seen up to its head: those changes are this machine's and need not come back.
bool push_changes(Store& store, PgConnection& pg, Chains* chains, std::vector<SyncChange>& changes,
                  const std::vector<int64_t>& marked, const std::vector<std::string>& deleted, std::string* err) {
    ChainHead head = chains->own.head;
    if (!changes.empty()) {
        std::string kinds = "{";
        std::vector<PgParam> params{bytes(chains->own.machine), {std::to_string(changes.front().number)}, {}};
        for (size_t i = 0; i < changes.size(); i++) kinds += (i ? "," : "") + std::to_string(changes[i].kind);
        params[2] = {kinds + "}"};
        for (const SyncChange& change : changes) params.push_back(bytes(change.id));
        for (const SyncChange& change : changes) params.push_back(bytes(change.prev));
        for (const SyncChange& change : changes) params.push_back(bytes(change.sealed));
        PgResult result;
        std::string reason;
        if (!pg.exec(push_sql(changes.size()), params, &result, &reason)) {
            *err = pg.last_state() == "23505"
                       ? "The sync server already holds change " + std::to_string(changes.front().number) +
                             " (or a later one) of this machine, and did not send it at the pull: run `tarvik sync` "
                             "again; if this stays, the server withholds this machine's own changes"
                       : "Pushing to the sync server failed: " + reason;
            return false;
        }
        int64_t base = result.rows() == 1 ? result.int64(0, 0) : -1;
        head = {changes.back().number, sync_change_link(changes.back())};
        int64_t count = static_cast<int64_t>(changes.size());
        MachineSeen& own_seen = chains->seen[chains->own.machine];
        own_seen.machine = chains->own.machine;
        bool over_own = base >= 0 && sync_state_int(store, "pull_cursor") == base &&
                        own_seen.head.number == chains->own.head.number;
        MachineSeen moved = own_seen;
        moved.head = head;
        moved.seen_at = wall_clock_sec();
        moved.made_at = wall_clock_sec();
        auto within = [&]() {
            if (!over_own) return true;
            return sync_state_set(store, "pull_cursor", base + count, err) && sync_machine_save(store, moved, err);
        };
        if (!sync_pushed(store, marked, deleted, head, within, err)) return false;
        if (over_own) own_seen = moved;
    } else if (!sync_pushed(store, marked, deleted, head, {}, err)) {
        return false;
    }
    chains->own.head = head;
    return true;
}

// The next change of the own chain, sealed.
SyncChange next_change(const std::string& key, Chains* chains, const ChainHead& after, ChangeKind kind,
                       const std::string& id, std::string_view body) {
    SyncChange change;
    change.machine = chains->own.machine;
    change.number = after.number + 1;
    change.kind = static_cast<int>(kind);
    change.id = id;
    change.prev = after.number == 0 ? sync_chain_start() : after.link;
    sync_change_seal(key, wall_clock_sec(), body, &change);
    return change;
}

bool push_deletions(Store& store, PgConnection& pg, const std::string& key, Chains* chains, SyncReport* report,
                    std::string* err) {
    for (;;) {
        std::vector<std::string> ids;
        if (!sync_tombstones(store, kPushBatch, &ids, err)) return false;
        if (ids.empty()) return true;
        std::vector<SyncChange> changes;
        ChainHead after = chains->own.head;
        for (const std::string& id : ids) {
            changes.push_back(next_change(key, chains, after, ChangeKind::kDeletion, id, ""));
            after = {changes.back().number, sync_change_link(changes.back())};
        }
        if (!push_changes(store, pg, chains, changes, {}, ids, err)) return false;
        report->deletions_sent += static_cast<int64_t>(ids.size());
    }
}

// The ids among `rows` that the server holds already (asked only in the first push to a
// server, where another machine may have sent the same rows).
bool held_ids(PgConnection& pg, const std::vector<SyncRow>& rows, std::unordered_set<std::string>* held,
              std::string* err) {
    std::vector<PgParam> params;
    for (const SyncRow& row : rows) params.push_back(bytes(row.global_id));
    PgResult result;
    std::string reason;
    if (!pg.exec("SELECT * FROM tarvik.held(" + bytea_array(1, rows.size()) + ");", params, &result, &reason, true)) {
        *err = "Pushing to the sync server failed: " + reason;
        return false;
    }
    for (int i = 0; i < result.rows(); i++) held->insert(result.value(i, 0));
    return true;
}

bool push_rows(Store& store, PgConnection& pg, const std::string& key, Chains* chains, const SyncProgress& progress,
               SyncReport* report, std::string* err) {
    int64_t total = sync_unpushed_count(store);
    int64_t done = 0;
    int64_t after = 0;
    bool check_held = sync_state_int(store, "check_held") != 0;
    for (;;) {
        std::vector<SyncRow> rows;
        if (!sync_unpushed(store, after, kPushBatch, &rows, err)) return false;
        if (rows.empty()) break;
        std::unordered_set<std::string> held;
        if (check_held && !held_ids(pg, rows, &held, err)) return false;
        std::vector<SyncChange> changes;
        std::vector<int64_t> ids;
        ChainHead head = chains->own.head;
        for (const SyncRow& row : rows) {
            ids.push_back(row.local_id);
            if (held.count(row.global_id) > 0) continue;
            changes.push_back(next_change(key, chains, head, ChangeKind::kRow, row.global_id,
                                          sync_row_encode(row.entry, row.order_in_second)));
            head = {changes.back().number, sync_change_link(changes.back())};
        }
        if (!push_changes(store, pg, chains, changes, ids, {}, err)) return false;
        report->pushed += static_cast<int64_t>(changes.size());
        after = rows.back().local_id;
        done += static_cast<int64_t>(rows.size());
        if (progress) progress("push", done, std::max(total, done));
    }
    return !check_held || sync_state_set(store, "check_held", int64_t{0}, err);
}

}  // namespace

bool sync_server_prepare(PgConnection& pg, std::string* err) {
    std::string reason;
    PgResult found;
    if (!pg.exec("SELECT to_regclass('public.tarvik_schema') IS NOT NULL, to_regnamespace('tarvik') IS NOT NULL;", {},
                 &found, &reason)) {
        *err = "The sync server cannot be read: " + reason;
        return false;
    }
    if (found.rows() != 1 || found.value(0, 0) != "t") {
        *err = std::string("The sync server is not set up for tarvik: ") + kNotSetUp + ".";
        return false;
    }
    PgResult version;
    if (!pg.exec("SELECT max(version) FROM public.tarvik_schema;", {}, &version, &reason) || version.rows() != 1) {
        *err = "The sync server's tables cannot be read: " + reason;
        return false;
    }
    int64_t at = version.int64(0, 0);
    if (at > kServerSchemaVersion) {
        *err = "The sync server's tables are at version " + std::to_string(at) + ", newer than this tarvik's " +
               std::to_string(kServerSchemaVersion) + "; update tarvik on this machine.";
        return false;
    }
    if (at < kServerSchemaVersion || found.value(0, 1) != "t") {
        *err = "The sync server holds tarvik's tables of version " + std::to_string(at) +
               ", owned by the role that made them and taking unsealed deletions; to move it to version " +
               std::to_string(kServerSchemaVersion) + ", " + kNotSetUp +
               ". Each machine's next sync then sends its history to it again.";
        return false;
    }
    if (!pg.exec("SELECT tarvik.join();", &reason)) {
        *err = "The sync server refused this role's row: " + reason;
        return false;
    }
    return true;
}

bool sync_server_key_state(PgConnection& pg, const std::string& key, KeyState* state, std::string* err) {
    PgResult result;
    std::string reason;
    if (!pg.exec("SELECT tarvik.key_check();", {}, &result, &reason, true)) {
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
    if (!pg.exec("SELECT tarvik.set_key_check($1::bytea);", {bytes(sealed)}, nullptr, &reason)) {
        *err = "The sync server refused the key check: " + reason;
        return false;
    }
    return true;
}

bool sync_run(Store& store, PgConnection& pg, const std::string& key, const std::string& note_path,
              const std::vector<ErasePurge>& purges,
              const SyncProgress& progress, SyncReport* report, std::string* err) {
    PgResult identity;
    std::string reason;
    if (!pg.exec("SELECT min(database_id) FROM public.tarvik_schema;", {}, &identity, &reason) ||
        identity.rows() != 1) {
        *err = "The sync server's tables cannot be read: " + reason;
        return false;
    }
    std::string server = identity.value(0, 0);
    if (sync_state_text(store, "server") != server && !sync_reset_for_server(store, server, err)) return false;
    Chains chains;
    if (!sync_identity(store, note_path, &chains.own, &report->identity_renewed, err)) return false;
    std::vector<MachineSeen> seen;
    if (!sync_machines_seen(store, &seen, err)) return false;
    for (MachineSeen& machine : seen) chains.seen[machine.machine] = std::move(machine);
    int64_t before = report->pulled;
    // The random global ids land all over their index: a cache that holds it saves a read
    // of the file for most rows of a long pull.
    sqlite3_exec(store.connection(), "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    // A pulled batch commits with the cursor that follows it: one lost to a crash of the
    // machine is pulled again, so its commit need not wait for the disk.
    std::optional<int64_t> synchronous = query_int(store.connection(), "PRAGMA synchronous;");
    sqlite3_exec(store.connection(), "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    EraseReport erased;
    bool pulled = pull(store, pg, key, &chains, progress, report, &erased, err);
    if (synchronous) {
        std::string restore = "PRAGMA synchronous = " + std::to_string(*synchronous) + ";";
        sqlite3_exec(store.connection(), restore.c_str(), nullptr, nullptr, nullptr);
    }
    // The batches committed before a failure erased their rows all the same.
    store.erase_settle(&erased, purges, &report->erase_left);
    bool noted = false;
    auto note = [&]() {
        if (!noted) sync_identity_note(note_path, chains.own);
        noted = true;
    };
    if (!pulled) {
        note();
        return false;
    }
    bool pulled_any = report->pulled > before;
    bool done = push_deletions(store, pg, key, &chains, report, err) &&
                push_rows(store, pg, key, &chains, progress, report, err);
    note();
    if (!done) return false;
    if (pulled_any) {
        std::string index_err;
        // The index covers the rows pulled now; a failure leaves them to the search's scan.
        search_index_catch_up(store, kSearchIndexLagAllowed,
                              [&](int64_t done_rows, int64_t total) {
                                  if (progress) progress("index", done_rows, total);
                              },
                              &index_err);
    }
    return true;
}
