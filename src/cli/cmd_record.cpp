// `tarvik record`, run by the hook scripts after every command. It never fails a prompt:
// an option it does not know is skipped after the parser's message, numbers are read like
// strtol (clamped to 32 bits), and a text the hook left out gets a default. With --background the
// shell does not wait for it: from the moment it knows, it is deaf to the terminal's
// signals, it prints nothing where the terminal could show it, and what it would have said
// on stderr goes to the failure log instead, where the next search reports it.
//
// A row the store does not take, for whatever reason (its lock held beyond the wait, a
// damaged file or schema, a full disk, a data directory tarvik refuses), is kept in the
// spool, which the next command that can write moves in: such a record has lost nothing,
// and says so once, or in the background says only what the user must act on, and logs
// when the spool fails. Only a row the spool cannot keep either is lost: that is said, and
// the record exits 1.
//
// With --watch, record is the fish hook's watcher instead: the hook writes each row into the
// spool itself, and the watcher moves the rows of its session in as fish closes their files,
// waiting for the lock as long as it is held while the shell runs. It outlives the shell
// until every whole file of the session is moved in (or, the lock still held, for as long as
// a record would wait); whatever it leaves, the next command that can write moves in.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "cli/cmd_record.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/store_open.h"
#include "config.h"
#include "admission/admission.h"
#include "store/failure_log.h"
#include "shell/spool.h"
#include "sync/sync_schedule.h"
#include "ui/output.h"
#include "utils.h"

namespace {

// The signals a terminal or a closed pipe sends a job it has left behind.
constexpr int kIgnoredSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTTOU, SIGTTIN, SIGPIPE};
constexpr int kMicrosDigits = 6;
// A record waits this long for the write lock, where other writers wait 10 s: it runs beside
// the shell, and an import of a few million lines holds the lock for longer than that.
constexpr int kRecordBusyTimeoutMs = 60000;
// More seconds than this are no time a hook could read (and would overflow microseconds).
constexpr int kMaxSecondsDigits = 12;

std::string current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

// This machine's name as gethostname gives it (as $HOSTNAME holds it), as import stores it.
std::string this_host() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

// What a row holds for a text the hook left out: the table takes no NULL, and a row is
// worth more with a placeholder than lost. "unknown" is what import stores for a directory.
constexpr const char* kUnknown = "unknown";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// SECONDS.MICROS as far as it is a time, in microseconds; 0 (unknown) when it is none. A
// comma counts as the point too: bash writes $EPOCHREALTIME with the locale's.
int64_t parse_ended(const char* text) {
    const char* p = text;
    int64_t seconds = 0;
    int digits = 0;
    for (; is_digit(*p); p++) {
        if (++digits > kMaxSecondsDigits) return 0;
        seconds = seconds * 10 + (*p - '0');
    }
    if (digits == 0) return 0;
    int64_t micros = 0;
    int fraction = 0;
    if (*p == '.' || *p == ',') {
        for (p++; is_digit(*p) && fraction < kMicrosDigits; p++, fraction++) micros = micros * 10 + (*p - '0');
    }
    for (; fraction < kMicrosDigits; fraction++) micros *= 10;
    return seconds * 1000000 + micros;
}

// A sequence number read like strtoll; anything below 1 is none.
int64_t parse_seq(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    return value > 0 ? value : 0;
}

// The directory line of --stdin's input: "\\" stands for a backslash and "\n" for a
// newline; any other backslash is kept as it is.
std::string decode_directory(std::string_view line) {
    std::string directory;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
            directory += line[++i] == 'n' ? '\n' : '\\';
        } else {
            directory += line[i];
        }
    }
    return directory;
}

bool read_all(int fd, std::string* out, std::string* err) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *err = std::string("Failed to read the command from standard input: ") + strerror(errno);
            return false;
        }
        if (got == 0) return true;
        out->append(buffer, static_cast<size_t>(got));
    }
}

