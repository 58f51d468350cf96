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

#include "search/search_plan.h"
#include "search/search_sql.h"
#include "search/search_tree.h"
#include "search/search_unique.h"

namespace {

// The window of distinct commands (UniqueWindow) gives one row per command newest first, in a
// scope the tables of each command's runs hold and with no other filter, the same rows as
// search_unique: its commands are those tables' rows, in their order (the newest run's key,
// then its id), and a text matches where the engine's LIKE says it does. A text of
// well-formed UTF-8 is read by the engine code point for code point, so that a pattern of
// well-formed pieces between "%" matches it exactly where its ASCII-lowercased bytes hold the
// lowercased pieces in their order; every other text and pattern goes to sqlite3_strlike,
// the engine's own rule (which folds ASCII case alone, as the lowercased text keeps it).
//
// Reading the texts (a scan of the table in the order of its rows) costs more than a key may
// take in a large history (bench/results.md, "The figures behind the search's choices"): they are read at a search
// that asks for as many rows as the picker's count (which then costs no more than the rows
// through SQL did), or at any search in a history of few commands. Until then the SQL ways
// answer.
constexpr int64_t kWindowLoadRows = 1000;

constexpr int64_t kFewWindowCommands = 4096;

// Whether `text` is well-formed UTF-8 that the engine reads as written: no overlong form,
// surrogate or code point past U+10FFFF, and neither U+FFFE nor U+FFFF (read as U+FFFD).
bool reads_as_written(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t point = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF) || point == 0xFFFE || point == 0xFFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

void lowercase_ascii(std::string* text, size_t from) {
    for (size_t i = from; i < text->size(); i++) {
        char& c = (*text)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

constexpr uint8_t kByBytes = 0, kByEngine = 1, kNever = 2;

// The texts of every distinct command (`top`: the highest id, for the sizes).
bool load_window_texts(sqlite3* db, int64_t top, UniqueWindow* window, std::string* err) {
    Statement statement(db, "SELECT id, command FROM command_runs ORDER BY id;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    const bool blobs_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") == 0;
    std::string texts;
    std::vector<size_t> starts;
    std::vector<int64_t> ids;
    std::vector<uint8_t> kinds;
    const size_t expected = static_cast<size_t>(std::clamp<int64_t>(top, 0, 1 << 24));
    // Commands average some fifty bytes.
    texts.reserve(expected * 56);
    starts.reserve(expected + 1);
    ids.reserve(expected);
    kinds.reserve(expected);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (starts.size() >= UINT32_MAX) return true;
        sqlite3_stmt* row = statement.get();
        const bool blob = !blobs_match && sqlite3_column_type(row, 1) == SQLITE_BLOB;
        const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
        // The engine's LIKE reads a text up to its first NUL.
        size_t length = bytes ? strnlen(bytes, static_cast<size_t>(sqlite3_column_bytes(row, 1))) : 0;
        size_t start = texts.size();
        starts.push_back(start);
        texts.append(bytes ? bytes : "", length);
        texts.push_back('\0');
        // Lowercased in place; looked at closer only when a byte is beyond ASCII.
        unsigned char high = 0;
        char* text = texts.data() + start;
        for (size_t i = 0; i < length; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            high |= c;
            text[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
        }
        ids.push_back(sqlite3_column_int64(row, 0));
        kinds.push_back(blob ? kNever
                        : high < 0x80 || reads_as_written(std::string_view(bytes, length)) ? kByBytes
                                                                                      : kByEngine);
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    starts.push_back(texts.size());
    // Ids in command_runs are its rows' keys, dense unless many commands went: each id's text
    // is then looked up by its place.
    std::vector<uint32_t> by_id;
    if (!ids.empty() && ids.front() >= 0 && static_cast<size_t>(ids.back()) <= 4 * ids.size() + 1024) {
        by_id.assign(static_cast<size_t>(ids.back()) + 1, UINT32_MAX);
        for (size_t i = 0; i < ids.size(); i++) by_id[static_cast<size_t>(ids[i])] = static_cast<uint32_t>(i);
    }
    window->texts = std::move(texts);
    window->starts = std::move(starts);
    window->command_ids = std::move(ids);
    window->text_of_id = std::move(by_id);
    window->kinds = std::move(kinds);
    window->loaded = true;
    return true;
}

// The text of the command of id `id`; none when the texts lack it (which one snapshot rules out).
std::optional<uint32_t> window_text_of(const UniqueWindow& window, int64_t id) {
    if (!window.text_of_id.empty()) {
        if (id < 0 || static_cast<size_t>(id) >= window.text_of_id.size() ||
            window.text_of_id[static_cast<size_t>(id)] == UINT32_MAX) {
            return std::nullopt;
        }
        return window.text_of_id[static_cast<size_t>(id)];
    }
    auto at = std::lower_bound(window.command_ids.begin(), window.command_ids.end(), id);
    if (at == window.command_ids.end() || *at != id) return std::nullopt;
    return static_cast<uint32_t>(at - window.command_ids.begin());
}

// The scope's commands newest first: the whole history's, a host's or a directory's read
// along their table's index in that order (the command alone: the page's runs are read with
// its rows), or a tree's directories merged (runs summed, the newest run the newest of
// theirs) and sorted. `*read` false when a row names a command the texts lack.
bool load_window_scope(sqlite3* db, UniqueWindow* window, SearchScope kind, const std::string& key, bool* read,
                       std::string* err) {
    *read = false;
    const std::string newest = " ORDER BY newest_time DESC, newest_order DESC, newest_id DESC";
    // Each statement with its parameters.
    std::vector<std::pair<std::string, std::vector<std::string>>> arms;
    if (kind == SearchScope::kAll) {
        arms.push_back({"SELECT id FROM command_runs INDEXED BY idx_command_runs_order" + newest, {}});
    } else if (kind == SearchScope::kHost) {
        arms.push_back({"SELECT command_id FROM host_command_runs INDEXED BY idx_host_command_runs_order"
                        " WHERE hostname = ?" + newest, {key}});
    } else if (kind == SearchScope::kDirectory) {
        arms.push_back({"SELECT command_id FROM cwd_command_runs INDEXED BY idx_cwd_command_runs_order"
                        " WHERE cwd = ?" + newest, {key}});
    } else {
        const std::string columns = "SELECT command_id, runs, newest_id, newest_time, newest_order FROM cwd_command_runs";
        // The root's tree is its range alone, which holds the root.
        TreeRange range = tree_range(key);
        if (key != range.low) arms.push_back({columns + " WHERE cwd = ?", {key}});
        arms.push_back({columns + " WHERE cwd >= ? AND cwd < ?", {range.low, range.high}});
    }
    std::vector<uint32_t> commands;
    struct Merged {
        uint32_t text;
        int64_t runs, id, time, order;
    };
    std::vector<Merged> merged;
    std::vector<int32_t> slots;  // a tree's commands by text
    if (kind == SearchScope::kTree) slots.assign(window->command_ids.size(), -1);
    for (const auto& [sql, binds] : arms) {
        Statement statement(db, sql.c_str());
        if (!statement.ok()) {
            *err = engine_error(db, "Search prepare failed");
            return false;
        }
        for (size_t i = 0; i < binds.size(); i++) {
            sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), binds[i].data(),
                              static_cast<int>(binds[i].size()), SQLITE_STATIC);
        }
        int step;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = statement.get();
            std::optional<uint32_t> text = window_text_of(*window, sqlite3_column_int64(row, 0));
            if (!text) return true;
            if (kind != SearchScope::kTree) {
                commands.push_back(*text);
                continue;
            }
            Merged command{*text, sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2),
                           sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4)};
            int32_t& slot = slots[command.text];
            if (slot < 0) {
                slot = static_cast<int32_t>(merged.size());
                merged.push_back(command);
                continue;
            }
            Merged& known = merged[static_cast<size_t>(slot)];
            int64_t runs = known.runs + command.runs;
            if (std::tie(command.time, command.order, command.id) > std::tie(known.time, known.order, known.id)) {
                known = command;
            }
            known.runs = runs;
        }
        if (step != SQLITE_DONE) {
            *err = engine_error(db, "Search failed");
            return false;
        }
    }
    window->tree_runs.clear();
    if (kind == SearchScope::kTree) {
        std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
            return std::tie(a.time, a.order, a.id) > std::tie(b.time, b.order, b.id);
        });
        commands.reserve(merged.size());
        window->tree_runs.reserve(merged.size());
        for (const Merged& command : merged) {
            commands.push_back(command.text);
            window->tree_runs.push_back({command.runs, command.id});
        }
    }
    window->commands = std::move(commands);
    window->has_scope = true;
    window->scope_kind = kind;
    window->scope_key = key;
    window->scanned_any = false;
    window->matches.clear();
    window->scanned = 0;
    *read = true;
    return true;
}

