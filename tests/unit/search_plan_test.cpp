#include "search/search_plan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// How a plan shows in a failure (found by the test framework beside SearchPlan).
void PrintTo(const SearchPlan& plan, std::ostream* out) {
    auto list = [out](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) *out << " '" << text << "'";
    };
    *out << "pattern '" << plan.pattern << "' trigrams";
    list(plan.trigrams);
    *out << " short runs";
    list(plan.short_runs);
    *out << " wide '" << plan.wide_run << "'";
    if (plan.gap) *out << " gap " << plan.gap->first << "_" << plan.gap->last;
}

namespace {

SearchPlan plain(const std::string& pattern) {
    SearchPlan plan;
    plan.pattern = pattern;
    return plan;
}

SearchPlan with_trigrams(const std::string& pattern, std::vector<std::string> trigrams) {
    SearchPlan plan = plain(pattern);
    plan.trigrams = std::move(trigrams);
    return plan;
}

SearchPlan gapped(const std::string& pattern, char first, char last) {
    SearchPlan plan = plain(pattern);
    plan.gap = GapWindow{first, last};
    return plan;
}

SearchPlan with_short_runs(const std::string& pattern, std::vector<std::string> runs) {
    SearchPlan plan = plain(pattern);
    plan.short_runs = std::move(runs);
    return plan;
}

SearchPlan with_wide_run(const std::string& pattern, const std::string& run) {
    SearchPlan plan = plain(pattern);
    plan.wide_run = run;
    return plan;
}

struct Case {
    std::string query;
    SearchPlan plan;
};

TEST(SearchPlan, each_query_gets_the_narrowing_every_match_holds) {
    const Case cases[] = {
        {"", SearchPlan()},
        {"%", plain("%%%")},
        {"_", plain("%_%")},
        {"git", with_trigrams("%git%", {"git"})},
        {"fsck", with_trigrams("%fsck%", {"fsc", "sck"})},
        {"api-0", with_trigrams("%api-0%", {"api", "pi-", "i-0"})},
        // A long run: its first, middle and last trigrams only.
        // Words each between "%", in their order; each word of three characters or more
        // gives its own trigrams, a shorter one a short run.
        {"docker compose logs", with_trigrams("%docker%compose%logs%", {"doc", "ock", "ker", "com", "mpo", "ose", "log", "ogs"})},
        {"push main", with_trigrams("%push%main%", {"pus", "ush", "mai", "ain"})},
        {"  git   commit ", with_trigrams("%git%commit%", {"git", "com", "omm", "mit"})},
        {"git -m", with_trigrams("%git%-m%", {"git"})},
        {"   ", SearchPlan()},
        {"z q", with_short_runs("%z%q%", {"z", "q"})},
        {"e_3 x", gapped("%e_3%x%", 'e', '3')},
        {"~/backup/4", with_trigrams("%~/backup/4%", {"~/b", "ack", "p/4"})},
        // Each run between wildcards on its own.
        {"run_test", with_trigrams("%run_test%", {"run", "tes", "est"})},
        {"Git%Log", with_trigrams("%Git%Log%", {"Git", "Log"})},
        // Characters beyond ASCII count as one each, malformed bytes too.
        {"ab\xe2\x82\xac", with_trigrams("%ab\xe2\x82\xac%", {"ab\xe2\x82\xac"})},
        {"\xff\xfe" "a", with_trigrams("%\xff\xfe" "a%", {"\xff\xfe" "a"})},
        {"a\"b", with_trigrams("%a\"b%", {"a\"b"})},
        // A trigram anywhere wins over the shorter runs beside it.
        {"docker%ls", with_trigrams("%docker%ls%", {"doc", "ock", "ker"})},
        // No run of three: the first gapped window of two ASCII characters.
        {"e_3", gapped("%e_3%", 'e', '3')},
        {"0_0_0", gapped("%0_0_0%", '0', '0')},
        {"ls_%x_y", gapped("%ls_%x_y%", 'x', 'y')},
        {"E_3", gapped("%E_3%", 'E', '3')},
        {"\xc3\xa9_x", with_short_runs("%\xc3\xa9_x%", {"x"})},
        // Short ASCII runs, each once.
        {"z", with_short_runs("%z%", {"z"})},
        {"qj", with_short_runs("%qj%", {"qj"})},
        {"50%", with_short_runs("%50%%", {"50"})},
        {"a_", with_short_runs("%a_%", {"a"})},
        {"z%q", with_short_runs("%z%q%", {"z", "q"})},
        {"k%z%x", with_short_runs("%k%z%x%", {"k", "z", "x"})},
        {"1%9%8%7", with_short_runs("%1%9%8%7%", {"1", "9", "8", "7"})},
        {"x%X%x", with_short_runs("%x%X%x%", {"x"})},
        {"x\xe2\x82\xac", with_short_runs("%x\xe2\x82\xac%", {"x"})},
        // Nothing in ASCII: the longest run of what there is (the first of equal length).
        {"\xc3\xbc", with_wide_run("%\xc3\xbc%", "\xc3\xbc")},
        {"\xc3\xa9%\xe2\x82\xac\xe2\x82\xac",
         with_wide_run("%\xc3\xa9%\xe2\x82\xac\xe2\x82\xac%", "\xe2\x82\xac\xe2\x82\xac")},
        {"\xc3\xa9_\xc3\xbc", with_wide_run("%\xc3\xa9_\xc3\xbc%", "\xc3\xa9")},
        {"\x80", with_wide_run("%\x80%", "\x80")},
        {"\xc3\xbc \xc3\xa9\xc3\xa9", with_wide_run("%\xc3\xbc%\xc3\xa9\xc3\xa9%", "\xc3\xa9\xc3\xa9")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search_plan(c.query), c.plan) << "query '" << c.query << "'";
    }
}

}  // namespace
