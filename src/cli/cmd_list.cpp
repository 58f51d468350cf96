// `tarvik list`: every row the filters leave, oldest first, each line starting with its id.
// The rows stream from one statement to standard output, so that listing a history of
// millions of rows holds one row at a time. Its options are search's (query.h).
#include <cstdio>

#include "cli/commands.h"
#include "cli/query.h"
#include "cli/store_open.h"
#include "ui/output.h"

namespace {

int cmd_list(int argc, char** argv) {
    SearchArgs args;
    if (std::optional<int> status = list_parse(argc, argv, &args)) return *status;
    // Listing only reads, also a history that cannot be written.
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, Store::Access::kRead);
    if (!store) return 1;
    if (args.request.scope == SearchScope::kSession && !args.request.here.session) {
        print_message("No shell session here (__tarvik_session is not set: the shell has no tarvik hook); "
                        "the scope session matches nothing.\n");
    }
    EntryWriter write(args.format, StdoutText());
    int64_t left = args.limit.value_or(-1);
    std::string err;
    bool listed = search_each(*store, args.request, [&](const Entry& entry) {
        if (left == 0 || output_failed()) return false;
        if (left > 0) left--;
        std::string text = write(entry);
        fwrite(text.data(), 1, text.size(), stdout);
        return true;
    }, &err);
    if (!listed) {
        fflush(stdout);
        if (std::optional<std::string> damage = store->damage(err)) {
            print_message("%s\n", damage->c_str());
        } else {
            print_message("%s\nList failed.\n", err.c_str());
        }
        return 1;
    }
    return 0;
}

}  // namespace

const Command kListCommand = {
    .name = "list",
    .summary = "List every entry, oldest first, with its id",
    .usage = "[OPTIONS] [QUERY]",
    .options = query_options({}, {"limit", 'l', "N", "Print at most N entries (default: all)", true, 1},
                             {"reverse", 'r', nullptr, "Newest entries first"}),
    .handler = cmd_list,
    .opens = Opens::kReadOnly,
};
