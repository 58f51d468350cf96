// A template is read once into parts, so that writing a row never parses. Text fields pass
// through StdoutText like every other line tarvik prints; only the JSON object is marked as
// a whole, since its escapes already keep C0 controls out and marking happens after them.
#include "ui/format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

struct FieldName {
    const char* name;
    FormatField field;
};

constexpr FieldName kFields[] = {
    {"id", FormatField::kId},         {"time", FormatField::kTime},     {"timestamp", FormatField::kTimestamp},
    {"cwd", FormatField::kCwd},       {"exit", FormatField::kExit},     {"duration", FormatField::kDuration},
    {"host", FormatField::kHost},     {"user", FormatField::kUser},     {"shell", FormatField::kShell},
    {"session", FormatField::kSession}, {"command", FormatField::kCommand}, {"runs", FormatField::kRuns},
};

std::string field_list() {
    std::string list;
    for (const FieldName& field : kFields) {
        if (!list.empty()) list += ' ';
        list += std::string("{") + field.name + "}";
    }
    return list;
}

void add_text(FormatTemplate* layout, char c) {
    if (layout->parts.empty() || layout->parts.back().field) layout->parts.push_back({});
    layout->parts.back().text += c;
}

}  // namespace

std::string format_time(int64_t timestamp) {
    char when[64];
    time_t seconds = static_cast<time_t>(timestamp);
    struct tm local {};
    if (!localtime_r(&seconds, &local) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        snprintf(when, sizeof when, "%" PRId64, timestamp);
    }
    return when;
}

bool entry_time_known(const Entry& entry) { return entry.timestamp != 0; }

bool entry_exit_known(const Entry& entry) { return entry.session != "import"; }

bool entry_duration_known(const Entry& entry) { return entry.duration != 0 || entry.session != "import"; }

std::optional<FormatTemplate> format_template(std::string_view text, std::string* err) {
    FormatTemplate layout;
    for (size_t at = 0; at < text.size(); at++) {
        char c = text[at];
        // A tab or a line feed is hard to type inside quotes: "\t" and "\n" stand for them.
        char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (c == '\\' && (next == 't' || next == 'n' || next == '\\')) {
            add_text(&layout, next == 't' ? '\t' : next == 'n' ? '\n' : '\\');
            at++;
        } else if ((c == '{' || c == '}') && next == c) {
            add_text(&layout, c);
            at++;
        } else if (c == '}') {
            *err = "a lone '}' in --format (write '}}' for a brace)";
            return std::nullopt;
        } else if (c == '{') {
            size_t close = text.find('}', at + 1);
            if (close == std::string_view::npos) {
                *err = "a '{' left open in --format (write '{{' for a brace)";
                return std::nullopt;
            }
            std::string_view name = text.substr(at + 1, close - at - 1);
            const FieldName* found = nullptr;
            for (const FieldName& field : kFields) {
                if (name == field.name) found = &field;
            }
            if (!found) {
                *err = "unknown field {" + text_marked(name, TextMode::kBytes) + "} in --format; the fields are " +
                       field_list();
                return std::nullopt;
            }
            layout.parts.push_back({"", found->field});
            at = close;
        } else {
            add_text(&layout, c);
        }
    }
    return layout;
}

const std::string& EntryWriter::time_of(int64_t timestamp) {
    if (last_second_ != timestamp) {
        last_time_ = format_time(timestamp);
        last_second_ = timestamp;
    }
    return last_time_;
}

std::string EntryWriter::field(FormatField field, const Entry& entry) {
    switch (field) {
    case FormatField::kId: return std::to_string(entry.id);
    case FormatField::kTime: return entry_time_known(entry) ? time_of(entry.timestamp) : "";
    case FormatField::kTimestamp: return entry_time_known(entry) ? std::to_string(entry.timestamp) : "";
    case FormatField::kCwd: return shown_(entry.cwd);
    case FormatField::kExit: return entry_exit_known(entry) ? std::to_string(entry.exit_code) : "";
    case FormatField::kDuration: return entry_duration_known(entry) ? std::to_string(entry.duration) : "";
    case FormatField::kHost: return shown_(entry.hostname);
    case FormatField::kUser: return shown_(entry.username);
    case FormatField::kShell: return shown_(entry.shell);
    case FormatField::kSession: return shown_(entry.session);
    case FormatField::kCommand: return shown_(entry.command);
    case FormatField::kRuns: return std::to_string(entry.runs);
    }
    return "";
}

std::string EntryWriter::operator()(const Entry& entry) {
    std::string out;
    switch (format_.style) {
    case EntryStyle::kLine:
        if (format_.with_id) out += std::to_string(entry.id) + " | ";
        out += entry_time_known(entry) ? time_of(entry.timestamp) : std::string(shown_.unknown());
        out += " | ";
        out += shown_(entry.hostname);
        out += " | ";
        out += shown_(entry.cwd);
        out += " | ";
        out += entry_duration_known(entry) ? std::to_string(entry.duration) + "ms" : std::string(shown_.unknown());
        out += " | ";
        // One row per command: how often it ran stands before the command, which ends the line.
        if (entry.runs > 0) out += std::to_string(entry.runs) + "x | ";
        out += shown_(entry.command);
        break;
    case EntryStyle::kCommand: out = shown_(entry.command); break;
    case EntryStyle::kTemplate:
        for (const FormatTemplate::Part& part : format_.layout.parts) {
            out += part.field ? field(*part.field, entry) : part.text;
        }
        break;
    case EntryStyle::kJson: {
        const bool timed = entry_time_known(entry);
        nlohmann::ordered_json object = {
            {"id", entry.id},
            {"time", timed ? nlohmann::ordered_json(time_of(entry.timestamp)) : nullptr},
            {"timestamp", timed ? nlohmann::ordered_json(entry.timestamp) : nullptr},
            {"cwd", entry.cwd},
            {"exit", entry_exit_known(entry) ? nlohmann::ordered_json(entry.exit_code) : nullptr},
            {"duration", entry_duration_known(entry) ? nlohmann::ordered_json(entry.duration) : nullptr},
            {"host", entry.hostname},
            {"user", entry.username},
            {"shell", entry.shell},
            {"session", entry.session},
            {"command", entry.command},
        };
        if (entry.runs > 0) object["runs"] = entry.runs;
        out = shown_(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        break;
    }
    }
    out += format_.print0 ? '\0' : '\n';
    return out;
}