// The runs and the newest run in the window's scope of the commands of `ids` (in command_runs),
// read from the scope's table: a page's, so that the window holds none of them.
bool window_page_runs(sqlite3* db, const UniqueWindow& window, const std::vector<int64_t>& ids,
                      std::unordered_map<int64_t, WindowRuns>* runs, std::string* err) {
    std::string sql = window.scope_kind == SearchScope::kAll
                          ? "SELECT r.id, r.runs, r.newest_id FROM json_each(?1) AS c CROSS JOIN command_runs AS r"
                            " ON r.id = c.value;"
                          : std::string("SELECT s.command_id, s.runs, s.newest_id FROM json_each(?1) AS c CROSS JOIN ") +
                                (window.scope_kind == SearchScope::kHost ? "host_command_runs AS s ON s.hostname = ?2"
                                                        : "cwd_command_runs AS s ON s.cwd = ?2") +
                                " AND s.command_id = c.value;";
    Statement statement(db, sql.c_str());
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    std::string json = json_ids(ids);
    sqlite3_bind_text(statement.get(), 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (window.scope_kind != SearchScope::kAll) {
        sqlite3_bind_text(statement.get(), 2, window.scope_key.data(), static_cast<int>(window.scope_key.size()),
                          SQLITE_STATIC);
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        (*runs)[sqlite3_column_int64(statement.get(), 0)] = {sqlite3_column_int64(statement.get(), 1),
                                                             sqlite3_column_int64(statement.get(), 2)};
    }
    if (step != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

// A LIKE pattern as the window matches it: every text (no pattern); a well-formed pattern's
// pieces between its wildcards, lowercased, found in their order in a text's bytes, which
// is the match itself for pieces between "%" alone (`exact`) and, with a "_", what every
// match holds, the engine's rule then deciding; or the engine's rule alone.
struct WindowPattern {
    std::string pattern;
    bool any = false;
    bool by_pieces = false;
    bool exact = false;
    std::vector<std::string> pieces;
};

WindowPattern window_pattern(const std::string& pattern) {
    WindowPattern compiled;
    compiled.pattern = pattern;
    compiled.any = pattern.empty();
    compiled.by_pieces = !compiled.any && pattern.find('\0') == std::string::npos && reads_as_written(pattern);
    if (!compiled.by_pieces) return compiled;
    compiled.exact = pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%' &&
                     pattern.find('_') == std::string::npos;
    for (size_t at = 0; at < pattern.size();) {
        size_t end = pattern.find_first_of("%_", at);
        if (end == std::string::npos) end = pattern.size();
        if (end > at) {
            std::string piece = pattern.substr(at, end - at);
            lowercase_ascii(&piece, 0);
            compiled.pieces.push_back(std::move(piece));
        }
        at = end + 1;
    }
    return compiled;
}

bool window_matches(const UniqueWindow& window, const WindowPattern& pattern, uint32_t text) {
    if (pattern.any) return true;
    uint8_t kind = window.kinds[text];
    if (kind == kNever) return false;
    const char* bytes = window.texts.data() + window.starts[text];
    if (kind == kByBytes && pattern.by_pieces) {
        std::string_view view(bytes, window.starts[text + 1] - window.starts[text] - 1);
        size_t at = 0;
        for (const std::string& piece : pattern.pieces) {
            at = view.find(piece, at);
            if (at == std::string_view::npos) return false;
            at += piece.size();
        }
        if (pattern.exact) return true;
    }
    return sqlite3_strlike(pattern.pattern.c_str(), bytes, 0) == 0;
}

}  // namespace

// One row per command for `asked` from the window, loading it where that pays (see above);
// `*served` false when the window does not serve the request (a filter, another order) or
// is not loaded yet.
bool unique_from_window(const Store& store, const SearchRequest& asked, UniqueWindow* window,
                        std::vector<Entry>* out, bool* served, std::string* err) {
    *served = false;
    sqlite3* db = store.connection();
    if (!asked.unique || asked.reverse || asked.literal ||
        asked.order != SearchOrder::kNewest || asked.match != SearchMatch::kSubstring) {
        return true;
    }
    SearchRequest request;
    std::string tree;
    if (!fold_scope(asked, &request, &tree)) return true;
    // The window holds a scope's commands alone: any other filter, a new one too, is the SQL's.
    Filters others = request.filters;
    others.hostname.reset();
    others.cwd.reset();
    if (others != Filters{} || request.older_than) return true;
    int places = (request.filters.hostname ? 1 : 0) + (request.filters.cwd ? 1 : 0) + (tree.empty() ? 0 : 1);
    if (places > 1) return true;
    SearchScope kind = request.filters.hostname ? SearchScope::kHost
                       : request.filters.cwd   ? SearchScope::kDirectory
                       : tree.empty()  ? SearchScope::kAll
                                       : SearchScope::kTree;
    std::string key = request.filters.hostname ? *request.filters.hostname
                      : request.filters.cwd    ? *request.filters.cwd
                                               : tree;
    const std::string pattern = search_pattern(request.query);
    // Past this length the engine's LIKE refuses the pattern; so must the search.
    if (static_cast<int64_t>(pattern.size()) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) return true;
    const int64_t limit = request.limit < 1 ? kDefaultLimit : request.limit;
    const int64_t offset = std::max<int64_t>(request.offset, 0);
    const size_t wanted = static_cast<size_t>(offset + limit);
    if (!window->loaded || !window->has_scope || window->scope_kind != kind || window->scope_key != key) {
        if (!window->sized) {
            window->top = query_int(db, "SELECT coalesce(max(id), 0) FROM command_runs;").value_or(0);
            window->sized = true;
            window->small = window->top <= kFewWindowCommands;
        }
        if (!window->small && wanted < static_cast<size_t>(kWindowLoadRows)) return true;
        if (!window->loaded && !load_window_texts(db, window->top, window, err)) return false;
        if (!window->loaded) return true;
        bool read = false;
        if (!load_window_scope(db, window, kind, key, &read, err)) return false;
        if (!read) {
            window->has_scope = false;
            return true;
        }
    }
    const WindowPattern compiled = window_pattern(pattern);
    if (window->scanned_any && pattern_narrows(window->pattern, pattern)) {
        std::erase_if(window->matches, [&](uint32_t i) {
            return !window_matches(*window, compiled, window->commands[i]);
        });
    } else {
        window->matches.clear();
        window->scanned = 0;
    }
    window->scanned_any = true;
    window->pattern = pattern;
    for (; window->scanned < window->commands.size() && window->matches.size() < wanted; window->scanned++) {
        if (window_matches(*window, compiled, window->commands[window->scanned])) {
            window->matches.push_back(static_cast<uint32_t>(window->scanned));
        }
    }
    std::vector<CommandRuns> page;
    for (size_t i = static_cast<size_t>(offset); i < window->matches.size() && page.size() < static_cast<size_t>(limit);
         i++) {
        size_t place = window->matches[i];
        CommandRuns command;
        command.command = window->command_ids[window->commands[place]];
        if (kind == SearchScope::kTree) {
            command.runs = window->tree_runs[place].runs;
            command.id = window->tree_runs[place].id;
        }
        page.push_back(command);
    }
    if (kind != SearchScope::kTree && !page.empty()) {
        std::vector<int64_t> ids;
        for (const CommandRuns& command : page) ids.push_back(command.command);
        std::unordered_map<int64_t, WindowRuns> runs;
        if (!window_page_runs(db, *window, ids, &runs, err)) return false;
        for (CommandRuns& command : page) {
            auto found = runs.find(command.command);
            if (found == runs.end()) {
                *err = "Search failed: a command went missing while it was read";
                return false;
            }
            command.runs = found->second.runs;
            command.id = found->second.id;
        }
    }
    if (!page_rows(db, page, out, err)) return false;
    *served = true;
    return true;
}
