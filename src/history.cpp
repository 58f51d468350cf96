#include "history.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

#include "db.h"
#include "utils.h"

namespace {

constexpr int32_t kDefaultTop = 10;
// Progress is redrawn at most this often, and the clock is read once per this many lines.
constexpr int64_t kProgressIntervalMs = 250;
constexpr int64_t kProgressCheckLines = 4096;
constexpr unsigned char kZshMeta = 0x83;

struct File {
    FILE* handle = nullptr;
    ~File() {
        if (handle) fclose(handle);
    }
};

struct Text {
    char* value = nullptr;
    ~Text() { free(value); }
};

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

const char* current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

bool is_blank(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p != ' ' && (*p < '\t' || *p > '\r')) return false;
    }
    return true;
}

// Reads one line of any length into `line` without its line feed. The text ends at the
// first zero byte, as it would in a C string. False at the end of the stream.
bool read_line(FILE* file, std::string& line, char*& buffer, size_t& capacity) {
    ssize_t length = getline(&buffer, &capacity, file);
    if (length < 0) return false;
    line.assign(buffer, strnlen(buffer, static_cast<size_t>(length)));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
}

struct LineReader {
    FILE* file;
    char* buffer = nullptr;
    size_t capacity = 0;
    int64_t lines = 0;
    // Progress on a terminal only, so redirected output stays exactly the counts.
    bool show_progress = isatty(STDERR_FILENO) == 1;
    int64_t started_ms = current_timestamp_ms();
    int64_t drawn_ms = started_ms;
    bool drawn = false;

    explicit LineReader(FILE* f) : file(f) {}
    ~LineReader() {
        free(buffer);
        if (drawn) fputs("\r\033[K", stderr);
    }

    bool next(std::string& line) {
        if (!read_line(file, line, buffer, capacity)) return false;
        lines++;
        if (show_progress && lines % kProgressCheckLines == 0) draw_progress();
        return true;
    }

    void draw_progress() {
        int64_t now = current_timestamp_ms();
        if (now - drawn_ms < kProgressIntervalMs) return;
        drawn_ms = now;
        drawn = true;
        double seconds = static_cast<double>(now - started_ms) / 1000.0;
        fprintf(stderr, "\r\033[KRead %" PRId64 " lines (%.0f lines/s)", lines,
                seconds > 0 ? static_cast<double>(lines) / seconds : 0.0);
        fflush(stderr);
    }
};

HistoryEntry imported_entry(const char* shell) {
    HistoryEntry entry{};
    entry.cwd = const_cast<char*>("unknown");
    entry.hostname = const_cast<char*>("localhost");
    entry.username = const_cast<char*>(current_user_name());
    entry.shell = const_cast<char*>(shell);
    entry.session = const_cast<char*>("import");
    return entry;
}

// "#" followed only by digits: the time of the next command, saturating at INT64_MAX.
bool parse_bash_timestamp(const std::string& line, int64_t& value) {
    if (line.size() < 2 || line[0] != '#') return false;
    int64_t result = 0;
    for (size_t i = 1; i < line.size(); i++) {
        if (line[i] < '0' || line[i] > '9') return false;
        int digit = line[i] - '0';
        result = result > (INT64_MAX - digit) / 10 ? INT64_MAX : result * 10 + digit;
    }
    value = result;
    return true;
}

// zsh writes some bytes as the marker 0x83 followed by the byte XOR 0x20.
void zsh_unmetafy(std::string& text) {
    size_t out = 0;
    for (size_t in = 0; in < text.size(); in++) {
        unsigned char byte = static_cast<unsigned char>(text[in]);
        if (byte == kZshMeta && in + 1 < text.size()) byte = static_cast<unsigned char>(text[++in]) ^ 0x20;
        text[out++] = static_cast<char>(byte);
    }
    text.resize(out);
}

// ": " then digits and ":" opens an extended entry.
bool starts_extended_entry(const std::string& line) {
    if (line.size() < 3 || line[0] != ':' || line[1] != ' ') return false;
    size_t i = 2;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
    return i > 2 && i < line.size() && line[i] == ':';
}

// Splits ": start:elapsed;command" into its parts; other lines stay whole with zero times.
void parse_zsh_line(const char* line, HistoryEntry& entry) {
    entry.command = const_cast<char*>(line);
    entry.timestamp = 0;
    entry.duration = 0;
    if (line[0] != ':') return;
    const char* start = line + 1;
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) start++;
    const char* second_colon = strchr(start, ':');
    if (!second_colon) return;
    const char* semicolon = strchr(second_colon + 1, ';');
    if (!semicolon) return;
    entry.timestamp = static_cast<int64_t>(strtoll(start, nullptr, 10));
    long elapsed = strtol(second_colon + 1, nullptr, 10);
    entry.duration = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * 1000u));
    entry.command = const_cast<char*>(semicolon + 1);
}

// All rows of one file go into one transaction. Counts only the rows that end up
// stored: when a refused row makes the engine roll the whole transaction back, the rows
// before it are gone too, and a new transaction takes the rest of the file.
struct ImportTransaction {
    sqlite3* conn = db_get_conn();
    bool open = false;
    int32_t kept = 0;     // rows already committed
    int32_t pending = 0;  // rows inside the open transaction

