// --exit's value as the filters read it: a status, -1 for any, or !N for any status but N.
// It knows nothing of the other options.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Reads `value` into `exit_code` (none for -1: any) and `exit_code_not`, the one it sets
// replacing what either held. False, with both left as they were, for another value.
bool exit_option_read(const std::string& value, std::optional<int32_t>* exit_code,
                      std::optional<int32_t>* exit_code_not);
