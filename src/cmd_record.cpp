// `tarvik record`, run by the hook scripts after every command. It never fails a prompt:
// an option it does not know is skipped after the parser's message, numbers are read like
// strtol, and a row the store refuses is reported on stderr with status 0.
#include <pwd.h>
#include <unistd.h>

#include <string_view>

#include "cli.h"
#include "utils.h"

namespace {

std::string current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

// Spaces and the control characters from tab to carriage return only.
bool is_blank(const std::string& text) {
    for (unsigned char c : text) {
        if (c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    return true;
}

// A text the hook left out is stored as NULL, which the table refuses in its own words.
std::string text_or_absent(const std::optional<std::string>& text, unsigned bit, unsigned* absent) {
    if (!text) *absent |= bit;
    return text.value_or("");
}

}  // namespace

RecordArgs record_parse(int argc, char** argv) {
    RecordArgs args;
    ParsedArgs parsed;
    cli_parse_lenient(*cli_find("record"), argc, argv, &parsed);
    for (const ParsedOption& option : parsed.options) {
        std::string_view name = option.spec->name;
        const std::string& value = option.value;
        if (name == "command") {
            args.command = value;
        } else if (name == "cwd") {
            args.cwd = value;
        } else if (name == "exit-code") {
            args.exit_code = parse_int32_lenient(value.c_str());
        } else if (name == "duration") {
            args.duration = parse_int32_lenient(value.c_str());
        } else if (name == "hostname") {
            args.hostname = value;
        } else if (name == "session") {
            args.session = value;
        } else if (name == "shell") {
            args.shell = value;
        }
    }
    return args;
}

int cmd_record(int argc, char** argv) {
    std::optional<Store> store = cli_open_store();
    if (!store) return 1;
    RecordArgs args = record_parse(argc, argv);
    if (!args.command || !args.cwd || is_blank(*args.command)) return 0;
    Entry entry;
    entry.command = *args.command;
    entry.cwd = *args.cwd;
    entry.exit_code = args.exit_code;
    entry.duration = args.duration;
    entry.hostname = text_or_absent(args.hostname, kAbsentHostname, &entry.absent);
    entry.session = text_or_absent(args.session, kAbsentSession, &entry.absent);
    entry.shell = text_or_absent(args.shell, kAbsentShell, &entry.absent);
    entry.username = current_user_name();
    entry.timestamp = wall_clock_sec();
    std::string err;
    if (!store->add(entry, &err)) fprintf(stderr, "%s\n", err.c_str());
    return 0;
}
