// Nothing here keeps state between calls: each helper reads its arguments and the
// environment as they are at the call, so callers may use them from anywhere.
#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kDirectoryMode = 0700;

// The mode is set again after mkdir, which a umask without the owner's bits would narrow.
bool make_level(const std::string& path) {
    if (mkdir(path.c_str(), kDirectoryMode) == 0) return chmod(path.c_str(), kDirectoryMode) == 0;
    // EEXIST covers a level that was there before and one another process made a moment ago.
    // Neither gets the chmod above, so its mode stays. A plain file in the middle of a path passes
    // here too, and the next level's mkdir then fails with ENOTDIR.
    return errno == EEXIST;
}

// $NAME when it holds an absolute path: a relative one is no valid XDG base directory.
std::optional<std::string> xdg_directory(const char* name) {
    const char* value = getenv(name);
    if (value && value[0] == '/') return std::string(value);
    return std::nullopt;
}

// The cast comes before the multiplication so that the product is 64 bits wide whatever the width
// of time_t. The division drops the rest: 1 s and 999,999,999 ns give 1999, not 2000.
int64_t clock_ms(clockid_t clock) {
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The top two bits must be 10: 0xa9 & 0xc0 is 0x80, while the lead byte 0xc3 gives 0xc0 and ASCII
// gives 0x00 or 0x40.
bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

std::optional<std::string> home_dir() {
    if (const char* home = getenv("HOME"); home && home[0] != '\0') return std::string(home);
    struct passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] == '\0') return std::nullopt;
    // The entry is the C library's own storage, which a later lookup may overwrite, so the path
    // leaves as a copy.
    return std::string(entry->pw_dir);
}

std::optional<std::string> data_dir() {
    // The home is looked up only when this variable gives nothing, so an absolute XDG path works
    // even for a user without a home.
    if (std::optional<std::string> data = xdg_directory("XDG_DATA_HOME")) return *data + "/tarvik";
    return home_data_dir();
}

std::optional<std::string> home_data_dir() {
    std::optional<std::string> home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/.local/share/tarvik";
}

std::optional<std::string> config_dir() {
    if (std::optional<std::string> config = xdg_directory("XDG_CONFIG_HOME")) return *config + "/tarvik";
    std::optional<std::string> home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/.config/tarvik";
}

std::optional<std::string> state_dir() {
    if (std::optional<std::string> state = xdg_directory("XDG_STATE_HOME")) return *state + "/tarvik";
    std::optional<std::string> home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/.local/state/tarvik";
}

bool ensure_directory_exists(const std::string& path) {
    std::string copy(path);
    // "/a/b/" becomes "/a/b", so the last level is made once, by the final call. "/" becomes empty
    // and is refused below.
    if (!copy.empty() && copy.back() == '/') copy.pop_back();
    if (copy.empty()) return false;
    // The first byte is never a separator, so a leading slash does not create "".
    for (size_t i = 1; i < copy.size(); i++) {
        if (copy[i] != '/') continue;
        // Parents come before children: "/a/b" makes "/a" here and "/a/b" after the loop. A
        // doubled slash only asks again for a level that now exists.
        if (!make_level(copy.substr(0, i))) return false;
    }
    return make_level(copy);
}

std::string sharing_problem(unsigned owner, unsigned mode) {
    // The owner is tested first, so another user's file is reported as such whatever its mode.
    if (owner != geteuid()) return "it belongs to another user (uid " + std::to_string(owner) + ")";
    if ((mode & (S_IWGRP | S_IWOTH)) == 0) return "";
    char octal[8];
    // The mask drops the file type bits, so 0100664 prints as "0664", and at most four digits and
    // the final zero byte go into the buffer.
    snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return std::string("its group or others may write to it (mode ") + octal + "; chmod go-w fixes that)";
}

