// `tarvik init SHELL`: prints a hook script. Only the word after the name is read; any
// words after it are ignored, and the store is never opened. The script calls this very
// binary by its path, so that it works before the binary's directory is on PATH (a login
// shell reads ~/.bashrc from ~/.profile before ~/.local/bin is added).
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/options.h"
#include "shell/hookweave.h"
#include "ui/output.h"

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The running binary's path; "tarvik" (found on PATH) when it cannot be told.
std::string own_path() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return "tarvik";
    std::string path(buffer, static_cast<size_t>(length));
    if (access(path.c_str(), X_OK) == 0) return path;
    // Replaced while it runs (an upgrade): the new binary is at the old path.
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "tarvik";
}

// One word in single quotes: bash and zsh take everything inside literally but the quote
// itself ('\''); fish also reads \\ and \' inside them.
std::string quote_for(const char* shell, const std::string& word) {
    bool fish = strcmp(shell, "fish") == 0;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += fish ? "\\'" : "'\\''";
        } else if (c == '\\' && fish) {
            quoted += "\\\\";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int cmd_init(int argc, char** argv) {
    const Command& command = kInitCommand;
    if (argc < 2) {
        cli_print_usage(command, stdout);
        return 1;
    }
    // Like every command word, init answers --help and -h with its own help.
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        cli_print_command_help(command, stdout);
        return 0;
    }
    if (hookweave_init(argv[1], quote_for(argv[1], own_path()).c_str())) return 0;
    print_message("Unsupported shell: %s. Supported: bash, zsh, fish\n", argv[1]);
    return 1;
}

}  // namespace

const Command kInitCommand = {
    .name = "init",
    .summary = "Generate shell integration code",
    .usage = "[bash|zsh|fish]",
    .handler = cmd_init,
    .parsing = Parsing::kWords,
    .words = {"bash", "zsh", "fish"},
};
