// The invariant: a row of the history has exactly one global id in row_ids, given by the
// insert trigger or by sync_number_rows, and `pushed` is 1 only once the server has
// committed the row (or it came from there). So a sync killed anywhere pushes again at
// worst what the server already holds, which the server ignores by its id.
#include "sync/sync_store.h"

#include <sqlite3.h>

#include <unordered_set>

#include "store/search_index.h"
#include "sync/sync_seal.h"
#include "utils.h"

namespace {

constexpr int64_t kNumberStepRows = 5000;

bool run(sqlite3* db, const char* sql, std::string* err, const char* what) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *err = std::string(what) + ": " + (message ? message : engine_message(db));
    sqlite3_free(message);
    return false;
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

bool step_done(sqlite3* db, sqlite3_stmt* statement, std::string* err, const char* what) {
    int status = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (status == SQLITE_DONE || status == SQLITE_ROW) return true;
    *err = std::string(what) + ": " + engine_message(db);
    return false;
}

}  // namespace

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

bool sync_rows_unnumbered(const Store& store) {
    sqlite3* db = store.connection();
    int64_t from = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_from';").value_or(0);
    int64_t upto = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_upto';").value_or(0);
    return from < upto;
}

bool sync_number_rows(Store& store, const Progress& progress, std::string* err) {
    sqlite3* db = store.connection();
    Statement fill(db,
                   "INSERT OR IGNORE INTO row_ids (id, global_id) SELECT id, randomblob(16) FROM history"
                   " WHERE id > ?1 AND id <= ?2;");
    Statement mark(db, "UPDATE sync_state SET value = ?1 WHERE name = 'unnumbered_from';");
    if (!fill.ok() || !mark.ok()) {
        *err = "Numbering the history for sync failed: " + engine_message(db);
        return false;
    }
    int64_t first = -1;
    for (;;) {
        if (!run(db, "BEGIN IMMEDIATE;", err, "Numbering the history for sync failed")) return false;
        int64_t from = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_from';").value_or(0);
        int64_t upto = query_int(db, "SELECT value FROM sync_state WHERE name = 'unnumbered_upto';").value_or(0);
        if (first < 0) first = from;
        if (from >= upto) {
            store.rollback();
            return true;
        }
        int64_t to = std::min(upto, from + kNumberStepRows);
        sqlite3_bind_int64(fill.get(), 1, from);
        sqlite3_bind_int64(fill.get(), 2, to);
        sqlite3_bind_int64(mark.get(), 1, to);
        if (!step_done(db, fill.get(), err, "Numbering the history for sync failed") ||
            !step_done(db, mark.get(), err, "Numbering the history for sync failed") ||
            !run(db, "COMMIT;", err, "Numbering the history for sync failed")) {
            store.rollback();
            return false;
        }
        if (progress) progress(to - first, upto - first);
    }
}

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
        row.order_in_second = sqlite3_column_int64(s, 9);
        row.entry.exit_code = sqlite3_column_int(s, 10);
        row.entry.duration = sqlite3_column_int(s, 11);
        rows->push_back(std::move(row));
    }
    if (status != SQLITE_DONE) {
        *err = "Reading the rows to push failed: " + engine_message(db);
        return false;
    }
    return true;
}

int64_t sync_unpushed_count(const Store& store) {
    return query_int(store.connection(), "SELECT count(*) FROM row_ids WHERE pushed = 0;").value_or(0);
}

bool sync_mark_pushed(Store& store, const std::vector<int64_t>& local_ids, std::string* err) {
    sqlite3* db = store.connection();
    Statement mark(db, "UPDATE row_ids SET pushed = 1 WHERE id = ?1;");
    if (!mark.ok() || !store.begin(err)) {
        if (err->empty()) *err = "Marking the rows pushed failed: " + engine_message(db);
        return false;
    }
    for (int64_t id : local_ids) {
        sqlite3_bind_int64(mark.get(), 1, id);
        if (!step_done(db, mark.get(), err, "Marking the rows pushed failed")) {
            store.rollback();
            return false;
        }
    }
    return store.commit(err);
}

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

