#include "search/search_windows.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "search/search_newest.h"
#include "search/search_plan.h"
#include "search/search_sql.h"
#include "search/search_tree.h"

// Every command that matches the pattern `longer` matches `shorter` too when `longer` is
// `shorter` without its last "%" and then more ("%git%" and "%git c%", "%git%c%"): LIKE
// matches a whole text, so the part that matched what follows can match "%" instead. Unless
// what follows begins with a UTF-8 continuation byte: the engine reads a character on through
// every such byte, so that the end of `shorter` is another character in `longer` ("%caf\xc3%",
// a U+FFFD, and "%caf\xc3\xa9%", an "é").
bool pattern_narrows(const std::string& shorter, const std::string& longer) {
    if (shorter.empty()) return true;
    if (shorter.back() != '%' || longer.size() < shorter.size()) return false;
    const size_t shared = shorter.size() - 1;
    return longer.compare(0, shared, shorter, 0, shared) == 0 &&
           (static_cast<unsigned char>(longer[shared]) & 0xC0) != 0x80;
}

namespace {

// The ranked orders' window of rows: the first read, enough for the empty query's candidates
// and some letters' (about a millisecond); the most rows one key may read on with, foretold
// by how densely the rows so far match (some milliseconds); and the most rows it holds, past
// which a rarer text's candidates below it are read by SQL (through the substring index).
constexpr size_t kFirstWindowRows = 1000;

constexpr size_t kMostWindowReadOn = 8000;

constexpr size_t kMostWindowRows = 100000;

// The same query asked again (the picker's count, made while no key waits) reads the window
// on ahead by as many rows as it holds, at most this many, so that the next keys find the
// rows they need held.
constexpr size_t kMostReadAhead = 20000;

// Whether `text` matches the LIKE pattern as the engine's LIKE does (no ESCAPE); an empty
// pattern matches every text.
bool like_matches(const std::string& pattern, const std::string& text) {
    return pattern.empty() || sqlite3_strlike(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

// window_candidates for a file that is not at the current schema, from the plain statement:
// the newest `request.limit` matches, or with `bounded` the matches among the scope's newest
// kFuzzyWindow rows; each as the window gives it, its session only when it is the request's own.
bool plain_candidates(const Store& store, const SearchRequest& request, bool bounded, std::vector<Entry>* out,
                      std::string* err) {
    SearchRequest rows = request;
    if (bounded) {
        rows.query.clear();
        rows.limit = static_cast<int32_t>(kFuzzyWindow);
    }
    std::vector<Entry> found;
    if (!search_plain(store, rows, &found, err)) return false;
    const std::string pattern = search_pattern(request.query);
    out->clear();
    for (Entry& row : found) {
        if (out->size() >= static_cast<size_t>(request.limit)) break;
        if (bounded && !like_matches(pattern, row.command)) continue;
        Entry entry;
        entry.id = row.id;
        entry.command = std::move(row.command);
        entry.cwd = std::move(row.cwd);
        entry.exit_code = row.exit_code;
        entry.timestamp = row.timestamp;
        if (request.here.session && row.session == *request.here.session) entry.session = std::move(row.session);
        out->push_back(std::move(entry));
    }
    return true;
}

namespace {

// The rows of `request` (no query) newest first, with the columns the ranked orders look at
// alone: id, command, directory, exit status, time, and whether the session is the request's
// own; the page shown is read whole afterwards (complete_rows). A row's other columns cost as
// much to read as these, and most rows read are never shown. A tree goes the ways of
// search_newest.
bool read_ranked_rows(const Store& store, const SearchRequest& asked, std::vector<WindowRow>* out,
                      std::string* err) {
    sqlite3* db = store.connection();
    out->clear();
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    if (!tree.empty()) {
        std::vector<Entry> rows;
        if (!search_newest(store, asked, &rows, err, SearchPath::kAuto)) return false;
        for (Entry& row : rows) {
            out->push_back({row.id, row.timestamp, row.exit_code, asked.here.session == row.session,
                            std::move(row.command), std::move(row.cwd)});
        }
        return true;
    }
    Bound bound{request, "", request.limit, 0, true, ""};
    WalkIndex index = walk_index(db, request);
    // The session is the first parameter, the conditions' follow.
    std::string sql = "SELECT id, command, cwd, exit_code, session = ?, timestamp FROM history" +
                      indexed_by(index.name) + where_text(bound, "") + order_text(bound, "") + " LIMIT ? OFFSET ?;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    const std::string session = asked.here.session.value_or("");
    if (asked.here.session) {
        sqlite3_bind_text(statement.get(), 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
    }
    int next = bind_conditions(statement.get(), bound, nullptr, 2);
    sqlite3_bind_int64(statement.get(), next, bound.limit);
    sqlite3_bind_int64(statement.get(), next + 1, 0);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        WindowRow row;
        row.id = sqlite3_column_int64(statement.get(), 0);
        row.command = column_text(statement.get(), 1);
        row.cwd = column_text(statement.get(), 2);
        row.exit_code = sqlite3_column_int(statement.get(), 3);
        row.this_session = sqlite3_column_int(statement.get(), 4) != 0;
        row.timestamp = sqlite3_column_int64(statement.get(), 5);
        out->push_back(std::move(row));
    }
    if (step == SQLITE_DONE) return true;
    *err = engine_error(db, "Search failed");
    out->clear();
    return false;
}

}  // namespace

// `rows` read whole, by id, each keeping its place and its count of runs. A row removed since
// (by another connection, between two searches) is a failure: the list must not show less.
bool complete_rows(const Store& store, std::vector<Entry>* rows, std::string* err) {
    if (rows->empty()) return true;
    std::vector<int64_t> ids;
    ids.reserve(rows->size());
    for (const Entry& row : *rows) ids.push_back(row.id);
    std::unordered_map<int64_t, Entry> whole;
    if (!rows_by_id(store.connection(), ids, &whole, err)) return false;
    for (Entry& row : *rows) {
        auto found = whole.find(row.id);
        if (found == whole.end()) {
            *err = "Search failed: a row went missing while it was read";
            return false;
        }
        int64_t runs = row.runs;
        row = std::move(found->second);
        row.runs = runs;
    }
    return true;
}

namespace {

// Reads up to `count` more rows of the window's scope, past its last one.
bool read_window(const Store& store, RankedWindow* window, size_t count, std::string* err) {
    SearchRequest more = window->request;
    more.query.clear();
    more.offset = 0;
    more.limit = static_cast<int32_t>(count);
    if (!window->rows.empty()) more.older_than = window->rows.back().id;
    std::vector<WindowRow> rows;
    if (!read_ranked_rows(store, more, &rows, err)) return false;
    if (rows.size() < count) window->complete = true;
    if (window->has_below && !rows.empty()) {
        // The rows below that the window now holds are its matches; those past it stay, and
        // still are every match down to `below_end`.
        std::unordered_set<int64_t> read;
        for (const WindowRow& row : rows) read.insert(row.id);
        std::erase_if(window->below, [&read](const Entry& row) { return read.count(row.id) > 0; });
        if (!window->below_whole && read.count(window->below_end) > 0) window->has_below = false;
    }
    window->rows.reserve(window->rows.size() + rows.size());
    std::move(rows.begin(), rows.end(), std::back_inserter(window->rows));
    return true;
}

// Reads the matches of `request`'s pattern past the window's rows (past `below_end` once some
// were read) until the candidates number its limit.
bool read_below(const Store& store, const SearchRequest& request, RankedWindow* window, std::string* err) {
    const size_t wanted = static_cast<size_t>(request.limit);
    size_t have = window->matches.size() + window->below.size();
    if (have >= wanted || window->below_whole) return true;
    SearchRequest more = request;
    more.offset = 0;
    more.limit = static_cast<int32_t>(wanted - have);
    if (window->has_below) {
        more.older_than = window->below_end;
    } else if (!window->rows.empty()) {
        more.older_than = window->rows.back().id;
    }
    std::vector<Entry> rows;
    if (!search_newest(store, more, &rows, err, SearchPath::kAuto)) return false;
    window->has_below = true;
    window->below_whole = static_cast<int32_t>(rows.size()) < more.limit;
    if (!rows.empty()) window->below_end = rows.back().id;
    std::move(rows.begin(), rows.end(), std::back_inserter(window->below));
    return true;
}

}  // namespace

// The newest `request.limit` rows of `request` (newest first, a substring pattern, every run),
// through the window of the scope's rows: its matches, read on as the key needs, then those
// below it. With `bounded` (the fuzzy match), the window holds at most kFuzzyWindow rows and
// nothing below it is looked at. The window is kept for the next query of the same filters.
bool window_candidates(const Store& store, const SearchRequest& request, bool bounded, RankedWindow* window,
                       std::vector<Entry>* out, std::string* err) {
    const size_t wanted = static_cast<size_t>(request.limit);
    const std::string pattern = search_pattern(request.query);
    if (!window->valid || unpaged(window->request) != unpaged(request)) {
        *window = RankedWindow{};
        window->valid = true;
        window->request = request;
    }
    const bool again = window->scanned_any && window->pattern == pattern;
    if (window->scanned_any && pattern_narrows(window->pattern, pattern)) {
        std::erase_if(window->matches,
                      [&](size_t i) { return !like_matches(pattern, window->rows[i].command); });
        std::erase_if(window->below, [&](const Entry& row) { return !like_matches(pattern, row.command); });
    } else {
        window->matches.clear();
        window->scanned = 0;
        window->has_below = window->below_whole = false;
        window->below.clear();
    }
    window->scanned_any = true;
    window->pattern = pattern;
    const size_t most = bounded ? kFuzzyWindow : kMostWindowRows;
    for (;;) {
        for (; window->scanned < window->rows.size() && window->matches.size() < wanted; window->scanned++) {
            if (like_matches(pattern, window->rows[window->scanned].command)) {
                window->matches.push_back(window->scanned);
            }
        }
        if (window->matches.size() >= wanted || window->complete || window->has_below) break;
        const size_t have = window->rows.size();
        size_t read = 0;
        if (have < kFirstWindowRows) {
            read = kFirstWindowRows - have;
        } else if (window->matches.empty()) {
            // No match yet: a rare text, found below the window; a fuzzy match reads on.
            read = bounded ? have : 0;
        } else {
            size_t foretold = (wanted - window->matches.size()) * have / window->matches.size();
            read = foretold + foretold / 4 + 100;
            if (!bounded && read > kMostWindowReadOn) read = 0;
        }
        read = std::min(read, most > have ? most - have : 0);
        if (read == 0) break;
        if (!read_window(store, window, read, err)) return false;
    }
    if (!bounded && window->matches.size() < wanted && !window->complete) {
        if (!read_below(store, request, window, err)) return false;
    }
    out->clear();
    // The rows as entries, with the columns ranking looks at (complete_rows reads the rest).
    const std::string session = request.here.session.value_or("");
    for (size_t i : window->matches) {
        const WindowRow& row = window->rows[i];
        Entry entry;
        entry.id = row.id;
        entry.command = row.command;
        entry.cwd = row.cwd;
        entry.exit_code = row.exit_code;
        entry.timestamp = row.timestamp;
        if (row.this_session) entry.session = session;
        out->push_back(std::move(entry));
    }
    for (const Entry& row : window->below) {
        if (out->size() >= wanted) break;
        out->push_back(row);
    }
    const size_t have = window->rows.size();
    if (again && !window->complete && have < most) {
        if (!read_window(store, window, std::min({have, kMostReadAhead, most - have}), err)) return false;
    }
    return true;
}
