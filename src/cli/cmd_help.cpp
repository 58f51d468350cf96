// `tarvik help` and `tarvik version`, and the texts every command's --help prints, read
// from the entries so that a command is described in one place.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/options.h"
#include "ui/output.h"

namespace {

// Turns the command table into text in three shapes: the help of one command, the help of the
// whole program, and a tab-separated listing for other programs to read. Each writer walks the
// entries anew and prints to the stream its caller passes, keeping nothing between calls. The two
// help texts work in two steps: heading_width measures the option headings, then print_options
// pads to that width. Both build the heading with option_heading, so the measure and the print
// agree.
constexpr const char* kVersion = "0.1.0";

// An option without a letter gets four spaces, as wide as "-y, ", so the long names line up: "-y,
// --yes" above "    --id LIST".
std::string option_heading(const OptionSpec& opt) {
    std::string text = opt.short_name ? std::string("-") + opt.short_name + ", " : "    ";
    text += std::string("--") + opt.name;
    if (opt.argument) text += std::string(" ") + opt.argument;
    return text;
}

// Option lines with their help in one column, `indent` spaces in.
void print_options(const std::vector<OptionSpec>& options, size_t width, int indent, FILE* stream) {
    // The width only pads and never cuts: a heading longer than it would push its help text out of
    // the column.
    for (const OptionSpec& opt : options) {
        fprintf(stream, "%*s%-*s  %s\n", indent, "", static_cast<int>(width), option_heading(opt).c_str(),
                opt.help);
    }
}

size_t heading_width(const std::vector<OptionSpec>& options) {
    // Starts from the --help line, which is no table entry but shares the column, so an empty list
    // gives 10.
    size_t width = strlen("    --help");
    for (const OptionSpec& opt : options) width = std::max(width, option_heading(opt).size());
    return width;
}

// `tarvik help` alone: every command; `tarvik help search`: that command's own help. A word
// that names no command is answered as at the command's place.
int cmd_help(int argc, char** argv) {
    // argv[0] is the command word itself, since dispatch passes the vector from there on; words
    // after argv[1] are ignored.
    if (argc < 2) {
        cli_print_help(stdout);
        return 0;
    }
    const Command* command = cli_find(argv[1]);
    if (!command) {
        print_message("Unknown command: %s\n", argv[1]);
        cli_print_help(stdout);
        return 1;
    }
    cli_print_command_help(*command, stdout);
    return 0;
}

int cmd_version(int, char**) {
    printf("tarvik %s\n", kVersion);
    return 0;
}

}  // namespace

// The aliases start with a dash, so they depend on dispatch asking cli_find before it hands dashed
// words to the search.
const Command kHelpCommand = {
    .name = "help",
    .summary = "Show this help",
    .usage = "",
    .handler = cmd_help,
    .parsing = Parsing::kWords,
    .aliases = {"--help", "-h"},
};

const Command kVersionCommand = {
    .name = "version",
    .summary = "Show version",
    .usage = "",
    .handler = cmd_version,
    .parsing = Parsing::kWords,
    .aliases = {"--version", "-v"},
};

void cli_print_command_help(const Command& command, FILE* stream) {
    cli_print_usage(command, stream);
    fprintf(stream, "%s\n\nOptions:\n", command.summary);
    size_t width = heading_width(command.options);
    print_options(command.options, width, 2, stream);
    // Written by hand, with the two spaces that match the indent given to print_options above.
    fprintf(stream, "  %-*s  %s\n", static_cast<int>(width), "    --help", "Show this help");
}

void cli_print_help(FILE* stream) {
    fprintf(stream, "tarvik %s\nUsage: tarvik [COMMAND] [OPTIONS]\n\nCommands:\n", kVersion);
    // One option width serves every command shown, so the help column stays put from block to
    // block; hidden commands do not widen it.
    size_t name_width = 0;
    size_t width = 0;
    for (const Command& command : cli_commands()) {
        if (command.hidden) continue;
        name_width = std::max(name_width, strlen(command.name));
        width = std::max(width, heading_width(command.options));
    }
    for (const Command& command : cli_commands()) {
        if (command.hidden) continue;
        fprintf(stream, "  %-*s  %s\n", static_cast<int>(name_width), command.name, command.summary);
    }
    fprintf(stream, "\nCommands with their options:\n");
    std::vector<const char*> with_help;
    for (const Command& command : cli_commands()) {
        if (command.hidden) continue;
        // Collected before the skip below, so a strict command with neither options nor usage is
        // still named in the closing sentence.
        if (command.parsing == Parsing::kStrict) with_help.push_back(command.name);
        if (command.options.empty() && !*command.usage) continue;
        fprintf(stream, "  tarvik %s %s\n", command.name, command.usage);
        print_options(command.options, width, 4, stream);
    }
    if (with_help.empty()) return;
    fprintf(stream, "\n--help after");
    for (size_t i = 0; i < with_help.size(); i++) {
        // Three names read " a, b or c"; testing for the first one first keeps a single name from
        // getting " or ".
        const char* joint = i == 0 ? " " : i + 1 == with_help.size() ? " or " : ", ";
        fprintf(stream, "%s%s", joint, with_help[i]);
    }
    fprintf(stream, " shows that command's help.\n");
}

void cli_print_listing(FILE* stream) {
    for (const Command& command : cli_commands()) {
        std::string flags;
        // The names come out in this fixed order, joined by commas, as in "listed,store"; with
        // none set the field is empty but its tab is still written.
        for (auto [on, name] : {std::pair{!command.hidden, "listed"}, std::pair{command.opens != Opens::kNever, "store"},
                                std::pair{command.parsing == Parsing::kStrict, "strict"}}) {
            if (!on) continue;
            if (!flags.empty()) flags += ',';
            flags += name;
        }
        // Hidden commands are listed too, unlike in the help. Texts go out unescaped, so a tab or
        // newline in an entry would shift the fields.
        fprintf(stream, "command\t%s\t%s\t%s\t%s\n", command.name, command.summary, command.usage, flags.c_str());
        for (const OptionSpec& opt : command.options) {
            std::string letter = opt.short_name ? std::string("-") + opt.short_name : "";
            // A missing letter or argument becomes an empty field, which keeps the later fields in
            // their places.
            fprintf(stream, "option\t%s\t%s\t--%s\t%s\t%s\n", command.name, letter.c_str(), opt.name,
                    opt.argument ? opt.argument : "", opt.help);
        }
        for (const char* word : command.words) fprintf(stream, "word\t%s\t%s\n", command.name, word);
        for (const char* alias : command.aliases) fprintf(stream, "alias\t%s\t%s\n", command.name, alias);
    }
}
