// `tarvik log`: why recent background records failed, newest first. Reading the log marks
// it read, which ends the notice that search, the picker and stats give.
#include <cstdio>

#include "cli/commands.h"
#include "cli/options.h"
#include "shell/spool.h"
#include "store/failure_log.h"
#include "ui/output.h"
#include "utils.h"

namespace {

int cmd_log(int argc, char** argv) {
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(kLogCommand, argc, argv, &parsed)) return *status;
    std::string text, err;
    std::optional<std::string> directory = state_dir();
    if (directory && !failure_log_take(*directory, &text, &err)) {
        print_message("%s\n", err.c_str());
        return 1;
    }
    fputs(text.empty() ? "No record has failed.\n" : StdoutText().by_line(text).c_str(), stdout);
    // Named once in the log when they were moved, counted here for as long as they stay.
    if (int held = directory ? spool_quarantined(*directory) : 0; held > 0) {
        std::string line = std::to_string(held) + (held == 1 ? " damaged spool file is" : " damaged spool files are") +
                           " kept in " + join_path(*directory, kQuarantineName) + "\n";
        fputs(StdoutText().by_line(line).c_str(), stdout);
    }
    return 0;
}

}  // namespace

const Command kLogCommand = {
    .name = "log",
    .summary = "Show the failure log",
    .usage = "",
    .handler = cmd_log,
};
