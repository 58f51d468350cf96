#include "cli/commands.h"
#include "cli/options.h"
#include "cli/query.h"
#include "cli/cmd_record.h"
#include "cli/filters.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// An argument vector the parser may permute, as main() hands it over.
class Argv {
public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

struct Parsed {
    std::optional<int> status;
    std::string options;  // "name=value " for each option, in order
    std::vector<std::string> operands;
    std::string out, err;
};

Parsed parse(const char* command, std::vector<std::string> words) {
    Argv argv(std::move(words));
    ParsedArgs args;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Parsed parsed;
    parsed.status = cli_parse(*cli_find(command), argv.argc(), argv.argv(), &args);
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    for (const ParsedOption& option : args.options) {
        parsed.options += std::string(option.spec->name) + "=" + option.value + " ";
    }
    parsed.operands = args.operands;
    return parsed;
}

constexpr int kGoesOn = -1;

struct ParseCase {
    const char* command;
    std::vector<std::string> words;
    int status;  // kGoesOn: the command goes on
    const char* options;
    std::vector<std::string> operands;
    const char* err;  // the start of stderr
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsOptionsValuesAndOperands) {
    const ParseCase& c = GetParam();
    Parsed parsed = parse(c.command, c.words);
    EXPECT_EQ(parsed.status.value_or(kGoesOn), c.status) << parsed.err;
    if (c.status == kGoesOn) {
        EXPECT_EQ(parsed.options, c.options);
        EXPECT_EQ(parsed.operands, c.operands);
    }
    EXPECT_EQ(parsed.err.substr(0, strlen(c.err)), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        // Operands may stand before, between and after the options.
        ParseCase{"search", {"search", "git", "-r", "--limit", "5", "x"}, kGoesOn, "reverse= limit=5 ",
                  {"git", "x"}, ""},
        ParseCase{"search", {"search", "-rl5", "--cwd=/tmp", "-hbox"}, kGoesOn,
                  "reverse= limit=5 cwd=/tmp host=box ", {}, ""},
        ParseCase{"search", {"search", "--lim", "7", "--cmd"}, kGoesOn, "limit=7 cmd-only= ", {}, ""},
        ParseCase{"search", {"search", "--", "-r", "--help"}, kGoesOn, "", {"-r", "--help"}, ""},
        // A value is taken whole, even one that looks like an option or like help.
        ParseCase{"search", {"search", "-c", "--help", "-e", "-1"}, kGoesOn, "cwd=--help exit=-1 ", {}, ""},
        ParseCase{"search", {"search", "--host", "-h"}, kGoesOn, "host=-h ", {}, ""},
        // -h is the host of search, so only --help is help there.
        ParseCase{"search", {"search", "-h", "x", "--help"}, 0, "", {}, ""},
        ParseCase{"search", {"search", "--bogus", "--help"}, 0, "", {}, ""},
        ParseCase{"stats", {"stats", "-h"}, 0, "", {}, ""},
        ParseCase{"import", {"import", "bash", "-h"}, 0, "", {}, ""},
        ParseCase{"search", {"search", "--he"}, 2, "", {}, "search: unrecognized option '--he'\n"},
        ParseCase{"search", {"search", "--help=x"}, 2, "", {}, "search: unrecognized option '--help=x'\n"},
        ParseCase{"search", {"search", "--c", "x"}, 2, "", {}, "search: option '--c' is ambiguous"},
        ParseCase{"search", {"search", "-l"}, 2, "", {}, "search: option requires an argument -- 'l'\n"},
        ParseCase{"search", {"search", "-l", " 5"}, 2, "", {}, "search: invalid number for --limit: ' 5'\n"},
        ParseCase{"search", {"search", "-e2147483648"}, 2, "", {}, "search: invalid number for --exit: '2147483648'\n"},
        // An exit status is one a process can have, or -1 for any.
        ParseCase{"search", {"search", "-e", "255"}, kGoesOn, "exit=255 ", {}, ""},
        ParseCase{"search", {"search", "-e", "256"}, 2, "", {}, "search: invalid number for --exit: '256'\n"},
        ParseCase{"search", {"search", "-e", "-2"}, 2, "", {}, "search: invalid number for --exit: '-2'\n"},
        ParseCase{"search", {"search", "-e", "-2147483648"}, 2, "", {}, "search: invalid number for --exit: '-2147483648'\n"},
        ParseCase{"search", {"search", "-l", "-2147483648"}, kGoesOn, "limit=-2147483648 ", {}, ""},
        ParseCase{"stats", {"stats", "--top=", "3"}, 2, "", {}, "stats: invalid number for --top: ''\n"},
        ParseCase{"list", {"list", "a", "b"}, kGoesOn, "", {"a", "b"}, ""},
        ParseCase{"delete", {"delete", "-x"}, 2, "", {}, "delete: invalid option -- 'x'\n"}));

TEST(Parse, AUsageErrorEndsWithTheUsageLineAndHelpGoesToStdout) {
    Parsed error = parse("stats", {"stats", "-t", "x"});
    EXPECT_EQ(error.err, "stats: invalid number for --top: 'x'\nUsage: tarvik stats [OPTIONS]\n");
    EXPECT_EQ(error.out, "");
    Parsed help = parse("stats", {"stats", "--help"});
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1), "Usage: tarvik stats [OPTIONS]\n");
    EXPECT_NE(help.out.find("-t, --top N"), std::string::npos) << help.out;
}

