// getopt_long runs twice over a vector: a silent pass that finds a request for help
// wherever it stands, then the pass that reads. Its state is global, so each parse starts
// it afresh (optind = 0), whatever the parse before it left.
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>

#include "cli/help.h"
#include "ui/output.h"
#include "utils.h"

namespace {

// getopt_long's value for an option without a short name: its index above every byte.
constexpr int kLongOnlyBase = 256;

bool has_short(const Command& command, char letter) {
    return std::any_of(command.options.begin(), command.options.end(),
                       [letter](const OptionSpec& opt) { return opt.short_name == letter; });
}

// getopt_long's two tables for a command's options.
struct OptionTables {
    std::vector<option> longs;
    std::string shorts;

    explicit OptionTables(const Command& command) {
        for (size_t i = 0; i < command.options.size(); i++) {
            const OptionSpec& opt = command.options[i];
            int value = opt.short_name ? static_cast<unsigned char>(opt.short_name)
                                        : kLongOnlyBase + static_cast<int>(i);
            longs.push_back({opt.name, opt.argument ? required_argument : no_argument, nullptr, value});
            if (opt.short_name) {
                shorts += opt.short_name;
                if (opt.argument) shorts += ':';
            }
        }
        longs.push_back({nullptr, 0, nullptr, 0});
    }

    const OptionSpec* find(const Command& command, int value) const {
        if (value >= kLongOnlyBase) return &command.options[value - kLongOnlyBase];
        for (const OptionSpec& opt : command.options) {
            if (opt.short_name && static_cast<unsigned char>(opt.short_name) == value) return &opt;
        }
        return nullptr;
    }
};

// Sets optind to 0, which makes glibc's parser start afresh as in a new process.
void restart_parser(bool report) {
    optind = 0;
    opterr = report ? 1 : 0;
}

// A silent pass over the vector: true when a word asks for help (an exact --help, or -h
// where the command has no -h), wherever it stands among the options. --help is kept out
// of getopt's table so that an abbreviation such as --h still means --host.
bool asks_for_help(const Command& command, const OptionTables& tables, int argc, char** argv) {
    restart_parser(false);
    bool short_help = !has_short(command, 'h');
    bool found = false;
    int code;
    while (!found && (code = getopt_long(argc, argv, tables.shorts.c_str(), tables.longs.data(), nullptr)) != -1) {
        if (code != '?') continue;
        // An unknown long option: glibc has stepped past its word and left optopt 0.
        if (optopt == 0) found = optind > 0 && strcmp(argv[optind - 1], "--help") == 0;
        else found = short_help && optopt == 'h';
    }
    return found;
}

// Reads the options into `out`; with `strict`, the exit status of the first usage error.
std::optional<int> read_options(const Command& command, int argc, char** argv, bool strict, ParsedArgs* out) {
    *out = ParsedArgs{};
    OptionTables tables(command);
    if (strict && asks_for_help(command, tables, argc, argv)) {
        cli_print_command_help(command, stdout);
        return 0;
    }
    restart_parser(true);
    int code;
    while ((code = getopt_long(argc, argv, tables.shorts.c_str(), tables.longs.data(), nullptr)) != -1) {
        const OptionSpec* opt = code == '?' ? nullptr : tables.find(command, code);
        if (!opt) {
            // The parser has printed its message.
            if (!strict) continue;
            cli_print_usage(command, stderr);
            return 2;
        }
        std::string value = opt->argument ? optarg : "";
        size_t sign = opt->negatable && value.starts_with('!') ? 1 : 0;
        std::optional<int32_t> number = opt->number ? parse_int32(value.c_str() + sign) : std::nullopt;
        if (strict && opt->number && (!number || *number < opt->min || *number > opt->max)) {
            print_message("%s: invalid number for --%s: '%s'\n", argv[0], opt->name, value.c_str());
            cli_print_usage(command, stderr);
            return 2;
        }
        out->options.push_back({opt, std::move(value)});
    }
    for (int i = optind; i < argc; i++) out->operands.emplace_back(argv[i]);
    return std::nullopt;
}

}  // namespace

std::optional<int> cli_parse(const Command& command, int argc, char** argv, ParsedArgs* out) {
    return read_options(command, argc, argv, true, out);
}

void cli_parse_lenient(const Command& command, int argc, char** argv, ParsedArgs* out) {
    read_options(command, argc, argv, false, out);
}

void cli_print_usage(const Command& command, FILE* stream) {
    fprintf(stream, "Usage: tarvik %s%s%s\n", command.name, *command.usage ? " " : "", command.usage);
}

int cli_usage_error(const Command& command, const char* argv0, const std::string& message) {
    print_message("%s: %s\n", argv0, message.c_str());
    cli_print_usage(command, stderr);
    return 2;
}
