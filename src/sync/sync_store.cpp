// The invariant: a row of the history has exactly one global id in row_ids, given by the
// insert trigger or by sync_number_rows, and `pushed` is 1 only once the server has
// committed the row (or it came from there), in the transaction that moves the own chain's
// head past its change. So a sync killed after the server committed a push leaves the head
// behind the server's, and the next pull meets those changes as the next of this machine's
// chain and takes them as pushed (sync_adopt_own): nothing is pushed twice under two numbers.
#include "sync/sync_store.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "store/search_index.h"
#include "sync/sync_seal.h"
#include <sodium.h>
#include "utils.h"

namespace {

// This counts ids, not rows, so a span with gaps in its ids fills fewer. Each span is one
// transaction, which bounds how long the write lock is held at a time.
constexpr int64_t kNumberStepRows = 5000;

}  // namespace

// The caller must get true here before the other calls: sync_store_pulled, for one, reads the
// search index's lag on the strength of it. On false, `err` holds the whole message for the user.
bool sync_store_ready(const Store& store, std::string* err) {
    if (!store.writable()) {
        *err = "The history database cannot be written here, so it cannot sync.";
        return false;
    }
    if (!store.current()) {
        *err = "The history database is at schema version " + std::to_string(store.version()) +
               " and another process held its lock, so it could not be brought to version " +
               std::to_string(kSchemaVersion) + " for sync; try again.";
        return false;
    }
    return true;
}

// The rows still without a global id are those with unnumbered_from < id <= unnumbered_upto.
// Either bound reads as 0 when it is absent, so a file with neither has nothing to number (0 < 0
// is false).
bool sync_rows_unnumbered(const Store& store) {
    sqlite3* db = store.connection();
    int64_t from = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_from';").value_or(0);
    int64_t upto = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_upto';").value_or(0);
    return from < upto;
}

// Walks the unnumbered span upward, one transaction a step. The ids and the moved mark commit
// together, so a run that is stopped halfway goes on from the last committed step when called
// again.
bool sync_number_rows(Store& store, const Progress& progress, std::string* err) {
    sqlite3* db = store.connection();
    // randomblob runs anew for each selected row, and its 16 bytes are the length kGlobalIdBytes
    // gives. OR IGNORE passes over a row that row_ids refuses as a duplicate, so the step does not
    // fail on it.
    Statement fill(db,
                   "INSERT OR IGNORE INTO row_ids (id, global_id) SELECT id, randomblob(16) FROM history"
                   " WHERE id > ?1 AND id <= ?2;");
    Statement mark(db, "UPDATE sync_state SET value = ?1 WHERE name = 'unnumbered_from';");
    if (!fill.ok() || !mark.ok()) {
        *err = "Numbering the history for sync failed: " + engine_message(db);
        return false;
    }
    // -1 means not yet read. It is set once, from the first mark seen, and keeps progress relative
    // to where this call began.
    int64_t first = -1;
    for (;;) {
        // The write lock is taken before the bounds are read. With a plain BEGIN another process
        // could move the mark between the reads and the writes, and the mark set here could then
        // go backwards.
        if (!exec(db, "BEGIN IMMEDIATE;", err, "Numbering the history for sync failed")) return false;
        int64_t from = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_from';").value_or(0);
        int64_t upto = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_upto';").value_or(0);
        if (first < 0) first = from;
        // The one successful way out, also after the last full step, which comes round once more
        // to find the span empty. Nothing was written in this transaction, so a rollback is enough
        // to release the lock.
        if (from >= upto) {
            store.rollback();
            return true;
        }
        // With from 0 and upto 12000 the steps are 1 to 5000, 5001 to 10000 and 10001 to 12000;
        // the minimum keeps the last one from passing upto.
        int64_t to = std::min(upto, from + kNumberStepRows);
        sqlite3_bind_int64(fill.get(), 1, from);
        sqlite3_bind_int64(fill.get(), 2, to);
        sqlite3_bind_int64(mark.get(), 1, to);
        if (!step_done(fill.get(), err, "Numbering the history for sync failed") ||
            !step_done(mark.get(), err, "Numbering the history for sync failed") ||
            !exec(db, "COMMIT;", err, "Numbering the history for sync failed")) {
            store.rollback();
            return false;
        }
        // Called after the commit, so it reports only kept work and runs without the write lock. A
        // call that resumes at 5000 with upto 12000 reports 5000 of 7000, then 7000 of 7000.
        if (progress) progress(to - first, upto - first);
    }
}