TEST(Parse, EachParseStartsAfreshAfterOneThatStoppedInsideACluster) {
    // The first parse stops at the x of -rxl, with the l of that word not yet read.
    EXPECT_EQ(parse("search", {"search", "-rxl", "5"}).status, 2);
    Argv argv({"record", "--command", "ls"});
    testing::internal::CaptureStderr();
    RecordArgs args = record_parse(argv.argc(), argv.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(args.command, "ls");
}

struct SearchCase {
    std::vector<std::string> words;
    SearchRequest request;
    bool interactive, cmd_only;
};

class SearchParse : public testing::TestWithParam<SearchCase> {};

SearchRequest request(std::string query, std::optional<int32_t> exit_code = std::nullopt, int32_t limit = 20,
                      bool reverse = false) {
    SearchRequest r;
    r.query = std::move(query);
    r.filters.exit_code = exit_code;
    r.limit = limit;
    r.reverse = reverse;
    return r;
}

TEST_P(SearchParse, FillsTheRequest) {
    const SearchCase& c = GetParam();
    Argv argv(c.words);
    SearchArgs args;
    ASSERT_EQ(search_parse(argv.argc(), argv.argv(), &args), std::nullopt);
    EXPECT_EQ(args.request.query, c.request.query);
    EXPECT_EQ(args.request.filters.exit_code, c.request.filters.exit_code);
    EXPECT_EQ(args.request.limit, c.request.limit);
    EXPECT_EQ(args.request.reverse, c.request.reverse);
    EXPECT_EQ(args.request.offset, 0);
    EXPECT_EQ(args.interactive, c.interactive);
    EXPECT_EQ(args.format.style == EntryStyle::kCommand, c.cmd_only);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchParse,
    testing::Values(SearchCase{{"search"}, request(""), false, false},
                    // The operands are the query's words; -1 means any status; the last option wins.
                    SearchCase{{"search", "make", "test", "-e", "0"}, request("make test", 0), false, false},
                    SearchCase{{"search", "git", "-l", "3", "push main"}, request("git push main", std::nullopt, 3),
                               false, false},
                    SearchCase{{"search", "-e", "3", "-e", "-1"}, request(""), false, false},
                    SearchCase{{"search", "-l", "5", "--limit=0", "-r"}, request("", std::nullopt, 0, true), false,
                               false},
                    SearchCase{{"tarvik", "-i", "--cmd-only", "-"}, request("-"), true, true}));

// The scope, one row per command, the order and the match, each by its name; the last
// given wins.
TEST(SearchParse, ReadsTheScopeOrderAndMatchByName) {
    Argv argv({"search", "--scope", "host", "--scope=tree", "--unique", "--order", "context", "--match=fuzzy"});
    SearchArgs args;
    ASSERT_EQ(search_parse(argv.argc(), argv.argv(), &args), std::nullopt);
    EXPECT_EQ(args.request.scope, SearchScope::kTree);
    EXPECT_TRUE(args.request.unique);
    EXPECT_EQ(args.request.order, SearchOrder::kContext);
    EXPECT_EQ(args.request.match, SearchMatch::kFuzzy);
    Argv plain({"search"});
    ASSERT_EQ(search_parse(plain.argc(), plain.argv(), &args), std::nullopt);
    EXPECT_EQ(args.request.scope, SearchScope::kAll);
    EXPECT_FALSE(args.request.unique);
    EXPECT_EQ(args.request.order, SearchOrder::kNewest);
    EXPECT_EQ(args.request.match, SearchMatch::kSubstring);
}

// The exit filter (N, !N, --failed), the directory named as the rows record it and the
// time filters; the last of the exit options wins.
struct FilterCase {
    std::vector<std::string> words;
    std::optional<int32_t> exit_code, exit_code_not;
    std::optional<std::string> cwd;
    bool after, before;
};

class FilterParse : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterParse, FillsTheFilters) {
    const FilterCase& c = GetParam();
    Argv argv(c.words);
    SearchArgs args;
    ASSERT_EQ(search_parse(argv.argc(), argv.argv(), &args), std::nullopt);
    EXPECT_EQ(args.request.filters.exit_code, c.exit_code);
    EXPECT_EQ(args.request.filters.exit_code_not, c.exit_code_not);
    EXPECT_EQ(args.request.filters.cwd, c.cwd);
    EXPECT_EQ(args.request.filters.after_ms.has_value(), c.after);
    EXPECT_EQ(args.request.filters.before_ms.has_value(), c.before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterParse,
    testing::Values(FilterCase{{"search", "--exit", "!0"}, std::nullopt, 0, std::nullopt, false, false},
                    FilterCase{{"search", "--exit=!127"}, std::nullopt, 127, std::nullopt, false, false},
                    FilterCase{{"search", "--failed"}, std::nullopt, 0, std::nullopt, false, false},
                    FilterCase{{"search", "--failed", "-e", "2"}, 2, std::nullopt, std::nullopt, false, false},
                    FilterCase{{"search", "-e", "2", "--failed"}, std::nullopt, 0, std::nullopt, false, false},
                    FilterCase{{"search", "-e", "!1", "-e", "-1"}, std::nullopt, std::nullopt, std::nullopt, false,
                               false},
                    FilterCase{{"search", "--cwd", "/srv//app/"}, std::nullopt, std::nullopt, "/srv/app", false,
                               false},
                    FilterCase{{"search", "--cwd", ""}, std::nullopt, std::nullopt, "", false, false},
                    FilterCase{{"search", "--after", "2026-12-01", "--before", "3 days ago"}, std::nullopt,
                               std::nullopt, std::nullopt, true, true}));

// Values the filters cannot take are usage errors, named in the message.
TEST(FilterParse, RefusesValuesTheFiltersCannotTake) {
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"search", "--exit", "!"}, {"search", "--exit", "!-1"}, {"search", "--exit", "!256"},
             {"search", "--exit", "!!0"}, {"search", "--after", "soon"}, {"list", "--before", "2026-13-01"},
             {"list", "--json", "--format", "{id}"}, {"search", "--cmd-only", "--json"},
             {"search", "-i", "--print0"}, {"list", "--format", "{nope}"}, {"list", "--limit", "0"}}) {
        Argv argv(words);
        SearchArgs args;
        testing::internal::CaptureStderr();
        std::optional<int> status = words[0] == "list" ? list_parse(argv.argc(), argv.argv(), &args)
                                                       : search_parse(argv.argc(), argv.argv(), &args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 2) << words.back();
        EXPECT_NE(err.find("Usage: tarvik " + words[0]), std::string::npos) << err;
    }
}

