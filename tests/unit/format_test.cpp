/*
 * Checks the text an entry writer produces from one sample entry in each style: the plain line, a
 * bare command, a template and JSON. The fixture sets UTC and builds a format and a writer for
 * each call, and the tests compare the returned string byte for byte or parse it back as JSON.
 * Other cases cover refused templates, unknown values, marking on a terminal and times no calendar
 * can show.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// The command holds quotes and a line feed so that escaping and marking show up. The time is one
// day plus 3661 seconds, 90061, which reads 1970-01-02 01:01:01. The run count is left at its
// default, which a template writes as 0.
Entry sample() {
    Entry entry;
    entry.id = 42;
    entry.command = "git commit -m \"a\nb\"";
    entry.cwd = "/src";
    entry.exit_code = 127;
    entry.duration = 1500;
    entry.hostname = "box";
    entry.username = "u";
    entry.shell = "zsh";
    entry.session = "s1";
    entry.timestamp = 86400 + 3661;
    return entry;
}

class Format : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Each call makes a new writer, so nothing carries over between entries. The flag says whether
    // the output is treated as a terminal, which decides the marking of control characters.
    std::string written(EntryFormat format, const Entry& entry, bool terminal = false) {
        EntryWriter write(std::move(format), StdoutText(terminal, TextMode::kUtf8));
        return write(entry);
    }
    EntryFormat json() {
        EntryFormat format;
        format.style = EntryStyle::kJson;
        return format;
    }
    // A refused layout fails the test with its message, and the empty fallback lets the helper
    // return without reading an empty optional.
    EntryFormat with(const char* layout, bool print0 = false) {
        std::string err;
        std::optional<FormatTemplate> read = format_template(layout, &err);
        EXPECT_TRUE(read) << err;
        EntryFormat format;
        format.style = EntryStyle::kTemplate;
        format.layout = read.value_or(FormatTemplate{});
        format.print0 = print0;
        return format;
    }
};

struct TemplateCase {
    const char* layout;
    const char* written;
};

class Templates : public Format, public testing::WithParamInterface<TemplateCase> {};

TEST_P(Templates, WriteTheFieldsAndTheLiteralText) {
    EXPECT_EQ(written(with(GetParam().layout), sample()), GetParam().written);
}

// Doubled braces stand for one, so three around id give a literal brace, the value 42 and a
// literal brace. The two-character escapes for tab, newline and backslash are turned into those
// characters, while an unknown one such as \x stays as typed. An empty layout still ends its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Templates,
    testing::Values(TemplateCase{"{id}\t{exit}\t{command}", "42\t127\tgit commit -m \"a\nb\"\n"},
                    TemplateCase{"{time}|{timestamp}|{duration}", "1970-01-02 01:01:01|90061|1500\n"},
                    TemplateCase{"{host} {user} {shell} {session} {cwd} {runs}", "box u zsh s1 /src 0\n"},
                    TemplateCase{"{{id}} {{{id}}} }}", "{id} {42} }\n"},
                    TemplateCase{"{id}\\t{exit}\\n\\\\t \\x", "42\t127\n\\t \\x\n"},
                    TemplateCase{"", "\n"}, TemplateCase{"plain", "plain\n"}));

struct BadTemplate {
    const char* layout;
    // Only the start of the message, so a case can stop before the full list of fields.
    const char* err;
};

class BadTemplates : public testing::TestWithParam<BadTemplate> {};

TEST_P(BadTemplates, AreRefusedWithWhatIsWrong) {
    std::string err;
    EXPECT_EQ(format_template(GetParam().layout, &err), std::nullopt);
    EXPECT_EQ(err.substr(0, std::string(GetParam().err).size()), GetParam().err);
}

// Field names are case-sensitive. Control bytes in a bad name come back in caret form, so the
// error message does not pass a raw escape sequence on.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTemplates,
    testing::Values(BadTemplate{"{id} {nope}", "unknown field {nope} in --format; the fields are {id} {time}"},
                    BadTemplate{"{Id}", "unknown field {Id} in --format"}, BadTemplate{"{}", "unknown field {} in"},
                    BadTemplate{"{id", "a '{' left open in --format"}, BadTemplate{"id}", "a lone '}' in --format"},
                    BadTemplate{"{\x1b]0;x\x07}", "unknown field {^[]0;x^G} in --format"}));

TEST_F(Format, TheLinesOfSearchAndListDifferByTheId) {
    Entry entry = sample();
    EXPECT_EQ(written({}, entry), "1970-01-02 01:01:01 | box | /src | 1500ms | git commit -m \"a\nb\"\n");
    EntryFormat list;
    list.with_id = true;
    // The first line had no run column at the default count; a count of 3 adds 3x before the
    // command.
    entry.runs = 3;
    EXPECT_EQ(written(list, entry), "42 | 1970-01-02 01:01:01 | box | /src | 1500ms | 3x | git commit -m \"a\nb\"\n");
}

// --print0 keeps a command of several lines whole and ends it with a NUL; on a terminal the
// line feed inside is marked, as every text is.
TEST_F(Format, Print0EndsWithANulAndATerminalSeesMarks) {
    EntryFormat command;
    command.style = EntryStyle::kCommand;
    command.print0 = true;
    // The length is given because a plain literal would stop at the NUL: 19 bytes of command plus
    // the NUL make 20. On a terminal ^J takes two bytes in place of one, giving 21, and the /src:
    // prefix makes 26.
    EXPECT_EQ(written(command, sample()), std::string("git commit -m \"a\nb\"\0", 20));
    EXPECT_EQ(written(command, sample(), true), std::string("git commit -m \"a^Jb\"\0", 21));
    EXPECT_EQ(written(with("{cwd}:{command}", true), sample(), true), std::string("/src:git commit -m \"a^Jb\"\0", 26));
}

TEST_F(Format, JsonHoldsEveryFieldAndReadsBack) {
    std::string line = written(json(), sample());
    ASSERT_EQ(line.back(), '\n');
    nlohmann::json object = nlohmann::json::parse(line);
    // Whole objects are compared, so an extra key fails too: the sample must have no runs key,
    // which appears below once the count is 4.
    EXPECT_EQ(object, nlohmann::json::parse(R"({"id":42,"time":"1970-01-02 01:01:01","timestamp":90061,"cwd":"/src",
        "exit":127,"duration":1500,"host":"box","user":"u","shell":"zsh","session":"s1",
        "command":"git commit -m \"a\nb\""})"));
    Entry unique = sample();
    unique.runs = 4;
    EXPECT_EQ(nlohmann::json::parse(written(json(), unique))["runs"], 4);
}

// Bytes of no character become U+FFFD and the rest stays; controls are escaped, and on a
// terminal a C1 control or DEL, which JSON leaves as it is, is marked.
TEST_F(Format, JsonOfBytesThatAreNotUtf8IsValid) {
    Entry entry = sample();
    // The two stray bytes each become their own U+FFFD. The escape character survives parsing, yet
    // its raw byte must not occur in the written line.
    entry.command = "caf\xc3\xa9 \xff\xfe\x1b[2J";
    entry.cwd = "/\xc2\x85\x7f";
    std::string line = written(json(), entry);
    nlohmann::json object = nlohmann::json::parse(line);
    EXPECT_EQ(object["command"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\x1b[2J");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    std::string shown = written(json(), entry, true);
    // The C1 control is two bytes, C2 and 85, marked one by one as M-B and M-^E; DEL follows as
    // ^?.
    EXPECT_NE(shown.find("\"cwd\":\"/M-BM-^E^?\""), std::string::npos) << shown;
}

// A time of 0 was never given (bash's untimed lines); an import knows no exit status and, at
// 0, no duration. Each is "–" in a line, empty in a template and null in JSON; a row the hook
// timed at 0 ms keeps its 0.
struct UnknownCase {
    const char* name;
    int64_t timestamp;
    // With the value import, exit status 0 is shown as unknown, and so is a duration of 0.
    const char* session;
    int32_t duration;
    // The line up to the command, which the test appends.
    const char* line;
    const char* fields;  // {time}|{timestamp}|{exit}|{duration}
    const char* json;    // time, timestamp, exit, duration
};

class Unknowns : public Format, public testing::WithParamInterface<UnknownCase> {};

TEST_P(Unknowns, AreShownAsUnknownInEveryFormat) {
    const UnknownCase& c = GetParam();
    Entry entry = sample();
    entry.timestamp = c.timestamp;
    entry.session = c.session;
    entry.duration = c.duration;
    // Every case has exit status 0, so the session alone decides between a 0 and an unknown.
    entry.exit_code = 0;
    EXPECT_EQ(written({}, entry), std::string(c.line) + " | git commit -m \"a\nb\"\n");
    EXPECT_EQ(written(with("{time}|{timestamp}|{exit}|{duration}"), entry), std::string(c.fields) + "\n");
    nlohmann::json object = nlohmann::json::parse(written(json(), entry));
    // Four plain values in braces make a JSON array, matching the arrays in the cases.
    nlohmann::json fields = {object["time"], object["timestamp"], object["exit"], object["duration"]};
    EXPECT_EQ(fields, nlohmann::json::parse(c.json));
}

INSTANTIATE_TEST_SUITE_P(
    Format, Unknowns,
    testing::Values(
        UnknownCase{"Recorded", 90061, "s1", 0, "1970-01-02 01:01:01 | box | /src | 0ms",
                    "1970-01-02 01:01:01|90061|0|0", R"(["1970-01-02 01:01:01",90061,0,0])"},
        UnknownCase{"RecordedAtZero", 0, "s1", 7, "\u2013 | box | /src | 7ms", "||0|7", R"([null,null,0,7])"},
        UnknownCase{"Imported", 90061, "import", 0, "1970-01-02 01:01:01 | box | /src | \u2013",
                    "1970-01-02 01:01:01|90061||", R"(["1970-01-02 01:01:01",90061,null,null])"},
        UnknownCase{"ImportedWithDuration", 90061, "import", 5000, "1970-01-02 01:01:01 | box | /src | 5000ms",
                    "1970-01-02 01:01:01|90061||5000", R"(["1970-01-02 01:01:01",90061,null,5000])"},
        UnknownCase{"ImportedUntimed", 0, "import", 0, "\u2013 | box | /src | \u2013", "|||",
                    R"([null,null,null,null])"}),
    [](const testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

TEST_F(Format, TimeOutsideTheCalendarIsTheSeconds) {
    // Zero is still formatted as a date here, so showing it as unknown is left to the entry
    // writer. For the largest value the year would not fit the int of the calendar struct, and the
    // bare seconds are returned.
    EXPECT_EQ(format_time(0), "1970-01-01 00:00:00");
    EXPECT_EQ(format_time(INT64_MAX), std::to_string(INT64_MAX));
}

}  // namespace
