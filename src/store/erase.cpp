// Erasing rows so that no copy of their text is left, the one way every removal of text
// takes (a delete, the picker's, a deletion pulled by sync).
//
// The rows go in one transaction with the rewrite of the substring index: a crash leaves
// the rows and every copy of their text, or neither. Deleting a row from the index only
// adds a tombstone beside the segments that hold its terms, and only a merge into the
// oldest segment drops both; 'optimize' merges every segment into one (its time at a
// million rows: bench/results.md, "Figures quoted by the code"). A 'merge' would rewrite no
// less: rows spread over the history have terms in every segment. The freed pages and cells
// are overwritten as they are freed (secure_delete on; "fast" leaves the pages it puts on
// the free list as they were, and writes no fewer). With the schema's own triggers, their
// work is done for all the rows at once: row by row it took longer than the removal itself,
// and the removal kept a statement journal, the old content of every page it changed (the
// deleted text too) in a temporary file. The log holds the pages the rows were written with
// (and, until a checkpoint, the new ones): a TRUNCATE checkpoint copies it into the file
// and cuts it to nothing, once no reader still reads from it. Only then do the caller's
// purges run, over the copies kept outside the file. The figures are in bench/results.md
// (delete).
#include "store/store.h"

#include <algorithm>
#include <ctime>
#include <sqlite3.h>

#include "store/gather_vfs.h"
#include "utils.h"

namespace {

// Pages kept in memory while rows are erased: the removal of rows spread over a large
// history touches pages all over every index, each of them read and written once (how
// many: bench/results.md, "Figures quoted by the code"); the cache grows only as far as the
// work needs. Below this a page changed twice is written to the log twice.
constexpr int kEraseCacheKib = 262144;
// The file is read through a mapping while rows are erased: pages all over it are read
// once each, without a copy through a system call for each.
constexpr int64_t kEraseMapBytes = int64_t{1} << 30;
// How long the log may stay held by readers before it is left for the next checkpoint,
// and the pause between tries.
constexpr int64_t kEmptyLogWaitMs = 2000;
constexpr long kEmptyLogPauseMs = 10;

// Sets a pragma of the connection for the object's lifetime, and puts its value back.
class PragmaFor {
public:
    PragmaFor(sqlite3* db, const char* name, int64_t value) : db_(db), name_(name) {
        saved_ = query_int(db, ("PRAGMA " + name_ + ";").c_str());
        exec(db, ("PRAGMA " + name_ + " = " + std::to_string(value) + ";").c_str(), nullptr);
    }
    ~PragmaFor() {
        if (saved_) exec(db_, ("PRAGMA " + name_ + " = " + std::to_string(*saved_) + ";").c_str(), nullptr);
    }
    PragmaFor(const PragmaFor&) = delete;
    PragmaFor& operator=(const PragmaFor&) = delete;

private:
    sqlite3* db_;
    std::string name_;
    std::optional<int64_t> saved_;
};

// Gathers the connection's writes for the object's lifetime (see gather_vfs.h); where it
// cannot (another VFS, a sync below FULL) the writes go as they come.
class GatherFor {
public:
    explicit GatherFor(sqlite3* db) : db_(db), on_(gather_writes(db, true) == SQLITE_OK) {}
    ~GatherFor() {
        if (on_) gather_writes(db_, false);
    }
    GatherFor(const GatherFor&) = delete;
    GatherFor& operator=(const GatherFor&) = delete;

private:
    sqlite3* db_;
    bool on_;
};

// Overwrites what the connection's log gives back when truncated, for the object's lifetime.
class ScrubLogFor {
public:
    explicit ScrubLogFor(sqlite3* db) : db_(db), on_(scrub_log_on_truncate(db, true) == SQLITE_OK) {}
    ~ScrubLogFor() {
        if (on_) scrub_log_on_truncate(db_, false);
    }
    ScrubLogFor(const ScrubLogFor&) = delete;
    ScrubLogFor& operator=(const ScrubLogFor&) = delete;

private:
    sqlite3* db_;
    bool on_;
};

// The triggers a removal from the history table fires, by name, in the schema this program
// makes: erase does their work itself, one statement over all the rows for each, when the
// file has exactly these.
constexpr const char* kDeleteTriggers = "command_runs_delete,history_fts_delete,row_ids_delete";

// Turns the connection's triggers off for the object's lifetime. A trigger makes a removal of
// many rows inside a transaction keep a statement journal (the old content of every page it
// changes, in a temporary file) and run its statements row by row.
class TriggersOff {
public:
    explicit TriggersOff(sqlite3* db) : db_(db) {
        int enabled = 1;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &enabled);
        off_ = enabled == 0;
    }
    ~TriggersOff() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr); }
    bool off() const { return off_; }
    TriggersOff(const TriggersOff&) = delete;
    TriggersOff& operator=(const TriggersOff&) = delete;

