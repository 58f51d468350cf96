#include "config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "store/failure_log.h"
#include "secrets.h"

namespace {

// A fresh directory for one test, removed with everything in it afterwards; `write` puts a
// settings file in it.
class ConfigFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-config-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/config.toml";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path_, std::ios::binary) << text;
        chmod(path_.c_str(), mode);
    }
    Settings load() {
        messages_.clear();
        return config_load_file(path_, &messages_);
    }

    std::string dir_, path_;
    std::vector<std::string> messages_;
};

struct Picked {
    Scope scope;
    bool unique;
    Order order;
    Match match;
};

bool operator==(const PickerSettings& settings, const Picked& picked) {
    return settings.scope == picked.scope && settings.unique == picked.unique && settings.order == picked.order &&
           settings.match == picked.match;
}

constexpr Picked kDefaults{Scope::kAll, false, Order::kNewest, Match::kSubstring};

struct Case {
    const char* name;
    const char* text;
    Picked picked;
    std::vector<std::string> from_file;
    // Each message after "FILE:".
    std::vector<std::string> messages;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ConfigCases : public ConfigFile, public testing::WithParamInterface<Case> {};

TEST_P(ConfigCases, GivesTheSettingsAndTheMessages) {
    const Case& c = GetParam();
    write(c.text);
    Settings settings = load();
    EXPECT_TRUE(settings.picker == c.picked);
    EXPECT_EQ(settings.from_file, c.from_file);
    ASSERT_EQ(messages_.size(), c.messages.size()) << testing::PrintToString(messages_);
    for (size_t i = 0; i < c.messages.size(); i++) {
        // A "*" stands for toml++'s own words, which its versions phrase differently.
        // One line each, whatever toml++ quotes of the file.
        EXPECT_EQ(messages_[i].find_first_of("\n\r\x1b"), std::string::npos) << messages_[i];
        std::string expected = path_ + ":" + c.messages[i];
        size_t star = expected.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(messages_[i], expected);
            continue;
        }
        std::string before = expected.substr(0, star), after = expected.substr(star + 1);
        EXPECT_TRUE(messages_[i].size() > before.size() + after.size() && messages_[i].rfind(before, 0) == 0 &&
                    messages_[i].compare(messages_[i].size() - after.size(), after.size(), after) == 0)
            << messages_[i];
    }
}

