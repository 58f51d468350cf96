// Both orders rest on one rule: they only re-rank what they are given and never invent a
// row; the fuzzy order keeps exactly the candidates whose characters appear in order, the
// context order keeps every candidate (or, with a fuzzy query, the same ones as the fuzzy
// order). A command's score depends on its own runs and counts alone, never on its place
// in the input, so the same history ranks the same way however the candidates arrive.
#include "search/rank.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "utils.h"

namespace {

constexpr int kScoreMatch = 16;
constexpr int kBonusWordStart = 10;
constexpr int kBonusAdjacent = 8;
// A gap of g characters costs 3 + (g - 1): one skipped character costs 3, three cost 5. One long
// gap is therefore cheaper than several short ones of the same total length.
constexpr int kPenaltyGapStart = 3;
constexpr int kPenaltyGapExtension = 1;
// Beyond this many query × text characters the match is found greedily (earliest position
// for each character) instead of the best-scoring way: a 1 MiB command stays cheap.
constexpr size_t kMaxScoredCells = size_t{1} << 17;
// Marks a cell no match can reach. Scores may go negative over long gaps, but with at most 2^17
// cells they stay far above this value, and half of INT_MIN leaves room below it for subtraction.
constexpr int kNone = INT_MIN / 2;

// The weights of the context score; the README's "How the context order ranks" explains
// them, bench/recall.cpp chose them (bench/results.md).
constexpr double kWeightFollow = 12.0;
// Multiplies a logarithm of the decayed run count, so unlike the share-based terms below it has no
// fixed ceiling, but it grows slowly.
constexpr double kWeightRecency = 1.0;
constexpr double kWeightHere = 4.0;
constexpr double kWeightFailed = 1.0;
constexpr double kWeightSession = 1.0;
constexpr double kWeightBeforePrevious = 3.0;
constexpr double kWeightFuzzy = 12.0;
constexpr double kWeightStart = 2.0;

struct Char {
    size_t at = 0, size = 0;
};

std::vector<Char> split_chars(std::string_view text) {
    std::vector<Char> chars;
    for (size_t at = 0; at < text.size();) {
        size_t step = utf8_step(text, at);
        chars.push_back({at, step});
        at += step;
    }
    return chars;
}

unsigned char fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// Letter case is folded for single bytes only. Longer characters must agree byte for byte, so an
// accented capital does not match its small form.
bool same_char(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() == 1) return fold(a[0]) == fold(b[0]);
    return a == b;
}

// The caller passes the first byte of the preceding character. In UTF-8 the bytes of a multibyte
// character are all above the ASCII range, so none is mistaken for a separator.
bool is_word_separator(char c) { return c == ' ' || c == '/' || c == '-' || c == '_' || c == '.'; }

struct QueryChar {
    std::string_view text;
    bool starts_word = false;  // the first character of a query word after the first word
};

// Blanks are dropped and survive only as the flag on the character after them: "gi  pu" becomes g,
// i, p (flagged), u. Only the space splits; a tab is an ordinary character to be matched.
std::vector<QueryChar> split_query(std::string_view query) {
    std::vector<QueryChar> chars;
    bool after_blank = false;
    for (size_t at = 0; at < query.size();) {
        size_t step = utf8_step(query, at);
        std::string_view c = query.substr(at, step);
        at += step;
        if (c == " ") {
            after_blank = true;
            continue;
        }
        // Leading blanks must not flag the first character, since no earlier word exists for it to
        // follow.
        chars.push_back({c, after_blank && !chars.empty()});
        after_blank = false;
    }
    return chars;
}

// The score of matching query character i at text character j given where character i-1
// matched (-1: i is the first).
int step_score(const std::vector<QueryChar>& q, const std::vector<int>& bonus, size_t i, int j,
               int previous) {
    int score = kScoreMatch + bonus[static_cast<size_t>(j)];
    // A flagged character pays no gap but also earns no adjacency bonus, even right after the
    // previous match: on "git", the query "gi" scores 26 + 24 = 50 and "g i" only 26 + 16 = 42.
    if (previous < 0 || q[i].starts_word) return score;
    int gap = j - previous - 1;
    if (gap == 0) return score + kBonusAdjacent;
    return score - kPenaltyGapStart - kPenaltyGapExtension * (gap - 1);
}

