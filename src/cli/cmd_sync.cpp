// `tarvik sync`, `tarvik sync init`, `tarvik sync key [--set]`, `tarvik sync setup [--run]`,
// `tarvik sync status`: the server named by TARVIK_SYNC_URL or [sync] url, the key in
// sync.key beside the database, the machine's note sync.machine in the state directory. Sync runs only
// on demand, or detached (--background) when a record finds the [sync] interval passed;
// one sync at a time per machine (the lock file sync.lock in the state directory). The
// key is printed only by `sync key`, and read only from standard input; no message holds
// it or the URL's password.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/store_open.h"
#include "config.h"
#include "shell/erase_purges.h"
#include "store/failure_log.h"
#include "ui/format.h"
#include "ui/output.h"
#include "sync/sync.h"
#include "sync/sync_schedule.h"
#include "sync/sync_seal.h"
#include "sync/sync_setup.h"
#include "sync/sync_store.h"
#include "utils.h"

namespace {

constexpr const char* kKeyFileName = kSyncKeyFileName;
constexpr const char* kLockFileName = "sync.lock";
constexpr const char* kNoteFileName = "sync.machine";

// "3,402".
std::string counted(int64_t number) {
    std::string digits = std::to_string(number);
    std::string text;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// The server's URL: the environment's, else the settings file's; "" with `err` set when neither names one.
std::string server_url(std::string* err) {
    const char* from_environment = getenv("TARVIK_SYNC_URL");
    if (from_environment && *from_environment) return from_environment;
    std::vector<std::string> messages;
    Settings settings = config_load(&messages);
    for (const std::string& message : messages) print_message("tarvik: %s\n", message.c_str());
    if (settings.sync.url.empty()) {
        *err = "No sync server is set: put its URL in " + config_path() +
               " ([sync] url = \"postgresql://...\") or in TARVIK_SYNC_URL";
    }
    return settings.sync.url;
}

std::optional<std::string> key_path(std::string* err) {
    std::optional<std::string> directory = data_dir();
    if (!directory) {
        *err = "No data directory: neither XDG_DATA_HOME nor HOME is set";
        return std::nullopt;
    }
    return join_path(*directory, kKeyFileName);
}

// An exclusive lock on sync.lock for the object's life; with `wait` false it is only
// tried once.
class SyncLock {
public:
    SyncLock(bool wait, std::string* err) {
        std::optional<std::string> directory = state_dir();
        if (!directory || !ensure_directory_exists(*directory)) {
            *err = "Cannot make the state directory for the sync lock";
            return;
        }
        std::string path = join_path(*directory, kLockFileName);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            *err = "Cannot open the sync lock " + path + ": " + strerror(errno);
            return;
        }
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (wait) {
            print_message("tarvik: waiting for another sync on this machine to end\n");
            if (flock(fd_, LOCK_EX) == 0) return;
        }
        *err = "Another sync is running on this machine";
        close(fd_);
        fd_ = -1;
    }
    ~SyncLock() {
        if (fd_ >= 0) close(fd_);
    }
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Connects and brings the server's tables up to date.
std::optional<PgConnection> connect(const std::string& url, std::string* err) {
    std::optional<PgConnection> pg = PgConnection::open(url, kConnectTimeoutSeconds, err);
    if (pg && !sync_server_prepare(*pg, err)) return std::nullopt;
    if (err && !pg) *err = config_mask_url(*err);
    return pg;
}

const char* kOtherKey =
    "The sync key on this machine is not the key of this role's history on the server (it does not open the "
    "server's check value), so nothing was pushed or pulled. Copy the key from a machine that syncs "
    "(`tarvik sync key` there) and set it here with `tarvik sync key --set`.";

// One sync; false with `err` set. `say` receives the summary line.
bool sync_once(bool on_terminal, std::string* say, std::vector<std::string>* warnings, std::string* err) {
    std::string url = server_url(err);
    if (url.empty()) return false;
    std::optional<std::string> path = key_path(err);
    if (!path) return false;
    std::optional<std::string> key = sync_key_load(*path, err);
    if (!key) return false;
    StoreFault fault = StoreFault::kNone;
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, err, &fault);
    if (!store) return false;
    err->clear();
    if (!sync_store_ready(*store, err)) return false;
    {
        ProgressLine line("\r\033[KNumbering the history for sync: %d%%");
        if (!sync_number_rows(*store, on_terminal ? line.callback() : Progress(), err)) return false;
    }
    std::optional<PgConnection> pg = connect(url, err);
    if (!pg) return false;
    KeyState state = KeyState::kNone;
    if (!sync_server_key_state(*pg, *key, &state, err)) return false;
    if (state == KeyState::kNone) {
        *err = "The sync server has no key for this role yet: run `tarvik sync init` first";
        return false;
    }
    if (state == KeyState::kOther) {
        *err = kOtherKey;
        return false;
    }
    ProgressLine pulling("\r\033[KSync: pulling %d%%");
    ProgressLine pushing("\r\033[KSync: pushing %d%%");
    ProgressLine indexing("\r\033[KIndexing the history for search: %d%%");
    Progress pull_line = pulling.callback(), push_line = pushing.callback(), index_line = indexing.callback();
    SyncProgress progress = [&](const char* stage, int64_t done, int64_t total) {
        if (!on_terminal) return;
        if (strcmp(stage, "pull") == 0) pull_line(done, total);
        else if (strcmp(stage, "push") == 0) push_line(done, total);
        else index_line(done, total);
    };
    std::optional<std::string> notes = state_dir();
    if (!notes || !ensure_directory_exists(*notes)) {
        *err = "Cannot make the state directory for the machine's note";
        return false;
    }
    SyncReport report;
    bool done = sync_run(*store, *pg, *key, join_path(*notes, kNoteFileName), erase_purges(state_dir()), progress,
                         &report, err);
    if (!report.erase_left.empty()) warnings->push_back(report.erase_left);
    if (report.identity_renewed) {
        warnings->push_back("this history file is a copy or was restored from a backup: it syncs as a new machine "
                            "from now on (its rows stay; `tarvik sync status` lists the machines)");
    }
    for (const std::string& refused : report.refused) {
        warnings->push_back("refused: " + refused + "; the server may have been tampered with");
    }
    if (report.already_deleted > 0) {
        warnings->push_back(counted(report.already_deleted) + " row(s) pulled had been deleted and were not stored");
    }
    *say = "pushed " + counted(report.pushed) + ", pulled " + counted(report.pulled);
    if (report.deleted_here > 0) *say += ", deleted " + counted(report.deleted_here);
    if (report.deletions_sent > 0) *say += ", sent " + counted(report.deletions_sent) + " deletion(s)";
    if (report.kept_out > 0) *say += ", " + counted(report.kept_out) + " kept out by this machine's settings";
    if (!done) *err = config_mask_url(*err);
    return done;
}

int run_sync(bool background) {
    std::string err;
    SyncLock lock(!background, &err);
    if (!lock.held()) {
        if (background) return 0;
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    std::string say;
    std::vector<std::string> warnings;
    // Settings without a server, an interval or a key: a record started this sync with the
    // settings of before, and nothing is wrong; `tarvik sync` says what is missing.
    if (background && !sync_schedule_wanted()) {
        sync_schedule_next();
        return 0;
    }
    bool done = sync_once(!background && isatty(STDERR_FILENO) == 1, &say, &warnings, &err);
    sync_schedule_next();
    if (background) {
        std::optional<std::string> state = state_dir();
        std::string unlogged;
        if (state && !done) failure_log_add_once(*state, "sync: " + err, wall_clock_sec(), &unlogged);
        for (const std::string& warning : warnings) {
            if (state) failure_log_add(*state, "sync: " + warning, wall_clock_sec(), &unlogged);
        }
        return done ? 0 : 1;
    }
    for (const std::string& warning : warnings) print_message("tarvik: %s\n", warning.c_str());
    if (!done) {
        if (!say.empty() && say != "pushed 0, pulled 0") print_message("tarvik: before the failure: %s\n", say.c_str());
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    printf("%s\n", say.c_str());
    return 0;
}

int run_init() {
    std::string err;
    std::string url = server_url(&err);
    std::optional<std::string> path = url.empty() ? std::nullopt : key_path(&err);
    std::optional<PgConnection> pg = path ? connect(url, &err) : std::nullopt;
    if (!pg) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    struct stat info {};
    bool have_key = lstat(path->c_str(), &info) == 0;
    std::optional<std::string> key;
    if (have_key && !(key = sync_key_load(*path, &err))) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    KeyState state = KeyState::kNone;
    if (!sync_server_key_state(*pg, key.value_or(std::string(kSyncKeyBytes, '\0')), &state, &err)) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    if (state == KeyState::kMatches) {
        printf("Sync is set up: this machine's key is the server's. Run `tarvik sync`.\n");
        return 0;
    }
    if (state == KeyState::kOther) {
        print_message("tarvik: %s\n",
                have_key ? kOtherKey
                         : "The sync server already holds a key for this role, made on another machine: copy it "
                           "from there (`tarvik sync key`) and set it here with `tarvik sync key --set`.");
        return 1;
    }
    bool made = false;
    if (!key) {
        key = sync_key_generate();
        std::optional<std::string> directory = data_dir();
        if (key->empty() || !directory || !ensure_directory_exists(*directory) || !sync_key_save(*path, *key, &err)) {
            print_message("tarvik: %s\n", err.empty() ? "Cannot make a sync key" : err.c_str());
            return 1;
        }
        made = true;
    }
    // The key is saved before the server learns of it: a check value on the server whose
    // key was lost would lock every machine out.
    if (!sync_server_set_check(*pg, *key, &err) || !sync_server_key_state(*pg, *key, &state, &err)) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    if (state != KeyState::kMatches) {
        print_message("tarvik: another machine set this role's key on the server meanwhile; copy it from there "
                        "with `tarvik sync key` and set it here with `tarvik sync key --set`\n");
        return 1;
    }
    printf("%s %s; the server holds only its check value. On each other machine run `tarvik sync key --set` and "
           "paste the key that `tarvik sync key` shows here. Then run `tarvik sync`.\n",
           made ? "Made a new sync key in" : "Registered the sync key in", path->c_str());
    return 0;
}

int run_setup(bool run) {
    std::string sql = sync_setup_sql();
    if (!run) {
        printf("-- tarvik's objects on the sync server (version %d), owned by the role %s, which no user\n"
               "-- logs in as; run once as a database administrator (a superuser), e.g. psql -d DATABASE -f FILE.\n"
               "-- Every role that may connect to the database can then sync its own rows, and only those.\n%s",
               kServerSchemaVersion, kServerOwnerRole, sql.c_str());
        return 0;
    }
    std::string err;
    std::string url = server_url(&err);
    std::optional<PgConnection> pg = url.empty() ? std::nullopt : PgConnection::open(url, kConnectTimeoutSeconds, &err);
    std::string reason;
    if (pg && !pg->exec(sql, &reason)) {
        pg->exec("ROLLBACK;", &err);
        err = "Setting up the sync server failed (run it as a database administrator): " + reason;
        pg.reset();
    }
    if (!pg) {
        print_message("tarvik: %s\n", config_mask_url(err).c_str());
        return 1;
    }
    printf("The sync server is set up for tarvik (version %d, owned by %s). Run `tarvik sync init` on the first "
           "machine.\n", kServerSchemaVersion, kServerOwnerRole);
    return 0;
}

// What this machine knows of the machines that sync: nothing is asked of the server, so
// that what it shows cannot be what the server says now.
int run_status() {
    std::string err;
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, &err);
    if (!store) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    std::vector<MachineSeen> machines;
    if (!store->current() || !sync_machines_seen(*store, &machines, &err)) {
        print_message("tarvik: %s\n", err.empty() ? "This history has not synced yet." : err.c_str());
        return 1;
    }
    SyncIdentity own = sync_identity_read(*store);
    if (own.machine.empty()) {
        printf("This history has not synced yet.\n");
    } else {
        printf("This machine: %s, %s change(s) pushed\n", sync_hex(own.machine).c_str(), counted(own.head.number).c_str());
    }
    printf("Deleted ids kept: %s\n", counted(sync_deleted_count(*store)).c_str());
    if (machines.empty()) return 0;
    printf("%-32s  %10s  %-19s  %-19s\n", "machine", "last seen", "made at", "seen here at");
    for (const MachineSeen& machine : machines) {
        printf("%-32s  %10s  %-19s  %-19s%s\n", sync_hex(machine.machine).c_str(), counted(machine.head.number).c_str(),
               machine.made_at > 0 ? format_time(machine.made_at).c_str() : "-", format_time(machine.seen_at).c_str(),
               machine.machine == own.machine ? "  (this machine)" : "");
    }
    return 0;
}

// The key's text from standard input: from a terminal through a prompt that does not echo.
bool read_key_text(std::string* text, std::string* err) {
    bool terminal = isatty(STDIN_FILENO) == 1;
    struct termios saved {};
    bool quiet = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        print_message("Sync key (from `tarvik sync key` on a machine that syncs): ");
        fflush(stderr);
    }
    if (quiet) {
        struct termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    char buffer[256];
    bool ok = true;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *err = std::string("Cannot read the key: ") + strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) break;
        text->append(buffer, static_cast<size_t>(got));
        if (terminal && text->find('\n') != std::string::npos) break;
        if (text->size() > 4096) break;
    }
    memset(buffer, 0, sizeof buffer);
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    return ok;
}