const std::string kScopes = R"("all", "host", "session", "directory" or "tree")";

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigCases,
    testing::Values(
        // Valid files.
        Case{"Empty", "", kDefaults, {}, {}},
        Case{"EmptySection", "[picker]\n", kDefaults, {}, {}},
        Case{"EveryKey",
             "# mine\n[picker]\nscope = \"tree\"\nunique = true\norder = \"context\"\nmatch = \"fuzzy\"\n",
             {Scope::kTree, true, Order::kContext, Match::kFuzzy},
             {"picker.match", "picker.order", "picker.scope", "picker.unique"},
             {}},
        Case{"DottedKeys", "picker.scope = \"session\"\npicker.unique = false\n",
             {Scope::kSession, false, Order::kNewest, Match::kSubstring},
             {"picker.scope", "picker.unique"},
             {}},
        Case{"InlineTable", "picker = { scope = \"host\" }\n", {Scope::kHost, false, Order::kNewest, Match::kSubstring},
             {"picker.scope"}, {}},
        Case{"DirectoryScope", "[picker]\nscope = \"directory\"\n",
             {Scope::kDirectory, false, Order::kNewest, Match::kSubstring}, {"picker.scope"}, {}},
        // Unknown keys are named and skipped; the others still count.
        Case{"UnknownKey", "[picker]\nscope = \"host\"\ncolour = \"red\"\n",
             {Scope::kHost, false, Order::kNewest, Match::kSubstring},
             {"picker.scope"},
             {"3: unknown key picker.colour, ignored"}},
        Case{"UnknownTopLevelKey", "scope = \"host\"\n", kDefaults, {}, {"1: unknown key scope, ignored"}},
        Case{"UnknownSection", "[colours]\nurl = \"x\"\n[picker]\nunique = true\n",
             {Scope::kAll, true, Order::kNewest, Match::kSubstring},
             {"picker.unique"},
             {"1: unknown section [colours], ignored"}},
        Case{"UnknownSubsection", "[picker.keys]\nup = 1\n", kDefaults, {}, {"1: unknown key picker.keys, ignored"}},
        Case{"KeysInFileOrder", "[picker]\nzz = 1\naa = 2\n", kDefaults, {},
             {"2: unknown key picker.zz, ignored", "3: unknown key picker.aa, ignored"}},
        Case{"ControlInKeyIsShownMarked", "[picker]\n\"a\\u001bb\" = 1\n", kDefaults, {},
             {"2: unknown key picker.a^[b, ignored"}},
        // Wrong types and values not allowed: the default holds for that key alone.
        Case{"BoolAsString", "[picker]\nunique = \"yes\"\nmatch = \"fuzzy\"\n",
             {Scope::kAll, false, Order::kNewest, Match::kFuzzy},
             {"picker.match"},
             {"2: picker.unique must be true or false; it keeps its default false"}},
        Case{"BoolAsNumber", "[picker]\nunique = 1\n", kDefaults, {},
             {"2: picker.unique must be true or false; it keeps its default false"}},
        Case{"ScopeAsNumber", "[picker]\nscope = 3\n", kDefaults, {},
             {"2: picker.scope must be one of " + kScopes + "; it keeps its default \"all\""}},
        Case{"ScopeNotAllowed", "[picker]\nscope = \"global\"\n", kDefaults, {},
             {"2: picker.scope must be one of " + kScopes + "; it keeps its default \"all\""}},
        Case{"ValueIsCaseSensitive", "[picker]\norder = \"Newest\"\n", kDefaults, {},
             {"2: picker.order must be one of \"newest\" or \"context\"; it keeps its default \"newest\""}},
        Case{"MatchAsArray", "[picker]\nmatch = [\"fuzzy\"]\n", kDefaults, {},
             {"2: picker.match must be one of \"substring\" or \"fuzzy\"; it keeps its default \"substring\""}},
        Case{"SectionAsValue", "picker = \"tree\"\n", kDefaults, {},
             {"1: picker must be a section ([picker]); its keys keep their defaults"}},
        // A file that does not parse: one message with the line, every default.
        Case{"UnclosedHeader", "[picker\nscope = \"tree\"\n", kDefaults, {},
             {"1: not valid TOML (*); the defaults hold"}},
        Case{"DuplicateKey", "[picker]\nscope = \"tree\"\nscope = \"host\"\n", kDefaults, {},
             {"3: not valid TOML (*); the defaults hold"}},
        Case{"BareWord", "[picker]\nscope = tree\n", kDefaults, {},
             {"2: not valid TOML (*); the defaults hold"}},
        Case{"CutBoolean", "[picker]\nunique = tru\n", kDefaults, {}, {"2: not valid TOML (*); the defaults hold"}},
        Case{"NotUtf8", "[picker]\nscope = \"\xff\"\n", kDefaults, {}, {"2: not valid TOML (*); the defaults hold"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, TheRecordListsAreReadEntryByEntryAndWhatIsShownReadsBackTheSame) {
    write("[record]\n"
          "ignore = ['^ls$', \"it's\", '(open', 12, 'a\\.b\"c']\n"
          "secret_patterns = [\"tab\\there\", 'x{2}']\n");
    Settings settings = load();
    EXPECT_EQ(settings.record.ignore, (std::vector<std::string>{"^ls$", "it's", "a\\.b\"c"}));
    EXPECT_EQ(settings.record.secret_patterns, (std::vector<std::string>{"tab\there", "x{2}"}));
    EXPECT_EQ(settings.from_file, (std::vector<std::string>{"record.ignore", "record.secret_patterns"}));
    ASSERT_EQ(messages_.size(), 2u) << testing::PrintToString(messages_);
    EXPECT_EQ(messages_[0], path_ + ":2: record.ignore entry 3 is not a valid regular expression (" +
                                secret_pattern_error("(open") + "); it is left out");
    EXPECT_EQ(messages_[1], path_ + ":2: record.ignore entry 4 must be a string; it is left out");
    // `tarvik config` shows what a file of the same settings holds.
    write(config_render(settings));
    Settings again = load();
    EXPECT_TRUE(messages_.empty()) << testing::PrintToString(messages_);
    EXPECT_EQ(again.record.ignore, settings.record.ignore);
    EXPECT_EQ(again.record.secret_patterns, settings.record.secret_patterns);
}

TEST_F(ConfigFile, NoFileGivesTheDefaultsSilently) {
    Settings settings = load();
    EXPECT_TRUE(settings.picker == kDefaults);
    EXPECT_TRUE(settings.from_file.empty());
    EXPECT_TRUE(messages_.empty());
    // Nor a path below a regular file, nor no path at all.
    std::vector<std::string> messages;
    write("");
    config_load_file(path_ + "/config.toml", &messages);
    config_load_file("", &messages);
    EXPECT_TRUE(messages.empty());
}

TEST_F(ConfigFile, AFileThatIsNotRegularIsNamedAndTheDefaultsHold) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    Settings settings = load();
    EXPECT_TRUE(settings.picker == kDefaults);
    EXPECT_EQ(messages_, std::vector<std::string>{path_ + ": not a regular file; the defaults hold"});
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsNamedAndTheDefaultsHold) {
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    Settings settings = load();
    EXPECT_TRUE(settings.picker == kDefaults);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind(path_ + ": ", 0), 0u) << messages_[0];
    EXPECT_NE(messages_[0].find("the defaults hold"), std::string::npos) << messages_[0];
}

