// `tarvik import [bash|zsh|fish|auto] [FILE|-]`: reads the file named, standard input, or
// the history files each shell keeps by default, prints what it reads and stores, and leaves the substring index
// up to date, so that the first search after an import costs what any other search does.
// Standard output carries only the messages and counts; progress goes to standard error,
// and only on a terminal.
//
// How far each history file was imported is kept in the state directory (import-marks.json:
// per path, the size read, a digest of those bytes and when): a cache of the files, not of
// the history, so it lives beside the other state files rather than in a table that sync
// and the migrations would have to carry. It holds no command text. A lost or unreadable
// file of marks only means that the next import reads whole files again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/store_open.h"
#include "config.h"
#include "shell/import.h"
#include "ui/output.h"
#include "store/search_index.h"
#include "admission/admission.h"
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

using Reader = ImportCounts (*)(FILE*, Store&, const ImportEvents&, std::string*);

// Where a shell keeps its history unless told otherwise, for a home directory: the
// candidates in the order they are read.
using DefaultFiles = std::vector<std::string> (*)(const std::string& home);

struct Source {
    const char* word;
    const char* capital_label;
    Reader read;
    DefaultFiles default_files;
};

std::vector<std::string> bash_files(const std::string& home) { return {join_path(home, ".bash_history")}; }

// zsh keeps no history without HISTFILE; ~/.zsh_history is what most set-ups name, and
// ~/.histfile what zsh-newuser-install writes into a new ~/.zshrc. A ZDOTDIR of its own
// (an exported variable, unlike HISTFILE) usually holds the file too.
std::vector<std::string> zsh_files(const std::string& home) {
    std::vector<std::string> files = {join_path(home, ".zsh_history"), join_path(home, ".histfile")};
    const char* zdotdir = getenv("ZDOTDIR");
    if (zdotdir && zdotdir[0] == '/') {
        std::string other = join_path(zdotdir, ".zsh_history");
        if (std::find(files.begin(), files.end(), other) == files.end()) files.push_back(other);
    }
    return files;
}

// fish keeps its history in its data directory: $XDG_DATA_HOME/fish when that is an
// absolute path, else ~/.local/share/fish.
std::vector<std::string> fish_files(const std::string& home) {
    const char* data = getenv("XDG_DATA_HOME");
    std::string directory = data && data[0] == '/' ? std::string(data) : join_path(home, ".local/share");
    return {join_path(join_path(directory, "fish"), "fish_history")};
}

const Source kSources[] = {
    {"bash", "Bash", import_bash, bash_files},
    {"zsh", "Zsh", import_zsh, zsh_files},
    {"fish", "Fish", import_fish, fish_files},
};

// "1 entry", "2 entries".
std::string entries(int64_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

// The history file opened for reading, or null after saying why not. Only a regular file
// is read (a symbolic link to one counts): a device, a pipe or a directory at the file's
// name could feed the import without end or never answer. The open itself does not wait
// for a pipe's writer.
FILE* open_history(const Source& source, const std::string& path, bool* failed) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        printf("%s history file not found: %s\n", source.capital_label, StdoutText()(path).c_str());
        *failed = true;
        return nullptr;
    }
    if (fd < 0) {
        print_message("Failed to open %s history: %s\n", source.word, strerror(errno));
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        print_message("%s: not a regular file; nothing imported from it\n", path.c_str());
        close(fd);
        *failed = true;
        return nullptr;
    }
    FILE* file = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (!file) {
        print_message("Failed to open %s history: %s\n", source.word, strerror(errno));
        close(fd);
    }
    return file;
}

// How far each file was imported, by its path.
class ImportMarks {
public:
    ImportMarks() {
        std::optional<std::string> directory = state_dir();
        if (!directory) return;
        directory_ = *directory;
        path_ = join_path(directory_, "import-marks.json");
        FILE* file = fopen(path_.c_str(), "re");
        if (!file) return;
        marks_ = nlohmann::json::parse(file, nullptr, false);
        fclose(file);
        if (!marks_.is_object()) marks_ = nlohmann::json::object();
    }

