// Every row the substring index returns for a pattern is a candidate; the final statement
// of the search applies the LIKE condition and every filter again. So the index may return
// too much, never too little: a row it misses is a bug, a row too many only costs time.
#include "store/search_index.h"

#include <algorithm>
#include <ctime>
#include <sqlite3.h>

#include "utils.h"

// The substring index: a trigram full-text table over `command` beside the history
// table. It records which rows hold each trigram, not where (detail none), which keeps it
// small; the search asks it only for trigrams. It covers the rows up to the mark in
// history_fts_state: new rows are added in bulk by search_index_catch_up, so that neither
// a record nor an import pays for indexing row by row; an insert trigger alone would make
// every insert of an import keep a statement journal, at a cost larger than the insert's
// (bench/results.md, "Figures quoted by the code"). Each
// command is indexed with two bytes 1 after it, so that every character of it begins a
// trigram: a query of one or two characters finds its trigrams by prefix. Triggers keep
// the covered rows in step when rows are changed or removed. Ids only grow, so new rows
// always land above the mark; only a row that another program stores under an old, freed
// id would be missed.
const char* search_index_schema() {
    return "DROP TRIGGER IF EXISTS history_fts_delete;"
           "DROP TRIGGER IF EXISTS history_fts_update;"
           "DROP TABLE IF EXISTS history_fts;"
           "DROP TABLE IF EXISTS history_fts_state;"
           "CREATE VIRTUAL TABLE history_fts USING fts5(command, content='history', content_rowid='id',"
           " tokenize='trigram', detail='none', columnsize=0);"
           "CREATE TABLE history_fts_state (indexed_upto INTEGER NOT NULL);"
           "INSERT INTO history_fts_state VALUES (0);"
           "CREATE TRIGGER history_fts_delete AFTER DELETE ON history"
           " WHEN old.id <= (SELECT indexed_upto FROM history_fts_state) BEGIN"
           " INSERT INTO history_fts(history_fts, rowid, command) VALUES ('delete', old.id, old.command || char(1, 1)); END;"
           "CREATE TRIGGER history_fts_update AFTER UPDATE ON history BEGIN"
           " INSERT INTO history_fts(history_fts, rowid, command) SELECT 'delete', old.id, old.command || char(1, 1)"
           " WHERE old.id <= (SELECT indexed_upto FROM history_fts_state);"
           " INSERT INTO history_fts(rowid, command) SELECT new.id, new.command || char(1, 1)"
           " WHERE new.id <= (SELECT indexed_upto FROM history_fts_state); END;";
}