// Reads one page of the rows to push, in order of local id. To get the next page the caller passes
// the last local_id as `after`; the first page needs a value below every id. The join leaves out
// an id whose history row is gone. After false, `rows` may hold part of a page and is not to be
// used.
bool sync_unpushed(const Store& store, int64_t after, size_t most, std::vector<SyncRow>* rows, std::string* err) {
    rows->clear();
    sqlite3* db = store.connection();
    Statement read(db,
                   "SELECT r.id, r.global_id, h.command, h.cwd, h.hostname, h.username, h.shell, h.session,"
                   " h.timestamp, h.order_in_second, h.exit_code, h.duration"
                   " FROM row_ids r JOIN history h ON h.id = r.id WHERE r.pushed = 0 AND r.id > ?1 ORDER BY r.id LIMIT ?2;");
    if (!read.ok()) {
        *err = "Reading the rows to push failed: " + engine_message(db);
        return false;
    }
    sqlite3_bind_int64(read.get(), 1, after);
    sqlite3_bind_int64(read.get(), 2, static_cast<int64_t>(most));
    int status;
    while ((status = sqlite3_step(read.get())) == SQLITE_ROW) {
        SyncRow row;
        sqlite3_stmt* s = read.get();
        row.local_id = sqlite3_column_int64(s, 0);
        row.global_id = column_text(s, 1);
        row.entry.command = column_text(s, 2);
        row.entry.cwd = column_text(s, 3);
        row.entry.hostname = column_text(s, 4);
        row.entry.username = column_text(s, 5);
        row.entry.shell = column_text(s, 6);
        row.entry.session = column_text(s, 7);
        row.entry.timestamp = sqlite3_column_int64(s, 8);
        // Kept beside the entry rather than in it, because sync_row_encode takes the place within
        // the second as an argument of its own.
        row.order_in_second = sqlite3_column_int64(s, 9);
        row.entry.exit_code = sqlite3_column_int(s, 10);
        row.entry.duration = sqlite3_column_int(s, 11);
        rows->push_back(std::move(row));
    }
    // The loop ends on anything but a row. Only SQLITE_DONE means the page is complete; without
    // this test a read error would pass for a short last page.
    if (status != SQLITE_DONE) {
        *err = "Reading the rows to push failed: " + engine_message(db);
        return false;
    }
    return true;
}

// Counts row_ids alone, without the join that sync_unpushed makes. A query that gives no value
// counts as 0.
int64_t sync_unpushed_count(const Store& store) {
    return query_int(store.connection(), "SELECT count(*) FROM row_ids WHERE pushed = 0;").value_or(0);
}

// There is no order and no cursor: a second call gives the same ids again until sync_pushed or
// sync_adopt_own has dropped them. The caller therefore settles one batch before it asks for the
// next.
bool sync_tombstones(const Store& store, size_t most, std::vector<std::string>* ids, std::string* err) {
    ids->clear();
    sqlite3* db = store.connection();
    Statement read(db, "SELECT global_id FROM sync_tombstones LIMIT ?1;");
    if (!read.ok()) {
        *err = "Reading the deleted rows failed: " + engine_message(db);
        return false;
    }
    sqlite3_bind_int64(read.get(), 1, static_cast<int64_t>(most));
    int status;
    while ((status = sqlite3_step(read.get())) == SQLITE_ROW) ids->push_back(column_text(read.get(), 0));
    if (status != SQLITE_DONE) {
        *err = "Reading the deleted rows failed: " + engine_message(db);
        return false;
    }
    return true;
}