// --stdin: the directory line, then the command to the end, less one trailing newline (a
// here-string adds one). Input without a first line holds no command.
bool read_input(RecordArgs* args, std::string* err) {
    args->command.reset();
    args->cwd.reset();
    std::string input;
    if (!read_all(STDIN_FILENO, &input, err)) return false;
    size_t end = input.find('\n');
    if (end == std::string::npos) return true;
    args->cwd = decode_directory(std::string_view(input).substr(0, end));
    if (input.back() == '\n' && input.size() > end + 1) input.pop_back();
    args->command = input.substr(end + 1);
    return true;
}

// The parse as record_parse does it, with the parser's messages thrown away: the first
// look, before it is known whether the terminal may see them.
RecordArgs parse_silently(int argc, char** argv) {
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    RecordArgs args = record_parse(argc, argv);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    return args;
}

// The terminal's part ends here: standard input, output and error point at /dev/null, and
// the record leaves the shell's session. After the fork it leads no process group, so
// setsid works; where the fork failed and the record leads a job's group, the signals it
// ignores keep it alive all the same.
void leave_the_terminal() {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
        close(null);
    }
    setsid();
}

Entry entry_of(const RecordArgs& args, int64_t started_us) {
    Entry entry;
    entry.command = *args.command;
    entry.cwd = args.cwd.value_or(kUnknown);
    entry.exit_code = args.exit_code;
    entry.duration = args.duration;
    entry.hostname = args.hostname ? *args.hostname : this_host();
    entry.session = args.session.value_or(kUnknown);
    entry.shell = args.shell.value_or(kUnknown);
    entry.username = current_user_name();
    entry.timestamp = wall_clock_sec();
    entry.ended_us = args.ended_us ? args.ended_us : started_us;
    entry.seq = args.seq;
    return entry;
}

// Whether there is a row to keep: the hook gave a command, and admission
// takes the command by the settings file as it is now (a pattern added to it holds from the
// next command on). A command kept out is neither stored nor spooled nor logged: nothing of
// it is kept anywhere.
bool has_row(const RecordArgs& args) {
    return args.command && Admission::of_settings().admits(*args.command);
}

// What the user is told of a command kept out for its size: its length, never its text.
static_assert(kMostCommandBytes == size_t{1} << 20, "the note names the bound");
std::string too_long_note(const RecordArgs& args) {
    if (!args.command || Admission().verdict(*args.command) != AdmitVerdict::kTooLong) return "";
    return "a command of " + std::to_string(args.command->size()) + " bytes was not recorded: over the 1 MiB bound";
}

// What became of a row: stored, kept in the spool, or lost. `say` is what the user is told
// ("" for nothing), `act` whether it is news the user must act on, not only a lock's wait.
struct Outcome {
    bool lost = false;
    std::string say;
    bool act = false;
};

// Stores the row the arguments describe (has_row) in `store` (none: it did not open, for
// `fault`, with `err` saying why), waiting for the lock as long as a record may, or keeps
// it in the spool.
Outcome keep_row(std::optional<Store>& store, const RecordArgs& args, int64_t started_us, std::string err,
                 StoreFault fault) {
    Entry entry = entry_of(args, started_us);
    if (store) {
        store->set_busy_timeout(kRecordBusyTimeoutMs);
        if (store->add(entry, &err, &fault)) return {};
    }
    std::optional<std::string> state = state_dir();
    if (!state) return {true, err + "; the command is lost: there is no state directory to keep it in", true};
    std::string spool_err;
    if (!spool_add(*state, entry, &spool_err)) {
        return {true, err + "; the command could not be kept in the spool either: " + spool_err, true};
    }
    std::string spool = join_path(*state, kSpoolName);
    switch (fault) {
    case StoreFault::kBusy:
        return {false,
                "tarvik: the history database stayed locked beyond the record's wait of " +
                    std::to_string(kRecordBusyTimeoutMs / 1000) + " s; the command is kept in the spool (" +
                    spool + ") and moved in by the next tarvik command that can write it",
                false};
    case StoreFault::kNewer:
        return {false, err + " Until then new commands are kept in the spool (" + spool + ").", true};
    case StoreFault::kRefused:
        return {false, err + ". Until it is put right new commands are kept in the spool (" + spool + ").", true};
    case StoreFault::kDamaged:
    case StoreFault::kForeign:
        // The store's message says where new commands go.
        return {false, err, true};
    default:
        // An insert that failed, a full disk, a data directory refused: the next command that
        // can write moves the row in.
        return {false, err + "; the command is kept in the spool (" + spool + ")", true};
    }
}

