// What one command declares about itself: its name, its help, its options, its handler and
// how it uses the store. Each command defines its entry beside its handler (cmd_*.cpp);
// the table (commands.h) only lists them, and dispatch, help, the parsers and the listing
// that the completions and the manual page are checked against all read the entries.
#pragma once
#include <cstdint>
#include <vector>

// One option of a command. `argument` names its value in help ("N", "DIR"), or is null
// for a flag.
struct OptionSpec {
    const char* name;        // long name, without "--"
    char short_name;         // 0: none
    const char* argument;    // null: takes no value
    const char* help;        // one line
    bool number = false;     // the value must be a whole decimal int32 (cli_parse checks it)
    int32_t min = INT32_MIN;  // the range a number must lie in, both ends included
    int32_t max = INT32_MAX;
    bool negatable = false;  // a number may also follow a "!" ("!0": any but 0)
};

// A handler gets the vector from the command word on (argv[0] is the word) and returns
// the process's exit status.
using Handler = int (*)(int argc, char** argv);

// How a command uses the history database; the handler opens it (store_open.h) after its
// parsing, so that a usage error creates nothing.
enum class Opens {
    kNever,
    // Only reads: a history that cannot be written is read all the same.
    kReadOnly,
    kWrite,
};

// How a command reads its vector.
enum class Parsing {
    // cli_parse: a usage error exits 2, --help (and -h where it is no option) prints the
    // command's help.
    kStrict,
    // cli_parse_lenient, as a hook needs it: what it does not know is skipped.
    kLenient,
    // Its own words only (init's shell); no options.
    kWords,
};

struct Command {
    const char* name;
    const char* summary;            // one line, for the top-level help
    const char* usage;              // after "tarvik NAME ", e.g. "[OPTIONS] [QUERY]"
    std::vector<OptionSpec> options = {};
    Handler handler;
    Opens opens = Opens::kNever;
    Parsing parsing = Parsing::kStrict;
    bool hidden = false;                    // left out of the help (record is for the hooks only)
    std::vector<const char*> words = {};    // the words a completion offers after the name
    std::vector<const char*> aliases = {};  // other words that reach the handler ("--help")
};