// Earliest position for each character; the fallback for very long texts.
std::optional<FuzzyMatch> greedy_match(const std::vector<QueryChar>& q,
                                       const std::vector<Char>& t, std::string_view text,
                                       const std::vector<int>& bonus) {
    // Taking the earliest place for each character leaves the most text for the rest, so this
    // finds a match whenever one exists. Only the score and positions can differ from the table's
    // result, not whether the text matches.
    FuzzyMatch match;
    int previous = -1;
    size_t j = 0;
    for (size_t i = 0; i < q.size(); i++) {
        while (j < t.size() && !same_char(q[i].text, text.substr(t[j].at, t[j].size))) j++;
        if (j == t.size()) return std::nullopt;
        match.score += step_score(q, bonus, i, static_cast<int>(j), previous);
        match.positions.push_back(t[j].at);
        previous = static_cast<int>(j);
        j++;
    }
    return match;
}

}  // namespace

// Fills a table of query characters by text characters, row by row, then walks back from the best
// end to recover the positions. For "gp" on "git push", g gives 16 + 10, p gives 16 + 10 and the
// gap of three costs 5, so the score is 47; "g p" pays no gap and gets 52.
std::optional<FuzzyMatch> fuzzy_match(std::string_view query, std::string_view text) {
    std::vector<QueryChar> q = split_query(query);
    if (q.empty()) return FuzzyMatch{};
    std::vector<Char> t = split_chars(text);
    const size_t m = q.size(), n = t.size();
    // Each query character needs a text character of its own. This also rules out an empty text,
    // so the table below has at least one cell.
    if (n < m) return std::nullopt;
    std::vector<int> bonus(n, 0);
    for (size_t j = 0; j < n; j++) {
        if (j == 0 || is_word_separator(text[t[j - 1].at])) bonus[j] = kBonusWordStart;
    }
    if (m * n > kMaxScoredCells) return greedy_match(q, t, text, bonus);

    // best[i][j]: the best score of query characters 0..i with character i at text
    // character j; from[i][j]: where character i-1 then matched.
    std::vector<int> best(m * n, kNone), from(m * n, -1);
    for (size_t i = 0; i < m; i++) {
        // These two running maxima stand for all earlier places of character i-1, so each cell
        // takes constant time instead of a scan back over the row above.
        int gap_best = kNone, gap_from = -1;    // over k <= j-2, the gap's cost taken off
        int open_best = kNone, open_from = -1;  // over k <= j-1, nothing taken off
        for (size_t j = 0; j < n; j++) {
            if (i > 0) {
                // Moving one character right lengthens every open gap by one. This has to come
                // before the place at j-2 is admitted, because that gap is just one character long
                // and owes only the opening cost.
                if (gap_best > kNone) gap_best -= kPenaltyGapExtension;
                if (j >= 2 && best[(i - 1) * n + j - 2] > kNone &&
                    best[(i - 1) * n + j - 2] - kPenaltyGapStart > gap_best) {
                    gap_best = best[(i - 1) * n + j - 2] - kPenaltyGapStart;
                    gap_from = static_cast<int>(j - 2);
                }
                if (j >= 1 && best[(i - 1) * n + j - 1] > open_best) {
                    open_best = best[(i - 1) * n + j - 1];
                    open_from = static_cast<int>(j - 1);
                }
            }
            // The running maxima are updated above this test on purpose: a text character that
            // does not match still widens the gaps and can still make an earlier place available.
            if (!same_char(q[i].text, text.substr(t[j].at, t[j].size))) continue;
            int base = kScoreMatch + bonus[j];
            int value = kNone, origin = -1;
            if (i == 0) {
                value = base;
            } else if (q[i].starts_word) {
                if (open_best > kNone) value = open_best + base, origin = open_from;
            } else {
                if (j >= 1 && best[(i - 1) * n + j - 1] > kNone) {
                    value = best[(i - 1) * n + j - 1] + base + kBonusAdjacent;
                    origin = static_cast<int>(j - 1);
                }
                // The strict comparison prefers the adjacent match when both ways score the same.
                if (gap_best > kNone && gap_best + base > value) {
                    value = gap_best + base;
                    origin = gap_from;
                }
            }
            best[i * n + j] = value;
            from[i * n + j] = origin;
        }
    }
    int end = -1, top = kNone;
    for (size_t j = 0; j < n; j++) {
        // Text after the last match is free, so any column of the last row may be the end; on
        // equal scores the leftmost is kept. If no cell was reached, end stays -1 and there is no
        // match.
        if (best[(m - 1) * n + j] > top) {
            top = best[(m - 1) * n + j];
            end = static_cast<int>(j);
        }
    }
    if (end < 0) return std::nullopt;
    FuzzyMatch match;
    match.score = top;
    match.positions.resize(m);
    for (size_t i = m; i-- > 0;) {
        match.positions[i] = t[static_cast<size_t>(end)].at;
        // Row 0 holds -1 as its origin, so end turns negative only after the last position has
        // been written.
        end = from[i * n + static_cast<size_t>(end)];
    }
    return match;
}

