/*
 * Pins down search ranking by running small hand-written histories through it and comparing the
 * resulting order. Most checks are tables: a case struct feeds a parameterized test, which builds
 * entries, calls the ranking function and compares plain command strings, so a new rule is usually
 * one more table row. Fuzzy matching is tested first by order and then by matched byte offsets,
 * context ranking next, and last the counting of which command followed which. Times are counted
 * back from one fixed moment, so no result depends on the clock. The expected values state
 * relative order, not scores, which leaves the weights free to change while these orders hold.
 */
#include "search/rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Sets only the command on each entry and leaves the other fields at their defaults, so the
// resulting order can come only from the text and the input order. Texts that do not match are
// absent from the result.
std::vector<std::string> fuzzy_commands(std::string_view query, const std::vector<std::string>& texts) {
    std::vector<Entry> entries;
    for (const std::string& text : texts) {
        Entry e;
        e.command = text;
        entries.push_back(e);
    }
    std::vector<std::string> out;
    for (const Entry& e : fuzzy_order(entries, query)) out.push_back(e.command);
    return out;
}

struct FuzzyCase {
    // Printed when the comparison fails, since the generated test names carry only an index.
    const char* why;
    std::string query;
    std::vector<std::string> candidates;  // in the order the search returns them
    std::vector<std::string> expected;    // matches, best first
};

class FuzzyOrder : public testing::TestWithParam<FuzzyCase> {};

TEST_P(FuzzyOrder, RanksWordStartsAndRunsAboveGaps) {
    const FuzzyCase& c = GetParam();
    // Comparing whole lists checks filtering and order at once: an extra, missing or misplaced row
    // fails.
    EXPECT_EQ(fuzzy_commands(c.query, c.candidates), c.expected) << c.why;
}

// Some cases rest on input order. For "dc", the candidates "d-c", "d_c" and "d.c" tie and so keep
// their given order, ahead of the longer gap in "docker/compose"; "xdxc" comes last because
// neither letter starts a word. For "tg", only "tig" has a g after its t. For "gi pu", "push git"
// drops out because no "pu" remains once "gi" has matched at its end.
INSTANTIATE_TEST_SUITE_P(
    Table, FuzzyOrder,
    testing::Values(
        FuzzyCase{"word starts beat letters inside a word", "mt", {"smart", "make test"}, {"make test", "smart"}},
        FuzzyCase{"an adjacent run beats the same letters spread", "make", {"mark a key", "make"}, {"make", "mark a key"}},
        FuzzyCase{"a short gap beats a long one", "ac", {"abbbbbc", "abc"}, {"abc", "abbbbbc"}},
        FuzzyCase{"after / - _ . a word starts", "dc", {"xdxc", "docker/compose", "d-c", "d_c", "d.c"},
                  {"d-c", "d_c", "d.c", "docker/compose", "xdxc"}},
        FuzzyCase{"letters out of order do not match", "tg", {"git", "tig", "gt"}, {"tig"}},
        FuzzyCase{"letters match in either case", "MAKE", {"make", "Make", "mAkE"}, {"make", "Make", "mAkE"}},
        FuzzyCase{"equal scores keep the newest first", "gs", {"git status", "git stash", "gs"},
                  {"gs", "git status", "git stash"}},
        FuzzyCase{"query words match in their order", "gi pu", {"push git", "git push", "git pull upstream"},
                  {"git push", "git pull upstream"}},
        FuzzyCase{"a word may match anywhere after the one before", "make j8",
                  {"make test -j8", "make -j8 test", "j8 make"}, {"make test -j8", "make -j8 test"}},
        FuzzyCase{"a character beyond ASCII matches itself only", "é", {"É", "café", "cafe"}, {"café"}},
        FuzzyCase{"a blank query matches everything", "  ", {"b", "a"}, {"b", "a"}}));

struct PositionCase {
    std::string query, text;
    // Byte offsets into the text, ascending, one for each matched character; a multi-byte
    // character is named by its first byte.
    std::vector<size_t> positions;
};

class FuzzyPositions : public testing::TestWithParam<PositionCase> {};

TEST_P(FuzzyPositions, NameTheBytesToHighlight) {
    const PositionCase& c = GetParam();
    auto match = fuzzy_match(c.query, c.text);
    // Stops the test here on no match, because the next line dereferences the result.
    ASSERT_TRUE(match);
    EXPECT_EQ(match->positions, c.positions);
}

