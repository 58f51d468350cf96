// The picker's orders beyond newest first: the fuzzy match (its score and the characters it
// matched) and the context order (what the user likely wants now). Pure functions over
// entries as values: no database, no terminal; the search layer hands in the candidates and
// the few counts that only SQL can gather fast.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

// How well a query matched a text, and where.
struct FuzzyMatch {
    int score = 0;
    // Byte offset in the text of the first byte of each matched character, ascending.
    std::vector<size_t> positions;
};

// The query's characters in order, not necessarily adjacent, letters in either case (ASCII;
// other characters match only themselves, whole). Blanks split the query into words that
// match in their order, each fuzzily, and a word may start anywhere after the one before:
// "gi pu" matches "git push" and "git pull upstream", never "push git". Each matched
// character scores; one that starts a word of the text (at its start, or after a blank,
// '/', '-', '_' or '.') and one right after the match before it (in the same query word)
// score more; a gap inside a query word costs. Characters before the first match, after
// the last and between query words cost nothing. None when the text does not contain the
// characters in order; an empty query (or blanks only) matches every text with score 0.
// A row matches exactly when `command LIKE '%c1%c2%...%'` holds for its characters (with %
// and _ escaped), so a search may let SQLite pick the candidates and score only those. A
// very long text (beyond 2^17 query × text characters) is matched at the earliest place for
// each character rather than the best-scoring one.
std::optional<FuzzyMatch> fuzzy_match(std::string_view query, std::string_view text);

// `candidates` that match `query` fuzzily, best score first; equal scores keep their order.
std::vector<Entry> fuzzy_order(std::vector<Entry> candidates, std::string_view query);

// Where and when the picker opens.
struct RankContext {
    // The command this shell session ran last; "" in a new session.
    std::string previous_command;
    // The directory the picker was opened in.
    std::string cwd;
    // Seconds since the epoch, as entries' timestamps.
    int64_t now = 0;
    // This shell session's id; "" when not known.
    std::string session;
    // The command this shell session ran before the previous one; "" when none. Work goes in
    // loops (edit, build, edit, build; cd, ls, cd, ls): it is likely the next one.
    std::string before_previous{};
};

// What ran right after the previous command's stem in any session, and how often: for each
// pair of rows in one session, one right after the other (by id), where the first has the
// stem of previous_command, the second's command counts once. The stem (command_stem) makes
// `git commit -m "..."`, whose text is new each time, still say what comes next.
// SQL: SELECT b.command, count(*) FROM history a JOIN history b ON b.session = a.session AND
// b.id = (SELECT min(id) FROM history WHERE session = a.session AND id > a.id)
// WHERE a.command = :stem OR a.command LIKE :stem || ' %' ESCAPE ... GROUP BY b.command.
struct Followers {
    std::unordered_map<std::string, int64_t> counts;
    int64_t total = 0;  // the sum of counts
};

// The first two words of `command` (split at blanks), joined by one blank.
std::string command_stem(std::string_view command);

// The followers of `previous` among `history` (any order); what the search layer computes
// in SQL, for tests, the benchmark and small histories.
Followers count_followers(const std::vector<Entry>& history, std::string_view previous);

// What the context order knows of one distinct command, gathered from its runs.
struct CommandStats {
    int64_t runs = 0;
    int64_t runs_here = 0;     // runs in RankContext::cwd
    int64_t runs_session = 0;  // runs in RankContext::session
    int64_t failures = 0;   // runs with a nonzero exit status
    int64_t last_run = 0;   // the newest run's timestamp
    int32_t last_exit = 0;  // the newest run's exit status
    // The runs each weighted 0.5^(age / kRecencyHalfLife), age counted up to `decayed_at`.
    double decayed_runs = 0;
    int64_t decayed_at = 0;
};

// A run's weight in the frecency halves in this many seconds.
constexpr int64_t kRecencyHalfLife = 7 * 24 * 3600;

// The candidates the context order is fed: the newest this many matching rows. It scores each
// once and sorts them, well inside a key's time at any history size; finding them reads rows
// until this many match, so that a rarer text reads deeper (bench/recall.cpp models the bound:
// 300 recalls as well as 1,000).
constexpr size_t kContextCandidates = 300;
// A fuzzy match looks among the newest this many rows of the scope only: its pattern
// (%c1%c2%...%) meets no index, and the window of rows it scores is read once per picker.
constexpr size_t kFuzzyWindow = 50000;

// Adds one run (in any order of time) to `stats`.
void command_stats_add(CommandStats& stats, int64_t timestamp, int32_t exit_code, bool here,
                       bool this_session);

// The context score of `command`, whose runs gave `stats`: higher is likelier wanted now.
double context_score(const std::string& command, const CommandStats& stats, const RankContext& context,
                     const Followers& followers);

// How well `query` fits `text`, the part of the context score that typing adds: the fuzzy
// match's score per query character, weighted so that it compares across queries, and more
// when the match starts the text (`gi` puts `git status` before `sudo git status`); none
// when the characters are not in the text in order, 0 for an empty query.
std::optional<double> typed_relevance(std::string_view query, std::string_view text);

// `candidates` (newest first, as the search returns them) re-ranked by context: the commands
// by their context score plus how well `query` matches them (typed_relevance: word starts and
// runs beat letters strewn about), each command's runs together and newest first, so that
// keeping each command's first row gives one row per command. With `fuzzy`, only the rows
// that match `query` fuzzily stay; else every row stays (the search matched them already).
// Equal scores keep the order of the commands' newest runs.
std::vector<Entry> context_order(std::vector<Entry> candidates, const RankContext& context,
                                 const Followers& followers, std::string_view query = {},
                                 bool fuzzy = false);
