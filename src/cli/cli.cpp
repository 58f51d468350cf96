// Every command word, option and help line comes from kCommands below: dispatch, the
// parsers, --help and the hidden listing that the completions and the manual page are
// checked against all read it, so a command is described in one place. The store is opened
// in a data directory only this user can write to; a history is moved from the old place
// only whole and closed, so that no row is ever in two files.
#include "cli/cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "config.h"
#include "ui/output.h"
#include "admission/secrets.h"
#include "shell/spool.h"
#include "utils.h"

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kListingWord = "__commands";
constexpr int64_t kProgressIntervalMs = 100;
// getopt_long's value for an option without a short name: its index above every byte.
constexpr int kLongOnlyBase = 256;

// The filters of search, list and delete, in the order their help lists them.
std::vector<OptionSpec> filter_options() {
    return {
        {"exit", 'e', "STATUS", "Only entries with this exit status, 0-255 (-1: any; !N: any but N)", true, -1, 255,
         true},
        {"failed", 0, nullptr, "Only entries that failed (as --exit '!0')"},
        {"cwd", 'c', "DIR", "Only entries whose working directory is DIR ('.': this one)"},
        {"host", 'h', "HOST", "Only entries from this host"},
        {"session", 's', "SESSION", "Only entries of this shell session"},
        {"after", 0, "WHEN", "Only entries from WHEN on: 2026-12-01, '2026-12-01 14:30', yesterday, '3 days ago', 2h"},
        {"before", 0, "WHEN", "Only entries before WHEN"},
    };
}

// The options of search and list: their own first, then the filters and the output's.
std::vector<OptionSpec> query_options(std::vector<OptionSpec> own, OptionSpec limit, OptionSpec reverse) {
    std::vector<OptionSpec> options = std::move(own);
    std::vector<OptionSpec> filters = filter_options();
    options.insert(options.end(), filters.begin(), filters.end());
    options.insert(options.end(), {
        limit,
        reverse,
        {"cmd-only", 0, nullptr, "Print only the command text"},
        {"scope", 0, "SCOPE", "Only entries of: all, host, session, directory, tree (default all)"},
        {"unique", 0, nullptr, "One entry per command (its newest run), with how often it ran"},
        {"order", 0, "ORDER", "newest (default) or context"},
        {"match", 0, "MATCH", "substring (default) or fuzzy"},
        {"print0", 0, nullptr, "End each entry with a NUL, not a line feed (for xargs -0)"},
        {"format", 0, "TEMPLATE", "Print each entry as TEMPLATE, e.g. '{id} {exit} {command}' (fields: see the manual)"},
        {"json", 0, nullptr, "Print each entry as one JSON object per line"},
    });
    return options;
}

// The options of delete: the ids, the filters, then its own.
std::vector<OptionSpec> delete_options() {
    std::vector<OptionSpec> options = {{"id", 0, "LIST", "Only the entries with these ids: 12,15-20"}};
    std::vector<OptionSpec> filters = filter_options();
    options.insert(options.end(), filters.begin(), filters.end());
    options.insert(options.end(), {
        {"scope", 0, "SCOPE", "Only entries of: all, host, session, directory, tree (default all)"},
        {"yes", 'y', nullptr, "Delete without asking"},
        {"dry-run", 'n', nullptr, "Only show what would be deleted"},
        {"secrets", 0, nullptr, "Only entries that hold a secret, shown masked"},
        {"all", 0, nullptr, "Delete every entry when no text, id or filter is given"},
    });
    return options;
}