private:
    sqlite3* db_;
    bool off_ = false;
};

// What the three triggers do for each removed row, for all the rows of the ids in ?1 (JSON):
// before the rows go, the substring index's entries of the covered ones, the runs in the
// tables of distinct commands (and the texts left with none), each scope's newest run
// where it goes, the rows' global ids
// (into the tombstones); after, the whole history's newest run of each text whose newest
// run went.
constexpr const char* kRemovedFromIndex =
    "INSERT INTO history_fts(history_fts, rowid, command) SELECT 'delete', id, command || char(1, 1) FROM history"
    " WHERE id IN (SELECT value FROM json_each(?1)) AND id <= (SELECT indexed_upto FROM history_fts_state);";
constexpr const char* kRemovedRuns =
    "UPDATE command_runs SET runs = command_runs.runs - gone.removed FROM (SELECT command, count(*) AS removed"
    " FROM history WHERE id IN (SELECT value FROM json_each(?1)) GROUP BY command) AS gone"
    " WHERE command_runs.command = gone.command;";
constexpr const char* kRemovedCommands =
    "DELETE FROM command_runs WHERE runs <= 0 AND command IN (SELECT command FROM history"
    " WHERE id IN (SELECT value FROM json_each(?1)));";
constexpr const char* kRemovedIds[] = {
    "INSERT OR IGNORE INTO sync_tombstones (global_id) SELECT global_id FROM row_ids"
    " WHERE id IN (SELECT value FROM json_each(?1));",
    "DELETE FROM row_ids WHERE id IN (SELECT value FROM json_each(?1));",
};

// The same for one scope's table (a host's or a directory's runs): the pairs of the removed
// rows, their runs, the pairs left with none, and the newest run left of the others whose
// newest run goes.
std::vector<std::string> scope_removal(const std::string& table, const std::string& column) {
    std::string pairs = "(" + column + ", command_id) IN (SELECT h." + column + ", c.id FROM history AS h"
                        " JOIN command_runs AS c ON c.command = h.command WHERE h.id IN (SELECT value FROM json_each(?1)))";
    return {
        "UPDATE " + table + " SET runs = " + table + ".runs - gone.removed FROM (SELECT h." + column +
            " AS place, c.id AS command_id, count(*) AS removed FROM history AS h JOIN command_runs AS c"
            " ON c.command = h.command WHERE h.id IN (SELECT value FROM json_each(?1)) GROUP BY 1, 2) AS gone"
            " WHERE " + table + "." + column + " = gone.place AND " + table + ".command_id = gone.command_id;",
        "DELETE FROM " + table + " WHERE runs <= 0 AND " + pairs + ";",
        "UPDATE " + table + " SET (newest_id, newest_time, newest_order) = (SELECT h.id, h.timestamp,"
            " h.order_in_second FROM history AS h WHERE h." + column + " = " + table + "." + column +
            " AND h.command = (SELECT command FROM command_runs WHERE id = " + table + ".command_id)"
            " AND h.id NOT IN (SELECT value FROM json_each(?1))"
            " ORDER BY h.timestamp DESC, h.order_in_second DESC, h.id DESC LIMIT 1)"
            " WHERE newest_id IN (SELECT value FROM json_each(?1)) AND " + pairs + ";",
    };
}

// The statements before the removal, for a file with the tables of runs per scope or
// without.
std::vector<std::string> before_removal(bool scoped) {
    std::vector<std::string> statements = {kRemovedFromIndex};
    if (scoped) {
        for (auto [table, column] : {std::pair{"host_command_runs", "hostname"}, std::pair{"cwd_command_runs", "cwd"}}) {
            std::vector<std::string> scope = scope_removal(table, column);
            statements.insert(statements.end(), scope.begin(), scope.end());
        }
    }
    statements.emplace_back(kRemovedRuns);
    statements.emplace_back(kRemovedCommands);
    statements.insert(statements.end(), std::begin(kRemovedIds), std::end(kRemovedIds));
    return statements;
}
constexpr const char* kAfterRemoval =
    "UPDATE command_runs SET (newest_id, newest_time, newest_order) = (SELECT id, timestamp, order_in_second"
    " FROM history WHERE command = command_runs.command ORDER BY timestamp DESC, order_in_second DESC, id DESC LIMIT 1)"
    " WHERE newest_id IN (SELECT value FROM json_each(?1));";

