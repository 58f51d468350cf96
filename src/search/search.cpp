// Every way to a result gives the rows of one plain statement: the request's conditions,
// in the order of the rows' key (see store.cpp), newest first (ties: the higher id first)
// or oldest first (ties: the lower id first), its limit and offset. A way through the
// substring index only chooses which rows that statement looks at: the candidates of the
// plan (a superset of the matches, see search_index.cpp) and every row the index does not
// cover yet.
//
// A scope is one more filter of that statement: the host's, the session's and the
// directory's are the filters of those columns, and a tree is a range of the directory
// column. One row per command is another statement over the same conditions (see
// search_unique); while the picker is open, the window of distinct commands it keeps gives
// the same rows from memory (see unique_from_window).
#include "search/search.h"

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
#include <sys/stat.h>
#include <unistd.h>

#include "search/search_newest.h"
#include "search/search_plan.h"
#include "search/search_ranked.h"
#include "search/search_sql.h"
#include "search/search_tree.h"
#include "search/search_unique.h"
#include "utils.h"

namespace {

constexpr SearchScope kScopes[] = {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                   SearchScope::kDirectory, SearchScope::kTree};

}  // namespace

std::optional<SearchScope> search_scope_named(std::string_view name) {
    for (SearchScope scope : kScopes) {
        if (name == search_scope_name(scope)) return scope;
    }
    return std::nullopt;
}

const char* search_scope_name(SearchScope scope) {
    switch (scope) {
    case SearchScope::kAll: return "all";
    case SearchScope::kHost: return "host";
    case SearchScope::kSession: return "session";
    case SearchScope::kDirectory: return "directory";
    case SearchScope::kTree: return "tree";
    }
    return "all";
}

SearchScope search_scope_next(SearchScope scope) {
    for (size_t i = 0; i + 1 < std::size(kScopes); i++) {
        if (kScopes[i] == scope) return kScopes[i + 1];
    }
    return kScopes[0];
}

std::optional<SearchOrder> search_order_named(std::string_view name) {
    if (name == "newest") return SearchOrder::kNewest;
    if (name == "context") return SearchOrder::kContext;
    return std::nullopt;
}

std::optional<SearchMatch> search_match_named(std::string_view name) {
    if (name == "substring") return SearchMatch::kSubstring;
    if (name == "fuzzy") return SearchMatch::kFuzzy;
    return std::nullopt;
}

SearchPlace search_place_here() {
    SearchPlace place;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) place.hostname = host;
    if (const char* session = getenv("__tarvik_session"); session && session[0] != '\0') place.session = session;
    // The shells record $PWD, the path as the user went there (through links); it stands
    // only while it still names the working directory, as the shells check it.
    struct stat named = {}, current = {};
    const char* pwd = getenv("PWD");
    if (pwd && pwd[0] == '/' && stat(pwd, &named) == 0 && stat(".", &current) == 0 && named.st_dev == current.st_dev &&
        named.st_ino == current.st_ino) {
        place.directory = pwd;
    } else if (char* cwd = getcwd(nullptr, 0)) {
        place.directory = cwd;
        free(cwd);
    }
    return place;
}

bool search_run(const Store& store, const SearchRequest& request, std::vector<Entry>* out, std::string* err,
                SearchPath path) {
    out->clear();
    const bool plain = !schema_current(store);
    if (request.literal || (request.order == SearchOrder::kNewest && request.match == SearchMatch::kSubstring)) {
        return plain ? search_plain(store, request, out, err) : search_newest(store, request, out, err, path);
    }
    return search_ranked(store, request, plain, out, err);
}

bool search_each(const Store& store, const SearchRequest& request, const std::function<bool(const Entry&)>& each,
                 std::string* err) {
    const bool current = schema_current(store);
    if (!request.literal && (request.order != SearchOrder::kNewest || request.match != SearchMatch::kSubstring)) {
        // The ranked orders hold their candidates in memory anyway, at most kContextCandidates.
        SearchRequest whole = request;
        whole.limit = INT32_MAX;
        whole.offset = 0;
        std::vector<Entry> rows;
        if (!search_ranked(store, whole, !current, &rows, err)) return false;
        for (const Entry& row : rows) {
            if (!each(row)) break;
        }
        return true;
    }
    sqlite3* db = store.connection();
    SearchRequest folded;
    std::string tree;
    if (!fold_scope(request, &folded, &tree)) return true;
    SearchPlan plan = search_plan(folded.query);
    Bound bound{folded, request.literal ? folded.query : plan.pattern, -1, 0, current || has_order_key_now(store),
                tree};
    Statement statement;
    if (folded.unique) {
        statement = unique_statement(db, bound, current && !has_filter(folded) && tree.empty());
    } else {
        // The plain statement, along the index the walk of the same search would take.
        statement = plain_statement(db, bound, current ? walk_index(db, folded).name : "");
    }
    if (!statement.ok()) {
        *err = engine_error(db, "Search prepare failed");
        return false;
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (!each(read_entry(statement.get()))) return true;
    }
    if (step == SQLITE_DONE) return true;
    *err = engine_error(db, "Search failed");
    return false;
}

std::string search_directory_named(std::string_view text, const std::string& here, const std::string& home) {
    if (text.empty()) return "";
    std::string path;
    if (text == "~" || text.starts_with("~/")) {
        path = home + "/" + std::string(text.substr(1));
    } else if (text.front() == '/') {
        path = std::string(text);
    } else {
        path = here + "/" + std::string(text);
    }
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string named;
    for (std::string_view part : parts) {
        named += '/';
        named += part;
    }
    return named.empty() ? "/" : named;
}