const std::vector<Command>& table() {
    static const std::vector<Command> commands = {
        {"search", "Search history (default)", "[OPTIONS] [QUERY]",
         query_options({{"interactive", 'i', nullptr, "Pick a command in the full-screen search"}},
                       {"limit", 'l', "N", "Print at most N entries (default 20; below 1: 100)", true},
                       {"reverse", 'r', nullptr, "Oldest entries first"}),
         cmd_search, true, true, true},
        {"import", "Import history from shell file", "[bash|zsh|fish|auto] [FILE|-]", {}, cmd_import, true, true, true,
         {"bash", "zsh", "fish", "auto"}},
        {"list", "List every entry, oldest first, with its id", "[OPTIONS] [QUERY]",
         query_options({}, {"limit", 'l', "N", "Print at most N entries (default: all)", true, 1},
                       {"reverse", 'r', nullptr, "Newest entries first"}),
         cmd_list, true, true, true},
        {"stats", "Show statistics", "[OPTIONS]",
         {{"top", 't', "N", "Show N rows in each view but hours (default 10)", true},
          {"view", 0, "VIEW", "top, hours, directories, hosts, failures or all; a comma list, repeatable"},
          {"json", 0, nullptr, "The views as one JSON object"},
          {"after", 0, "WHEN", "Only commands run at or after WHEN"},
          {"before", 0, "WHEN", "Only commands run before WHEN"}},
         cmd_stats, true, true, true},
        {"log", "Show the failure log", "", {}, cmd_log, false, true, true},
        {"delete", "Delete entries and every copy of their text", "[OPTIONS] [QUERY]",
         delete_options(), cmd_delete, true, true, true},
        {"init", "Generate shell integration code", "[bash|zsh|fish]", {}, cmd_init, false, true, false,
         {"bash", "zsh", "fish"}},
        {"config", "Show the settings in force", "", {}, cmd_config, false, true, true},
        {"sync", "Sync the history with the other machines through PostgreSQL", "[init | key [--set]]",
         {
             {"set", 0, nullptr, "With key: read the key from standard input (a prompt that does not echo)"},
             {"background", 0, nullptr, "Run detached, as the hooks start it: print nothing, log failures"},
         },
         cmd_sync, false, true, true, {"init", "key"}},
        {"record", "Store one finished command (run by the hook scripts)",
         "--stdin | --command TEXT --cwd DIR [OPTIONS]",
         {
             {"command", 0, "TEXT", "The command line that was run"},
             {"cwd", 0, "DIR", "The working directory after the command"},
             {"stdin", 0, nullptr, "Read the directory's line, then the command, from standard input"},
             {"exit-code", 0, "STATUS", "Its exit status (default 0)"},
             {"duration", 0, "MS", "Its run time in milliseconds (default 0)"},
             {"hostname", 0, "HOST", "The host name"},
             {"session", 0, "ID", "The shell session"},
             {"shell", 0, "NAME", "The name of the shell"},
             {"ended", 0, "SECONDS.MICROS", "When it finished (default: when record starts)"},
             {"seq", 0, "N", "Its number in the session, for commands that end together"},
             {"background", 0, nullptr, "Run beside the shell: print nothing, log failures"},
             {"watch", 0, "PID", "Move the fish hook's rows in while the shell PID runs (--session's)"},
         },
         cmd_record, true, false},
        {"help", "Show this help", "", {}, cmd_help, false, true, false, {}, {"--help", "-h"}},
        {"version", "Show version", "", {}, cmd_version, false, true, false, {}, {"--version", "-v"}},
    };
    return commands;
}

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
            fprintf(stderr, "%s: invalid number for --%s: '%s'\n", argv[0], opt->name, value.c_str());
            cli_print_usage(command, stderr);
            return 2;
        }
        out->options.push_back({opt, std::move(value)});
    }
    for (int i = optind; i < argc; i++) out->operands.emplace_back(argv[i]);
    return std::nullopt;
}

std::string option_heading(const OptionSpec& opt) {
    std::string text = opt.short_name ? std::string("-") + opt.short_name + ", " : "    ";
    text += std::string("--") + opt.name;
    if (opt.argument) text += std::string(" ") + opt.argument;
    return text;
}

// Option lines with their help in one column, `indent` spaces in.
void print_options(const std::vector<OptionSpec>& options, size_t width, int indent, FILE* stream) {
    for (const OptionSpec& opt : options) {
        fprintf(stream, "%*s%-*s  %s\n", indent, "", static_cast<int>(width), option_heading(opt).c_str(),
                opt.help);
    }
}

