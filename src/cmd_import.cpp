// `tarvik import [bash|zsh|auto]`: finds the history files in the home directory, prints
// what it reads and stores, and leaves the substring index up to date, so that the first
// search after an import costs what any other search does. Standard output carries only
// the messages and counts; progress goes to standard error, and only on a terminal.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "cli.h"
#include "import.h"
#include "output.h"
#include "search_index.h"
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

using Reader = int32_t (*)(FILE*, Store&, const ImportEvents&);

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

// Imports one file and returns the rows it stored.
int32_t import_file(const Source& source, Store& store) {
    std::optional<std::string> home = home_dir();
    std::string path = home ? join_path(*home, source.file_name) : "";
    if (!home || access(path.c_str(), F_OK) != 0) {
        printf("%s history file not found: %s\n", source.capital_label, StdoutText()(path).c_str());
        return 0;
    }
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
        std::string message = std::string("Failed to open ") + source.word + " history";
        perror(message.c_str());
        return 0;
    }
    printf("Importing from %s...\n", StdoutText()(path).c_str());
    fflush(stdout);
    int32_t stored = 0;
    {
        ReadProgress progress;
        ImportEvents events;
        events.error = [&](const std::string& message) {
            progress.clear();
            fprintf(stderr, "%s\n", message.c_str());
        };
        events.lines_read = [&](int64_t done, int64_t) { progress.lines_read(done); };
        stored = source.read(file, store, events);
    }
    fclose(file);
    printf("Imported %d entries from %s history.\n", stored, source.word);
    return stored;
}

}  // namespace

int cmd_import(int argc, char** argv) {
    ParsedArgs args;
    if (auto status = cli_parse(*cli_find("import"), argc, argv, &args)) return *status;
    std::optional<Store> store = cli_open_store();
    if (!store) return 1;
    // Words after the source are ignored, as they always were.
    std::string word = args.operands.empty() ? "auto" : args.operands[0];
    int32_t stored = 0;
    bool known = false;
    for (const Source& source : kSources) {
        if (word != source.word && word != "auto") continue;
        known = true;
        stored += import_file(source, *store);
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
    return 0;
}
