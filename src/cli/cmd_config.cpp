// `tarvik config`: where the settings file is, whether it is there, and the settings in
// force in TOML form, those the file does not set marked as defaults. The file's problems
// go to stderr first; they never make the command fail.
#include <sys/stat.h>

#include <cstdio>

#include "cli/commands.h"
#include "cli/options.h"
#include "config.h"
#include "ui/output.h"

namespace {

int cmd_config(int argc, char** argv) {
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(kConfigCommand, argc, argv, &parsed)) return *status;
    std::string path = config_path();
    std::vector<std::string> messages;
    Settings settings = config_load_file(path, &messages);
    for (const std::string& message : messages) print_message("tarvik: %s\n", message.c_str());
    StdoutText out;
    if (path.empty()) {
        fputs("# No settings file: neither XDG_CONFIG_HOME nor HOME names a directory.\n", stdout);
    } else {
        struct stat info {};
        bool there = lstat(path.c_str(), &info) == 0;
        printf("# %s%s\n", out(path).c_str(), there ? "" : " (not there: every value is the default)");
    }
    fputs(out.by_line(config_render(settings)).c_str(), stdout);
    return 0;
}

}  // namespace

const Command kConfigCommand = {
    .name = "config",
    .summary = "Show the settings in force",
    .usage = "",
    .handler = cmd_config,
};