size_t heading_width(const std::vector<OptionSpec>& options) {
    size_t width = strlen("    --help");
    for (const OptionSpec& opt : options) width = std::max(width, option_heading(opt).size());
    return width;
}

constexpr const char* kDatabaseName = "history.db";

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool same_directory(const std::string& one, const std::string& other) {
    struct stat a {}, b {};
    return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sync_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The database is moved closed, as one file: it is switched out of WAL mode first, which
// SQLite allows only to the last connection (it folds the log into the file and removes
// the log files), and renamed while this connection holds the file's exclusive lock, so that
// no tarvik writes it in between. False when it was not moved, with `why` empty while
// another process has it open (a later command moves it), else the reason.
bool move_database(const std::string& from, const std::string& to, std::string* why) {
    why->clear();
    std::string database = join_path(from, kDatabaseName);
    std::string target = join_path(to, kDatabaseName);
    DirectoryLock lock(from);
    if (!lock.held()) {
        *why = std::string("it cannot be locked: ") + strerror(errno);
        return false;
    }
    // Another command may have moved it while this one waited for the lock.
    if (exists(target) || !exists(database)) return false;
    std::optional<Store> store = Store::open(database, Store::Migrate::kNever, why);
    if (!store) return false;
    why->clear();
    sqlite3* db = store->connection();
    sqlite3_busy_timeout(db, 0);
    std::optional<std::string> mode;
    {
        Statement statement(db, "PRAGMA journal_mode=DELETE;");
        if (statement.ok() && sqlite3_step(statement.get()) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement.get(), 0);
            if (text) mode = reinterpret_cast<const char*>(text);
        }
    }
    if (mode != "delete" || sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    // Under the lock no other process can have put the file back into WAL mode, which
    // would have made its log beside the old name.
    bool moved = !exists(database + "-wal") && !exists(database + "-journal");
    // A rename never overwrites a file that came into the new place meanwhile.
    if (moved && renameat2(AT_FDCWD, database.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        *why = errno == EXDEV ? "they are on different file systems" : strerror(errno);
        moved = false;
    }
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (!moved) return false;
    // A stale shared-memory file of the old place would only be rebuilt; it goes too.
    unlink((database + "-shm").c_str());
    sync_directory(to);
    sync_directory(from);
    return true;
}

// The directory whose history.db the command opens, created where missing, after the checks
// on it; `note` is what to say on stderr. With `may_move` a history left in the old place
// is moved to the new one first.
std::optional<std::string> history_directory(bool may_move, std::string* note, std::string* err) {
    note->clear();
    std::optional<std::string> directory = data_dir();
    if (!directory) {
        *err = "Failed to create data directory: ";
        return std::nullopt;
    }
    // Releases before XDG_DATA_HOME was honoured kept the history under the home: where
    // it is only there, it stays in use until a foreground command moves it.
    std::optional<std::string> before = home_data_dir();
    std::string old_database = before ? join_path(*before, kDatabaseName) : "";
    bool left_behind = before && *before != *directory && exists(old_database) &&
                       !exists(join_path(*directory, kDatabaseName)) && !same_directory(*before, *directory);
    if (left_behind) {
        if (std::string problem = directory_trust_problem(*before); !problem.empty()) {
            *err = problem;
            return std::nullopt;
        }
        if (!may_move) return before;
        if (!ensure_directory_exists(*directory)) {
            *err = "Failed to create data directory: " + *directory;
            return std::nullopt;
        }
        if (std::string problem = directory_trust_problem(*directory); !problem.empty()) {
            *err = problem;
            return std::nullopt;
        }
        std::string why;
        if (move_database(*before, *directory, &why)) {
            *note = "tarvik: moved the history from " + old_database + " to " + join_path(*directory, kDatabaseName);
            return directory;
        }
        if (!why.empty()) {
            *note = "tarvik: the history stays in " + old_database + ": it cannot be moved to " +
                    join_path(*directory, kDatabaseName) + " (" + why + ")";
        }
        if (exists(old_database)) return before;
    }
    if (!ensure_directory_exists(*directory)) {
        *err = "Failed to create data directory: " + *directory;
        return std::nullopt;
    }
    if (std::string problem = directory_trust_problem(*directory); !problem.empty()) {
        *err = problem;
        return std::nullopt;
    }
    return directory;
}

}  // namespace

const std::vector<Command>& cli_commands() { return table(); }

const Command* cli_find(const std::string& name) {
    for (const Command& command : table()) {
        if (name == command.name) return &command;
        for (const char* alias : command.aliases) {
            if (name == alias) return &command;
        }
    }
    return nullptr;
}

std::optional<int> cli_parse(const Command& command, int argc, char** argv, ParsedArgs* out) {
    return read_options(command, argc, argv, true, out);
}

void cli_parse_lenient(const Command& command, int argc, char** argv, ParsedArgs* out) {
    read_options(command, argc, argv, false, out);
}

void cli_print_usage(const Command& command, FILE* stream) {
    fprintf(stream, "Usage: tarvik %s%s%s\n", command.name, *command.usage ? " " : "", command.usage);
}

void cli_print_command_help(const Command& command, FILE* stream) {
    cli_print_usage(command, stream);
    fprintf(stream, "%s\n\nOptions:\n", command.summary);
    size_t width = heading_width(command.options);
    print_options(command.options, width, 2, stream);
    fprintf(stream, "  %-*s  %s\n", static_cast<int>(width), "    --help", "Show this help");
}

void cli_print_help(FILE* stream) {
    fprintf(stream, "tarvik %s\nUsage: tarvik [COMMAND] [OPTIONS]\n\nCommands:\n", kVersion);
    size_t name_width = 0;
    size_t width = 0;
    for (const Command& command : table()) {
        if (!command.listed) continue;
        name_width = std::max(name_width, strlen(command.name));
        width = std::max(width, heading_width(command.options));
    }
    for (const Command& command : table()) {
        if (!command.listed) continue;
        fprintf(stream, "  %-*s  %s\n", static_cast<int>(name_width), command.name, command.summary);
    }
    fprintf(stream, "\nCommands with their options:\n");
    std::vector<const char*> with_help;
    for (const Command& command : table()) {
        if (!command.listed) continue;
        if (command.strict) with_help.push_back(command.name);
        if (command.options.empty() && !*command.usage) continue;
        fprintf(stream, "  tarvik %s %s\n", command.name, command.usage);
        print_options(command.options, width, 4, stream);
    }
    if (with_help.empty()) return;
    fprintf(stream, "\n--help after");
    for (size_t i = 0; i < with_help.size(); i++) {
        const char* joint = i == 0 ? " " : i + 1 == with_help.size() ? " or " : ", ";
        fprintf(stream, "%s%s", joint, with_help[i]);
    }
    fprintf(stream, " shows that command's help.\n");
}

void cli_print_listing(FILE* stream) {
    for (const Command& command : table()) {
        std::string flags;
        for (auto [on, name] : {std::pair{command.listed, "listed"}, std::pair{command.opens_store, "store"},
                                std::pair{command.strict, "strict"}}) {
            if (!on) continue;
            if (!flags.empty()) flags += ',';
            flags += name;
        }
        fprintf(stream, "command\t%s\t%s\t%s\t%s\n", command.name, command.summary, command.usage, flags.c_str());
        for (const OptionSpec& opt : command.options) {
            std::string letter = opt.short_name ? std::string("-") + opt.short_name : "";
            fprintf(stream, "option\t%s\t%s\t--%s\t%s\t%s\n", command.name, letter.c_str(), opt.name,
                    opt.argument ? opt.argument : "", opt.help);
        }
        for (const char* word : command.words) fprintf(stream, "word\t%s\t%s\n", command.name, word);
        for (const char* alias : command.aliases) fprintf(stream, "alias\t%s\t%s\n", command.name, alias);
    }
}

namespace {

// Opens the database in `directory`. Rows a record could not write wait in the spool for the
// first command that can: one that cannot move them now (the lock is busy, the store is read
// only) leaves them there for the next, and nothing is lost either way.
std::optional<Store> open_in(const std::string& directory, Store::Migrate migrate, Store::Access access,
                             std::string* err, StoreFault* fault) {
    std::optional<Store> store = Store::open(join_path(directory, kDatabaseName), migrate, err, access, fault);
    if (std::optional<std::string> state = state_dir(); store && store->writable() && state) {
        std::string ignored;
        spool_move_in(*state, *store, &ignored, 0, cli_keep_out());
    }
    return store;
}

}  // namespace

std::optional<Store> cli_open_store(Store::Migrate migrate, Store::Access access) {
    std::string err;
    std::string note;
    std::optional<std::string> directory = history_directory(true, &note, &err);
    if (!note.empty()) fprintf(stderr, "%s\n", note.c_str());
    std::optional<Store> store;
    if (directory) store = open_in(*directory, migrate, access, &err, nullptr);
    // A store that opened may still bring a warning.
    if (!err.empty()) fprintf(stderr, "%s\n", err.c_str());
    return store;
}

std::optional<Store> cli_open_store(Store::Migrate migrate, std::string* err, StoreFault* fault, std::string* note) {
    err->clear();
    if (fault) *fault = StoreFault::kOther;
    std::string unsaid;
    std::optional<std::string> directory = history_directory(note != nullptr, note ? note : &unsaid, err);
    if (!directory) return std::nullopt;
    return open_in(*directory, migrate, Store::Access::kWrite, err, fault);
}

std::function<bool(const std::string& command)> cli_keep_out() {
    auto filter = std::make_shared<std::optional<SecretFilter>>();
    return [filter](const std::string& command) {
        if (!*filter) {
            std::vector<std::string> problems;
            RecordSettings settings = config_load(&problems).record;
            filter->emplace(std::move(settings.secret_patterns), std::move(settings.ignore));
        }
        return (*filter)->verdict(command) != Verdict::kKeep;
    };
}

bool cli_read_exit(const std::string& value, SearchRequest* request) {
    constexpr int32_t kAnyExitCode = -1, kLastExitStatus = 255;
    bool negated = !value.empty() && value[0] == '!';
    std::optional<int32_t> code = parse_int32(value.c_str() + (negated ? 1 : 0));
    if (!code || *code < (negated ? 0 : kAnyExitCode) || *code > kLastExitStatus) return false;
    request->filters.exit_code.reset();
    request->filters.exit_code_not.reset();
    if (negated) {
        request->filters.exit_code_not = code;
    } else if (*code != kAnyExitCode) {
        request->filters.exit_code = code;
    }
    return true;
}

ProgressLine::ProgressLine(const char* format) : format_(format), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    if (drawn_) fputs("\r\033[K", stderr);
}