int run_key(bool set) {
    std::string err;
    std::optional<std::string> path = key_path(&err);
    if (!path) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    if (!set) {
        std::optional<std::string> key = sync_key_load(*path, &err);
        if (!key) {
            print_message("tarvik: %s\n", err.c_str());
            return 1;
        }
        printf("%s\n", sync_key_text(*key).c_str());
        if (isatty(STDOUT_FILENO) == 1) {
            print_message("tarvik: on another machine run `tarvik sync key --set` and paste this key at its "
                            "prompt; keep it secret: it opens the whole history.\n");
        }
        return 0;
    }
    std::string text;
    if (!read_key_text(&text, &err)) {
        print_message("tarvik: %s\n", err.c_str());
        return 1;
    }
    std::optional<std::string> key = sync_key_parse(text, &err);
    std::fill(text.begin(), text.end(), '\0');
    std::optional<std::string> directory = data_dir();
    if (!key || !directory || !ensure_directory_exists(*directory) || !sync_key_save(*path, *key, &err)) {
        print_message("tarvik: %s\n", err.empty() ? "Cannot make the data directory" : err.c_str());
        return 1;
    }
    printf("The sync key is set (%s). Run `tarvik sync`.\n", path->c_str());
    return 0;
}

int cmd_sync(int argc, char** argv) {
    const Command& command = kSyncCommand;
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(command, argc, argv, &parsed)) return *status;
    bool set = false, background = false, run = false;
    for (const ParsedOption& option : parsed.options) {
        if (strcmp(option.spec->name, "set") == 0) set = true;
        if (strcmp(option.spec->name, "background") == 0) background = true;
        if (strcmp(option.spec->name, "run") == 0) run = true;
    }
    const std::vector<std::string>& words = parsed.operands;
    auto usage = [&](const char* why) {
        print_message("tarvik sync: %s\n", why);
        cli_print_usage(command, stderr);
        return 2;
    };
    if (words.size() > 1) return usage("too many words");
    std::string word = words.empty() ? "" : words[0];
    if (set && word != "key") return usage("--set goes with `tarvik sync key`");
    if (background && !word.empty()) return usage("--background goes with `tarvik sync` alone");
    if (run && word != "setup") return usage("--run goes with `tarvik sync setup`");
    if (word.empty()) return run_sync(background);
    if (word == "init") return run_init();
    if (word == "key") return run_key(set);
    if (word == "setup") return run_setup(run);
    if (word == "status") return run_status();
    return usage("unknown word (init, key, setup or status)");
}

}  // namespace

const Command kSyncCommand = {
    .name = "sync",
    .summary = "Sync the history with the other machines through PostgreSQL",
    .usage = "[init | key [--set] | setup [--run] | status]",
    .options = {
        {"set", 0, nullptr, "With key: read the key from standard input (a prompt that does not echo)"},
        {"run", 0, nullptr, "With setup: run the administrator's SQL on the server instead of printing it"},
        {"background", 0, nullptr, "Run detached, as the hooks start it: print nothing, log failures"},
    },
    .handler = cmd_sync,
    .opens = Opens::kWrite,
    .words = {"init", "key", "setup", "status"},
};
