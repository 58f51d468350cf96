// `tarvik import [bash|zsh|auto] [-]`: finds the history files in the home directory (or
// reads standard input), prints what it reads and stores, and leaves the substring index
// up to date, so that the first search after an import costs what any other search does.
// Standard output carries only the messages and counts; progress goes to standard error,
// and only on a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "config.h"
#include "import.h"
#include "output.h"
#include "search_index.h"
#include "secrets.h"
#include "utils.h"

namespace {

// The read line is redrawn at most this often.
constexpr int64_t kReadProgressIntervalMs = 250;

// "Read N lines (R lines/s)" on standard error, drawn in place; cleared before any other
// message and at the end.
class ReadProgress {
public:
    ReadProgress() : terminal_(isatty(STDERR_FILENO) == 1), started_ms_(monotonic_ms()), drawn_ms_(started_ms_) {}
    ~ReadProgress() { clear(); }
    ReadProgress(const ReadProgress&) = delete;
    ReadProgress& operator=(const ReadProgress&) = delete;

    void lines_read(int64_t lines) {
        if (!terminal_) return;
        int64_t now = monotonic_ms();
        if (now - drawn_ms_ < kReadProgressIntervalMs) return;
        drawn_ms_ = now;
        drawn_ = true;
        double seconds = static_cast<double>(now - started_ms_) / 1000.0;
        fprintf(stderr, "\r\033[KRead %" PRId64 " lines (%.0f lines/s)", lines,
                seconds > 0 ? static_cast<double>(lines) / seconds : 0.0);
        fflush(stderr);
    }

    void clear() {
        if (drawn_) fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    bool terminal_;
    bool drawn_ = false;
    int64_t started_ms_;
    int64_t drawn_ms_;
};

using Reader = int32_t (*)(FILE*, Store&, const ImportEvents&, std::string*);

struct Source {
    const char* word;
    const char* file_name;
    const char* capital_label;
    Reader read;
};

const Source kSources[] = {
    {"bash", ".bash_history", "Bash", import_bash},
    {"zsh", ".zsh_history", "Zsh", import_zsh},
};

// The history file opened for reading, or null after saying why not. Only a regular file
// is read (a symbolic link to one counts): a device, a pipe or a directory at the file's
// name could feed the import without end or never answer. The open itself does not wait
// for a pipe's writer.
FILE* open_history(const Source& source, const std::string& path, bool* failed) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        printf("%s history file not found: %s\n", source.capital_label, StdoutText()(path).c_str());
        return nullptr;
    }
    if (fd < 0) {
        std::string message = std::string("Failed to open ") + source.word + " history";
        perror(message.c_str());
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        fprintf(stderr, "%s: not a regular file; nothing imported from it\n", path.c_str());
        close(fd);
        *failed = true;
        return nullptr;
    }
    FILE* file = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (!file) {
        std::string message = std::string("Failed to open ") + source.word + " history";
        perror(message.c_str());
        close(fd);
    }
    return file;
}

// Reads one history stream and returns the rows it stored; `name` is the file's path or
// "standard input". A command `filter` keeps out is not stored, only counted. A reading that
// stops short is reported and sets `failed`.
int32_t import_stream(const Source& source, FILE* file, const std::string& name, Store& store, SecretFilter& filter,
                      bool* failed) {
    printf("Importing from %s...\n", StdoutText()(name).c_str());
    fflush(stdout);
    int32_t stored = 0;
    int64_t kept_out = 0;
    std::string err;
    {
        ReadProgress progress;
        ImportEvents events;
        events.error = [&](const std::string& message) {
            progress.clear();
            fprintf(stderr, "%s\n", message.c_str());
        };
        events.lines_read = [&](int64_t done, int64_t) { progress.lines_read(done); };
        events.keep_out = [&](const std::string& command) {
            bool out = filter.verdict(command) != Verdict::kKeep;
            kept_out += out;
            return out;
        };
        stored = source.read(file, store, events, &err);
    }
    if (!err.empty()) {
        fprintf(stderr, "%s: %s; nothing imported from it\n", name.c_str(), err.c_str());
        *failed = true;
        return stored;
    }
    if (kept_out > 0) {
        printf("Imported %d entries from %s history (%" PRId64 " kept out: secrets or ignored).\n", stored, source.word,
               kept_out);
    } else {
        printf("Imported %d entries from %s history.\n", stored, source.word);
    }
    return stored;
}

// Imports the source's file in the home directory and returns the rows it stored.
int32_t import_file(const Source& source, Store& store, SecretFilter& filter, bool* failed) {
    std::optional<std::string> home = home_dir();
    std::string path = home ? join_path(*home, source.file_name) : "";
    if (!home) {
        printf("%s history file not found: %s\n", source.capital_label, StdoutText()(path).c_str());
        return 0;
    }
    FILE* file = open_history(source, path, failed);
    if (!file) return 0;
    int32_t stored = import_stream(source, file, path, store, filter, failed);
    fclose(file);
    return stored;
}

}  // namespace

int cmd_import(int argc, char** argv) {
    ParsedArgs args;
    const Command& command = *cli_find("import");
    if (auto status = cli_parse(command, argc, argv, &args)) return *status;
    std::string word = args.operands.empty() ? "auto" : args.operands[0];
    // A second word "-" reads that shell's history from standard input; other words after
    // the source are ignored, as they always were.
    bool from_stdin = args.operands.size() > 1 && args.operands[1] == "-";
    if (from_stdin && word == "auto") {
        fprintf(stderr, "%s: standard input needs the name of its shell (bash or zsh)\n", argv[0]);
        cli_print_usage(command, stderr);
        return 2;
    }
    std::optional<Store> store = cli_open_store();
    if (!store) return 1;
    // What a record would keep out stays out of an import too; the settings file's problems
    // are said first, and never stop it.
    std::vector<std::string> problems;
    RecordSettings settings = config_load(&problems).record;
    for (const std::string& problem : problems) fprintf(stderr, "tarvik: %s\n", problem.c_str());
    SecretFilter filter(std::move(settings.secret_patterns), std::move(settings.ignore));
    int32_t stored = 0;
    bool known = false;
    bool failed = false;
    for (const Source& source : kSources) {
        if (word != source.word && word != "auto") continue;
        known = true;
        stored += from_stdin ? import_stream(source, stdin, "standard input", *store, filter, &failed)
                             : import_file(source, *store, filter, &failed);
    }
    if (!known) {
        printf("Shell import for '%s' not implemented yet.\n", StdoutText()(word).c_str());
        return 0;
    }
    if (stored > 0) {
        // Short steps that leave the write lock free between them, so recording shells go
        // on; a step that fails leaves the rest to the first search, which does the same.
        fflush(stdout);
        ProgressLine line("\r\033[KIndexing the history for search: %d%%");
        std::string ignored;
        search_index_catch_up(*store, 0, line.callback(), &ignored);
    }
    return failed ? 1 : 0;
}