// A background record has no terminal: the caller puts the messages in the failure log,
// and a file that stays broken is named there once, not at every record.
TEST_F(ConfigFile, ABrokenFileReachesTheFailureLogOnce) {
    write("[picker\n");
    std::string log_dir = dir_ + "/state";
    for (int record = 0; record < 2; record++) {
        std::vector<std::string> messages;
        config_load_file(path_, &messages);
        for (const std::string& message : messages) {
            std::string err;
            ASSERT_TRUE(failure_log_add_once(log_dir, message, 0, &err)) << err;
        }
    }
    std::string text, err;
    ASSERT_TRUE(failure_log_take(log_dir, &text, &err)) << err;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(path_ + ":1: not valid TOML ("), std::string::npos) << text;
}

// What [record] ends in whatever it holds: the rules no file turns off.
std::string rules_comment() {
    std::string text;
    for (const char* line : {"# always in force, the built-in secret rules: private-key aws-access-key-id\n",
                             "# aws-secret-access-key google-api-key azure-storage-key url-signature github-token\n",
                             "# gitlab-token slack-token slack-webhook discord-bot-token discord-webhook\n",
                             "# stripe-secret-key vault-token jwt authorization-header api-key-header password-option\n",
                             "# token-option password-variable token-variable url-password mysql-password redis-password\n",
                             "# sshpass-password login-password curl-user openssl-password keytool-password zip-password\n",
                             "# 7z-password smb-user lftp-user ssh-keygen-passphrase mongo-password htpasswd-password\n"}) {
        text += line;
    }
    return text;
}

// The picker's time filters keep their text, read again at each start ("30 days ago" stays
// relative); one that no start could read is said, and the key bounds nothing.
struct TimeKeyCase {
    const char* text;
    std::string after, before;
    std::vector<std::string> messages;  // after "FILE:"
};

class TimeKeys : public ConfigFile, public testing::WithParamInterface<TimeKeyCase> {};