// In "git status" the t at 2 comes before the s at 4, so "gst" must take 0, 4, 5. In "é ca" the é
// fills bytes 0 and 1 and the space is byte 2, which puts c at 3 and a at 4. The space in "gi pu"
// separates query words and yields no position.
INSTANTIATE_TEST_SUITE_P(
    Table, FuzzyPositions,
    testing::Values(
        PositionCase{"gst", "git status", {0, 4, 5}},
        // The later "st" is a run at a word start: better than the first s and t.
        PositionCase{"st", "ast st", {4, 5}},
        // Multi-byte characters are stepped over whole; offsets are bytes.
        PositionCase{"ca", "é ca", {3, 4}},
        PositionCase{"éa", "xéa", {1, 3}},
        PositionCase{"gi pu", "git push", {0, 1, 4, 5}}));

// The text is 5 + 300000 + 5 = 300010 bytes, and the only d sits near its end. The first e of the
// query must therefore match byte 0 and the last one byte 300009, so the match has to span the
// whole text. Adding a z, which the text lacks, must make it fail even at this length.
TEST(FuzzyMatch, AVeryLongCommandStillMatchesAndNamesItsCharacters) {
    std::string text = "echo " + std::string(300000, 'x') + " done";
    auto match = fuzzy_match("edone", text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->positions.front(), 0u);
    EXPECT_EQ(match->positions.back(), text.size() - 1);
    EXPECT_FALSE(fuzzy_match("edonez", text));
}

TEST(FuzzyMatch, AQueryLongerThanTheTextDoesNotMatch) {
    EXPECT_FALSE(fuzzy_match("abcd", "abc"));
    EXPECT_FALSE(fuzzy_match("a", ""));
}

// A history row for the context fixtures; `age` is seconds before kNow.
constexpr int64_t kNow = 1'800'000'000;
// The defaults give rows the same directory, session and successful exit code, so a case spells
// out only the signal it is about. A larger age means an older row: age 10 gives a timestamp of
// kNow - 10.
Entry row(int64_t id, std::string command, int64_t age, std::string cwd = "/p", int32_t exit_code = 0,
          std::string session = "s1") {
    Entry e;
    e.id = id;
    e.command = std::move(command);
    e.timestamp = kNow - age;
    e.cwd = std::move(cwd);
    e.exit_code = exit_code;
    e.session = std::move(session);
    return e;
}

std::vector<std::string> commands_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.command);
    return out;
}

struct ContextCase {
    const char* why;
    // The order matters, because ties are settled by it; ids fall and ages rise down each list.
    std::vector<Entry> candidates;  // newest first
    // Filled by position: the previous command, the current directory, the present time, the
    // session and, where given, the command before the previous one. An empty string leaves that
    // signal out.
    RankContext context;
    std::vector<std::pair<std::string, int64_t>> followers;
    // May be shorter than the candidates when only the leading rows matter.
    std::vector<std::string> expected;  // the top rows
};

class ContextOrder : public testing::TestWithParam<ContextCase> {};

TEST_P(ContextOrder, PutsTheLikelyCommandFirst) {
    const ContextCase& c = GetParam();
    Followers followers;
    for (const auto& [command, count] : c.followers) {
        followers.counts[command] = count;
        // The total has to equal the sum of the counts, so it is derived here instead of being
        // written in each case. Counts of 3 and 1 give 4.
        followers.total += count;
    }
    std::vector<std::string> ranked = commands_of(context_order(c.candidates, c.context, followers));
    // Context ranking without typed text reorders rows but drops none. This is checked before the
    // list is cut, as the cut would hide a lost row.
    ASSERT_EQ(ranked.size(), c.candidates.size()) << c.why;
    // Taking the smaller size keeps resize from padding the list with empty strings.
    ranked.resize(std::min(ranked.size(), c.expected.size()));
    EXPECT_EQ(ranked, c.expected) << c.why;
}