bool sync_drop_tombstones(Store& store, const std::vector<std::string>& ids, std::string* err) {
    sqlite3* db = store.connection();
    Statement drop(db, "DELETE FROM sync_tombstones WHERE global_id = ?1;");
    if (!drop.ok() || !store.begin(err)) {
        if (err->empty()) *err = "Dropping the deleted rows' ids failed: " + engine_message(db);
        return false;
    }
    for (const std::string& id : ids) {
        sqlite3_bind_blob(drop.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(db, drop.get(), err, "Dropping the deleted rows' ids failed")) {
            store.rollback();
            return false;
        }
    }
    return store.commit(err);
}

std::optional<std::string> sync_state_text(const Store& store, const char* name) {
    Statement read(store.connection(), "SELECT value FROM sync_state WHERE name = ?1;");
    if (!read.ok()) return std::nullopt;
    sqlite3_bind_text(read.get(), 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(read.get()) != SQLITE_ROW || sqlite3_column_type(read.get(), 0) == SQLITE_NULL) return std::nullopt;
    return column_text(read.get(), 0);
}

int64_t sync_state_int(const Store& store, const char* name) {
    Statement read(store.connection(), "SELECT value FROM sync_state WHERE name = ?1;");
    if (!read.ok()) return 0;
    sqlite3_bind_text(read.get(), 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(read.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(read.get(), 0);
}

namespace {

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
    return step_done(db, write.get(), err, "Saving the sync state failed");
}

}  // namespace

bool sync_state_set(Store& store, const char* name, const std::string& value, std::string* err) {
    return set_state(store, name, &value, 0, err);
}

bool sync_state_set(Store& store, const char* name, int64_t value, std::string* err) {
    return set_state(store, name, nullptr, value, err);
}

bool sync_reset_for_server(Store& store, const std::string& server, std::string* err) {
    if (!store.begin(err)) return false;
    bool done = run(store.connection(), "UPDATE row_ids SET pushed = 0 WHERE pushed != 0; DELETE FROM sync_tombstones;",
                    err, "Resetting the sync state failed") &&
                sync_state_set(store, "pull_cursor", int64_t{0}, err) && sync_state_set(store, "server", server, err);
    if (!done) {
        store.rollback();
        return false;
    }
    return store.commit(err);
}

bool store_forget_global_ids(Store& store, const std::vector<std::string>& global_ids, int64_t* removed,
                             std::string* err) {
    sqlite3* db = store.connection();
    *removed = 0;
    if (global_ids.empty()) return true;
    // Pages freed by the deletes are overwritten with zeros, not left holding the text.
    if (!run(db, "PRAGMA secure_delete = ON;", err, "Deleting rows failed")) return false;
    Statement remove(db, "DELETE FROM history WHERE id = (SELECT id FROM row_ids WHERE global_id = ?1);");
    Statement untomb(db, "DELETE FROM sync_tombstones WHERE global_id = ?1;");
    if (!remove.ok() || !untomb.ok()) {
        *err = "Deleting rows failed: " + engine_message(db);
        return false;
    }
    for (const std::string& id : global_ids) {
        sqlite3_bind_blob(remove.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(db, remove.get(), err, "Deleting rows failed")) return false;
        *removed += sqlite3_changes(db) > 0 ? 1 : 0;
        sqlite3_bind_blob(untomb.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (!step_done(db, untomb.get(), err, "Deleting rows failed")) return false;
    }
    return true;
}

bool store_purge_deleted_text(Store& store, int64_t removed, std::string* err) {
    sqlite3* db = store.connection();
    // Which of them had failed is not known here: the exit status's index is rebuilt as for all.
    if (const char* step = store.rewrite_erased(removed, removed)) {
        *err = step + engine_message(db);
        return false;
    }
    return run(db, "PRAGMA wal_checkpoint(TRUNCATE);", err, "Checkpointing the history failed");
}

namespace {

// Indexes the rows above the substring index's mark and moves the mark to the top, inside
// the caller's transaction. Only when few rows were above the mark before the batch: a
// long lag left by another program is the catch-up's, in its short steps.
bool index_batch(Store& store, std::optional<int64_t> lag_before, std::string* err) {
    if (!store.has_search_index() || !lag_before || *lag_before > kSearchIndexLagAllowed) return true;
    return run(store.connection(),
               "INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history"
               " WHERE id > (SELECT indexed_upto FROM history_fts_state);"
               "UPDATE history_fts_state SET indexed_upto = (SELECT coalesce(max(id), 0) FROM history);",
               err, "Indexing the pulled rows failed");
}

}  // namespace

bool sync_store_pulled(Store& store, const std::vector<SyncRow>& rows, const std::vector<std::string>& tombstones,
                       int64_t cursor, PullCounts* counts, std::string* err) {
    sqlite3* db = store.connection();
    Statement known(db, "SELECT EXISTS (SELECT 1 FROM row_ids WHERE global_id = ?1)"
                        " OR EXISTS (SELECT 1 FROM sync_tombstones WHERE global_id = ?1);");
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
    std::optional<int64_t> lag_before = store.has_search_index() ? search_index_lag(db) : std::nullopt;
    // The insert trigger leaves the rows of this transaction to the loop below.
    if (!run(db, "INSERT INTO sync_state (name, value) VALUES ('pulling', 1);", err, "Storing the pulled rows failed")) {
        return fail();
    }
    std::vector<const SyncRow*> fresh;
    std::unordered_set<std::string> seen;  // a batch names one id twice only if the server is broken
    for (const SyncRow& row : rows) {
        sqlite3_bind_blob(known.get(), 1, row.global_id.data(), static_cast<int>(row.global_id.size()), SQLITE_STATIC);
        if (sqlite3_step(known.get()) != SQLITE_ROW) {
            *err = "Storing the pulled rows failed: " + engine_message(db);
            sqlite3_reset(known.get());
            return fail();
        }
        bool present = sqlite3_column_int(known.get(), 0) != 0;
        sqlite3_reset(known.get());
        if (present || !seen.insert(row.global_id).second) {
            counts->present++;
            continue;
        }
        fresh.push_back(&row);
    }
    size_t chunk = store.rows_per_insert();
    for (size_t start = 0; start < fresh.size(); start += chunk) {
        size_t end = std::min(fresh.size(), start + chunk);
        std::vector<Entry> entries;
        for (size_t i = start; i < end; i++) entries.push_back(fresh[i]->entry);
        if (!store.add_all(entries, err)) return fail();
        // One statement's rows take consecutive ids under the write lock, its last one last.
        int64_t last = sqlite3_last_insert_rowid(db);
        int64_t first = last - static_cast<int64_t>(entries.size()) + 1;
        for (size_t i = start; i < end; i++) {
            const std::string& id = fresh[i]->global_id;
            sqlite3_bind_blob(name.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(name.get(), 2, first + static_cast<int64_t>(i - start));
            if (!step_done(db, name.get(), err, "Storing the pulled rows failed")) return fail();
        }
        counts->stored += static_cast<int64_t>(entries.size());
    }
    if (!run(db, "DELETE FROM sync_state WHERE name = 'pulling';", err, "Storing the pulled rows failed")) return fail();
    if (!index_batch(store, lag_before, err)) return fail();
    int64_t removed = 0;
    if (!store_forget_global_ids(store, tombstones, &removed, err)) return fail();
    if (!sync_state_set(store, "pull_cursor", cursor, err)) return fail();
    if (!store.commit(err)) return false;
    counts->removed += removed;
    return true;
}
