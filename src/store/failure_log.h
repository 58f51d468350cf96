// The failure log: why recent background records failed, kept owner-only in the user's
// state directory (apart from the data directory, so that it works when that one does not),
// newest first and bounded, with a flag that says there are failures nobody has read yet.
// A log that is replaced is overwritten with zeros once the new one is in its place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The lines kept, newest first, and the bytes of one message at most.
constexpr int kFailureLogLines = 50;
constexpr size_t kFailureMessageBytes = 1024;
// What search, the picker and stats say on stderr while the flag is raised.
constexpr const char* kFailureNotice = "tarvik: recent records failed; run 'tarvik log' to see why";

// Puts "<local time of when_sec> <message>" first in the log in `directory` (made 0700 when
// missing, the log and the flag 0600), keeps the newest kFailureLogLines lines and raises the
// flag. The message is kept to one line and cut at kFailureMessageBytes. False, with `err`
// set, when the log cannot be written.
bool failure_log_add(const std::string& directory, const std::string& message, int64_t when_sec,
                     std::string* err);

// The same, unless the newest line already holds this message: a cause that every record
// meets until the user acts (a damaged file) is named once, not in every line of the log.
bool failure_log_add_once(const std::string& directory, const std::string& message, int64_t when_sec,
                          std::string* err);

// True while the flag is raised: failures were logged since the log was last taken.
bool failure_log_unread(const std::string& directory);

// The log, newest line first ("" when nothing was logged), and lowers the flag. Creates
// nothing. False, with `err` set, when the log is there but cannot be read.
bool failure_log_take(const std::string& directory, std::string* text, std::string* err);

// Removes the lines that quote one of `texts` (deleted commands: nothing may keep them).
// A missing log holds none. False, with `err` set, when the log cannot be rewritten.
bool failure_log_forget(const std::string& directory, const std::vector<std::string>& texts, std::string* err);