// Several cases set one signal against recency. "git commit" followed the previous command 3 times
// out of 4, so it passes the newer "git status". One "cargo build" in the current directory
// outranks fifteen newer runs of "make" elsewhere, and only the top two of the sixteen rows are
// compared. Rows also move as groups: b, a, b, a by age becomes b, b, a, a, so a command's older
// run can pass another command's newer one.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextOrder,
    testing::Values(
        ContextCase{"what followed the previous command before comes first",
                    {row(3, "git status", 10), row(2, "git commit", 20), row(1, "ls", 30)},
                    {"git add .", "/p", kNow, ""},
                    {{"git commit", 3}, {"git status", 1}},
                    {"git commit", "git status", "ls"}},
        ContextCase{"what ran in this directory beats what ran elsewhere",
                    {row(2, "make", 10, "/other"), row(1, "cargo build", 20, "/here")},
                    {"", "/here", kNow, ""},
                    {},
                    {"cargo build", "make"}},
        ContextCase{"what failed falls behind what succeeded",
                    {row(2, "make tset", 10, "/p", 2), row(1, "make test", 20)},
                    {"", "/p", kNow, ""},
                    {},
                    {"make test", "make tset"}},
        ContextCase{"what ran often and lately beats one newer run",
                    {row(7, "vim notes", 60), row(6, "make", 600), row(5, "make", 700), row(4, "make", 800),
                     row(3, "make", 900), row(2, "make", 1000), row(1, "make", 1100)},
                    {"", "/p", kNow, ""},
                    {},
                    {"make", "make", "make", "make", "make", "make", "vim notes"}},
        ContextCase{"a run of last week counts less than one of today",
                    {row(4, "htop", 3600), row(3, "top", 8 * 86400), row(2, "top", 8 * 86400 + 60),
                     row(1, "htop", 9 * 86400)},
                    {"", "/p", kNow, ""},
                    {},
                    {"htop", "htop", "top", "top"}},
        ContextCase{"without any signal the newest run comes first",
                    {row(3, "c", 10), row(2, "b", 20), row(1, "a", 30)},
                    {"", "/p", kNow - 100000, ""},
                    {},
                    {"c", "b", "a"}},
        ContextCase{"what ran in this shell session beats what ran in another",
                    {row(2, "make", 10, "/p", 0, "s1"), row(1, "cargo build", 20, "/p", 0, "s2")},
                    {"", "/p", kNow, "s2"},
                    {},
                    {"cargo build", "make"}},
        ContextCase{"the command before the previous one comes back: work goes in loops",
                    {row(3, "make", 10), row(2, "vim a.c", 20), row(1, "vim b.c", 30)},
                    {"make", "/p", kNow, "", "vim a.c"},
                    {},
                    {"vim a.c", "make", "vim b.c"}},
        ContextCase{"a command run often last week beats one run once today",
                    {row(7, "vim notes", 60), row(6, "make", 8 * 86400), row(5, "make", 8 * 86400 + 60),
                     row(4, "make", 8 * 86400 + 120), row(3, "make", 8 * 86400 + 180),
                     row(2, "make", 8 * 86400 + 240), row(1, "make", 8 * 86400 + 300)},
                    {"", "/p", kNow, ""},
                    {},
                    {"make", "make", "make", "make", "make", "make", "vim notes"}},
        ContextCase{"one run in this directory beats many lately elsewhere",
                    {row(16, "make", 10, "/other"), row(15, "make", 20, "/other"), row(14, "make", 30, "/other"),
                     row(13, "make", 40, "/other"), row(12, "make", 50, "/other"), row(11, "make", 60, "/other"),
                     row(10, "make", 70, "/other"), row(9, "make", 80, "/other"), row(8, "make", 90, "/other"),
                     row(7, "make", 100, "/other"), row(6, "make", 110, "/other"), row(5, "make", 120, "/other"),
                     row(4, "make", 130, "/other"), row(3, "make", 140, "/other"), row(2, "make", 150, "/other"),
                     row(1, "cargo build", 160, "/here")},
                    {"", "/here", kNow, ""},
                    {},
                    {"cargo build", "make"}},
        ContextCase{"each command's runs stay together, newest first",
                    {row(4, "b", 10), row(3, "a", 20), row(2, "b", 30), row(1, "a", 40, "/p", 1)},
                    {"", "/p", kNow, ""},
                    {},
                    {"b", "b", "a", "a"}}));

TEST(ContextOrder, KeepsTheRunsInTheirOrderWithinOneCommand) {
    std::vector<Entry> candidates = {row(3, "make", 10), row(2, "make", 20), row(1, "make", 30)};
    std::vector<Entry> ranked = context_order(candidates, {"", "/p", kNow, ""}, {});
    ASSERT_EQ(ranked.size(), 3u);
    // The commands are identical, so only the ids can show that the newest run stayed first.
    EXPECT_EQ(ranked[0].id, 3);
    EXPECT_EQ(ranked[2].id, 1);
}