const std::string kWhenAllowed =
    R"(a time like "2026-12-01", "2026-12-01 14:30", "yesterday", "30 days ago" or "2h" ("": none))";

TEST_P(TimeKeys, KeepTheTextAndReportOneThatIsNotATime) {
    const TimeKeyCase& c = GetParam();
    write(c.text);
    Settings settings = load();
    EXPECT_EQ(settings.picker.after, c.after);
    EXPECT_EQ(settings.picker.before, c.before);
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) expected.push_back(path_ + ":" + message);
    EXPECT_EQ(messages_, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TimeKeys,
    testing::Values(
        TimeKeyCase{"[picker]\nafter = \"30 days ago\"\nbefore = \"2026-12-01 14:30\"\n", "30 days ago",
                    "2026-12-01 14:30", {}},
        TimeKeyCase{"[picker]\nafter = \"\"\n", "", "", {}},
        TimeKeyCase{"[picker]\nafter = \"last tuesday\"\nbefore = \"today\"\n", "", "today",
                    {"2: picker.after must be " + kWhenAllowed + "; it keeps its default \"\""}},
        TimeKeyCase{"[picker]\nbefore = 2026-12-01\n", "", "",
                    {"2: picker.before must be " + kWhenAllowed + "; it keeps its default \"\""}},
        TimeKeyCase{"[picker]\nbefore = \"2026-02-30\"\n", "", "",
                    {"2: picker.before must be " + kWhenAllowed + "; it keeps its default \"\""}}));

TEST(ConfigRender, MarksTheDefaultsAndShowsTheValuesInForce) {
    Settings settings;
    EXPECT_EQ(config_render(settings),
              "[picker]\n"
              "scope = \"all\"  # default\n"
              "unique = false  # default\n"
              "order = \"newest\"  # default\n"
              "match = \"substring\"  # default\n"
              "after = \"\"  # default\n"
              "before = \"\"  # default\n"
              "\n[sync]\n"
              "url = \"\"  # default\n"
              "interval = \"\"  # default\n"
              "\n"
              "[record]\n"
              "ignore = []  # default\n"
              "secret_patterns = []  # default\n" +
                  rules_comment());
    settings.picker = {Scope::kTree, true, Order::kContext, Match::kFuzzy, "30 days \"ago\"", ""};
    settings.sync = {"postgresql://me:secret@db/h", "30m"};
    settings.record.ignore = {"^ls$", "it's"};
    settings.record.secret_patterns = {"a\\.b\"c\x01"};
    settings.from_file = {"picker.scope", "picker.unique", "picker.match", "picker.after", "sync.url",
                          "sync.interval", "record.ignore", "record.secret_patterns"};
    // A pattern is written as a literal string where it can be, else escaped: what is
    // shown reads back as the same pattern.
    EXPECT_EQ(config_render(settings),
              "[picker]\n"
              "scope = \"tree\"\n"
              "unique = true\n"
              "order = \"context\"  # default\n"
              "match = \"fuzzy\"\n"
              "after = \"30 days \\\"ago\\\"\"\n"
              "before = \"\"  # default\n"
              "\n[sync]\n"
              "url = \"postgresql://me:****@db/h\"\n"
              "interval = \"30m\"\n"
              "\n"
              "[record]\n"
              "ignore = ['^ls$', \"it's\"]\n"
              "secret_patterns = [\"a\\\\.b\\\"c\\u0001\"]\n" +
                  rules_comment());
}

TEST(ConfigNames, SpellTheValuesAsTheFileDoes) {
    EXPECT_STREQ(scope_name(Scope::kAll), "all");
    EXPECT_STREQ(scope_name(Scope::kHost), "host");
    EXPECT_STREQ(scope_name(Scope::kSession), "session");
    EXPECT_STREQ(scope_name(Scope::kDirectory), "directory");
    EXPECT_STREQ(scope_name(Scope::kTree), "tree");
    EXPECT_STREQ(order_name(Order::kContext), "context");
    EXPECT_STREQ(match_name(Match::kFuzzy), "fuzzy");
}