namespace {

// Rows indexed in one step (a short hold of the write lock: bench/results.md, "Figures
// quoted by the code"), and steps between two copies of the log into the database.
constexpr int64_t kIndexStepRows = 500;
constexpr int64_t kStepsPerCheckpoint = 8;

// Each indexed command is followed by two of these bytes (char(1, 1) in the statements
// above), so that every character of it begins a trigram: the trigrams beginning with a
// run of one or two characters hold all the commands that hold the run.
constexpr char kFiller = '\x01';

// The least text above `term` and below every other text that begins with it: terms hold
// no byte 0.
std::string just_after(const std::string& term) { return term + '\x01'; }

// Indexes the rows above the mark, at most `batch` ids of them, and moves the mark up, in
// one short transaction. `remaining` becomes the number of ids still above the mark.
bool index_step(sqlite3* db, sqlite3_stmt* insert, sqlite3_stmt* mark, int64_t batch, int64_t* remaining,
                int64_t* held_ms, std::string* err) {
    if (!exec(db, "BEGIN IMMEDIATE;")) {
        *err = engine_error(db, "Search index update failed");
        return false;
    }
    int64_t locked = monotonic_ms();
    // Another process may have gone on with the work since the last look.
    std::optional<int64_t> lo = query_int(db, "SELECT indexed_upto FROM history_fts_state;");
    std::optional<int64_t> top = query_int(db, "SELECT coalesce(max(id), 0) FROM history;");
    bool ok = lo && top;
    int64_t hi = ok && *top - *lo > batch ? *lo + batch : top.value_or(0);
    if (ok && hi > *lo) {
        sqlite3_bind_int64(insert, 1, *lo);
        sqlite3_bind_int64(insert, 2, hi);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        if (ok) {
            sqlite3_bind_int64(mark, 1, hi);
            ok = sqlite3_step(mark) == SQLITE_DONE;
            sqlite3_reset(mark);
        }
    }
    if (!ok || !exec(db, "COMMIT;")) {
        *err = engine_error(db, "Search index update failed");
        exec(db, "ROLLBACK;");
        return false;
    }
    *held_ms = monotonic_ms() - locked;
    *remaining = *top - hi;
    return true;
}

int keep_first_token(void* context, int, const char* token, int length, int, int) {
    auto* first = static_cast<std::string*>(context);
    if (first->empty()) first->assign(token, static_cast<size_t>(length));
    return SQLITE_OK;
}

// `run` (one or two characters) as the index's terms begin with it: ASCII letters in
// lower case, and any other text as the trigram tokenizer itself folds it, followed by
// the filler. False when the tokenizer cannot be had.
bool fold_run(sqlite3* db, std::string* run) {
    if (std::all_of(run->begin(), run->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char& c : *run) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return true;
    }
    fts5_api* api = nullptr;
    {
        Statement statement(db, "SELECT fts5(?1);");
        if (!statement.ok()) return false;
        sqlite3_bind_pointer(statement.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement.get());
    }
    fts5_tokenizer methods{};
    void* data = nullptr;
    if (!api || api->xFindTokenizer(api, "trigram", &data, &methods) != SQLITE_OK) return false;
    Fts5Tokenizer* tokenizer = nullptr;
    if (methods.xCreate(data, nullptr, 0, &tokenizer) != SQLITE_OK) return false;
    std::string text = *run + kFiller + kFiller;
    std::string first;
    int status = methods.xTokenize(tokenizer, &first, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                   static_cast<int>(text.size()), keep_first_token);
    methods.xDelete(tokenizer);
    // The first trigram is the run and one or two filler bytes.
    size_t filler = first.size() >= 2 && first[first.size() - 2] == kFiller ? 2 : 1;
    if (status != SQLITE_OK || first.size() <= filler || first.back() != kFiller) return false;
    *run = first.substr(0, first.size() - filler);
    return true;
}

// The least text past every text that begins with `prefix`; empty when there is none.
std::string past_prefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// The seek for the first index term in [?1, ?2), over a listing of the index's terms made
// once per connection. The instance listing yields a term's first row at once, where the
// row listing would count all its rows.
class TermSeek {
public:
    bool open(sqlite3* db, std::string* err) {
        if (!exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.history_fts_terms"
                      " USING fts5vocab(main, history_fts, instance);")) {
            *err = engine_error(db, "Search failed");
            return false;
        }
        statement_ = Statement(db, "SELECT term FROM temp.history_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT 1;");
        if (!statement_.ok()) *err = engine_error(db, "Search failed");
        return statement_.ok();
    }
    enum Found { kTerm, kNone, kError };
    // The first term at or above `from` and below `end`, into `term`.
    Found seek(const std::string& from, const std::string& end, std::string* term, std::string* err) {
        sqlite3_stmt* statement = statement_.get();
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, end.data(), static_cast<int>(end.size()), SQLITE_TRANSIENT);
        int step = sqlite3_step(statement);
        if (step == SQLITE_DONE) return kNone;
        if (step != SQLITE_ROW) {
            *err = engine_error(sqlite3_db_handle(statement), "Search failed");
            return kError;
        }
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        term->assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
        return kTerm;
    }

private:
    Statement statement_;
};

