// How an entry is written out for a person or a script: the lines search and list print, the
// fields of a --format template, and a JSON object per line (--json), each ended by a line
// feed or, with --print0, a NUL. search and list both write through EntryWriter.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/output.h"
#include "store/store.h"

// The time as search prints it: local "YYYY-MM-DD HH:MM:SS", or the plain seconds for a time
// the calendar cannot hold.
std::string format_time(int64_t timestamp);

// Whether a row's time, exit status and duration are known. A time of 0 was never given
// (bash's untimed lines); an import (session "import") knows no exit status, and no
// duration unless the history gave one (an imported 0 means none, a timed 0 means under 1 ms).
// list, search and the picker show an unknown one as "–", a template as an empty field and
// JSON as null.
bool entry_time_known(const Entry& entry);
bool entry_exit_known(const Entry& entry);
bool entry_duration_known(const Entry& entry);

// The fields a template may name, in the order the manual lists them.
enum class FormatField { kId, kTime, kTimestamp, kCwd, kExit, kDuration, kHost, kUser, kShell, kSession, kCommand, kRuns };

// A --format template: literal text and fields, in their order.
struct FormatTemplate {
    struct Part {
        std::string text;                  // literal text, when `field` is none
        std::optional<FormatField> field;
        bool operator==(const Part&) const = default;
    };
    std::vector<Part> parts;
};

// Reads a template: "{name}" is a field, "{{" and "}}" stand for a brace, "\t", "\n" and "\\"
// for a tab, a line feed and a backslash (any other backslash is itself). None for an unknown
// field, a brace left open or a lone "}", with `err` set to the message that names it
// ("unknown field {nope} in --format; the fields are ...").
std::optional<FormatTemplate> format_template(std::string_view text, std::string* err);

enum class EntryStyle {
    kLine,      // "TIME | HOST | CWD | DURATIONms | [RUNSx | ]COMMAND", after "ID | " with_id
    kCommand,   // the command alone
    kTemplate,  // the template's fields
    kJson,      // one object with every field
};

struct EntryFormat {
    EntryStyle style = EntryStyle::kLine;
    bool with_id = false;  // kLine: the line starts with the row's id
    bool print0 = false;   // each entry ends with a NUL in place of a line feed
    FormatTemplate layout;  // kTemplate
};

// Writes entries in one format. Every text of a row goes through `shown` (marked on a
// terminal, the bytes as stored elsewhere); a JSON object is marked whole, after its
// escapes. JSON strings are UTF-8: a byte that belongs to no character becomes U+FFFD
// (a template or --print0 gives the bytes as stored).
class EntryWriter {
public:
    EntryWriter(EntryFormat format, StdoutText shown) : format_(std::move(format)), shown_(shown) {}
    // The entry as it is written, its ending included.
    std::string operator()(const Entry& entry);

private:
    const std::string& time_of(int64_t timestamp);
    std::string field(FormatField field, const Entry& entry);

    EntryFormat format_;
    StdoutText shown_;
    // Rows of one second follow each other: the last second's text is kept.
    std::optional<int64_t> last_second_;
    std::string last_time_;
};