    // How to read `file`: the part an earlier import read, when its bytes are the same, and
    // the runs recorded since. `file` is left at its start.
    ImportPlan plan(const std::string& name, FILE* file) const {
        ImportPlan plan;
        plan.match_runs = true;
        auto found = marks_.find(name);
        if (found == marks_.end() || !found->is_object()) return plan;
        int64_t size = found->value("size", int64_t{-1});
        std::string digest = found->value("digest", std::string());
        bool same = size >= 0 && digest_of(file, size) == digest;
        rewind(file);
        if (same) {
            plan.known_bytes = size;
            plan.runs_since = found->value("time", int64_t{0});
            return plan;
        }
        // Rewritten: the whole file is read against the rows imported before.
        return {};
    }

    // Remembers that `file` was read to its current position at `when`.
    void read(const std::string& name, FILE* file, int64_t when) {
        off_t size = ftello(file);
        if (path_.empty() || size < 0) return;
        if (fseeko(file, 0, SEEK_SET) != 0) return;
        std::string digest = digest_of(file, size);
        if (digest.empty()) return;
        marks_[name] = {{"size", static_cast<int64_t>(size)}, {"digest", digest}, {"time", when}};
        save();
    }

private:
    // The digest of the first `size` bytes of `file`, read from its position; "" when it is shorter.
    static std::string digest_of(FILE* file, int64_t size) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
        std::vector<unsigned char> chunk(64 * 1024);
        for (int64_t left = size; left > 0;) {
            size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
            size_t got = fread(chunk.data(), 1, want, file);
            if (got == 0) return "";
            crypto_generichash_update(&state, chunk.data(), got);
            left -= static_cast<int64_t>(got);
        }
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash_final(&state, digest, sizeof digest);
        char hex[2 * crypto_generichash_BYTES + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        return hex;
    }

    // Written whole under another name, then put in place: a reader sees the old marks or the new.
    void save() {
        if (!ensure_directory_exists(directory_)) return;
        std::string fresh = path_ + ".new";
        int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::string text = marks_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (close(fd) != 0 || !written || rename(fresh.c_str(), path_.c_str()) != 0) unlink(fresh.c_str());
    }

    std::string directory_;
    std::string path_;
    nlohmann::json marks_ = nlohmann::json::object();
};

// Reads one history stream and returns the rows it stored; `name` is the file's path or
// "standard input". A command `admission` keeps out is not stored, only counted. A reading
// that stops short is reported and sets `failed`.
int32_t import_stream(const Source& source, FILE* file, const std::string& name, Store& store, Admission& admission,
                      bool* failed, ImportPlan plan = {}, bool* refused = nullptr) {
    printf("Importing from %s...\n", StdoutText()(name).c_str());
    fflush(stdout);
    ImportCounts counts;
    std::string err;
    {
        ReadProgress progress;
        ImportEvents events;
        events.error = [&](const std::string& message) {
            if (refused) *refused = true;
            progress.clear();
            print_message("%s\n", message.c_str());
        };
        events.lines_read = [&](int64_t done, int64_t) { progress.lines_read(done); };
        events.admission = &admission;
        events.plan = plan;
        counts = source.read(file, store, events, &err);
    }
    if (!err.empty()) {
        print_message("%s: %s; nothing imported from it\n", name.c_str(), err.c_str());
        *failed = true;
        return counts.added;
    }
    // A line with a zero byte in it is kept up to that byte, which no shell writes: said,
    // so that a damaged file is not taken for a whole one.
    if (counts.cut > 0) {
        print_message("%s: %d %s a zero byte and %s kept only up to it\n", name.c_str(), counts.cut,
                      counts.cut == 1 ? "line held" : "lines held", counts.cut == 1 ? "was" : "were");
    }
    std::string kept =
        counts.kept_out > 0 ? ", " + std::to_string(counts.kept_out) + " kept out by this machine's settings" : "";
    printf("Imported %s from %s history: %d new, %d already there%s.\n",
           entries(static_cast<int64_t>(counts.added) + counts.present + counts.kept_out).c_str(), source.word,
           counts.added, counts.present, kept.c_str());
    return counts.added;
}

