// `tarvik stats [-t N]`: the most frequent commands as a table on standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "failure_log.h"
#include "output.h"
#include "utils.h"

namespace {

// Also what a count below 1 means.
constexpr int32_t kDefaultTop = 10;

}  // namespace

int cmd_stats(int argc, char** argv) {
    ParsedArgs args;
    if (auto status = cli_parse(*cli_find("stats"), argc, argv, &args)) return *status;
    int32_t top = kDefaultTop;
    // The last count given counts; cli_parse has checked that each one is a number.
    for (const ParsedOption& option : args.options) {
        if (strcmp(option.spec->name, "top") == 0) top = parse_int32(option.value.c_str()).value_or(kDefaultTop);
    }
    if (top < 1) top = kDefaultTop;
    if (std::optional<std::string> state = state_dir(); state && failure_log_unread(*state)) {
        fprintf(stderr, "%s\n", kFailureNotice);
    }

    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, Store::Access::kRead);
    if (!store) return 1;
    std::vector<CommandCount> rows;
    std::string err;
    if (!store->top_commands(top, &rows, &err)) {
        fprintf(stderr, "%s\n", store->damage(err).value_or(err).c_str());
        return 1;
    }
    printf("Top %d commands:\n", top);
    printf("%-10s %s\n", "Count", "Command");
    printf("------------------------\n");
    StdoutText shown;
    for (const CommandCount& row : rows) {
        if (output_failed()) break;
        printf("%-10lld %s\n", static_cast<long long>(row.count), shown(row.command).c_str());
    }
    return 0;
}
