// A plan only ever names text that every command matching the pattern holds, so the
// index's rows for it are a superset of the matches. LIKE and the trigram tokenizer split
// bytes into characters alike (utf8_step) and read a malformed sequence as one and the
// same character, so a run of characters between wildcards in the pattern is a run of
// characters of every matching command. The words of a query become stretches of their
// own, so each word's text is held by every match as well.
#include "search/search_plan.h"

#include "utils.h"

namespace {

bool wildcard(char c) { return c == '%' || c == '_'; }

// A stretch of the pattern between wildcards: where each of its characters begins, and
// one past its end.
struct Stretch {
    std::vector<size_t> starts;
    size_t end = 0;
};

std::vector<Stretch> stretches(const std::string& pattern) {
    std::vector<Stretch> found;
    size_t i = 0;
    while (i < pattern.size()) {
        if (wildcard(pattern[i])) {
            i++;
            continue;
        }
        Stretch stretch;
        while (i < pattern.size() && !wildcard(pattern[i])) {
            stretch.starts.push_back(i);
            i += utf8_step(pattern, i);
        }
        stretch.end = i;
        found.push_back(stretch);
    }
    return found;
}

// For each stretch of three or more characters, its first, middle and last trigrams:
// each one more costs more time in the index than it saves in candidates, which a long
// phrase of common trigrams shows ("docker compose logs").
std::vector<std::string> trigrams(const std::string& pattern, const std::vector<Stretch>& all) {
    std::vector<std::string> found;
    for (Stretch stretch : all) {
        size_t count = stretch.starts.size();
        if (count < 3) continue;
        stretch.starts.push_back(stretch.end);
        auto add = [&](size_t first) {
            found.push_back(pattern.substr(stretch.starts[first], stretch.starts[first + 3] - stretch.starts[first]));
        };
        size_t middle = (count - 3) / 2;
        add(0);
        if (middle != 0) add(middle);
        if (count - 3 != middle) add(count - 3);
    }
    return found;
}

// Equal once ASCII letters are folded, as the index folds them.
bool same_ascii_folded(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The runs of ASCII characters within the stretches (all shorter than three characters
// here), each once (in any case), in the order of the pattern.
std::vector<std::string> short_runs(const std::string& pattern, const std::vector<Stretch>& all) {
    std::vector<std::string> runs;
    for (const Stretch& stretch : all) {
        size_t j = stretch.starts.front();
        while (j < stretch.end) {
            size_t start = j;
            while (j < stretch.end && static_cast<unsigned char>(pattern[j]) < 0x80) j++;
            if (j == start) {
                j++;
                continue;
            }
            std::string run = pattern.substr(start, j - start);
            bool seen = false;
            for (const std::string& other : runs) seen = seen || same_ascii_folded(other, run);
            if (!seen) runs.push_back(run);
        }
    }
    return runs;
}

std::optional<GapWindow> gap_window(const std::string& pattern) {
    auto literal = [](char c) { return !wildcard(c) && static_cast<unsigned char>(c) < 0x80; };
    for (size_t i = 0; i + 2 < pattern.size(); i++) {
        if (literal(pattern[i]) && pattern[i + 1] == '_' && literal(pattern[i + 2])) {
            return GapWindow{pattern[i], pattern[i + 2]};
        }
    }
    return std::nullopt;
}

// The longest stretch (the first of equal length).
std::string wide_run(const std::string& pattern, const std::vector<Stretch>& all) {
    const Stretch* best = nullptr;
    for (const Stretch& stretch : all) {
        if (!best || stretch.starts.size() > best->starts.size()) best = &stretch;
    }
    return best ? pattern.substr(best->starts.front(), best->end - best->starts.front()) : "";
}

}  // namespace

std::string search_pattern(const std::string& query) {
    std::string pattern;
    size_t i = 0;
    while (i < query.size()) {
        if (query[i] == ' ') {
            i++;
            continue;
        }
        size_t end = query.find(' ', i);
        if (end == std::string::npos) end = query.size();
        pattern += '%';
        pattern.append(query, i, end - i);
        i = end;
    }
    if (!pattern.empty()) pattern += '%';
    return pattern;
}

SearchPlan search_plan(const std::string& query) {
    SearchPlan plan;
    plan.pattern = search_pattern(query);
    if (plan.pattern.empty()) return plan;
    std::vector<Stretch> all = stretches(plan.pattern);
    plan.trigrams = trigrams(plan.pattern, all);
    if (!plan.trigrams.empty()) return plan;
    // Single characters around a "_" ("e_3", "0_0_0"): the trigrams of that shape.
    plan.gap = gap_window(plan.pattern);
    if (plan.gap) return plan;
    // A rare pair of letters ("qj"), single letters between "%" narrowed by each other
    // ("z%q", "k%z%x").
    plan.short_runs = short_runs(plan.pattern, all);
    if (!plan.short_runs.empty()) return plan;
    // A letter beyond ASCII ("ü"): what all its stretches are made of.
    plan.wide_run = wide_run(plan.pattern, all);
    return plan;
}