// URL -> as shown; a password in it is what the permission check warns about.
struct UrlCase {
    const char* url;
    const char* masked;
    bool has_password;
};

class UrlCases : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlCases, MaskThePasswordAndNothingElse) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(config_mask_url(c.url), c.masked);
    EXPECT_EQ(config_url_has_password(c.url), c.has_password);
    // A file others may read warns exactly when the URL holds a password; one that is the
    // user's alone never does.
    std::string warning = config_exposure_warning("/c.toml", 0644, {"plain", c.url});
    EXPECT_EQ(!warning.empty(), c.has_password);
    EXPECT_EQ(warning.find("secret"), std::string::npos);
    EXPECT_EQ(config_exposure_warning("/c.toml", 0640, {c.url}).empty(), !c.has_password);
    EXPECT_EQ(config_exposure_warning("/c.toml", 0604, {c.url}).empty(), !c.has_password);
    EXPECT_EQ(config_exposure_warning("/c.toml", 0600, {c.url}), "");
    EXPECT_EQ(config_exposure_warning("/c.toml", 0700, {c.url}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlCases,
    testing::Values(UrlCase{"postgresql://user:secret@host/db", "postgresql://user:****@host/db", true},
                    UrlCase{"postgresql://me@db/h?password=secret&sslmode=verify-full",
                            "postgresql://me@db/h?password=****&sslmode=verify-full", true},
                    UrlCase{"host=db password=secret dbname=h", "host=db password=**** dbname=h", true},
                    UrlCase{"host=db password='se cr\\'et' dbname=h", "host=db password=**** dbname=h", true},
                    UrlCase{"postgresql://me@db/h?nopassword=x", "postgresql://me@db/h?nopassword=x", false},
                    UrlCase{"https://user:secret@example.org:8443/path?q=1", "https://user:****@example.org:8443/path?q=1",
                            true},
                    UrlCase{"postgresql://user:secret@[::1]:5432/db", "postgresql://user:****@[::1]:5432/db", true},
                    UrlCase{"redis://:secret@host", "redis://:****@host", true},
                    UrlCase{"postgresql://user:se@cret@host/db", "postgresql://user:****@host/db", true},
                    UrlCase{"postgresql://user:se:cret@host", "postgresql://user:****@host", true},
                    UrlCase{"postgresql://user@host:5432/db", "postgresql://user@host:5432/db", false},
                    UrlCase{"postgresql://user:@host/db", "postgresql://user:@host/db", false},
                    UrlCase{"postgresql://host:5432/db", "postgresql://host:5432/db", false},
                    UrlCase{"https://host/a:b@c", "https://host/a:b@c", false},
                    UrlCase{"https://host?user=a:b@c", "https://host?user=a:b@c", false},
                    UrlCase{"user:secret@host", "user:secret@host", false},
                    UrlCase{"://user:secret@host", "://user:secret@host", false},
                    UrlCase{"not a url", "not a url", false}, UrlCase{"", "", false}));

TEST_F(ConfigFile, AReadableFileWithAPasswordAnywhereWarnsWithoutShowingIt) {
    const std::string text = "[picker]\nscope = \"host\"\n[later]\nurls = [\"postgresql://u:secret@h/db\"]\n";
    write(text, 0644);
    Settings settings = load();
    EXPECT_EQ(settings.picker.scope, Scope::kHost);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0], path_ + ":3: unknown section [later], ignored");
    EXPECT_EQ(messages_[1], path_ + ": others may read this file, and it holds a password; make it yours alone: chmod 600 " + path_);
    write(text, 0600);
    load();
    EXPECT_EQ(messages_, std::vector<std::string>{path_ + ":3: unknown section [later], ignored"});
}

}  // namespace