std::optional<double> typed_relevance(std::string_view query, std::string_view text) {
    size_t chars = split_query(query).size();
    if (chars == 0) return 0.0;
    auto match = fuzzy_match(query, text);
    if (!match) return std::nullopt;
    // Dividing by the 24 points of a plain adjacent match makes queries of different lengths
    // comparable. "gp" on "git push" gives 12 * 47 / 48 = 11.75, plus 2 for matching at the start.
    // Word starts can lift the quotient above 1, and long gaps can push it below 0.
    double relevance = kWeightFuzzy * static_cast<double>(match->score) /
                       static_cast<double>(chars * (kScoreMatch + kBonusAdjacent));
    // The position list is not empty here, because a query without characters has already
    // returned.
    if (match->positions.front() == 0) relevance += kWeightStart;
    return relevance;
}

std::vector<Entry> fuzzy_order(std::vector<Entry> candidates, std::string_view query) {
    std::vector<std::pair<int, size_t>> scored;
    for (size_t i = 0; i < candidates.size(); i++) {
        if (auto match = fuzzy_match(query, candidates[i].command)) scored.push_back({match->score, i});
    }
    // Only pairs of score and index are sorted, and each entry is moved once afterwards. The sort
    // must be stable to keep equal scores in input order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Entry> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored) out.push_back(std::move(candidates[i]));
    return out;
}

// Runs of blanks collapse and leading ones vanish: "  git   commit -m x" gives "git commit". A
// command of one word yields that word, and one of blanks only yields an empty stem.
std::string command_stem(std::string_view command) {
    std::string stem;
    int words = 0;
    size_t at = 0;
    while (at < command.size() && words < 2) {
        while (at < command.size() && command[at] == ' ') at++;
        size_t end = at;
        while (end < command.size() && command[end] != ' ') end++;
        if (end == at) break;
        if (!stem.empty()) stem += ' ';
        stem.append(command.substr(at, end - at));
        words++;
        at = end;
    }
    return stem;
}

Followers count_followers(const std::vector<Entry>& history, std::string_view previous) {
    std::vector<const Entry*> rows;
    rows.reserve(history.size());
    for (const Entry& e : history) rows.push_back(&e);
    // Sorting by session and then id makes neighbours in the list the consecutive rows of a
    // session, even where sessions interleaved in time. The pointers refer to `history`, which
    // must not change meanwhile.
    std::sort(rows.begin(), rows.end(), [](const Entry* a, const Entry* b) {
        return a->session != b->session ? a->session < b->session : a->id < b->id;
    });
    const std::string stem = command_stem(previous);
    Followers followers;
    // Writing i + 1 < size, not i < size - 1, keeps an empty history from wrapping around. The
    // last row of each session has no follower and is skipped by the session test.
    for (size_t i = 0; i + 1 < rows.size(); i++) {
        if (rows[i]->session != rows[i + 1]->session || command_stem(rows[i]->command) != stem) continue;
        followers.counts[rows[i + 1]->command]++;
        followers.total++;
    }
    return followers;
}

void command_stats_add(CommandStats& stats, int64_t timestamp, int32_t exit_code, bool here,
                       bool this_session) {
    const double half_life = static_cast<double>(kRecencyHalfLife);
    // With no runs yet, decayed_at is just its initial 0 and not the time of a run, hence the
    // separate test.
    if (stats.runs == 0 || timestamp >= stats.decayed_at) {
        double age = static_cast<double>(timestamp - stats.decayed_at);
        stats.decayed_runs = stats.decayed_runs * std::exp2(-age / half_life) + 1.0;
        stats.decayed_at = timestamp;
    } else {
        // An older run leaves the reference time where it is and adds only its own reduced weight.
        stats.decayed_runs += std::exp2(-static_cast<double>(stats.decayed_at - timestamp) / half_life);
    }
    if (stats.runs == 0 || timestamp >= stats.last_run) {
        stats.last_run = timestamp;
        stats.last_exit = exit_code;
    }
    // Counted after both tests above, which rely on runs == 0 to recognise the first run.
    stats.runs++;
    if (here) stats.runs_here++;
    if (this_session) stats.runs_session++;
    if (exit_code != 0) stats.failures++;
}