// Runs `sql` with the JSON array `json` as ?1.
bool exec_with_ids(sqlite3* db, const char* sql, const std::string& json) {
    Statement statement(db, sql);
    if (!statement.ok()) return false;
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// The number `sql` reads with the JSON array `json` as ?1; none when it fails.
std::optional<int64_t> query_int_with_ids(sqlite3* db, const char* sql, const std::string& json) {
    Statement statement(db, sql);
    if (!statement.ok()) return std::nullopt;
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// Whether the file holds the tables of each command's runs per scope, whatever its stamp
// says: the triggers of a removal are the file's own.
bool holds_scope_runs(sqlite3* db) {
    std::optional<int64_t> found = query_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                                                 " AND name IN ('host_command_runs', 'cwd_command_runs');");
    return found && *found == 2;
}


// The pragmas of an erasure's removal of rows, for the object's lifetime: the freed space
// overwritten, every page it touches kept in memory, the file read through a mapping.
class ErasePragmas {
public:
    explicit ErasePragmas(sqlite3* db)
        : secure_(db, "secure_delete", 1), cache_(db, "cache_size", -kEraseCacheKib),
          mapped_(db, "mmap_size", kEraseMapBytes) {}

private:
    PragmaFor secure_, cache_, mapped_;
};

// The ids as the JSON array the statements read as ?1.
std::string ids_json(const std::vector<int64_t>& asked) {
    std::vector<int64_t> ids = asked;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string json = "[";
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0) json += ',';
        json += std::to_string(ids[i]);
    }
    return json + "]";
}

}  // namespace

const char* Store::rewrite_erased(int64_t removed, int64_t failed) {
    if (removed > 0 && has_search_index() &&
        !exec(db_, "INSERT INTO history_fts(history_fts) VALUES ('optimize');", nullptr)) {
        return "Rewriting the search index failed: ";
    }
    // Rebalancing an index's pages as its entries go copies cells between pages and leaves
    // the old bytes in the unused middle of the pages it rebuilt, where secure_delete does
    // not reach: the exit status's index, which carries the command, is built anew, its old
    // pages freed (and so overwritten). One entry alone leaves no copy: the cells moved are
    // others'. The failed runs' index (from the tenth version) lost entries only for the
    // failed rows; the whole runs' one (a file whose migration waits for the lock), for all.
    std::optional<int64_t> carries =
        query_int(db_, "SELECT count(*) FROM pragma_index_info('idx_exit_order') WHERE name = 'command';");
    std::optional<int64_t> partial =
        query_int(db_, "SELECT partial FROM pragma_index_list('history') WHERE name = 'idx_exit_order';");
    int64_t entries = partial.value_or(0) ? failed : removed;
    if (entries > 1 && carries.value_or(0) > 0 && !exec(db_, "REINDEX idx_exit_order;", nullptr)) {
        return "Rewriting an index failed: ";
    }
    return nullptr;
}

bool Store::erase_rows(const std::vector<int64_t>& asked, EraseReport* report, std::string* err) {
    std::string json = ids_json(asked);
    auto failed = [&](const char* what) {
        *err = damage(sqlite3_errmsg(db_)).value_or(std::string(what) + engine_message(db_));
        return false;
    };
    Statement texts(db_, "SELECT DISTINCT command FROM history WHERE id IN (SELECT value FROM json_each(?1));");
    if (!texts.ok()) return failed("Delete failed: ");
    sqlite3_bind_text(texts.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(texts.get())) == SQLITE_ROW) report->texts.push_back(column_text(texts.get(), 0));
    if (step != SQLITE_DONE) return failed("Delete failed: ");
    Statement triggers(db_, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master"
                            " WHERE type = 'trigger' AND tbl_name = 'history'"
                            " AND sql LIKE '% AFTER DELETE ON history %' ORDER BY name);");
    const unsigned char* names = nullptr;
    if (triggers.ok() && sqlite3_step(triggers.get()) == SQLITE_ROW) names = sqlite3_column_text(triggers.get(), 0);
    std::optional<TriggersOff> quiet;
    if (names && std::string_view(reinterpret_cast<const char*>(names)) == kDeleteTriggers) quiet.emplace(db_);
    triggers = Statement();
    if (quiet && quiet->off()) {
        for (const std::string& sql : before_removal(holds_scope_runs(db_))) {
            if (!exec_with_ids(db_, sql.c_str(), json)) return failed("Delete failed: ");
        }
    } else {
        quiet.reset();
    }
    // In the order of the ids, so that the table's pages are met in order; with the
    // triggers, a command's newest run goes last, when the table of distinct commands
    // has already dropped the text, so that its trigger seldom has to look for the
    // newest run left.
    std::optional<int64_t> failed_rows = query_int_with_ids(
        db_, "SELECT count(*) FROM history WHERE id IN (SELECT value FROM json_each(?1)) AND exit_code != 0;", json);
    if (!failed_rows) return failed("Delete failed: ");
    Statement remove(db_, "DELETE FROM history WHERE id IN (SELECT value FROM json_each(?1) ORDER BY value);");
    if (!remove.ok()) return failed("Delete failed: ");
    sqlite3_bind_text(remove.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) return failed("Delete failed: ");
    int64_t removed = sqlite3_changes64(db_);
    report->removed += removed;
    if (quiet && !exec_with_ids(db_, kAfterRemoval, json)) return failed("Delete failed: ");
    quiet.reset();
    if (const char* step = rewrite_erased(removed, *failed_rows)) return failed(step);
    return true;
}

