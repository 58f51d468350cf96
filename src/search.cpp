#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "utils.h"

namespace {

constexpr int kDefaultLimit = 100;
constexpr int kInitialCapacity = 100;

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

char* column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return strdup_safe(text ? reinterpret_cast<const char*>(text) : "");
}

HistoryEntry* entry_from_row(sqlite3_stmt* statement) {
    auto* entry = static_cast<HistoryEntry*>(calloc(1, sizeof(HistoryEntry)));
    if (!entry) return nullptr;
    entry->id = sqlite3_column_int64(statement, 0);
    entry->command = column_text(statement, 1);
    entry->cwd = column_text(statement, 2);
    entry->exit_code = sqlite3_column_int(statement, 3);
    entry->duration = sqlite3_column_int(statement, 4);
    entry->hostname = column_text(statement, 5);
    entry->username = column_text(statement, 6);
    entry->shell = column_text(statement, 7);
    entry->session = column_text(statement, 8);
    entry->timestamp = sqlite3_column_int64(statement, 9);
    if (!entry->command || !entry->cwd || !entry->hostname || !entry->username ||
        !entry->shell || !entry->session) {
        db_free_entry(entry);
        return nullptr;
    }
    return entry;
}


// The columns of an entry, in the order entry_from_row reads them.
constexpr const char* kColumns = "id, command, cwd, exit_code, duration, hostname, username, shell, session, timestamp";
constexpr const char* kQualifiedColumns =
    "h.id, h.command, h.cwd, h.exit_code, h.duration, h.hostname, h.username, h.shell, h.session, h.timestamp";
// The plain walk along the timestamp index is tried first, for this many checks of its
// budget, each after this many engine instructions (about 1 ms in all): a query that
// matches often has its rows by then.
constexpr int kBudgetCheckInstructions = 1000;
constexpr int kQuickWalkChecks = 15;
// More trigrams than this beginning with a query of one or two characters: the query is
// common, and the plain walk finds its rows sooner.
constexpr int kPrefixTermsAllowed = 32;
// Short runs whose trigrams narrow one search (each costs up to that many seeks).
constexpr size_t kShortRunsUsed = 3;
// A candidate of the substring index costs about this many rows of the plain walk.
constexpr double kCandidateCost = 5.0;
// Seeks among the index's terms allowed for a gapped window (some tens of microseconds each).
constexpr int kGapSeeksAllowed = 300;
// Ids above the last row of a page up to which the order of the rows not read yet is
// proven through the timestamp index (about 6 ms at most), the budget checks of that walk,
// and the walks tried in one search.
constexpr int64_t kProofSpan = 100000;
constexpr int kProofChecks = 2000;
constexpr int kProofsAllowed = 2;

// "%" + query + "%", whole: a long query keeps its closing wildcard.
std::string like_pattern(const char* query) { return std::string("%") + query + "%"; }

// The conditions of the filter; `table` qualifies the columns ("" or "history.").
std::string where_text(const SearchFilter* filter, bool has_query, const std::string& table) {
    std::string where = " WHERE 1=1";
    if (has_query) where += " AND " + table + "command LIKE ?";
    if (filter->cwd) where += " AND " + table + "cwd = ?";
    if (filter->hostname) where += " AND " + table + "hostname = ?";
    if (filter->session) where += " AND " + table + "session = ?";
    if (filter->exit_code != -1) where += " AND " + table + "exit_code = ?";
    return where;
}

// Rows of one second keep the order the timestamp index gives them (its rows are ordered
// by id within one time), so that every path returns one and the same order.
std::string order_text(const SearchFilter* filter, const std::string& table) {
    return filter->reverse ? " ORDER BY " + table + "timestamp ASC, " + table + "id DESC"
                           : " ORDER BY " + table + "timestamp DESC, " + table + "id ASC";
}

