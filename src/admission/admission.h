// Admission: the one place that decides whether a command may enter the history. Every row
// comes in through it (a record, the spool's move-in of spooled and fish rows, an import of
// any shell, a row pulled by sync), and nothing else judges a command's text: blank lines,
// the sync key in any form `tarvik sync key --set` takes, the built-in secret rules, the
// user's [record] ignore and secret_patterns, and the size bound. It knows nothing of where
// a row goes or what its caller does with one kept out (counts it, wipes its file).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets.h"

// The longest command the history takes, in bytes: as long as the longest line an import
// reads (import.h), so that every way in takes the same commands. A longer one is no
// command a person ran, and would only swell the file and every copy of it.
constexpr size_t kMostCommandBytes = size_t{1} << 20;

// What admission says of a command: admitted, or why it is kept out.
enum class AdmitVerdict { kAdmit, kBlank, kSyncKey, kSecret, kIgnored, kTooLong };

// Whether `text` holds a sync key: a stretch that `sync key --set` would accept, that is
// 58 symbols of the key's alphabet (either case, o read as 0, i and l as 1) with any dashes
// and blanks among them, whose checksum holds. Other long base32 texts are no key.
bool admission_holds_key(std::string_view text);

// The rules of one machine. Built with settings given, or reading the settings file at the
// first verdict that needs the user's rules (a blank line, a key or an oversized command is
// judged without it), so that a move-in that finds nothing costs nothing.
class Admission {
public:
    // The built-in rules with these user rules (POSIX extended regular expressions; one that
    // does not compile is skipped).
    explicit Admission(std::vector<std::string> secret_patterns = {}, std::vector<std::string> ignore = {});
    // The built-in rules with the settings file's [record] section, as it is when the first
    // verdict needs it. Its problems are for `tarvik config` to say, not for every row.
    static Admission of_settings();

    AdmitVerdict verdict(std::string_view command);
    bool admits(std::string_view command) { return verdict(command) == AdmitVerdict::kAdmit; }

private:
    SecretFilter& secrets();

    // None until read from the settings file.
    std::optional<SecretFilter> secrets_;
};
