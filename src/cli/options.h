// Option parsing for every command: an entry's options read from its vector with
// getopt_long, checked against the entry (numbers and their ranges), and the usage line a
// usage error ends with. What an option means is the command's business, not this one's.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

// One option as parsed: its spec and its value ("" for a flag).
struct ParsedOption {
    const OptionSpec* spec;
    std::string value;
};

// What cli_parse found: the options in the order given and the words after them.
struct ParsedArgs {
    std::vector<ParsedOption> options;
    std::vector<std::string> operands;
};

// Parses argv[1..] against `command`'s options with getopt_long (messages name argv[0]).
// Returns the exit status to leave with when parsing ends the command: 0 after printing
// the command's help for --help (and -h where -h is not an option), 2 after printing the
// parser's message and the usage line on stderr; none when the command goes on.
std::optional<int> cli_parse(const Command& command, int argc, char** argv, ParsedArgs* out);
// Like cli_parse, but as a hook needs it: an unknown option or a missing value is skipped
// after the parser's message, and values are not checked.
void cli_parse_lenient(const Command& command, int argc, char** argv, ParsedArgs* out);
// Prints "Usage: tarvik NAME USAGE" on `stream`.
void cli_print_usage(const Command& command, FILE* stream);
// Prints "ARGV0: MESSAGE" and the usage line on stderr; returns 2, a usage error's status.
int cli_usage_error(const Command& command, const char* argv0, const std::string& message);
