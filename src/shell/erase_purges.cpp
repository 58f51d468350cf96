/*
 * Wraps the forget calls of three stores as closures of one signature, each reporting plain
 * success or failure.
 */
#include "shell/erase_purges.h"

#include "shell/spool.h"
#include "store/failure_log.h"

std::vector<ErasePurge> erase_purges(const std::optional<std::string>& state_directory) {
    if (!state_directory) return {};
    // The closures capture this by value, so they stay valid after the caller's optional is gone.
    std::string directory = *state_directory;
    return {
        [directory](const std::vector<std::string>& texts, std::string* err) {
            // Zero counts as success; only a negative result fails the step.
            return spool_forget(directory, texts, err) >= 0;
        },
        [directory](const std::vector<std::string>& texts, std::string* err) {
            return quarantine_forget(directory, texts, err) >= 0;
        },
        [directory](const std::vector<std::string>& texts, std::string* err) {
            return failure_log_forget(directory, texts, err);
        },
    };
}
