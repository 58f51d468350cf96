// Every change to the log and its flag is made under an exclusive lock on the directory, and
// the log is replaced whole by a rename: two records that fail together both keep their
// line, and a reader sees the old log or the new one, never half of one. The flag is raised
// after the log holds the line and lowered by a reader only after it read the log under the
// lock, so no failure is marked read before it has been shown.
#include "store/failure_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "utils.h"

namespace {

constexpr mode_t kFileMode = 0600;
constexpr const char* kLogName = "failures.log";
constexpr const char* kFlagName = "failures.unread";
constexpr const char* kNewLogName = "failures.log.new";
// A full log and then some: a file grown past this by other hands is read no further.
constexpr size_t kReadLimit = kFailureLogLines * (kFailureMessageBytes + 64);

std::string system_error(const char* what, const std::string& path) {
    return std::string(what) + path + ": " + strerror(errno);
}

// Every missing level owner-only, whatever the umask (ensure_directory_exists).
bool make_private_directory(const std::string& path, std::string* err) {
    if (ensure_directory_exists(path)) return true;
    *err = system_error("Failed to create the state directory: ", path);
    return false;
}

// The file's first kReadLimit bytes; a missing file reads as empty.
bool read_start(const std::string& path, std::string* out, std::string* err) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *err = system_error("Failed to read the failure log: ", path);
        return false;
    }
    char buffer[8192];
    while (out->size() < kReadLimit) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *err = system_error("Failed to read the failure log: ", path);
            close(fd);
            return false;
        }
        if (got == 0) break;
        out->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (out->size() > kReadLimit) out->resize(kReadLimit);
    return true;
}

// Creates or empties `path` owner-only, whatever the umask, and writes `text` into it.
bool write_private(const std::string& path, const std::string& text, std::string* err) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0 || fchmod(fd, kFileMode) != 0) {
        *err = system_error("Failed to write the failure log: ", path);
        if (fd >= 0) close(fd);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            *err = system_error("Failed to write the failure log: ", path);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    if (close(fd) != 0) {
        *err = system_error("Failed to write the failure log: ", path);
        return false;
    }
    return true;
}

// Puts the log written at `new_path` in the place of the one at `log_path`, and only then
// overwrites the old one's bytes with zeros (through a handle kept open across the rename):
// a line dropped from the log must leave no copy on the disk, and a crash before the zeros
// leaves the new log whole.
bool replace_log(const std::string& new_path, const std::string& log_path, std::string* err) {
    int old = open(log_path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rename(new_path.c_str(), log_path.c_str()) != 0) {
        *err = system_error("Failed to write the failure log: ", log_path);
        if (old >= 0) close(old);
        unlink(new_path.c_str());
        return false;
    }
    if (old >= 0) {
        overwrite_with_zeros(old);
        close(old);
    }
    return true;
}

// One line of at most kFailureMessageBytes, cut between characters.
std::string one_line(const std::string& message) {
    std::string line;
    size_t at = 0;
    while (size_t step = utf8_step(message, at)) {
        if (line.size() + step > kFailureMessageBytes) break;
        for (size_t i = at; i < at + step; i++) line += message[i] == '\n' || message[i] == '\r' ? ' ' : message[i];
        at += step;
    }
    return line;
}

std::string local_time(int64_t when_sec) {
    time_t seconds = static_cast<time_t>(when_sec);
    struct tm local {};
    char text[64];
    if (!localtime_r(&seconds, &local) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(when_sec);
    }
    return text;
}

// The first `count` lines of `text`, each ending in a newline.
std::string first_lines(const std::string& text, int count) {
    std::string kept;
    size_t at = 0;
    for (int n = 0; n < count && at < text.size(); n++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        kept.append(text, at, end - at);
        kept += '\n';
        at = end + 1;
    }
    return kept;
}

}  // namespace

namespace {

bool add_line(const std::string& directory, const std::string& message, int64_t when_sec, bool once,
              std::string* err) {
    if (!make_private_directory(directory, err)) return false;
    DirectoryLock lock(directory);
    if (!lock.held()) {
        *err = system_error("Failed to lock the failure log: ", directory);
        return false;
    }
    std::string log_path = join_path(directory, kLogName);
    std::string old;
    if (!read_start(log_path, &old, err)) return false;
    std::string line = one_line(message);
    if (once) {
        std::string newest = old.substr(0, old.find('\n'));
        if (newest.size() > line.size() && newest.compare(newest.size() - line.size(), line.size(), line) == 0 &&
            newest[newest.size() - line.size() - 1] == ' ') {
            return true;
        }
    }
    std::string text = local_time(when_sec) + " " + line + "\n" + first_lines(old, kFailureLogLines - 1);
    std::string new_path = join_path(directory, kNewLogName);
    if (!write_private(new_path, text, err) || !replace_log(new_path, log_path, err)) return false;
    return write_private(join_path(directory, kFlagName), "", err);
}

}  // namespace

bool failure_log_add(const std::string& directory, const std::string& message, int64_t when_sec,
                     std::string* err) {
    return add_line(directory, message, when_sec, false, err);
}

bool failure_log_add_once(const std::string& directory, const std::string& message, int64_t when_sec,
                          std::string* err) {
    return add_line(directory, message, when_sec, true, err);
}

bool failure_log_unread(const std::string& directory) {
    struct stat info {};
    return lstat(join_path(directory, kFlagName).c_str(), &info) == 0;
}

bool failure_log_take(const std::string& directory, std::string* text, std::string* err) {
    text->clear();
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0 && errno == ENOENT) return true;
    DirectoryLock lock(directory);
    if (!lock.held()) {
        *err = system_error("Failed to lock the failure log: ", directory);
        return false;
    }
    std::string log;
    if (!read_start(join_path(directory, kLogName), &log, err)) return false;
    *text = first_lines(log, kFailureLogLines);
    unlink(join_path(directory, kFlagName).c_str());
    return true;
}

bool failure_log_forget(const std::string& directory, const std::vector<std::string>& texts, std::string* err) {
    struct stat info {};
    if (stat(join_path(directory, kLogName).c_str(), &info) != 0 && errno == ENOENT) return true;
    DirectoryLock lock(directory);
    if (!lock.held()) {
        *err = system_error("Failed to lock the failure log: ", directory);
        return false;
    }
    std::string log_path = join_path(directory, kLogName);
    std::string old;
    if (!read_start(log_path, &old, err)) return false;
    // A text is logged as one line, so it is looked for as one.
    std::vector<std::string> quoted;
    for (const std::string& text : texts) {
        if (!text.empty()) quoted.push_back(one_line(text));
    }
    std::string kept;
    bool dropped = false;
    for (size_t at = 0; at < old.size();) {
        size_t end = old.find('\n', at);
        end = end == std::string::npos ? old.size() : end + 1;
        std::string_view line(old.data() + at, end - at);
        bool quotes = std::any_of(quoted.begin(), quoted.end(),
                                  [&](const std::string& text) { return line.find(text) != std::string_view::npos; });
        if (quotes) dropped = true;
        else kept.append(line);
        at = end;
    }
    if (!dropped) return true;
    std::string new_path = join_path(directory, kNewLogName);
    return write_private(new_path, kept, err) && replace_log(new_path, log_path, err);
}
