// The command line: the table of commands (name, summary, usage, options, handler, whether
// it opens the store), dispatch of the command word, help, option parsing, and opening the
// store for a command. Dispatch, --help and the completions all read the one table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

// One option of a command. `argument` names its value in help ("N", "DIR"), or is null
// for a flag.
struct OptionSpec {
    const char* name;        // long name, without "--"
    char short_name;         // 0: none
    const char* argument;    // null: takes no value
    const char* help;        // one line
};

// A handler gets the vector from the command word on (argv[0] is the word) and returns
// the process's exit status.
using Handler = int (*)(int argc, char** argv);

struct Command {
    const char* name;
    const char* summary;            // one line, for the top-level help
    const char* usage;              // after "tarvik NAME ", e.g. "[OPTIONS] [QUERY]"
    std::vector<OptionSpec> options;
    Handler handler;
    bool opens_store;
    bool listed;                    // shown in the help (record is for the hooks only)
};

// The table, in the order the help lists it.
const std::vector<Command>& cli_commands();
// The entry named `name`; null when there is none.
const Command* cli_find(const std::string& name);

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
// Prints "Usage: tarvik NAME USAGE" on `stream`.
void cli_print_usage(const Command& command, FILE* stream);

// Creates the data directory and opens the database in it, printing the reason on
// stderr when it cannot ("Failed to create data directory: ...", the store's message).
std::optional<Store> cli_open_store(Store::Migrate migrate = Store::Migrate::kIfLockFree);

// A progress line on stderr, drawn in place and only when stderr is a terminal; cleared
// when the object goes away. `format` holds one %d for the percentage.
class ProgressLine {
public:
    explicit ProgressLine(const char* format);
    ~ProgressLine();
    // A Progress callback that redraws at most every 100 ms.
    Progress callback();

private:
    const char* format_;
    bool terminal_;
    bool drawn_ = false;
    int64_t drawn_ms_ = 0;
};

// The handlers.
int cmd_search(int argc, char** argv);
int cmd_record(int argc, char** argv);
int cmd_import(int argc, char** argv);
int cmd_stats(int argc, char** argv);
int cmd_init(int argc, char** argv);
int cmd_list(int argc, char** argv);
int cmd_delete(int argc, char** argv);
int cmd_config(int argc, char** argv);

// Chooses the handler for the first argument and returns its status.
int cli_main(int argc, char** argv);