// Binds the parameters in the order of the statement: the candidates when there are
// some, the pattern, the filter texts, the exit status, the limit and the offset.
void bind_filter(sqlite3_stmt* statement, const SearchFilter* filter, const std::string* pattern,
                 const std::string* candidates) {
    int index = 1;
    if (candidates) sqlite3_bind_text(statement, index++, candidates->c_str(), -1, SQLITE_TRANSIENT);
    if (pattern) sqlite3_bind_text(statement, index++, pattern->c_str(), -1, SQLITE_TRANSIENT);
    if (filter->cwd) sqlite3_bind_text(statement, index++, filter->cwd, -1, SQLITE_STATIC);
    if (filter->hostname) sqlite3_bind_text(statement, index++, filter->hostname, -1, SQLITE_STATIC);
    if (filter->session) sqlite3_bind_text(statement, index++, filter->session, -1, SQLITE_STATIC);
    if (filter->exit_code != -1) sqlite3_bind_int(statement, index++, filter->exit_code);
    sqlite3_bind_int(statement, index++, filter->limit < 1 ? kDefaultLimit : filter->limit);
    sqlite3_bind_int(statement, index++, filter->offset);
}

// A full-text query that every command matching the LIKE pattern also matches: for each
// run of three or more characters that are not wildcards, its first, middle and last
// trigrams, all required (each more costs more time in the index than it saves in
// candidates). LIKE and the trigram tokenizer split bytes into characters alike (a byte
// from 0xc0 up with the continuation bytes after it; any other byte alone) and read a
// malformed sequence as one and the same replacement character; the tokenizer folds the
// case of the query's trigrams as it folded the commands', where LIKE folds only ASCII
// letters. So no matching row is missed, and the LIKE condition still decides every
// row. Empty when the pattern has no such run.
std::string trigram_query(const std::string& pattern) {
    std::string query;
    auto add_trigram = [&query, &pattern](size_t from, size_t to) {
        if (!query.empty()) query += " AND ";
        query += '"';
        for (size_t j = from; j < to; j++) {
            if (pattern[j] == '"') query += '"';
            query += pattern[j];
        }
        query += '"';
    };
    // Where each character of the current run begins, and one past its end.
    std::vector<size_t> starts;
    size_t i = 0;
    while (i <= pattern.size()) {
        if (i < pattern.size() && pattern[i] != '%' && pattern[i] != '_') {
            starts.push_back(i);
            if (static_cast<unsigned char>(pattern[i++]) >= 0xc0) {
                while (i < pattern.size() && (static_cast<unsigned char>(pattern[i]) & 0xc0) == 0x80) i++;
            }
            continue;
        }
        size_t count = starts.size();
        if (count >= 3) {
            starts.push_back(i);
            size_t middle = (count - 3) / 2;
            add_trigram(starts[0], starts[3]);
            if (middle != 0) add_trigram(starts[middle], starts[middle + 3]);
            if (count - 3 != middle) add_trigram(starts[count - 3], starts[count]);
        }
        starts.clear();
        i++;
    }
    return query;
}

// A run of one or two characters of the pattern, all ASCII, with its letters in lower
// case as the index folds them. `followed`: a character of the command must come right
// after it (the pattern goes on with no "%").
struct ShortRun {
    std::string text;
    bool followed;
};

// The runs of one or two ASCII characters of the pattern between wildcards and bytes
// beyond ASCII, longest first (the first of equal length first), each once; none from a
// stretch of three or more characters without wildcards, which trigram_query covers.
std::vector<ShortRun> short_runs(const std::string& pattern) {
    std::vector<ShortRun> runs;
    auto wildcard = [](char c) { return c == '%' || c == '_'; };
    size_t i = 0;
    while (i < pattern.size()) {
        if (wildcard(pattern[i])) {
            i++;
            continue;
        }
        size_t stretch = i;
        size_t characters = 0;
        while (i < pattern.size() && !wildcard(pattern[i])) {
            characters++;
            if (static_cast<unsigned char>(pattern[i++]) >= 0xc0) {
                while (i < pattern.size() && (static_cast<unsigned char>(pattern[i]) & 0xc0) == 0x80) i++;
            }
        }
        if (characters >= 3) continue;
        for (size_t j = stretch; j < i;) {
            size_t start = j;
            while (j < i && static_cast<unsigned char>(pattern[j]) < 0x80) j++;
            if (j == start) {
                j++;
                continue;
            }
            ShortRun run{pattern.substr(start, j - start), j < pattern.size() && pattern[j] != '%'};
            for (char& c : run.text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            auto same = [&run](const ShortRun& other) {
                return other.text == run.text && other.followed == run.followed;
            };
            if (std::none_of(runs.begin(), runs.end(), same)) runs.push_back(run);
        }
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const ShortRun& a, const ShortRun& b) { return a.text.size() > b.text.size(); });
    return runs;
}