Progress ProgressLine::callback() {
    return [this](int64_t done, int64_t total) {
        // Progress only on a terminal, so redirected output stays exactly the results.
        if (!terminal_) return;
        int64_t now = monotonic_ms();
        if (drawn_ && now - drawn_ms_ < kProgressIntervalMs) return;
        drawn_ = true;
        drawn_ms_ = now;
        fprintf(stderr, format_, static_cast<int>(total > 0 ? done * 100 / total : 0));
        fflush(stderr);
    };
}

int cmd_help(int, char**) {
    cli_print_help(stdout);
    return 0;
}

int cmd_version(int, char**) {
    printf("tarvik %s\n", kVersion);
    return 0;
}

namespace {

int dispatch(int argc, char** argv) {
    if (argc < 2) return cmd_search(argc, argv);
    const char* word = argv[1];
    if (strcmp(word, kListingWord) == 0) {
        cli_print_listing(stdout);
        return 0;
    }
    if (const Command* command = cli_find(word)) return command->handler(argc - 1, argv + 1);
    // Options in place of the command word are a search's, with the program's name first.
    if (word[0] == '-') return cmd_search(argc, argv);
    fprintf(stderr, "Unknown command: %s\n", word);
    cli_print_help(stdout);
    return 1;
}

}  // namespace

int cli_main(int argc, char** argv) {
    output_guard_streams();
    // Every command's output is checked here, once, whatever printed it.
    return output_finish(dispatch(argc, argv));
}