    ImportTransaction() { begin(); }

    void begin() { open = sqlite3_exec(conn, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK; }

    void add(const HistoryEntry& entry) {
        if (db_add_history(&entry)) {
            // Without a transaction every row is committed on its own.
            (open ? pending : kept)++;
        } else if (open && sqlite3_get_autocommit(conn)) {
            pending = 0;
            begin();
        }
    }

    // Commits the open transaction and returns the rows stored from the file.
    int32_t commit() {
        if (open && sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            kept += pending;
        } else if (open) {
            fprintf(stderr, "Commit failed: %s\n", sqlite3_errmsg(conn));
            sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        open = false;
        pending = 0;
        return kept;
    }
};

bool run_import(const char* file_name, const char* label, const char* capital_label,
                int32_t (*read)(FILE*)) {
    Text home{get_home_dir()};
    Text path{join_path(home.value, file_name)};
    free(home.value);
    home.value = nullptr;
    if (!path.value || access(path.value, F_OK) != 0) {
        printf("%s history file not found: %s\n", capital_label, path.value ? path.value : "");
        return false;
    }
    File file{fopen(path.value, "r")};
    if (!file.handle) {
        std::string message = std::string("Failed to open ") + label + " history";
        perror(message.c_str());
        return false;
    }
    printf("Importing from %s...\n", path.value);
    fflush(stdout);
    int32_t kept = read(file.handle);
    printf("Imported %d entries from %s history.\n", kept, label);
    return true;
}

}  // namespace

bool history_record(const char* command, const char* cwd, int32_t exit_code, int32_t duration,
                    const char* hostname, const char* session, const char* shell) {
    if (!command || is_blank(command)) return false;
    HistoryEntry entry{};
    entry.command = const_cast<char*>(command);
    entry.cwd = const_cast<char*>(cwd);
    entry.exit_code = exit_code;
    entry.duration = duration;
    entry.hostname = const_cast<char*>(hostname);
    entry.username = const_cast<char*>(current_user_name());
    entry.shell = const_cast<char*>(shell);
    entry.session = const_cast<char*>(session);
    entry.timestamp = current_timestamp_sec();
    return db_add_history(&entry);
}

int32_t history_read_bash(FILE* file) {
    HistoryEntry entry = imported_entry("bash");
    LineReader reader(file);
    std::string line;
    int64_t pending_timestamp = 0;
    ImportTransaction transaction;
    while (reader.next(line)) {
        if (line.empty()) continue;
        if (parse_bash_timestamp(line, pending_timestamp)) continue;
        entry.command = line.data();
        entry.timestamp = pending_timestamp;
        pending_timestamp = 0;
        transaction.add(entry);
    }
    return transaction.commit();
}

int32_t history_read_zsh(FILE* file) {
    HistoryEntry entry = imported_entry("zsh");
    LineReader reader(file);
    std::string line;
    std::string next;
    ImportTransaction transaction;
    bool have_next = reader.next(next);
    while (have_next) {
        line.swap(next);
        have_next = reader.next(next);
        // A newline inside a command is written as a backslash ending the line.
        while (!line.empty() && line.back() == '\\' && have_next && !starts_extended_entry(next)) {
            line.back() = '\n';
            line += next;
            have_next = reader.next(next);
        }
        zsh_unmetafy(line);
        parse_zsh_line(line.c_str(), entry);
        transaction.add(entry);
    }
    return transaction.commit();
}

bool history_import(const char* source) {
    if (strcmp(source, "bash") == 0) return run_import(".bash_history", "bash", "Bash", history_read_bash);
    if (strcmp(source, "zsh") == 0) return run_import(".zsh_history", "zsh", "Zsh", history_read_zsh);
    if (strcmp(source, "auto") == 0) {
        bool bash = run_import(".bash_history", "bash", "Bash", history_read_bash);
        bool zsh = run_import(".zsh_history", "zsh", "Zsh", history_read_zsh);
        return bash || zsh;
    }
    printf("Shell import for '%s' not implemented yet.\n", source);
    return false;
}

void history_stats(int32_t top) {
    if (top < 1) top = kDefaultTop;
    sqlite3* conn = db_get_conn();
    if (!conn) return;
    Statement statement;
    if (sqlite3_prepare_v2(conn, "SELECT command, COUNT(*) as c FROM history GROUP BY command ORDER BY c DESC LIMIT ?;",
                           -1, &statement.handle, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Stats query failed: %s\n", sqlite3_errmsg(conn));
        return;
    }
    sqlite3_bind_int(statement.handle, 1, top);
    printf("Top %d commands:\n", top);
    printf("%-10s %s\n", "Count", "Command");
    printf("------------------------\n");
    while (sqlite3_step(statement.handle) == SQLITE_ROW) {
        const unsigned char* command = sqlite3_column_text(statement.handle, 0);
        printf("%-10d %s\n", sqlite3_column_int(statement.handle, 1),
               command ? reinterpret_cast<const char*>(command) : "");
    }
}
