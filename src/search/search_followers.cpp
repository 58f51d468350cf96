#include "search/search_followers.h"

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

#include "search/search_sql.h"

bool previous_commands(sqlite3* db, const SearchPlace& here, bool keyed, RankContext* context, std::string* err) {
    if (!here.session) return true;
    SearchRequest session;
    session.filters.session = here.session;
    Bound bound{session, "", 2, 0, keyed, ""};
    Statement statement = plain_statement(db, bound);
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    int status;
    for (int row = 0; (status = sqlite3_step(statement.get())) == SQLITE_ROW; row++) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 1);
        (row == 0 ? context->previous_command : context->before_previous) = text ? reinterpret_cast<const char*>(text) : "";
    }
    if (status != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}

namespace {

// How the newest runs of any session went on after a command of the previous command's stem
// (its text, or its text and more after a blank): what ran next in that session (the row of
// the session with the next higher id), and how often. The look goes back as far as
// kFollowerWindow rows, so that it costs the same at any size. The rows of the window are
// read once in the order of their ids, each session's last row kept in mind: a row follows
// that one when it was of the stem; a statement with a look-up of the next row for each run
// of the stem walked a session's rows for each (its time: bench/results.md, "The figures
// behind the search's choices").
constexpr int64_t kFollowerWindow = 50000;

}  // namespace

bool search_followers(const Store& store, const std::string& previous, Followers* followers, std::string* err) {
    sqlite3* db = store.connection();
    *followers = Followers{};
    if (previous.empty()) return true;
    const std::string stem = command_stem(previous);
    Statement statement(db, "SELECT session, command FROM history WHERE id > (SELECT max(id) FROM history) - ?1"
                            " ORDER BY id;");
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    sqlite3_bind_int64(statement.get(), 1, kFollowerWindow);
    // A text of the stem: the stem itself, or the stem, a blank and more. Compared here, where
    // the engine's three comparisons of each row cost a third of the walk.
    auto of_stem = [&stem](std::string_view command) {
        return command.starts_with(stem) && (command.size() == stem.size() || command[stem.size()] == ' ');
    };
    // The sessions whose last row read is of the stem, looked up by the row's text in place.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> after_stem;
    auto text_of = [&statement](int column) {
        const unsigned char* text = sqlite3_column_text(statement.get(), column);
        return text ? std::string_view(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement.get(), column)))
                    : std::string_view();
    };
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::string_view session = text_of(0);
        std::string_view command = text_of(1);
        bool stem_row = of_stem(command);
        auto at = after_stem.find(session);
        if (at == after_stem.end()) {
            after_stem.emplace(std::string(session), stem_row);
            continue;
        }
        if (at->second) {
            followers->counts[std::string(command)]++;
            followers->total++;
        }
        at->second = stem_row;
    }
    if (status != SQLITE_DONE) {
        *err = engine_error(db, "Search failed");
        return false;
    }
    return true;
}
