/*
 * Wraps the secret filter as a yes-or-no test, true for any verdict but keep.
 */
#include "cli/keep_out.h"

#include <memory>
#include <optional>
#include <vector>

#include "admission/secrets.h"
#include "config.h"

std::function<bool(const std::string& command)> cli_keep_out() {
    // Held by shared_ptr so that copies of the returned function share one filter and its loaded
    // settings.
    auto filter = std::make_shared<std::optional<SecretFilter>>();
    return [filter](const std::string& command) {
        if (!*filter) {
            std::vector<std::string> problems;
            RecordSettings settings = config_load(&problems).record;
            filter->emplace(std::move(settings.secret_patterns), std::move(settings.ignore));
        }
        return (*filter)->verdict(command) != Verdict::kKeep;
    };
}