// list runs oldest first, its lines start with the id, and it has no page unless asked.
TEST(ListParse, IsOldestFirstWithIdsAndEveryRow) {
    Argv plain({"list"});
    SearchArgs args;
    ASSERT_EQ(list_parse(plain.argc(), plain.argv(), &args), std::nullopt);
    EXPECT_TRUE(args.request.reverse);
    EXPECT_TRUE(args.format.with_id);
    EXPECT_EQ(args.limit, std::nullopt);
    Argv turned({"list", "-r", "-l", "3", "--print0", "git"});
    ASSERT_EQ(list_parse(turned.argc(), turned.argv(), &args), std::nullopt);
    EXPECT_FALSE(args.request.reverse);
    EXPECT_EQ(args.limit, 3);
    EXPECT_TRUE(args.format.print0);
    EXPECT_EQ(args.request.query, "git");
}

// The picker's key goes through every scope and back to all.
TEST(SearchScope, CyclesThroughEveryScopeByName) {
    std::vector<std::string> names;
    SearchScope scope = SearchScope::kAll;
    for (int i = 0; i < 6; i++) {
        names.push_back(search_scope_name(scope));
        EXPECT_EQ(search_scope_named(names.back()), scope);
        scope = search_scope_next(scope);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"all", "host", "session", "directory", "tree", "all"}));
    EXPECT_EQ(search_scope_named("cwd"), std::nullopt);
}