struct TypedCase {
    const char* why;
    std::string query;
    // Chooses how the query is applied: true drops rows that do not match fuzzily, false only
    // reorders the rows given.
    bool fuzzy;
    std::vector<std::string> candidates;  // newest first, run once each
    std::vector<std::string> expected;
};

class ContextOrderTyped : public testing::TestWithParam<TypedCase> {};

TEST_P(ContextOrderTyped, WeighsHowWellTheTypedTextMatches) {
    const TypedCase& c = GetParam();
    std::vector<Entry> candidates;
    for (size_t i = 0; i < c.candidates.size(); i++) {
        // Ids count down while ages go up by 10 seconds. With three candidates the first gets id 3
        // and age 10, the last id 1 and age 30, which keeps the list newest first.
        candidates.push_back(row(static_cast<int64_t>(c.candidates.size() - i), c.candidates[i],
                                 static_cast<int64_t>(10 * (i + 1))));
    }
    EXPECT_EQ(commands_of(context_order(candidates, {"", "/p", kNow, ""}, {}, c.query, c.fuzzy)), c.expected)
        << c.why;
}

// In the substring cases the better match is the older row, so recency alone would give the wrong
// order. For "a_c", the row "abc" does not contain the typed text literally, yet it must stay,
// ranked below the exact match.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextOrderTyped,
    testing::Values(
        TypedCase{"text typed at a word start beats the same text inside a word", "sta", false,
                  {"gitstat", "git status"}, {"git status", "gitstat"}},
        TypedCase{"text that starts the command beats the same text starting a later word", "gi", false,
                  {"sudo gitk", "git status"}, {"git status", "sudo gitk"}},
        TypedCase{"fuzzy keeps only the rows that match", "mt", true, {"smart", "ls", "make test"},
                  {"make test", "smart"}},
        TypedCase{"a substring match with a wildcard keeps its row", "a_c", false, {"abc", "a_c"}, {"a_c", "abc"}}));

// History here runs oldest first, the reverse of the ranking candidates. Session a goes from "git
// add ." to "git commit" twice, and session b goes to "git status" once, giving 3. Row 2 comes
// right after row 1 but belongs to another session, so "ls" is not counted, and row 8 has nothing
// after it in session c.
TEST(CountFollowers, CountsWhatRanNextInTheSameSessionOnly) {
    std::vector<Entry> history = {
        row(1, "git add .", 90, "/p", 0, "a"), row(2, "ls", 80, "/p", 0, "b"),
        row(3, "git commit", 70, "/p", 0, "a"), row(4, "git add .", 60, "/p", 0, "b"),
        row(5, "git add .", 50, "/p", 0, "a"), row(6, "git status", 40, "/p", 0, "b"),
        row(7, "git commit", 30, "/p", 0, "a"), row(8, "git add .", 20, "/p", 0, "c"),
    };
    Followers followers = count_followers(history, "git add .");
    EXPECT_EQ(followers.total, 3);
    EXPECT_EQ(followers.counts["git commit"], 2);
    EXPECT_EQ(followers.counts["git status"], 1);
    // Uses count() because operator[] would insert the missing key with a zero.
    EXPECT_EQ(followers.counts.count("ls"), 0u);
}

// Rows 1, 3 and 5 share "git commit" with the previous command despite different arguments, so
// their followers add up: "git push" twice and "git log" once. Row 7, "git com", is only a prefix
// of the second word, so the "ls" after it must not count.
TEST(CountFollowers, TakesCommandsWithThePreviousOnesFirstTwoWordsAsOne) {
    std::vector<Entry> history = {
        row(1, "git commit -m \"a\"", 90), row(2, "git push", 80), row(3, "git commit -m \"b\"", 70),
        row(4, "git push", 60), row(5, "git commit --amend", 50), row(6, "git log", 40), row(7, "git com", 30),
        row(8, "ls", 20),
    };
    Followers followers = count_followers(history, "git commit -m \"c\"");
    EXPECT_EQ(followers.counts["git push"], 2);
    EXPECT_EQ(followers.counts["git log"], 1);
    EXPECT_EQ(followers.counts.count("ls"), 0u);
    EXPECT_EQ(followers.total, 3);
}

}  // namespace