// None stands for an absent name, a NULL value or a failed query, while a stored empty text comes
// back as a text. sync_identity_read turns none into an empty text itself.
std::optional<std::string> sync_state_text(const Store& store, const char* name) {
    Statement read(store.connection(), "SELECT value FROM sync_state WHERE name = ?1;");
    if (!read.ok()) return std::nullopt;
    sqlite3_bind_text(read.get(), 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(read.get()) != SQLITE_ROW || sqlite3_column_type(read.get(), 0) == SQLITE_NULL) return std::nullopt;
    return column_text(read.get(), 0);
}

// An absent name gives 0, the same as a stored 0, so this suits only values for which 0 is the
// right start, such as the pull cursor.
int64_t sync_state_int(const Store& store, const char* name) {
    Statement read(store.connection(), "SELECT value FROM sync_state WHERE name = ?1;");
    if (!read.ok()) return 0;
    sqlite3_bind_text(read.get(), 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(read.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(read.get(), 0);
}

namespace {

// Writes `text` when it is given and `number` otherwise, adding the name or replacing its value.
// It opens no transaction, so several values can be saved as one inside the caller's. The static
// binding is enough because the statement is stepped before `text` can go away.
bool set_state(Store& store, const char* name, const std::string* text, int64_t number, std::string* err) {
    sqlite3* db = store.connection();
    Statement write(db, "INSERT INTO sync_state (name, value) VALUES (?1, ?2)"
                        " ON CONFLICT (name) DO UPDATE SET value = excluded.value;");
    if (!write.ok()) {
        *err = "Saving the sync state failed: " + engine_message(db);
        return false;
    }
    sqlite3_bind_text(write.get(), 1, name, -1, SQLITE_STATIC);
    if (text) sqlite3_bind_text(write.get(), 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    else sqlite3_bind_int64(write.get(), 2, number);
    return step_done(write.get(), err, "Saving the sync state failed");
}

}  // namespace

bool sync_state_set(Store& store, const char* name, const std::string& value, std::string* err) {
    return set_state(store, name, &value, 0, err);
}

bool sync_state_set(Store& store, const char* name, int64_t value, std::string* err) {
    return set_state(store, name, nullptr, value, err);
}

// Puts every row back among those to push and starts the pull at 0, which takes in the server's
// first change, since its sequence numbers begin at 1. With 'machine' gone, the next sync_identity
// finds no identity, makes one and leaves `renewed` false. All of it is one transaction: a new
// server name with the old cursor would skip changes.
bool sync_reset_for_server(Store& store, const std::string& server, std::string* err) {
    if (!store.begin(err)) return false;
    // A new server: a chain of its own from a new identity, and no machine seen on it yet.
    // The deletions not sent stay to be sent; the ids deleted stay deleted.
    bool done = exec(store.connection(),
                    "UPDATE row_ids SET pushed = 0 WHERE pushed != 0; DELETE FROM sync_machines;"
                    " DELETE FROM sync_state WHERE name IN ('machine', 'chain_number', 'chain_link', 'machine_file');"
                    " INSERT INTO sync_state (name, value) VALUES ('check_held', 1)"
                    " ON CONFLICT (name) DO UPDATE SET value = 1;",
                    err, "Resetting the sync state failed") &&
                sync_state_set(store, "pull_cursor", int64_t{0}, err) && sync_state_set(store, "server", server, err);
    if (!done) {
        store.rollback();
        return false;
    }
    return store.commit(err);
}

namespace {

// Erases the rows of these global ids, inside the caller's transaction, and drops the
// tombstones their removal left: the other machines know of the deletion already.
bool forget_global_ids(Store& store, const std::vector<std::string>& global_ids, EraseReport* erased,
                       std::string* err) {
    // With no ids, `erased` stays as the caller made it and no statement is prepared.
    if (global_ids.empty()) return true;
    sqlite3* db = store.connection();
    Statement find(db, "SELECT id FROM row_ids WHERE global_id = ?1;");
    Statement untomb(db, "DELETE FROM sync_tombstones WHERE global_id = ?1;");
    if (!find.ok() || !untomb.ok()) {
        *err = engine_error(db, "Deleting rows failed");
        return false;
    }
    // The local ids are gathered first because erase_within takes them as one list.
    std::vector<int64_t> ids;
    for (const std::string& id : global_ids) {
        sqlite3_bind_blob(find.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        int status = sqlite3_step(find.get());
        // A global id with no row here is no error: the deletion may name a row that this machine
        // never stored, or has already erased.
        if (status == SQLITE_ROW) ids.push_back(sqlite3_column_int64(find.get(), 0));
        // The statement must be reset before it is bound again for the next id; the status was
        // saved above, so it can still be tested after the reset.
        sqlite3_reset(find.get());
        if (status != SQLITE_ROW && status != SQLITE_DONE) {
            *err = engine_error(db, "Deleting rows failed");
            return false;
        }
    }
    if (!ids.empty() && !store.erase_within(ids, erased, err)) return false;
    // Runs after the erasure, which is what leaves tombstones, and over all the ids rather than
    // only those found. So it also drops one that waited here because this machine had deleted the
    // same row itself.
    for (const std::string& id : global_ids) {
        sqlite3_bind_blob(untomb.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(untomb.get(), err, "Deleting rows failed")) return false;
    }
    return true;
}

// Indexes the rows above the substring index's mark and moves the mark to the top, inside
// the caller's transaction. Only when few rows were above the mark before the batch: a
// long lag left by another program is the catch-up's, in its short steps.
bool index_batch(Store& store, std::optional<int64_t> lag_before, std::string* err) {
    // Leaving the batch out is a success, not a failure: the mark then stays where it was, and the
    // rows above it are still known to need indexing.
    if (!lag_before || *lag_before > kSearchIndexLagAllowed) return true;
    // The insert has to come before the update, since it selects by the old mark. With the mark at
    // 90 and a batch that took ids 96 to 100, rows 91 to 100 are indexed and the mark becomes 100.
    // An empty history sets it to 0.
    return exec(store.connection(),
                "INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history"
                " WHERE id > (SELECT indexed_upto FROM history_fts_state);"
                "UPDATE history_fts_state SET indexed_upto = (SELECT coalesce(max(id), 0) FROM history);",
                err, "Indexing the pulled rows failed");
}

}  // namespace

// Stores one pulled batch in a single transaction: new rows with their ids, the search index, the
// deletions, the caller's own writes and the cursor. A failure on the way rolls all of it back, so
// the same batch can be pulled again from the old cursor.
bool sync_store_pulled(Store& store, const std::vector<SyncRow>& rows, const std::vector<std::string>& tombstones,
                       int64_t cursor, PullCounts* counts, std::string* err, const std::function<bool()>& within) {
    sqlite3* db = store.connection();
    // An id counts as known when its row is here, when its deletion still waits to be sent, or
    // when it was deleted earlier. Without the last two, a pull from cursor 0 would bring back
    // rows the user had deleted.
    Statement known(db, "SELECT EXISTS (SELECT 1 FROM row_ids WHERE global_id = ?1)"
                        " OR EXISTS (SELECT 1 FROM sync_tombstones WHERE global_id = ?1)"
                        " OR EXISTS (SELECT 1 FROM sync_deleted WHERE global_id = ?1);");
    // pushed is 1 from the start because the row came from the server; at 0, sync_unpushed would
    // offer it to be pushed again.
    Statement name(db, "INSERT INTO row_ids (id, global_id, pushed) VALUES (?2, ?1, 1);");
    if (!known.ok() || !name.ok()) {
        *err = "Storing the pulled rows failed: " + engine_message(db);
        return false;
    }
    if (!store.begin(err)) return false;
    auto fail = [&]() {
        store.rollback();
        return false;
    };
    // Measured before the first insert, or the batch's own rows would count as lag and index_batch
    // could refuse them.
    std::optional<int64_t> lag_before = search_index_lag(db);  // a file sync takes is current (sync_store_ready)
    // The insert trigger leaves the rows of this transaction to the loop below.
    if (!exec(db, "INSERT INTO sync_state (name, value) VALUES ('pulling', 1);", err, "Storing the pulled rows failed")) {
        return fail();
    }
    // These point into `rows`, which stays unchanged for the whole call, so no entry is copied
    // until its chunk is built.
    std::vector<const SyncRow*> fresh;
    std::unordered_set<std::string> seen;  // a batch names one id twice only if the server is broken
    for (const SyncRow& row : rows) {
        sqlite3_bind_blob(known.get(), 1, row.global_id.data(), static_cast<int>(row.global_id.size()), SQLITE_STATIC);
        if (sqlite3_step(known.get()) != SQLITE_ROW) {
            *err = "Storing the pulled rows failed: " + engine_message(db);
            sqlite3_reset(known.get());
            return fail();
        }
        // Read before the reset, after which the statement's columns can no longer be read.
        bool present = sqlite3_column_int(known.get(), 0) != 0;
        sqlite3_reset(known.get());
        // Only ids not yet in the store go into `seen`. A repeat within the batch is counted as
        // present, like a row held from before.
        if (present || !seen.insert(row.global_id).second) {
            counts->present++;
            continue;
        }
        fresh.push_back(&row);
    }
    // Chunks are no larger than one insert statement takes, because the ids below are worked out
    // from the last row id of a single statement.
    size_t chunk = store.rows_per_insert();
    for (size_t start = 0; start < fresh.size(); start += chunk) {
        size_t end = std::min(fresh.size(), start + chunk);
        std::vector<Entry> entries;
        for (size_t i = start; i < end; i++) entries.push_back(fresh[i]->entry);
        if (!store.add_all(entries, err)) return fail();
        // One statement's rows take consecutive ids under the write lock, its last one last.
        int64_t last = sqlite3_last_insert_rowid(db);
        // With last 107 and three entries, first is 105, and the entries get 105, 106 and 107 in
        // the order they were given. Each global id is tied to its row by this position alone.
        int64_t first = last - static_cast<int64_t>(entries.size()) + 1;
        for (size_t i = start; i < end; i++) {
            const std::string& id = fresh[i]->global_id;
            sqlite3_bind_blob(name.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(name.get(), 2, first + static_cast<int64_t>(i - start));
            if (!step_done(name.get(), err, "Storing the pulled rows failed")) return fail();
        }
        counts->stored += static_cast<int64_t>(entries.size());
    }
    // Added and removed within one transaction, the 'pulling' name is never seen by another
    // connection, and a rollback takes it away too. Were it left behind, the insert trigger would
    // go on leaving new rows without ids.
    if (!exec(db, "DELETE FROM sync_state WHERE name = 'pulling';", err, "Storing the pulled rows failed")) return fail();
    if (!index_batch(store, lag_before, err)) return fail();
    // The deletions come after the inserts, so a batch that carries both a row and its deletion
    // finds the row by its global id and erases it.
    EraseReport erased;
    if (!forget_global_ids(store, tombstones, &erased, err)) return fail();
    // Keeps the ids of rows never held here as well, so that such a row is refused if it arrives
    // later.
    if (!sync_remember_deleted(store, tombstones, err)) return fail();
    // The caller's hook may be empty. It runs inside the open transaction, so it must not begin or
    // commit one, and false undoes the whole batch.
    if (within && !within()) return fail();
    // Saved in the same commit as the rows: a cursor ahead of them would skip changes for good.
    if (!sync_state_set(store, "pull_cursor", cursor, err)) return fail();
    if (!store.commit(err)) return false;
    // Passed on only once the commit has held, since a rollback would have brought the erased rows
    // back.
    counts->removed += erased.removed;
    counts->erased.removed += erased.removed;
    counts->erased.texts.insert(counts->erased.texts.end(), erased.texts.begin(), erased.texts.end());
    return true;
}

namespace {

// The reverse of sync_hex, for lower-case digits only: "a7" gives 10 * 16 + 7 = 167. Empty text
// gives no bytes, and an odd last digit is dropped.
std::string bytes_of(const std::string& hex) {
    std::string bytes;
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return bytes;
}

// The history file's device and inode: a copy of the file (to another place or machine, or
// back from a backup by most tools) has others.
std::string file_place(const Store& store) {
    // SQLite gives no name or an empty one for a database without a file; that, or a failed stat,
    // gives an empty place. Device 2049 and inode 131 give "2049:131".
    const char* path = sqlite3_db_filename(store.connection(), "main");
    struct stat info {};
    if (!path || !*path || stat(path, &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Writes a new file in the same directory and renames it over the old one, so a reader finds
// either the old note or the whole new one.
bool write_note(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    FILE* file = fopen(temporary.c_str(), "w");
    if (!file) return false;
    bool written = fputs(text.c_str(), file) >= 0;
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // because buffered text may reach the disk only then.
    written = fclose(file) == 0 && written;
    return written && rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

// Opens no transaction: its callers drop the matching tombstones, and the ids must be kept in the
// same commit. Giving an id a second time is not an error.
bool sync_remember_deleted(Store& store, const std::vector<std::string>& global_ids, std::string* err) {
    sqlite3* db = store.connection();
    Statement keep(db, "INSERT OR IGNORE INTO sync_deleted (global_id) VALUES (?1);");
    if (!keep.ok()) {
        *err = "Keeping the deleted rows' ids failed: " + engine_message(db);
        return false;
    }
    for (const std::string& id : global_ids) {
        sqlite3_bind_blob(keep.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(keep.get(), err, "Keeping the deleted rows' ids failed")) return false;
    }
    return true;
}

// Looks in both places a deleted id can be: sync_tombstones until the deletion has been pushed,
// sync_deleted from then on.
bool sync_is_deleted(const Store& store, const std::string& global_id) {
    Statement read(store.connection(), "SELECT EXISTS (SELECT 1 FROM sync_deleted WHERE global_id = ?1)"
                                       " OR EXISTS (SELECT 1 FROM sync_tombstones WHERE global_id = ?1);");
    if (!read.ok()) return false;
    sqlite3_bind_blob(read.get(), 1, global_id.data(), static_cast<int>(global_id.size()), SQLITE_STATIC);
    return sqlite3_step(read.get()) == SQLITE_ROW && sqlite3_column_int(read.get(), 0) != 0;
}

// Deletions still waiting in sync_tombstones are not counted.
int64_t sync_deleted_count(const Store& store) {
    return query_int(store.connection(), "SELECT count(*) FROM sync_deleted;").value_or(0);
}

// The machine seen longest ago comes first; the machine's bytes settle ties, which keeps the order
// the same from call to call.
bool sync_machines_seen(const Store& store, std::vector<MachineSeen>* machines, std::string* err) {
    machines->clear();
    sqlite3* db = store.connection();
    Statement read(db, "SELECT machine, number, link, made_at, seen_at FROM sync_machines ORDER BY seen_at, machine;");
    if (!read.ok()) {
        *err = "Reading the machines seen failed: " + engine_message(db);
        return false;
    }
    while (sqlite3_step(read.get()) == SQLITE_ROW) {
        MachineSeen seen;
        seen.machine = column_text(read.get(), 0);
        seen.head.number = sqlite3_column_int64(read.get(), 1);
        seen.head.link = column_text(read.get(), 2);
        seen.made_at = sqlite3_column_int64(read.get(), 3);
        seen.seen_at = sqlite3_column_int64(read.get(), 4);
        machines->push_back(std::move(seen));
    }
    return true;
}

bool sync_machine_save(Store& store, const MachineSeen& seen, std::string* err) {
    sqlite3* db = store.connection();
    // Number and link are replaced together because they form one chain head. made_at never goes
    // back: with 500 stored, a change made at 300 leaves it at 500, while seen_at takes the new
    // value whatever it is.
    Statement write(db, "INSERT INTO sync_machines (machine, number, link, made_at, seen_at) VALUES (?1, ?2, ?3, ?4, ?5)"
                        " ON CONFLICT (machine) DO UPDATE SET number = excluded.number, link = excluded.link,"
                        " made_at = max(made_at, excluded.made_at), seen_at = excluded.seen_at;");
    if (!write.ok()) {
        *err = "Saving the machines seen failed: " + engine_message(db);
        return false;
    }
    sqlite3_bind_blob(write.get(), 1, seen.machine.data(), static_cast<int>(seen.machine.size()), SQLITE_STATIC);
    sqlite3_bind_int64(write.get(), 2, seen.head.number);
    sqlite3_bind_blob(write.get(), 3, seen.head.link.data(), static_cast<int>(seen.head.link.size()), SQLITE_STATIC);
    sqlite3_bind_int64(write.get(), 4, seen.made_at);
    sqlite3_bind_int64(write.get(), 5, seen.seen_at);
    return step_done(write.get(), err, "Saving the machines seen failed");
}

// Reads what is stored without checking it against the file's place or the note, which
// sync_identity does. With no identity stored, the machine is empty, so callers can test its size
// against kMachineBytes.
SyncIdentity sync_identity_read(const Store& store) {
    SyncIdentity identity;
    identity.machine = bytes_of(sync_state_text(store, "machine").value_or(""));
    identity.head.number = sync_state_int(store, "chain_number");
    identity.head.link = bytes_of(sync_state_text(store, "chain_link").value_or(""));
    return identity;
}

// The head is two rows of sync_state, so this must run inside a transaction: stopped between the
// two writes, it would leave a number beside another change's link.
bool sync_identity_save_head(Store& store, const ChainHead& head, std::string* err) {
    return sync_state_set(store, "chain_number", head.number, err) &&
           sync_state_set(store, "chain_link", sync_hex(head.link), err);
}

// Keeps the stored identity only if the database and the note outside it agree, and otherwise
// makes a new one. Two copies of a database that went on under one identity would give the same
// numbers to different changes, and the server holds a machine's number only once. After false,
// `identity` may hold values that were never saved.
bool sync_identity(Store& store, const std::string& note_path, SyncIdentity* identity, bool* renewed,
                   std::string* err) {
    *identity = sync_identity_read(store);
    *renewed = false;
    std::string place = file_place(store);
    std::string expected;
    FILE* file = fopen(note_path.c_str(), "r");
    char line[256] = {0};
    if (file) {
        if (!fgets(line, sizeof line, file)) line[0] = 0;
        fclose(file);
    }
    // %63s leaves room for the ending zero. The machine's hex has to fit in 63 characters, so
    // kMachineBytes can be at most 31. A missing or empty note matches no fields and so leads to a
    // new identity.
    char machine[64] = {0};
    long long number = -1;
    bool noted = sscanf(line, "%63s %lld", machine, &number) == 2;
    // The place catches a copied file, the number one put back in place: a note at 40 with a
    // database head at 25 means later changes were lost, so the chain cannot go on. A note at 40
    // with the head at 42 is fine, as the note is written after the commit and may lag.
    bool same = identity->machine.size() == kMachineBytes && sync_state_text(store, "machine_file") == place &&
                noted && sync_hex(identity->machine) == machine && number <= identity->head.number;
    if (!same) {
        // Taken before the machine is overwritten, so that `renewed` tells of an identity replaced
        // and not of the first one made.
        bool had = identity->machine.size() == kMachineBytes;
        identity->machine = std::string(kMachineBytes, '\0');
        randombytes_buf(identity->machine.data(), identity->machine.size());
        identity->head = ChainHead{};
        if (!store.begin(err)) return false;
        bool done = sync_state_set(store, "machine", sync_hex(identity->machine), err) &&
                    sync_state_set(store, "machine_file", place, err) && sync_identity_save_head(store, identity->head, err);
        if (!done) {
            store.rollback();
            return false;
        }
        if (!store.commit(err)) return false;
        *renewed = had;
    }
    // Written on each call, which brings a lagging note up to the head, and only after the commit:
    // a note naming a machine the database does not hold would force another identity at the next
    // call.
    if (sync_identity_note(note_path, *identity)) return true;
    *err = "Cannot write the machine's note " + note_path + ": " + strerror(errno);
    return false;
}

// The text is what sync_identity scans: the machine's hex, a space and the head's number. Call it
// only once that head is committed, since a note ahead of the database reads as a database put
// back from a backup.
bool sync_identity_note(const std::string& note_path, const SyncIdentity& identity) {
    return write_note(note_path, sync_hex(identity.machine) + " " + std::to_string(identity.head.number) + "\n");
}

// To be called once the server has committed the push. The marks, the dropped tombstones, the
// remembered ids, the new head and the caller's `within` share one transaction, so the head never
// claims a change whose row is still marked unpushed.
bool sync_pushed(Store& store, const std::vector<int64_t>& local_ids, const std::vector<std::string>& deleted,
                 const ChainHead& head, const std::function<bool()>& within, std::string* err) {
    sqlite3* db = store.connection();
    Statement mark(db, "UPDATE row_ids SET pushed = 1 WHERE id = ?1;");
    Statement drop(db, "DELETE FROM sync_tombstones WHERE global_id = ?1;");
    if (!mark.ok() || !drop.ok() || !store.begin(err)) {
        // The message of a failed begin is kept if there is one, so `err` should be empty on
        // entry.
        if (err->empty()) *err = "Marking the changes pushed failed: " + engine_message(db);
        return false;
    }
    for (int64_t id : local_ids) {
        sqlite3_bind_int64(mark.get(), 1, id);
        if (!step_done(mark.get(), err, "Marking the rows pushed failed")) {
            store.rollback();
            return false;
        }
    }
    // Each id moves from sync_tombstones to sync_deleted in one commit. In a gap between the two,
    // a pull could take the row for a new one and store it again.
    for (const std::string& id : deleted) {
        sqlite3_bind_blob(drop.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(drop.get(), err, "Dropping the deleted rows' ids failed")) {
            store.rollback();
            return false;
        }
    }
    if (!sync_remember_deleted(store, deleted, err) || !sync_identity_save_head(store, head, err) ||
        (within && !within())) {
        store.rollback();
        return false;
    }
    return store.commit(err);
}

// Does for changes pulled back from the server what sync_pushed does for those just sent, but
// finds rows by global id, the only id the server has. It neither begins nor rolls back, so the
// caller must hold a transaction and undo it on false.
bool sync_adopt_own(Store& store, const std::vector<std::string>& rows, const std::vector<std::string>& deleted,
                    const ChainHead& head, std::string* err) {
    sqlite3* db = store.connection();
    Statement mark(db, "UPDATE row_ids SET pushed = 1 WHERE global_id = ?1;");
    Statement drop(db, "DELETE FROM sync_tombstones WHERE global_id = ?1;");
    if (!mark.ok() || !drop.ok()) {
        *err = "Taking this machine's own changes back failed: " + engine_message(db);
        return false;
    }
    // An id whose row has since left row_ids updates nothing, and that is no failure.
    for (const std::string& id : rows) {
        sqlite3_bind_blob(mark.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(mark.get(), err, "Taking this machine's own changes back failed")) return false;
    }
    for (const std::string& id : deleted) {
        sqlite3_bind_blob(drop.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(drop.get(), err, "Taking this machine's own changes back failed")) return false;
    }
    // The head moves last, so it is reached only when every change up to it has been taken in.
    return sync_remember_deleted(store, deleted, err) && sync_identity_save_head(store, head, err);
}
