// The command line: the table of commands (name, summary, usage, options, handler, whether
// it opens the store), dispatch of the command word, help, option parsing, and opening the
// store for a command. Dispatch, --help and the completions all read the one table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/format.h"
#include "search/search.h"
#include "store/store.h"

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

struct Command {
    const char* name;
    const char* summary;            // one line, for the top-level help
    const char* usage;              // after "tarvik NAME ", e.g. "[OPTIONS] [QUERY]"
    std::vector<OptionSpec> options;
    Handler handler;
    bool opens_store;
    bool listed;                    // shown in the help (record is for the hooks only)
    // Parses with cli_parse: a usage error exits 2, --help prints the command's help.
    bool strict = false;
    std::vector<const char*> words = {};    // the words a completion offers after the name
    std::vector<const char*> aliases = {};  // other words that reach the handler ("--help")
};

// The table, in the order the help lists it.
const std::vector<Command>& cli_commands();
// The entry named `name` or with the alias `name`; null when there is none.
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
// Like cli_parse, but as a hook needs it: an unknown option or a missing value is skipped
// after the parser's message, and values are not checked.
void cli_parse_lenient(const Command& command, int argc, char** argv, ParsedArgs* out);

// The help of one command (usage, summary, options), and the top-level help.
void cli_print_command_help(const Command& command, FILE* stream);
void cli_print_help(FILE* stream);
// The table as tab-separated lines, for the completions' and the manual page's checks:
// "command NAME SUMMARY USAGE FLAGS", "option NAME -S --LONG ARGUMENT HELP",
// "word NAME WORD", "alias NAME ALIAS" (FLAGS: listed, store, strict, comma-separated).
void cli_print_listing(FILE* stream);

// Creates the data directory (owner-only) and opens the database in it, printing the reason
// on stderr when it cannot ("Failed to create data directory: ...", the refusal of a data
// directory another user owns or others may write to, the store's message), and the
// store's warning when it opens with one. A history that an earlier release left under
// ~/.local/share/tarvik while XDG_DATA_HOME names another place is moved there first, and
// the move is said on stderr ("tarvik: moved the history from X to Y"); where it cannot be
// moved for good (another file system), it is used where it is and that is said instead.
// Rows kept in the spool are moved in when the store is writable and its write lock is
// free at once.
std::optional<Store> cli_open_store(Store::Migrate migrate = Store::Migrate::kIfLockFree,
                                    Store::Access access = Store::Access::kWrite);
// The same, handing the messages back instead of printing them: on failure `err` holds the
// reason (and `fault` its cause); on success it may hold the store's warning. Without a
// `note` to say it in (a record in the background) it never moves the history: it records
// into the old place while the history is still there, and the next command in the
// foreground moves it, rows and all. With one, the move is said there.
std::optional<Store> cli_open_store(Store::Migrate migrate, std::string* err, StoreFault* fault = nullptr,
                                    std::string* note = nullptr);

// --exit's value into `request`: N (-1: any) or !N, any status but N. False for another
// value.
bool cli_read_exit(const std::string& value, SearchRequest* request);

// A progress line on stderr, drawn in place and only when stderr is a terminal; cleared
// when the object goes away. `format` holds one %d for the percentage.
class ProgressLine {
public:
    explicit ProgressLine(const char* format);
    ~ProgressLine();
    // The callback points at this object, which therefore stays where it is.
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // A Progress callback that redraws at most every 100 ms.
    Progress callback();

private:
    const char* format_;
    bool terminal_;
    bool drawn_ = false;
    int64_t drawn_ms_ = 0;
};

// What the search and list commands read from their vectors.
struct SearchArgs {
    SearchRequest request;
    bool interactive = false;
    // --limit as given; none: search's default page, or every row for list.
    std::optional<int32_t> limit;
    EntryFormat format;
};
// The search command's parsing (cli_parse), into `out`; the exit status when it ends the command.
std::optional<int> search_parse(int argc, char** argv, SearchArgs* out);
// The same for list, whose order is oldest first (--reverse: newest first) and whose lines
// start with the row's id.
std::optional<int> list_parse(int argc, char** argv, SearchArgs* out);

// What the record command reads from its vector; an absent text stays absent.
struct RecordArgs {
    std::optional<std::string> command, cwd, hostname, session, shell;
    int32_t exit_code = 0, duration = 0;
    // --stdin: the directory and the command come on standard input.
    bool from_stdin = false;
    // --background: the shell does not wait; failures go to the failure log.
    bool background = false;
    // --ended in microseconds (0: not given) and --seq (0: none).
    int64_t ended_us = 0, seq = 0;
    // --watch: the fish shell whose rows this process moves in while it runs (0: none).
    int64_t watch = 0;
};
// The record command's lenient parsing: never fails, numbers are read like strtol and
// kept to the 32-bit range.
RecordArgs record_parse(int argc, char** argv);

// The handlers.
int cmd_search(int argc, char** argv);
int cmd_record(int argc, char** argv);
int cmd_import(int argc, char** argv);
int cmd_stats(int argc, char** argv);
int cmd_init(int argc, char** argv);
int cmd_list(int argc, char** argv);
int cmd_delete(int argc, char** argv);
int cmd_config(int argc, char** argv);
int cmd_sync(int argc, char** argv);
int cmd_help(int argc, char** argv);
int cmd_version(int argc, char** argv);
int cmd_log(int argc, char** argv);

// Chooses the handler for the first argument and returns its status, or 1 when standard
// output could not be written (output_finish). The hidden word "__commands" prints the listing.
int cli_main(int argc, char** argv);
