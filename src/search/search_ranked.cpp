// The fuzzy match and the context order rank in memory what SQL cannot: they take the newest
// kContextCandidates rows that can match (every run: the context order learns from the runs;
// a fuzzy match among the newest kFuzzyWindow rows of the scope only), order them, and keep
// the page asked for. The candidates are the matches among a window of the scope's newest
// rows (RankedWindow), then the matches below it; the window holds while the picker is open,
// so that a key reads only the rows no key before it read. The bounds keep a key's time flat
// at any size; the help line and the manual say what they are.
#include "search/search_ranked.h"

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

#include "search/rank.h"
#include "search/search_followers.h"
#include "search/search_plan.h"
#include "search/search_sql.h"
#include "utils.h"

namespace {

// The query a fuzzy match's candidates are read with: each of its characters a word of its
// own, so that the words-in-order pattern (%c1%c2%...%) holds exactly for the texts that hold
// its characters in order, as fuzzy_match requires; blanks between the query's words drop out.
std::string fuzzy_candidates_query(std::string_view query) {
    std::string words;
    for (size_t at = 0; at < query.size();) {
        size_t step = std::max<size_t>(utf8_step(query, at), 1);
        std::string_view character = query.substr(at, step);
        at += step;
        if (character == " " || character == "\t") continue;
        if (!words.empty()) words += ' ';
        words += character;
    }
    return words;
}

}  // namespace

bool search_ranked(const Store& store, const SearchRequest& asked, bool plain, std::vector<Entry>* out,
                   std::string* err, KeptState* kept) {
    ReadSnapshot snapshot(store.connection());
    bool fuzzy = asked.match == SearchMatch::kFuzzy;
    SearchRequest candidates = asked;
    candidates.order = SearchOrder::kNewest;
    candidates.match = SearchMatch::kSubstring;
    candidates.unique = false;
    candidates.reverse = false;
    candidates.offset = 0;
    candidates.limit = static_cast<int32_t>(kContextCandidates);
    if (fuzzy) candidates.query = fuzzy_candidates_query(asked.query);
    std::vector<Entry> rows;
    RankedWindow own;
    if (plain ? !plain_candidates(store, candidates, fuzzy, &rows, err)
              : !window_candidates(store, candidates, fuzzy, kept ? &kept->window : &own, &rows, err)) {
        return false;
    }
    if (asked.order == SearchOrder::kContext) {
        RankContext context;
        context.cwd = asked.here.directory;
        context.session = asked.here.session.value_or("");
        context.now = wall_clock_sec();
        Followers followers;
        const Followers* known = &followers;
        if (kept && kept->has_context && kept->context_session == asked.here.session) {
            context.previous_command = kept->previous_command;
            context.before_previous = kept->before_previous;
            known = &kept->followers;
        } else {
            if (!previous_commands(store.connection(), asked.here, plain ? has_order_key_now(store) : true, &context,
                                   err) ||
                !search_followers(store, context.previous_command, &followers, err)) {
                return false;
            }
            if (kept) {
                kept->has_context = true;
                kept->context_session = asked.here.session;
                kept->previous_command = context.previous_command;
                kept->before_previous = context.before_previous;
                kept->followers = std::move(followers);
                known = &kept->followers;
            }
        }
        rows = context_order(std::move(rows), context, *known, asked.query, fuzzy);
    } else {
        rows = fuzzy_order(std::move(rows), asked.query);
    }
    if (asked.unique) {
        // Each command's first row in the ranked order stands for it, with its runs among the rows read.
        std::unordered_map<std::string, size_t> first;
        std::vector<Entry> kept;
        for (Entry& row : rows) {
            auto [at, added] = first.emplace(row.command, kept.size());
            if (added) {
                row.runs = 1;
                kept.push_back(std::move(row));
            } else {
                kept[at->second].runs++;
            }
        }
        rows = std::move(kept);
    }
    if (asked.reverse) std::reverse(rows.begin(), rows.end());
    size_t limit = static_cast<size_t>(asked.limit < 1 ? kDefaultLimit : asked.limit);
    size_t offset = static_cast<size_t>(std::max<int32_t>(asked.offset, 0));
    for (size_t i = offset; i < rows.size() && out->size() < limit; i++) out->push_back(std::move(rows[i]));
    return complete_rows(store, out, err);
}