TEST(SearchParse, KeepsTheFiltersTexts) {
    Argv argv({"search", "-c", "/src dir", "--host=", "-s", "s 1"});
    SearchArgs args;
    ASSERT_EQ(search_parse(argv.argc(), argv.argv(), &args), std::nullopt);
    EXPECT_EQ(args.request.filters.cwd, "/src dir");
    EXPECT_EQ(args.request.filters.hostname, "");
    EXPECT_EQ(args.request.filters.session, "s 1");
}

TEST(RecordParse, SkipsWhatItDoesNotKnowAndReadsNumbersLikeStrtol) {
    Argv argv({"record", "-c", "x", "--command", "ls", "--bogus", "--exit-code", "12x", "--duration=-5",
               "stray", "--cwd", "/tmp", "--c", "y", "--shell"});
    testing::internal::CaptureStderr();
    RecordArgs args = record_parse(argv.argc(), argv.argv());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(args.command, "ls");
    EXPECT_EQ(args.cwd, "/tmp");
    EXPECT_EQ(args.exit_code, 12);
    EXPECT_EQ(args.duration, -5);
    EXPECT_EQ(args.hostname, std::nullopt);
    EXPECT_EQ(args.shell, std::nullopt);
    EXPECT_NE(err.find("record: invalid option -- 'c'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("record: unrecognized option '--bogus'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("record: option '--c' is ambiguous"), std::string::npos) << err;
    EXPECT_NE(err.find("record: option '--shell' requires an argument\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Usage"), std::string::npos) << err;
}

// Two options under one letter or name would make the parser take the first silently.
TEST(CommandTable, NamesLettersAndWordsAreUnique) {
    std::set<std::string> words;
    for (const Command& command : cli_commands()) {
        EXPECT_TRUE(words.insert(command.name).second) << command.name;
        for (const char* alias : command.aliases) EXPECT_TRUE(words.insert(alias).second) << alias;
        EXPECT_EQ(cli_find(command.name), &command);
        std::set<std::string> names;
        std::set<char> letters;
        for (const OptionSpec& opt : command.options) {
            EXPECT_TRUE(names.insert(opt.name).second) << command.name << " --" << opt.name;
            if (opt.short_name) {
                EXPECT_TRUE(letters.insert(opt.short_name).second) << command.name << " -" << opt.short_name;
            }
            EXPECT_NE(std::string(opt.name), "help") << command.name;
        }
    }
    EXPECT_EQ(cli_find("-h"), cli_find("help"));
    EXPECT_EQ(cli_find("nosuch"), nullptr);
}

// Every shared filter option is read by the one reader, and each alone narrows the rows, so
// that delete asks for --all only when nothing at all is chosen: an option listed but not
// read would be taken and then ignored, and a delete would reach rows it was not given.
TEST(FilterReader, ReadsEverySharedFilterAndEachNarrowsTheRows) {
    const std::map<std::string, std::string> values = {
        {"exit", "3"},     {"failed", ""},          {"cwd", "/srv"}, {"host", "box"},
        {"session", "s1"}, {"after", "2026-12-01"}, {"before", "2h"}, {"scope", "host"}};
    std::vector<OptionSpec> specs = filter_options();
    specs.push_back(scope_option());
    for (const OptionSpec& spec : specs) {
        auto value = values.find(spec.name);
        ASSERT_NE(value, values.end()) << "a value to try for --" << spec.name;
        FilterReader reader("/home/u");
        std::string err;
        EXPECT_EQ(reader.read({&spec, value->second}, &err), FilterReader::Read::kRead) << spec.name << ": " << err;
        EXPECT_TRUE(reader.choice().narrows()) << spec.name;
    }
}

// What chooses no row at all: nothing, any status, the scope of every row; the command's
// own options are left to it.
TEST(FilterReader, AnyStatusAndTheScopeAllNarrowNothing) {
    const OptionSpec exit_spec = filter_options()[0], scope = scope_option();
    const OptionSpec own = {"yes", 'y', nullptr, "Delete without asking"};
    FilterReader reader("/home/u");
    std::string err;
    EXPECT_EQ(reader.read({&exit_spec, "-1"}, &err), FilterReader::Read::kRead);
    EXPECT_EQ(reader.read({&scope, "all"}, &err), FilterReader::Read::kRead);
    EXPECT_EQ(reader.read({&own, ""}, &err), FilterReader::Read::kNotAFilter);
    EXPECT_FALSE(reader.choice().narrows());
    EXPECT_EQ(reader.read({&scope, "cwd"}, &err), FilterReader::Read::kRefused);
    EXPECT_EQ(err, "--scope takes all, host, session, directory or tree, not 'cwd'");
}

}  // namespace