// In the background a failure is logged; a store that opens with a warning only is no
// failure, the row is stored all the same. A file that keeps refusing rows is named once,
// not by every record after it.
void record_in_background(RecordArgs args, int64_t started_us) {
    for (int signal_number : kIgnoredSignals) signal(signal_number, SIG_IGN);
    // The shell's child ends at once and the work goes on in a grandchild: the shell reaps
    // its job before it draws the next prompt, and no later exit interrupts the prompt
    // (fish redraws it on every job that ends). The signals stay ignored across the fork.
    pid_t child = fork();
    if (child > 0) _exit(0);
    std::string err;
    bool read = !args.from_stdin || read_input(&args, &err);
    leave_the_terminal();
    bool once = false;
    if (read) {
        StoreFault fault = StoreFault::kNone;
        std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, &err, &fault);
        if (store) err.clear();
        if (has_row(args)) {
            Outcome outcome = keep_row(store, args, started_us, err, fault);
            err = outcome.act ? outcome.say : "";
            once = !outcome.lost;
        } else if (std::string note = too_long_note(args); !note.empty()) {
            err = note;
        }
    }
    if (!err.empty()) {
        std::optional<std::string> directory = state_dir();
        std::string unlogged;
        // Nothing more can be said: stderr is gone.
        if (directory && once) failure_log_add_once(*directory, err, wall_clock_sec(), &unlogged);
        else if (directory) failure_log_add(*directory, err, wall_clock_sec(), &unlogged);
    }
    // A refused settings file leaves the user's own rules out of force: that is said where
    // the failures of records are.
    if (std::string refusal = config_refusal(config_path()); !refusal.empty()) {
        std::string unlogged;
        if (std::optional<std::string> directory = state_dir()) {
            failure_log_add_once(*directory, refusal, wall_clock_sec(), &unlogged);
        }
    }
    // Detached already, with the store closed: this process becomes the sync that is due.
    if (sync_schedule_due()) sync_schedule_start();
}

// The descriptor on which the watcher keeps the spool open, for the hook to look at: a live
// watcher has a directory there, a process that ended or another one with its number has not.
constexpr int kWatcherMarkFd = 3;
// Descriptors the watcher opens are moved above this, clear of the mark.
constexpr int kWatcherFdFloor = 10;
// While the lock is held, the watcher looks for its end this long before it looks at the
// shell again.
constexpr int kWatcherLockLookMs = 1000;

// `fd` moved to a number from kWatcherFdFloor up (the original closed); -1 stays -1.
int above_mark(int fd) {
    if (fd < 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kWatcherFdFloor);
    close(fd);
    return moved;
}