bool Store::settle_erased(EraseReport* report, const std::vector<ErasePurge>& purges, std::string* err) {
    if (report->removed == 0) return true;
    // Several removals (a pull's batches) may name one text each.
    std::sort(report->texts.begin(), report->texts.end());
    report->texts.erase(std::unique(report->texts.begin(), report->texts.end()), report->texts.end());
    bool settled = true;
    int64_t deadline = monotonic_ms() + kEmptyLogWaitMs;
    int log_frames = 0, copied = 0;
    int status;
    // The checkpoint waits for the readers through the busy handler, within the deadline;
    // the log it cuts to nothing is overwritten first, the deleted text in its frames too.
    ScrubLogFor scrubbed(db_);
    sqlite3_busy_timeout(db_, static_cast<int>(kEmptyLogWaitMs));
    while ((status = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied)) ==
               SQLITE_BUSY &&
           monotonic_ms() < deadline) {
        sqlite3_busy_timeout(db_, static_cast<int>(std::max<int64_t>(deadline - monotonic_ms(), 1)));
        struct timespec pause = {0, kEmptyLogPauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (status != SQLITE_OK) {
        report->log_emptied = false;
        settled = false;
        *err = "The write-ahead log " + path_ + "-wal could not be emptied (" +
               (status == SQLITE_BUSY ? std::string("other processes keep reading it") : engine_message(db_)) +
               "): old copies of the deleted rows stay in it until the next checkpoint.";
    }
    for (const ErasePurge& purge : purges) {
        std::string purge_err;
        if (purge(report->texts, &purge_err)) continue;
        settled = false;
        if (!err->empty()) *err += ' ';
        *err += purge_err;
    }
    return settled;
}

bool Store::erase(const std::vector<int64_t>& ids, int lock_wait_ms, const std::vector<ErasePurge>& purges,
                  EraseReport* report, std::string* err) {
    *report = EraseReport{};
    if (!writable()) {
        *err = refusal();
        return false;
    }
    // Tens of thousands of pages go to the log and back into the file: written a page at a
    // time, in two writes each, they cost more writing and more syncing than gathered
    // (bench/results.md, the notes on the delete row, and "Figures quoted by the code").
    GatherFor gathered(db_);
    {
        ErasePragmas pragmas(db_);
        // One checkpoint at the end, not one in the middle of the commit.
        PragmaFor checkpoints(db_, "wal_autocheckpoint", 0);
        sqlite3_busy_timeout(db_, lock_wait_ms);
        bool locked = exec(db_, "BEGIN IMMEDIATE;", nullptr);
        sqlite3_busy_timeout(db_, busy_timeout_ms_);
        if (!locked) {
            bool busy = (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY;
            *err = busy ? "The history database is locked by another process (an import?); nothing was deleted."
                        : "Delete failed: " + engine_message(db_) + "; nothing was deleted.";
            return false;
        }
        if (!erase_rows(ids, report, err)) {
            rollback();
            return false;
        }
        if (!exec(db_, "COMMIT;", nullptr)) {
            *err = damage(sqlite3_errmsg(db_)).value_or("Delete failed: " + engine_message(db_));
            rollback();
            return false;
        }
    }
    // The rows are gone: what is left undone is said in `err`, and is no failure.
    settle_erased(report, purges, err);
    return true;
}

bool Store::erase_within(const std::vector<int64_t>& ids, EraseReport* report, std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    if (!in_transaction()) {
        *err = "Delete failed: no transaction is open to erase the rows in.";
        return false;
    }
    ErasePragmas pragmas(db_);
    return erase_rows(ids, report, err);
}

bool Store::erase_settle(EraseReport* report, const std::vector<ErasePurge>& purges, std::string* err) {
    GatherFor gathered(db_);
    return settle_erased(report, purges, err);
}