std::string directory_trust_problem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return "Cannot use the data directory " + path + ": " + strerror(errno);
    std::string refusal = "Refusing the data directory " + path + ": ";
    if (!S_ISDIR(info.st_mode)) return refusal + "it is not a directory";
    // Whoever owns the directory or may write to it can put any file in the history's place.
    std::string problem = sharing_problem(info.st_uid, info.st_mode);
    return problem.empty() ? "" : refusal + problem;
}

// A flock belongs to the open file description, which a child process shares. Without O_CLOEXEC a
// program started meanwhile would keep the lock after this object closed its own descriptor. The
// wait for the lock has no time limit.
DirectoryLock::DirectoryLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        close(fd_);
        // Minus one makes held() false and keeps the destructor from closing the number a second
        // time.
        fd_ = -1;
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0) close(fd_);
}

bool overwrite_with_zeros(int fd) {
    struct stat info {};
    // Only a regular file has a size that can bound the loop, so anything else is refused before a
    // byte is written.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const std::string zeros(65536, '\0');
    for (off_t at = 0; at < info.st_size;) {
        // A file of 70000 bytes takes parts of 65536 and 4464. The size is read once, before the
        // loop, and an empty file goes straight to the sync.
        size_t part = static_cast<size_t>(std::min<off_t>(info.st_size - at, static_cast<off_t>(zeros.size())));
        ssize_t wrote = pwrite(fd, zeros.data(), part, at);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, since repeating it could loop forever.
        if (wrote <= 0) return false;
        // A short write moves on by what was really written, and the next round continues from
        // there.
        at += wrote;
    }
    return fsync(fd) == 0;
}

std::string join_path(const std::string& directory, const std::string& name) { return directory + "/" + name; }

int64_t wall_clock_sec() { return static_cast<int64_t>(time(nullptr)); }

int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }

int64_t wall_clock_us() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }

// The bytes 0xc3 0xa9 are one step of 2, and a stray 0xa9 is a step of 1. The text need not be
// valid: a lead byte takes every continuation byte behind it, even more than UTF-8 allows.
size_t utf8_step(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) >= 0xc0) {
        while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) end++;
    }
    return end - at;
}

bool utf8_valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            i++;
            continue;
        }
        size_t length;
        uint32_t code;
        // The leads 0xc0 and 0xc1 could only encode values below 0x80, so leaving them out here
        // spares two-byte forms the overlong test below.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;  // a continuation byte first, an overlong two-byte lead, or beyond U+10FFFF
        }
        // This comes before the bytes are read, so a character cut off at the end of the text is
        // invalid and nothing past the end is touched.
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; k++) {
            unsigned char byte = static_cast<unsigned char>(text[i + k]);
            if (!is_continuation(byte)) return false;
            // Each byte adds six bits: for 0xe2 0x82 0xac the code goes 0x2, 0x82, 0x20ac.
            code = (code << 6) | (byte & 0x3f);
        }
        // 0xe0 0x80 0x80 decodes to 0 and is overlong; 0xf4 0x90 0x80 0x80 decodes to 0x110000,
        // past the last code point.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))) return false;
        if (code >= 0xd800 && code <= 0xdfff) return false;
        i += length;
    }
    return true;
}

std::optional<int32_t> parse_int32(const char* text) {
    if (!text) return std::nullopt;
    const char* p = text;
    bool negative = false;
    // One sign at most is stepped over; in "+-5" the second one fails the digit test that follows.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return std::nullopt;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // The bound is 2147483648, one above INT32_MAX, because "-2147483648" is in range. Testing
        // after each digit keeps a long run of digits from overflowing the 64 bits.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (*p != '\0') return std::nullopt;
    if (negative) value = -value;
    // This turns away 2147483648 without a minus, which the loop let through.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// There is no failure result: null and text without leading digits give 0, "12abc" gives 12, and
// "99999999999" gives 2147483647.
int32_t parse_int32_lenient(const char* text) {
    if (!text) return 0;
    // strtol itself saturates at the ends of long.
    long value = strtol(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}
