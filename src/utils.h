// Small helpers every module may use: the user's directories, directory creation, clocks,
// UTF-8 stepping and number parsing. Nothing here prints and nothing here keeps state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// $HOME when it is set and not empty, else the user database's home; none without either.
// An empty HOME counts as unset, so that nothing is ever made under "/.local".
std::optional<std::string> home_dir();
// $XDG_DATA_HOME followed by "/tarvik" when it is an absolute path, else home_data_dir().
std::optional<std::string> data_dir();
// Home followed by "/.local/share/tarvik": the data directory without XDG_DATA_HOME, and
// where every release before XDG_DATA_HOME was honoured kept the history. None without a home.
std::optional<std::string> home_data_dir();
// $XDG_CONFIG_HOME followed by "/tarvik" when it is an absolute path, else home followed by
// "/.config/tarvik"; none without either.
std::optional<std::string> config_dir();
// $XDG_STATE_HOME followed by "/tarvik" when it is an absolute path, else home followed by
// "/.local/state/tarvik"; none without either.
std::optional<std::string> state_dir();
// Creates every missing level of `path` owner-only (mode 0700, whatever the umask, as the
// XDG base directories are made); levels that exist keep their mode, and a name that
// already exists counts as success. False for the empty path or the first level that
// cannot be created.
bool ensure_directory_exists(const std::string& path);
// Why a file or directory of this owner and mode is not this process's user's alone ("it
// belongs to another user (uid N)", "its group or others may write to it (mode 0777; ...)");
// "" when it is.
std::string sharing_problem(unsigned owner, unsigned mode);
// Why the directory `path` (a symbolic link to it is followed) may not be trusted with the
// history: "" when it is a directory owned by this process's user that neither its group
// nor others may write to; else the one-line refusal that names it.
std::string directory_trust_problem(const std::string& path);
// An exclusive flock on the directory `path` for as long as the object lives: processes that
// change what it holds take turns. held() is false when the directory cannot be opened or
// locked.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};
// Overwrites the whole of the open regular file `fd` with zeros and syncs it: a file that
// held a command's text is given back only after this, since unlinking or replacing it leaves
// its blocks as they were. Best effort on file systems that write in place; a copy-on-write
// file system or a flash translation layer may keep the old blocks. False when a write or
// the sync failed.
bool overwrite_with_zeros(int fd);
// `directory` + "/" + `name`.
std::string join_path(const std::string& directory, const std::string& name);

// Wall-clock time, for times that are stored.
int64_t wall_clock_sec();
int64_t wall_clock_ms();
int64_t wall_clock_us();
// A monotonic clock, for intervals (lock waits, progress, retries).
int64_t monotonic_ms();

// Bytes of the character that starts at `at`, as SQLite's LIKE and the trigram tokenizer
// count them: a byte from 0xc0 up with the continuation bytes (0x80-0xbf) after it, any
// other byte alone. At least 1 while `at` is inside `text`; 0 at its end.
size_t utf8_step(std::string_view text, size_t at);
// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool utf8_valid(std::string_view text);

// The whole of `text` as a decimal int32 (optional sign, no blanks, no trailing bytes,
// within range); none otherwise.
std::optional<int32_t> parse_int32(const char* text);
// strtol in base 10, a value beyond the 32-bit range clamped to its nearest end: the
// lenient reading a hook's values get.
int32_t parse_int32_lenient(const char* text);