// What the watcher holds: the spool, its inotify watch, and a descriptor for the shell
// (a pidfd, readable once the shell has ended; -1 where the kernel has none, and the shell
// is looked for by its number). Each is closed with the object.
class Watch {
public:
    Watch(const std::string& spool, pid_t shell)
        : spool_fd_(above_mark(open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))),
          inotify_fd_(above_mark(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))),
          shell_fd_(above_mark(static_cast<int>(syscall(SYS_pidfd_open, shell, 0)))),
          shell_(shell) {
        if (inotify_fd_ >= 0) inotify_add_watch(inotify_fd_, spool.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    }
    ~Watch() {
        for (int fd : {spool_fd_, inotify_fd_, shell_fd_}) {
            if (fd >= 0) close(fd);
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool ok() const { return spool_fd_ >= 0 && inotify_fd_ >= 0 && (shell_fd_ >= 0 || shell_alive()); }
    int spool_fd() const { return spool_fd_; }
    bool shell_alive() const {
        if (shell_fd_ < 0) return kill(shell_, 0) == 0 || errno == EPERM;
        struct pollfd look {shell_fd_, POLLIN, 0};
        return poll(&look, 1, 0) == 0;
    }

    // Waits up to `timeout_ms` (-1: without end) for a file of `prefix` to be written whole,
    // for the shell to end, or for the spool to go; false when the spool went.
    bool wait(const std::string& prefix, int timeout_ms, bool* written) {
        *written = false;
        struct pollfd looks[2] = {{inotify_fd_, POLLIN, 0}, {shell_fd_, POLLIN, 0}};
        // Without a pidfd the shell's end is looked for once a second.
        int timeout = shell_fd_ < 0 && (timeout_ms < 0 || timeout_ms > 1000) ? 1000 : timeout_ms;
        if (poll(looks, shell_fd_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return false;
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) return false;
                std::string_view name = event->len ? event->name : "";
                // Events lost to a full queue may have been the session's.
                if ((event->mask & IN_Q_OVERFLOW) ||
                    (name.substr(0, prefix.size()) == prefix && name.find(kSpoolPromptSuffix) != std::string_view::npos)) {
                    *written = true;
                }
            }
        }
        return true;
    }

private:
    int spool_fd_, inotify_fd_, shell_fd_;
    pid_t shell_;
};

// How many whole rows of the session (by the name's prefix) are in the spool.
size_t rows_of(const std::string& state, const std::string& prefix) {
    std::vector<SpooledRow> rows;
    std::string ignored;
    spool_read(state, &rows, &ignored);
    size_t count = 0;
    for (const SpooledRow& row : rows) count += row.name.rfind(prefix, 0) == 0;
    return count;
}

// One pass: opening the store moves in whatever it can at once; the session's rows still
// there wait for the lock up to `wait_ms`. True when none of the session's rows is left.
bool move_rows(const std::string& state, const std::string& prefix, int wait_ms, std::string* last_err) {
    std::string err;
    StoreFault fault = StoreFault::kNone;
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, &err, &fault);
    // A warning of a store that opened is no failure, as for a record.
    if (store) err.clear();
    if (store && !store->writable()) {
        err = "The history database cannot be written; the fish hook's rows are kept in the spool (" +
              join_path(state, kSpoolName) + ")";
    } else if (store && rows_of(state, prefix) > 0) {
        Admission admission = Admission::of_settings();
        spool_move_in(state, *store, admission, &err, wait_ms);
    }
    if (err.empty()) {
        last_err->clear();
    } else if (err != *last_err) {
        // Said once, not on every prompt while it lasts; the rows stay in the spool.
        std::string unlogged;
        failure_log_add_once(state, err, wall_clock_sec(), &unlogged);
        *last_err = err;
    }
    return rows_of(state, prefix) == 0;
}