// Imports one named history file and returns the rows it stored.
int32_t import_path(const Source& source, const std::string& path, Store& store, Admission& admission,
                    bool* failed) {
    FILE* file = open_history(source, path, failed);
    if (!file) return 0;
    ImportMarks marks;
    char* resolved = realpath(path.c_str(), nullptr);
    std::string key = resolved ? resolved : path;
    free(resolved);
    const int64_t started = static_cast<int64_t>(time(nullptr));
    bool stopped = false;
    bool refused = false;
    int32_t stored = import_stream(source, file, path, store, admission, &stopped, marks.plan(key, file), &refused);
    // A row the store refused is read again next time.
    if (!stopped && !refused) marks.read(key, file, started);
    *failed = *failed || stopped;
    fclose(file);
    return stored;
}

// Imports every one of the source's default files that exists; when there is none, says
// where it looked. A default file that is missing is no failure.
int32_t import_defaults(const Source& source, Store& store, Admission& admission, bool* failed) {
    std::optional<std::string> home = home_dir();
    std::vector<std::string> paths = home ? source.default_files(*home) : std::vector<std::string>{};
    int32_t stored = 0;
    bool found = false;
    for (const std::string& path : paths) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
        found = true;
        stored += import_path(source, path, store, admission, failed);
    }
    if (!found) {
        std::string looked;
        for (const std::string& path : paths) looked += (looked.empty() ? "" : " or ") + StdoutText()(path);
        printf("%s history file not found: %s\n", source.capital_label, looked.c_str());
    }
    return stored;
}

int cmd_import(int argc, char** argv) {
    ParsedArgs args;
    const Command& command = kImportCommand;
    if (auto status = cli_parse(command, argc, argv, &args)) return *status;
    std::string word = args.operands.empty() ? "auto" : args.operands[0];
    // A second word names the file to read, "-" standard input; either needs its shell.
    std::optional<std::string> named;
    if (args.operands.size() > 1) named = args.operands[1];
    if (args.operands.size() > 2) {
        print_message("%s: one file at most\n", argv[0]);
        cli_print_usage(command, stderr);
        return 2;
    }
    if (named && word == "auto") {
        print_message("%s: %s needs the name of its shell (bash, zsh or fish)\n", argv[0],
                *named == "-" ? "standard input" : "a file");
        cli_print_usage(command, stderr);
        return 2;
    }
    const Source* chosen = nullptr;
    for (const Source& source : kSources) {
        if (word == source.word) chosen = &source;
    }
    if (!chosen && word != "auto") {
        print_message("%s: unknown shell '%s' (bash, zsh, fish or auto)\n", argv[0], word.c_str());
        cli_print_usage(command, stderr);
        return 2;
    }
    std::optional<Store> store = cli_open_store();
    if (!store) return 1;
    // What a record would keep out stays out of an import too; the settings file's problems
    // are said first, and never stop it.
    std::vector<std::string> problems;
    RecordSettings settings = config_load(&problems).record;
    for (const std::string& problem : problems) print_message("tarvik: %s\n", problem.c_str());
    Admission admission(std::move(settings.secret_patterns), std::move(settings.ignore));
    int32_t stored = 0;
    bool failed = false;
    for (const Source& source : kSources) {
        if (chosen && chosen != &source) continue;
        if (!named) {
            stored += import_defaults(source, *store, admission, &failed);
        } else if (*named == "-") {
            stored += import_stream(source, stdin, "standard input", *store, admission, &failed);
        } else {
            stored += import_path(source, *named, *store, admission, &failed);
        }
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

}  // namespace

const Command kImportCommand = {
    .name = "import",
    .summary = "Import history from shell file",
    .usage = "[bash|zsh|fish|auto] [FILE|-]",
    .handler = cmd_import,
    .opens = Opens::kWrite,
    .words = {"bash", "zsh", "fish", "auto"},
};
