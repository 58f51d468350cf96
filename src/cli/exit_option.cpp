/*
 * Turns one --exit value into one of two mutually exclusive filters, and touches neither until the
 * value has passed its checks.
 */
#include "cli/exit_option.h"

#include "utils.h"

bool exit_option_read(const std::string& value, std::optional<int32_t>* exit_code,
                      std::optional<int32_t>* exit_code_not) {
    constexpr int32_t kAnyExitCode = -1, kLastExitStatus = 255;
    bool negated = !value.empty() && value[0] == '!';
    std::optional<int32_t> code = parse_int32(value.c_str() + (negated ? 1 : 0));
    // "-1" passes, but "!-1" is refused, since a negated status starts at 0.
    if (!code || *code < (negated ? 0 : kAnyExitCode) || *code > kLastExitStatus) return false;
    exit_code->reset();
    exit_code_not->reset();
    if (negated) {
        *exit_code_not = code;
    } else if (*code != kAnyExitCode) {
        *exit_code = code;
    }
    return true;
}