// --watch: the launcher makes the spool and the watch, prints the watcher's process id and
// the spool's path, each ended by a NUL, and exits; the watcher goes on in a session of its
// own, deaf to the terminal, until the shell has ended and its rows are in.
int watch_shell(const RecordArgs& args) {
    for (int signal_number : kIgnoredSignals) signal(signal_number, SIG_IGN);
    std::optional<std::string> state = state_dir();
    std::string err;
    std::optional<std::string> spool = state ? spool_prepare(*state, &err) : std::nullopt;
    if (!spool || args.watch <= 0 || args.watch > INT32_MAX) return 1;
    Watch watch(*spool, static_cast<pid_t>(args.watch));
    if (!watch.ok()) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
        printf("%d%c%s%c", static_cast<int>(child), '\0', spool->c_str(), '\0');
        return 0;
    }
    setsid();
    dup2(watch.spool_fd(), kWatcherMarkFd);
    // Out of the shell's directory, which it would otherwise keep from being unmounted.
    if (chdir("/") != 0) _exit(1);
    // The hook reads the launcher's output to its end, which comes once this holds it no more.
    leave_the_terminal();
    std::string prefix = args.session.value_or("") + "-";
    std::string last_err;
    bool written = true;
    for (;;) {
        bool alive = watch.shell_alive();
        bool done = !written || move_rows(*state, prefix, kWatcherLockLookMs, &last_err);
        if (!alive) break;
        // Rows left: the lock is held (look again at once) or the store refused them (at the
        // next row).
        if (!watch.wait(prefix, done || !last_err.empty() ? -1 : 0, &written)) break;
        written = written || !done;
    }
    // The shell has ended: its files are closed, and what is whole goes in, waiting for the
    // lock as a record would.
    int64_t give_up = monotonic_ms() + kRecordBusyTimeoutMs;
    while (!move_rows(*state, prefix, kWatcherLockLookMs, &last_err) && last_err.empty() && monotonic_ms() < give_up) {
    }
    _exit(0);
}

}  // namespace

RecordArgs record_parse(int argc, char** argv) {
    RecordArgs args;
    ParsedArgs parsed;
    cli_parse_lenient(kRecordCommand, argc, argv, &parsed);
    for (const ParsedOption& option : parsed.options) {
        std::string_view name = option.spec->name;
        const std::string& value = option.value;
        if (name == "command") {
            args.command = value;
        } else if (name == "cwd") {
            args.cwd = value;
        } else if (name == "exit-code") {
            args.exit_code = parse_int32_lenient(value.c_str());
        } else if (name == "duration") {
            args.duration = parse_int32_lenient(value.c_str());
        } else if (name == "hostname") {
            args.hostname = value;
        } else if (name == "session") {
            args.session = value;
        } else if (name == "shell") {
            args.shell = value;
        } else if (name == "stdin") {
            args.from_stdin = true;
        } else if (name == "background") {
            args.background = true;
        } else if (name == "ended") {
            args.ended_us = parse_ended(value.c_str());
        } else if (name == "seq") {
            args.seq = parse_seq(value.c_str());
        } else if (name == "watch") {
            args.watch = parse_seq(value.c_str());
        }
    }
    return args;
}

namespace {

int cmd_record(int argc, char** argv) {
    // Without --ended, the command finished about now: read the clock before any wait.
    int64_t started_us = wall_clock_us();
    RecordArgs args = parse_silently(argc, argv);
    if (args.watch) return watch_shell(args);
    if (args.background) {
        record_in_background(std::move(args), started_us);
        return 0;
    }
    // Again, for the parser's messages.
    args = record_parse(argc, argv);
    std::string err;
    if (args.from_stdin && !read_input(&args, &err)) {
        print_message("%s\n", err.c_str());
        return 0;
    }
    StoreFault fault = StoreFault::kNone;
    std::string note;
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, &err, &fault, &note);
    if (!note.empty()) print_message("%s\n", note.c_str());
    bool row = has_row(args);
    // A store that opened with a warning, or one that did not open with no row to keep.
    if (!err.empty() && (store || !row)) {
        print_message("%s\n", err.c_str());
        if (!store) return 1;
        err.clear();
    }
    if (!row) return 0;
    Outcome outcome = keep_row(store, args, started_us, err, fault);
    if (!outcome.say.empty()) print_message("%s\n", outcome.say.c_str());
    return outcome.lost ? 1 : 0;
}

}  // namespace

const Command kRecordCommand = {
    .name = "record",
    .summary = "Store one finished command (run by the hook scripts)",
    .usage = "--stdin | --command TEXT --cwd DIR [OPTIONS]",
    .options = {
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
    .handler = cmd_record,
    .opens = Opens::kWrite,
    .parsing = Parsing::kLenient,
    .hidden = true,
};