// The longest run of characters of the pattern that are not wildcards, whole characters
// as in trigram_query; used when all of them are beyond ASCII (short_runs finds none).
std::string wide_run(const std::string& pattern, bool& followed) {
    std::string best;
    size_t best_count = 0;
    size_t i = 0;
    while (i < pattern.size()) {
        size_t start = i;
        size_t count = 0;
        while (i < pattern.size() && pattern[i] != '%' && pattern[i] != '_') {
            count++;
            if (static_cast<unsigned char>(pattern[i++]) >= 0xc0) {
                while (i < pattern.size() && (static_cast<unsigned char>(pattern[i]) & 0xc0) == 0x80) i++;
            }
        }
        if (count > best_count) {
            best_count = count;
            best = pattern.substr(start, i - start);
            followed = i < pattern.size() && pattern[i] != '%';
        }
        if (i == start) i++;
    }
    return best;
}

int keep_first_token(void* context, int, const char* token, int length, int, int) {
    auto* first = static_cast<std::string*>(context);
    if (first->empty()) first->assign(token, static_cast<size_t>(length));
    return SQLITE_OK;
}

// `run` (one or two characters beyond ASCII) as the index's terms begin with it: the
// trigram tokenizer itself folds it, followed by the two filler bytes of every command.
// False when the tokenizer cannot be had.
bool fold_run(sqlite3* conn, std::string& run) {
    fts5_api* api = nullptr;
    {
        Statement statement;
        if (sqlite3_prepare_v2(conn, "SELECT fts5(?1);", -1, &statement.handle, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_pointer(statement.handle, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement.handle);
    }
    fts5_tokenizer methods{};
    void* data = nullptr;
    if (!api || api->xFindTokenizer(api, "trigram", &data, &methods) != SQLITE_OK) return false;
    Fts5Tokenizer* tokenizer = nullptr;
    if (methods.xCreate(data, nullptr, 0, &tokenizer) != SQLITE_OK) return false;
    std::string text = run + "\x01\x01";
    std::string first;
    int status = methods.xTokenize(tokenizer, &first, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                   static_cast<int>(text.size()), keep_first_token);
    methods.xDelete(tokenizer);
    // The first trigram is the run and one or two filler bytes.
    size_t filler = first.size() >= 2 && first[first.size() - 2] == '\x01' ? 2 : 1;
    if (status != SQLITE_OK || first.size() <= filler || first.back() != '\x01') return false;
    run = first.substr(0, first.size() - filler);
    return true;
}

// Prepares the seek for the first index term in [?1, ?2), over a listing of the index's
// terms made once per connection.
bool prepare_term_seek(sqlite3* conn, Statement& statement) {
    if (sqlite3_exec(conn,
                     "CREATE VIRTUAL TABLE IF NOT EXISTS temp.history_fts_terms"
                     " USING fts5vocab(main, history_fts, instance);",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    return sqlite3_prepare_v2(conn, "SELECT term FROM temp.history_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT 1;",
                              -1, &statement.handle, nullptr) == SQLITE_OK;
}

// Adds `term` to the full-text query `match` as one more alternative, quoted.
void add_term(std::string& match, const std::string& term) {
    if (!match.empty()) match += " OR ";
    match += '"';
    for (char c : term) {
        if (c == '"') match += '"';
        match += c;
    }
    match += '"';
}

// A full-text query for the rows holding `run` (one or two characters): every indexed
// command is followed by two filler bytes, so each of its characters begins a trigram, and
// the trigrams that begin with the run are read from the index's terms, one seek each
// (the instance listing yields a term's first row at once, where the row listing would
// count all its rows). False when there are too many of them (the run is common, and the
// plain walk is the way); `match` stays empty when there is none.
bool prefix_query(sqlite3* conn, const std::string& run, bool followed, std::string& match) {
    Statement statement;
    if (!prepare_term_seek(conn, statement)) return false;
    std::string from = run;
    std::string past = run;
    past.back() = static_cast<char>(past.back() + 1);
    sqlite3_bind_text(statement.handle, 2, past.c_str(), -1, SQLITE_TRANSIENT);
    for (int terms = 0;; terms++) {
        sqlite3_bind_text(statement.handle, 1, from.c_str(), -1, SQLITE_TRANSIENT);
        int step = sqlite3_step(statement.handle);
        if (step == SQLITE_DONE) return true;
        if (step != SQLITE_ROW || terms == kPrefixTermsAllowed) return false;
        const unsigned char* term = sqlite3_column_text(statement.handle, 0);
        from = term ? reinterpret_cast<const char*>(term) : "";
        sqlite3_reset(statement.handle);
        // The run at the end of a command, where the pattern wants a character after it.
        if (followed && from.size() > run.size() && from[run.size()] == '\x01') {
            from += '\x01';
            continue;
        }
        add_term(match, from);
        // The least text after this term and before every longer one (terms hold no byte 0).
        from += '\x01';
    }
}

// Where the pattern has a character, a single-character wildcard and a character, all
// three ASCII and neither of the two a wildcard ("e_3"); npos when it has none.
size_t gap_window(const std::string& pattern) {
    auto literal = [](char c) { return c != '%' && c != '_' && static_cast<unsigned char>(c) < 0x80; };
    for (size_t i = 0; i + 2 < pattern.size(); i++) {
        if (literal(pattern[i]) && pattern[i + 1] == '_' && literal(pattern[i + 2])) return i;
    }
    return std::string::npos;
}

// Bytes of the UTF-8 character whose first byte is `lead`, as the tokenizer writes it.
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

// The least text past every text that begins with `prefix`; empty when there is none.
std::string past_prefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// A full-text query for the rows holding the gapped window of the pattern (a, any one
// character, c): the trigrams a?c, found among the index's terms by one seek for each
// character that follows a in some term, and one for its trigram with c. LIKE's "_" and
// the tokenizer read the same bytes as one character, and both fold only the ASCII
// letters a and c alike, so every matching row holds one of them. False when there are
// too many characters after a to look at (the plain walk is then the way); `match`
// stays empty when no such trigram exists.
bool gap_query(sqlite3* conn, const std::string& pattern, std::string& match) {
    Statement statement;
    if (!prepare_term_seek(conn, statement)) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    size_t at = gap_window(pattern);
    std::string first(1, lower(pattern[at]));
    char last = lower(pattern[at + 2]);
    std::string end = past_prefix(first);
    // The first term at or above `from` (below `end`); false when there is none.
    auto seek = [&](const std::string& from, std::string& term) {
        sqlite3_reset(statement.handle);
        sqlite3_bind_text(statement.handle, 1, from.c_str(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement.handle, 2, end.c_str(), static_cast<int>(end.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(statement.handle) != SQLITE_ROW) return false;
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle, 0));
        term.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement.handle, 0)));
        return true;
    };
    std::string from = first;
    std::string term;
    for (int seeks = 0; seek(from, term); seeks += 2) {
        if (seeks >= kGapSeeksAllowed) return false;
        size_t length = term.size() > 1 ? utf8_length(static_cast<unsigned char>(term[1])) : 0;
        if (length == 0 || term.size() < 1 + length) {
            from = term + '\x01';
            continue;
        }
        std::string prefix = term.substr(0, 1 + length);
        std::string wanted = prefix + last;
        if (seek(wanted, term) && term.compare(0, wanted.size(), wanted) == 0) add_term(match, term);
        from = past_prefix(prefix);
        if (from.empty()) break;
    }
    return true;
}

struct WalkBudget {
    int checks_left;
    bool exceeded = false;
};

int count_budget(void* data) {
    auto* budget = static_cast<WalkBudget*>(data);
    if (--budget->checks_left > 0) return 0;
    budget->exceeded = true;
    return 1;
}

// Steps the statement into a new list. With a budget, the walk is interrupted once the
// budget is spent, and the list then holds only the rows read until then.
EntryList* collect_rows(sqlite3_stmt* statement, WalkBudget* budget) {
    auto* list = static_cast<EntryList*>(calloc(1, sizeof(EntryList)));
    if (!list) return nullptr;
    int capacity = kInitialCapacity;
    list->items = static_cast<HistoryEntry**>(malloc(sizeof(HistoryEntry*) * capacity));
    if (!list->items) {
        free(list);
        return nullptr;
    }
    sqlite3* conn = sqlite3_db_handle(statement);
    if (budget) sqlite3_progress_handler(conn, kBudgetCheckInstructions, count_budget, budget);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (list->count == capacity) {
            auto* grown = static_cast<HistoryEntry**>(realloc(list->items, sizeof(HistoryEntry*) * capacity * 2));
            if (!grown) break;
            list->items = grown;
            capacity *= 2;
        }
        HistoryEntry* entry = entry_from_row(statement);
        if (!entry) break;
        list->items[list->count++] = entry;
    }
    if (budget) sqlite3_progress_handler(conn, 0, nullptr, nullptr);
    return list;
}