double context_score(const std::string& command, const CommandStats& stats, const RankContext& context,
                     const Followers& followers) {
    // Keeps the shares below from dividing by zero.
    if (stats.runs == 0) return 0;
    double runs = static_cast<double>(stats.runs);
    // A run stamped later than now counts as age 0; a negative age would make its weight grow
    // instead of shrink.
    double age = static_cast<double>(std::max<int64_t>(0, context.now - stats.decayed_at));
    double recent = stats.decayed_runs * std::exp2(-age / static_cast<double>(kRecencyHalfLife));
    // The logarithm damps heavy use: a decayed count of 1 adds 1 point, 3 adds 2 and 7 adds 3.
    double score = kWeightRecency * std::log2(1.0 + recent);
    if (followers.total > 0) {
        auto follow = followers.counts.find(command);
        if (follow != followers.counts.end()) {
            // The share of all followers, not the raw count: a command that came next 3 times out
            // of 4 gains 12 * 3 / 4 = 9.
            score += kWeightFollow * static_cast<double>(follow->second) / static_cast<double>(followers.total);
        }
    }
    score += kWeightHere * static_cast<double>(stats.runs_here) / runs;
    if (stats.runs_session > 0) score += kWeightSession;
    // An empty before_previous means there is none, so it must not reward an empty command.
    if (!context.before_previous.empty() && command == context.before_previous) score += kWeightBeforePrevious;
    score -= kWeightFailed * static_cast<double>(stats.failures) / runs;
    return score;
}

// Gathers stats per distinct command, scores each command once, then sorts rows by the score of
// their group. Stats come from the candidates alone, so runs outside them do not count.
std::vector<Entry> context_order(std::vector<Entry> candidates, const RankContext& context,
                                 const Followers& followers, std::string_view query, bool fuzzy) {
    struct Group {
        CommandStats stats;
        double score = 0;
        bool matches = true;
        size_t first = 0;  // the input index of its newest run
    };
    std::vector<Group> groups;
    // The keys point into the candidates' command strings, so candidates must stay unmoved until
    // the scoring loop has finished with this map.
    std::unordered_map<std::string_view, size_t> group_of;
    std::vector<size_t> row_group(candidates.size());
    for (size_t i = 0; i < candidates.size(); i++) {
        const Entry& e = candidates[i];
        // groups.size() is the index the new group will get; for a command already seen, the
        // existing index is kept.
        auto [it, added] = group_of.try_emplace(e.command, groups.size());
        if (added) {
            groups.push_back({});
            // Correct as the newest run only because the input arrives newest first.
            groups.back().first = i;
        }
        row_group[i] = it->second;
        // Without the check for an empty session, rows with an empty session would count as
        // belonging to an unknown one.
        command_stats_add(groups[it->second].stats, e.timestamp, e.exit_code, e.cwd == context.cwd,
                          !context.session.empty() && e.session == context.session);
    }
    const bool typed = !split_query(query).empty();
    // The map's iteration order does not matter, since each pass writes only to its own group.
    for (auto& [command, index] : group_of) {
        Group& g = groups[index];
        g.score = context_score(std::string(command), g.stats, context, followers);
        if (typed) {
            // A substring match of a query with wildcards may not match fuzzily: it keeps its row.
            auto relevance = typed_relevance(query, command);
            if (fuzzy) g.matches = relevance.has_value();
            if (relevance) g.score += *relevance;
        }
    }
    std::vector<size_t> order;
    order.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); i++) {
        if (groups[row_group[i]].matches) order.push_back(i);
    }
    // `first` differs between groups, so commands with equal scores do not interleave: rows A, B,
    // A with a tied score come out as A, A, B. The final index comparison makes the order total,
    // so an unstable sort is enough.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Group& ga = groups[row_group[a]];
        const Group& gb = groups[row_group[b]];
        if (ga.score != gb.score) return ga.score > gb.score;
        if (ga.first != gb.first) return ga.first < gb.first;
        return a < b;
    });
    std::vector<Entry> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(std::move(candidates[i]));
    return out;
}
