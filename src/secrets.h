// The secret rules: the built-in ones for well-known secrets (cloud keys, source-host and
// chat tokens, private keys, passwords on the command line), the user's own secret patterns
// and ignore list, and masking the secret part for display. Admission (admission/admission.h)
// applies them to every row that comes in, the settings file checks the user's patterns with
// them, and delete --secrets finds stored rows by them. Pure: no file, no database, no
// setting read. Texts are matched byte by byte, as the C locale that every command but the
// picker runs in reads them.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One secret in a command: bytes [begin, end) of it, and the rule that found it.
struct SecretSpan {
    size_t begin = 0, end = 0;
    // A built-in rule's name ("github-token"), or "secret_patterns entry N" (from 1).
    std::string rule;
};

// One built-in rule, as the README and `tarvik config` list them.
struct SecretRuleInfo {
    const char* name;
    const char* catches;  // one line: what it catches
};
const std::vector<SecretRuleInfo>& secret_rules();

// Why a command is not stored: it holds a secret, or it matches the ignore list.
enum class Verdict { kKeep, kSecret, kIgnored };

// The rules in force for one command or many: the built-in ones always, with the user's
// secret patterns and ignore entries (POSIX extended regular expressions). Each rule is
// compiled the first time a command could match it, so that a record that checks one short
// command compiles next to nothing. A pattern that does not compile is skipped (the
// settings file reports it, see secret_pattern_error).
class SecretFilter {
public:
    SecretFilter();
    SecretFilter(std::vector<std::string> secret_patterns, std::vector<std::string> ignore = {});
    SecretFilter(SecretFilter&&) noexcept;
    SecretFilter& operator=(SecretFilter&&) noexcept;
    ~SecretFilter();

    // The secrets in `command`, in order, none overlapping (overlapping finds are joined).
    std::vector<SecretSpan> find(std::string_view command);
    // kIgnored when an ignore entry matches, else kSecret when a secret is found, else kKeep.
    Verdict verdict(std::string_view command);
    // `command` with each secret replaced by "****", the rest as it is.
    std::string mask(std::string_view command);

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// `command` with the bytes of `spans` (as find gives them) replaced by "****" each.
std::string secrets_mask(std::string_view command, const std::vector<SecretSpan>& spans);

// Why `pattern` is no POSIX extended regular expression (the library's words, never the
// pattern's), or "" when it compiles.
std::string secret_pattern_error(const std::string& pattern);