// The candidates of the substring index for `match`, as a JSON array of ids, read up to
// `enough` of them (a negative `enough`: all). False when there are that many, or the
// index cannot be read.
bool read_candidates(sqlite3* conn, const std::string& match, int64_t enough, std::string& ids) {
    Statement statement;
    if (sqlite3_prepare_v2(conn, "SELECT rowid FROM history_fts WHERE history_fts MATCH ? LIMIT ?;", -1,
                           &statement.handle, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(statement.handle, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.handle, 2, enough);
    ids.assign(1, '[');
    int64_t count = 0;
    int step;
    while ((step = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        if (count++ > 0) ids += ',';
        ids += std::to_string(sqlite3_column_int64(statement.handle, 0));
    }
    ids += ']';
    return step == SQLITE_DONE && (enough < 0 || count < enough);
}

int64_t top_id(sqlite3* conn) {
    Statement statement;
    int64_t id = 0;
    if (sqlite3_prepare_v2(conn, "SELECT max(id) FROM history;", -1, &statement.handle, nullptr) == SQLITE_OK &&
        sqlite3_step(statement.handle) == SQLITE_ROW) {
        id = sqlite3_column_int64(statement.handle, 0);
    }
    return id;
}

// The candidate count below which the substring index is the shorter way. The walk along
// the timestamp index reads about (limit + offset) / share rows, where share is the part
// of the rows that match; the index handles share * rows candidates, each about
// kCandidateCost times as dear as a row of the walk. The two meet at the root below.
int64_t candidate_threshold(sqlite3* conn, const SearchFilter* filter) {
    int64_t rows = top_id(conn);
    double wanted = static_cast<double>(filter->limit < 1 ? kDefaultLimit : filter->limit) +
                    static_cast<double>(filter->offset > 0 ? filter->offset : 0);
    return static_cast<int64_t>(std::sqrt(wanted * static_cast<double>(rows) / kCandidateCost)) + 1;
}

// The same conditions, order, limit and offset as the plain statement over `ids` (a JSON
// array of the index's candidates) and every row above the index's mark; the candidates
// come first (CROSS JOIN keeps them the outer loop). Null when it cannot be prepared.
EntryList* search_candidates(sqlite3* conn, const SearchFilter* filter, const std::string& pattern,
                             const std::string& ids) {
    std::string candidates = "SELECT value AS id FROM json_each(?) UNION ALL"
                             " SELECT id FROM history WHERE id > (SELECT indexed_upto FROM history_fts_state)";
    std::string sql = std::string("SELECT ") + kQualifiedColumns + " FROM (" + candidates +
                      ") AS c CROSS JOIN history AS h ON h.id = c.id" + where_text(filter, true, "h.") +
                      order_text(filter, "h.") + " LIMIT ? OFFSET ?;";
    Statement indexed;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &indexed.handle, nullptr) != SQLITE_OK) return nullptr;
    bind_filter(indexed.handle, filter, &pattern, &ids);
    return collect_rows(indexed.handle, nullptr);
}

// Appends to `matched` (JSON items) the ids of the candidates `ids` (a JSON array) that
// meet the statement's conditions, and counts them; false when that cannot be asked.
bool keep_matching(sqlite3* conn, const SearchFilter* filter, const std::string& pattern, const std::string& ids,
                   std::string& matched, int64_t& count) {
    std::string sql = "SELECT h.id FROM json_each(?) AS c CROSS JOIN history AS h ON h.id = c.value" +
                      where_text(filter, true, "h.") + " LIMIT ? OFFSET ?;";
    Statement statement;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) return false;
    bind_filter(statement.handle, filter, &pattern, &ids);
    // Every match, not a page of them.
    int parameters = sqlite3_bind_parameter_count(statement.handle);
    sqlite3_bind_int(statement.handle, parameters - 1, -1);
    sqlite3_bind_int(statement.handle, parameters, 0);
    int step;
    while ((step = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        if (!matched.empty()) matched += ',';
        matched += std::to_string(sqlite3_column_int64(statement.handle, 0));
        count++;
    }
    return step == SQLITE_DONE;
}

// True when some row below id `below` is at least as new as the row `row`: such a row
// would come before it (at one time, the lower id comes first). The walk covers only the
// timestamp index's entries from that row's time up, fewer than the plain walk to that
// time reads, and it has a budget (about 6 ms); spent, the answer is true as well.
bool older_id_at_least_as_new(sqlite3* conn, int64_t below, int64_t row) {
    Statement statement;
    // The row's own stored time, compared as the ORDER BY compares it.
    if (sqlite3_prepare_v2(conn,
                           "SELECT 1 FROM history INDEXED BY idx_timestamp WHERE"
                           " timestamp >= (SELECT timestamp FROM history WHERE id = ?1) AND id < ?2 LIMIT 1;",
                           -1, &statement.handle, nullptr) != SQLITE_OK) {
        return true;
    }
    sqlite3_bind_int64(statement.handle, 1, row);
    sqlite3_bind_int64(statement.handle, 2, below);
    WalkBudget budget{kProofChecks};
    sqlite3_progress_handler(conn, kBudgetCheckInstructions, count_budget, &budget);
    int step = sqlite3_step(statement.handle);
    sqlite3_progress_handler(conn, 0, nullptr, nullptr);
    return step != SQLITE_DONE;
}

enum class Newest { kDone, kTooMany, kFailed };

// Newest first (the default order), the candidates are read from the highest id down, in
// growing batches; each batch is sifted by the statement's conditions once, and the
// statement runs over the matches so far when they fill a page. Once it yields limit +
// offset rows and no unread row (all below the lowest id read) is as new as the last of
// them, no unread row can come before it, and the result is the whole statement's. Ids
// grow with time in a recorded history, so this ends early; imported rows with old times
// only make it read on. kTooMany when more than `enough` candidates (negative: no bound)
// would be read while they are dense among the ids read down to: the plain walk reads
// about as many rows to reach the same matches as there are ids from the top down to
// them, whatever their share, so sparse candidates are the shorter way even when many.
Newest search_newest_first(sqlite3* conn, const SearchFilter* filter, const std::string& pattern,
                           const std::string& match, int64_t enough, EntryList*& result) {
    Statement statement;
    if (sqlite3_prepare_v2(conn,
                           "SELECT rowid FROM history_fts WHERE history_fts MATCH ?1 AND rowid < ?2"
                           " ORDER BY rowid DESC LIMIT ?3;",
                           -1, &statement.handle, nullptr) != SQLITE_OK) {
        return Newest::kFailed;
    }
    int64_t limit = filter->limit < 1 ? kDefaultLimit : filter->limit;
    int64_t wanted = limit + (filter->offset > 0 ? filter->offset : 0);
    int64_t batch = 2 * wanted;
    int64_t read = 0;
    int64_t lowest = INT64_MAX;
    int64_t top = top_id(conn);
    // The rest at once: up to the bound, or as many as could still be sparse.
    int64_t most = std::max(enough, static_cast<int64_t>(static_cast<double>(top) / kCandidateCost));
    int proofs = 0;
    int64_t wanted_candidate = 0;
    // The candidates read so far that meet the conditions: the others never will.
    std::string matched;
    int64_t matches = 0;
    sqlite3_bind_text(statement.handle, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    for (;;) {
        sqlite3_reset(statement.handle);
        sqlite3_bind_int64(statement.handle, 2, lowest);
        sqlite3_bind_int64(statement.handle, 3, batch);
        int64_t got = 0;
        std::string fresh;
        int step;
        while ((step = sqlite3_step(statement.handle)) == SQLITE_ROW) {
            lowest = sqlite3_column_int64(statement.handle, 0);
            fresh += fresh.empty() ? '[' : ',';
            fresh += std::to_string(lowest);
            if (read + ++got == wanted) wanted_candidate = lowest;
        }
        if (step != SQLITE_DONE) return Newest::kFailed;
        read += got;
        bool exhausted = got < batch;
        int64_t rest = enough >= 0 ? std::max<int64_t>(most - read + 1, 1) : INT64_MAX;
        if (!exhausted && enough >= 0 && read >= enough &&
            static_cast<double>(read) * kCandidateCost >= static_cast<double>(top - lowest + 1)) {
            return Newest::kTooMany;
        }
        // All read: the last batch goes to the statement as it is.
        if (exhausted) {
            if (!fresh.empty()) matched += (matched.empty() ? "" : ",") + fresh.substr(1);
            result = search_candidates(conn, filter, pattern, "[" + matched + "]");
            return result ? Newest::kDone : Newest::kFailed;
        }
        if (!fresh.empty() && !keep_matching(conn, filter, pattern, fresh + "]", matched, matches)) {
            return Newest::kFailed;
        }
        // The last row is no newer than this candidate in a recorded history: too far down
        // for the proof, and the rest are read at once.
        if (proofs == 0 && wanted_candidate > 0 && top - wanted_candidate > kProofSpan) {
            proofs = kProofsAllowed;
            batch = rest;
            continue;
        }
        // Too few matches yet for a page (rows above the mark aside): read on.
        if (matches < wanted) {
            batch = read;
            continue;
        }
        EntryList* list = search_candidates(conn, filter, pattern, "[" + matched + "]");
        if (!list) return Newest::kFailed;
        // The proof walks the entries newer than the last row, about as many as there are
        // ids above it; when they are many, reading on to the last candidate is cheaper.
        // Imported rows with old times can fail it again and again, so it is tried twice.
        // Older candidates seldom displace the last row, so when it cannot be proven, the
        // rest are read at once.
        bool proven = false;
        bool read_all = false;
        if (list->count == limit) {
            if (proofs < kProofsAllowed && top - list->items[list->count - 1]->id <= kProofSpan) {
                proofs++;
                proven = !older_id_at_least_as_new(conn, lowest, list->items[list->count - 1]->id);
            } else {
                read_all = true;
            }
        }
        if (proven) {
            result = list;
            return Newest::kDone;
        }
        search_free_result(list);
        batch = read_all ? rest : read;
    }
}

// Narrows `match` with the trigrams that begin with each short run (every matching row
// holds one of them), leaving out a run too common to narrow it. False when a run begins
// no trigram at all: then no indexed row can match.
bool add_short_runs(sqlite3* conn, const std::vector<ShortRun>& runs, std::string& match) {
    for (size_t i = 0; i < runs.size() && i < kShortRunsUsed; i++) {
        std::string terms;
        if (!prefix_query(conn, runs[i].text, runs[i].followed, terms)) continue;
        if (terms.empty()) return false;
        match = match.empty() ? "(" + terms + ")" : "(" + match + ") AND (" + terms + ")";
    }
    return true;
}

// A short plain walk first; when it does not finish, the same conditions, order, limit and
// offset over the candidates of the substring index if they are few, and otherwise (or
// without a usable index) the plain statement to its end.
EntryList* search_with_index(sqlite3* conn, sqlite3_stmt* plain, const SearchFilter* filter,
                             const std::string& pattern, std::string match, const std::vector<ShortRun>& runs,
                             std::string wide, bool followed, bool gapped, SearchPath path) {
    if (!db_search_index_ready()) return collect_rows(plain, nullptr);
    if (path == SearchPath::kAuto) {
        WalkBudget budget{kQuickWalkChecks};
        EntryList* list = collect_rows(plain, &budget);
        if (!list || !budget.exceeded) return list;
        search_free_result(list);
        sqlite3_reset(plain);
    }
    // Rows that the index does not cover yet are read one by one below; when there are
    // many (a large import, a database made before the index), index them first.
    db_update_search_index();
    bool possible = true;
    if (gapped) {
        if (!gap_query(conn, pattern, match)) return collect_rows(plain, nullptr);
        possible = !match.empty();
    } else if (!wide.empty()) {
        if (!fold_run(conn, wide) || !prefix_query(conn, wide, followed, match)) return collect_rows(plain, nullptr);
        possible = !match.empty();
    } else {
        possible = add_short_runs(conn, runs, match);
        // Nothing narrows the search: the plain walk is the way.
        if (possible && match.empty()) return collect_rows(plain, nullptr);
    }
    // No trigram fits a short run or a gapped window: only rows above the mark can match.
    if (!possible) {
        EntryList* list = search_candidates(conn, filter, pattern, "[]");
        return list || path == SearchPath::kIndex ? list : collect_rows(plain, nullptr);
    }
    int64_t enough = path == SearchPath::kAuto ? candidate_threshold(conn, filter) : -1;
    if (!filter->reverse) {
        EntryList* list = nullptr;
        Newest outcome = search_newest_first(conn, filter, pattern, match, enough, list);
        if (outcome == Newest::kDone) return list;
        // Asked for this way alone (a test), a failure must not pass for a result.
        if (path == SearchPath::kIndex) return nullptr;
        return collect_rows(plain, nullptr);
    }
    // The index's rows for the trigrams, read once; too many, and the plain walk is the
    // shorter way.
    std::string ids = "[]";
    if (!read_candidates(conn, match, enough, ids)) {
        return path == SearchPath::kIndex ? nullptr : collect_rows(plain, nullptr);
    }
    EntryList* list = search_candidates(conn, filter, pattern, ids);
    return list || path == SearchPath::kIndex ? list : collect_rows(plain, nullptr);
}

}  // namespace

EntryList* search_perform(const SearchFilter* filter) { return search_perform_path(filter, SearchPath::kAuto); }

EntryList* search_perform_path(const SearchFilter* filter, SearchPath path) {
    sqlite3* conn = db_get_conn();
    if (!filter || !conn) return nullptr;

    bool has_query = filter->query && filter->query[0] != '\0';
    std::string pattern = has_query ? like_pattern(filter->query) : "";
    std::string sql = std::string("SELECT ") + kColumns + " FROM history " + where_text(filter, has_query, "") +
                      order_text(filter, "") + " LIMIT ? OFFSET ?;";

    Statement statement;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Search prepare failed: %s\n", sqlite3_errmsg(conn));
        return nullptr;
    }
    bind_filter(statement.handle, filter, has_query ? &pattern : nullptr, nullptr);

    std::string match = has_query ? trigram_query(pattern) : "";
    bool gapped = has_query && match.empty() && gap_window(pattern) != std::string::npos;
    std::vector<ShortRun> runs = has_query && !gapped ? short_runs(pattern) : std::vector<ShortRun>();
    bool followed = false;
    std::string wide = has_query && match.empty() && !gapped && runs.empty() ? wide_run(pattern, followed) : "";
    if ((match.empty() && runs.empty() && wide.empty() && !gapped) || path == SearchPath::kPlain) {
        return collect_rows(statement.handle, nullptr);
    }
    return search_with_index(conn, statement.handle, filter, pattern, match, runs, wide, followed, gapped, path);
}

void search_free_result(EntryList* list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) db_free_entry(list->items[i]);
    free(list->items);
    free(list);
}
