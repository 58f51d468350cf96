// The plan of a search, from its query alone: the LIKE pattern, and how the substring
// index can narrow the rows that may match it. Pure: no database, no state.
#pragma once
#include <optional>
#include <string>
#include <vector>

// A character, any one character ("_") and a character of the pattern, both ASCII and
// neither a wildcard ("e_3").
struct GapWindow {
    char first = 0;
    char last = 0;
    bool operator==(const GapWindow&) const = default;
};

// At most one way of narrowing is set; none set means the plain statement alone.
struct SearchPlan {
    // The words of the query (split at spaces) in their order, each between "%":
    // "push main" is "%push%main%". Empty for a query without a word (every row).
    std::string pattern;
    // Trigrams every matching command holds (texts of three characters of the query).
    std::vector<std::string> trigrams;
    // Runs of one or two ASCII characters (in the query's case): every matching command
    // holds each of them.
    std::vector<std::string> short_runs;
    // One or two characters beyond ASCII, held by every matching command.
    std::string wide_run;
    // The first gapped window of the pattern.
    std::optional<GapWindow> gap;

    bool plain_only() const { return trigrams.empty() && short_runs.empty() && wide_run.empty() && !gap; }
    bool operator==(const SearchPlan&) const = default;
};

SearchPlan search_plan(const std::string& query);
// The LIKE pattern of a query alone, as the plan has it.
std::string search_pattern(const std::string& query);