// Sets the connection's busy time-out for its lifetime, and puts the one before back.
class BusyTimeout {
public:
    BusyTimeout(sqlite3* db, int milliseconds)
        : db_(db), saved_(static_cast<int>(query_int(db, "PRAGMA busy_timeout;").value_or(0))) {
        sqlite3_busy_timeout(db_, milliseconds);
    }
    ~BusyTimeout() { sqlite3_busy_timeout(db_, saved_); }
    BusyTimeout(const BusyTimeout&) = delete;
    BusyTimeout& operator=(const BusyTimeout&) = delete;

private:
    sqlite3* db_;
    int saved_;
};

}  // namespace

std::optional<int64_t> search_index_lag(sqlite3* db) {
    return query_int(db, "SELECT coalesce(max(id), 0) - (SELECT indexed_upto FROM history_fts_state) FROM history;");
}

bool search_index_catch_up(sqlite3* db, int64_t lag_allowed, const Progress& progress, std::string* err,
                           LockWait wait) {
    std::optional<BusyTimeout> at_once;
    if (wait == LockWait::kNever) at_once.emplace(db, 0);
    std::optional<int64_t> lag = search_index_lag(db);
    if (!lag) {
        *err = engine_error(db, "Search index update failed");
        return false;
    }
    if (*lag <= lag_allowed) return true;
    Statement insert(db,
                     "INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history"
                     " WHERE id > ?1 AND id <= ?2;");
    Statement mark(db, "UPDATE history_fts_state SET indexed_upto = ?1;");
    if (!insert.ok() || !mark.ok()) {
        *err = engine_error(db, "Search index update failed");
        return false;
    }
    // The index is derived from the table: a step lost to a crash of the machine is done
    // again, so its commit need not wait for the disk (the log is synced when copied).
    std::optional<int64_t> synchronous = query_int(db, "PRAGMA synchronous;");
    exec(db, "PRAGMA synchronous=NORMAL;");
    int64_t total = *lag;
    int64_t remaining = total;
    bool ok = true;
    // Each step holds the write lock briefly (see kIndexStepRows), then leaves it free
    // about as long: a writer that met the lock sleeps and tries again, and taking the
    // lock back at once would starve recording shells.
    for (int64_t steps = 1; remaining > 0; steps++) {
        int64_t held = 0;
        if (!index_step(db, insert.get(), mark.get(), kIndexStepRows, &remaining, &held, err)) {
            ok = false;
            break;
        }
        // Copy the steps' pages into the database now and then: left in the log, they
        // would be copied by the commit of a record, which would wait for all of them.
        if (steps % kStepsPerCheckpoint == 0) {
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        if (progress) progress(total - remaining, total);
        struct timespec pause = {0, static_cast<long>(held < 1 ? 1 : held) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (synchronous) exec(db, ("PRAGMA synchronous=" + std::to_string(*synchronous) + ";").c_str());
    return ok;
}

bool search_index_catch_up(const Store& store, int64_t lag_allowed, const Progress& progress, std::string* err,
                           LockWait wait) {
    if (!store.has_search_index() || !store.writable()) return true;
    return search_index_catch_up(store.connection(), lag_allowed, progress, err, wait);
}

const char* search_index_uncovered_ids() {
    return "SELECT id FROM history WHERE id > (SELECT indexed_upto FROM history_fts_state)";
}

// The trigrams that begin with the run are read from the index's terms, one seek each.
TermLookup search_index_prefix_terms(sqlite3* db, const std::string& run, int most, std::vector<std::string>* terms,
                                     std::string* err) {
    terms->clear();
    std::string from = run;
    if (from.empty() || !fold_run(db, &from)) {
        *err = "Search failed: the trigram tokenizer is not available";
        return TermLookup::kFailed;
    }
    TermSeek seek;
    if (!seek.open(db, err)) return TermLookup::kFailed;
    std::string end = past_prefix(from);
    for (;;) {
        std::string term;
        TermSeek::Found found = seek.seek(from, end, &term, err);
        if (found == TermSeek::kNone) return TermLookup::kFound;
        if (found == TermSeek::kError) return TermLookup::kFailed;
        if (static_cast<int>(terms->size()) == most) return TermLookup::kTooMany;
        terms->push_back(term);
        from = just_after(term);
    }
}

// One seek for each character that follows `first` in some term, and one for its trigram
// with `last`. LIKE's "_" and the tokenizer read the same bytes as one character, and both
// fold only the ASCII letters alike, so every matching row holds one of these trigrams.
TermLookup search_index_gap_terms(sqlite3* db, char first, char last, int seeks_allowed,
                                  std::vector<std::string>* terms, std::string* err) {
    terms->clear();
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    TermSeek seek;
    if (!seek.open(db, err)) return TermLookup::kFailed;
    std::string from(1, lower(first));
    std::string end = past_prefix(from);
    std::string term;
    for (int seeks = 0;; seeks += 2) {
        TermSeek::Found found = seek.seek(from, end, &term, err);
        if (found == TermSeek::kNone) return TermLookup::kFound;
        if (found == TermSeek::kError) return TermLookup::kFailed;
        if (seeks >= seeks_allowed) return TermLookup::kTooMany;
        size_t length = utf8_step(term, 1);
        if (length == 0 || term.size() < 1 + length) {
            from = just_after(term);
            continue;
        }
        std::string prefix = term.substr(0, 1 + length);
        std::string wanted = prefix + lower(last);
        found = seek.seek(wanted, end, &term, err);
        if (found == TermSeek::kError) return TermLookup::kFailed;
        if (found == TermSeek::kTerm && term.compare(0, wanted.size(), wanted) == 0) terms->push_back(term);
        from = past_prefix(prefix);
        if (from.empty()) return TermLookup::kFound;
    }
}

std::string search_index_match(const std::vector<std::vector<std::string>>& groups) {
    std::string match;
    for (const std::vector<std::string>& group : groups) {
        std::string any;
        for (const std::string& term : group) {
            if (!any.empty()) any += " OR ";
            any += '"';
            for (char c : term) {
                if (c == '"') any += '"';
                any += c;
            }
            any += '"';
        }
        if (!match.empty()) match += " AND ";
        match += groups.size() > 1 && group.size() > 1 ? "(" + any + ")" : any;
    }
    return match;
}

bool search_index_candidates(sqlite3* db, const std::string& match, int64_t most, std::vector<int64_t>* ids,
                             bool* too_many, std::string* err) {
    Statement statement(db, "SELECT rowid FROM history_fts WHERE history_fts MATCH ? LIMIT ?;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_text(statement.get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 2, most);
    int64_t count = 0;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        ids->push_back(sqlite3_column_int64(statement.get(), 0));
        count++;
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    *too_many = most >= 0 && count >= most;
    return true;
}

bool CandidateReader::open(sqlite3* db, const std::string& match, std::string* err) {
    statement_ = Statement(db,
                           "SELECT rowid FROM history_fts WHERE history_fts MATCH ?1 AND rowid < ?2"
                           " ORDER BY rowid DESC LIMIT ?3;");
    if (!statement_.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    match_ = match;
    sqlite3_bind_text(statement_.get(), 1, match_.data(), static_cast<int>(match_.size()), SQLITE_STATIC);
    return true;
}

bool CandidateReader::read_below(int64_t below, int64_t count, std::vector<int64_t>* ids, std::string* err) {
    sqlite3_stmt* statement = statement_.get();
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 2, below);
    sqlite3_bind_int64(statement, 3, count);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) ids->push_back(sqlite3_column_int64(statement, 0));
    if (step != SQLITE_DONE) {
        *err = engine_error(sqlite3_db_handle(statement), "Search failed");
        return false;
    }
    return true;
}
