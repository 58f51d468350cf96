// `tarvik search`: the options become a SearchRequest before the store is opened (query.h,
// which list shares); the substring index is brought up to date here, where a progress
// line may be drawn, and never under the picker's screen.
#include "cli/commands.h"
#include "cli/progress_line.h"
#include "cli/query.h"
#include "cli/store_open.h"
#include "store/failure_log.h"
#include "store/search_index.h"
#include "shell/erase_purges.h"
#include "ui/output.h"
#include "ui/tui.h"
#include "utils.h"

namespace {

// After a large import or on a file made before the index, many rows are not covered:
// index them first, in short steps, rather than read them one by one in every search.
// Never behind another process's write lock (an import): each step tries once, and a
// busy or read-only file keeps the index as it is, the search reading the rest directly.
void catch_up_index(const Store& store) {
    if (!store.has_search_index() || !store.writable()) return;
    std::optional<int64_t> lag = search_index_lag(store.connection());
    if (!lag || *lag <= kSearchIndexLagAllowed) return;
    ProgressLine line("\r\033[KIndexing the history for search: %d%%");
    std::string err;
    search_index_catch_up(store, 0, line.callback(), &err, LockWait::kNever);
}

int cmd_search(int argc, char** argv) {
    SearchArgs args;
    if (std::optional<int> status = search_parse(argc, argv, &args)) return *status;
    // Before anything else, so that it stands above the picker's screen.
    if (std::optional<std::string> state = state_dir(); state && failure_log_unread(*state)) {
        print_message("%s\n", kFailureNotice);
    }
    // The picker migrates an older file too when the write lock is free; when it is not,
    // the file is searched through the plain statement and the status line says so. A
    // history that cannot be written (a read-only medium, a full disk) is searched all the same.
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, Store::Access::kRead);
    if (!store) return 1;
    // Nor does it wait for a lock: in WAL mode its reads need none, and a read that meets
    // one (a file in another journal mode while a writer commits) fails on the status
    // line, to be tried again at the next key.
    if (args.interactive) store->set_busy_timeout(0);
    catch_up_index(*store);
    if (!args.interactive && args.request.scope == SearchScope::kSession && !args.request.here.session) {
        print_message("No shell session here (__tarvik_session is not set: the shell has no tarvik hook); "
                        "the scope session matches nothing.\n");
    }
    std::vector<Entry> entries;
    std::string err;
    bool found = true;
    if (args.interactive) {
        // The picker hands a failure back once the terminal is restored.
        if (tui_start(*store, args.request, erase_purges(state_dir()), &err) == PickerEnd::kNoTerminal) {
            print_message("%s\n", err.c_str());
            return 1;
        }
        found = err.empty();
    } else {
        found = search_run(*store, args.request, &entries, &err);
    }
    if (!found) {
        // A damaged file is named with the way to recover it, in place of the engine's words.
        if (std::optional<std::string> damage = store->damage(err)) {
            print_message("%s\n", damage->c_str());
            return 1;
        }
        if (!err.empty()) print_message("%s\n", err.c_str());
        print_message("Search failed.\n");
        return 1;
    }
    EntryWriter write(args.format, StdoutText());
    for (const Entry& entry : entries) {
        if (output_failed()) break;
        std::string text = write(entry);
        fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}

}  // namespace

const Command kSearchCommand = {
    .name = "search",
    .summary = "Search history (default)",
    .usage = "[OPTIONS] [QUERY]",
    .options = query_options({{"interactive", 'i', nullptr, "Pick a command in the full-screen search"}},
                             {"limit", 'l', "N", "Print at most N entries (default 20; below 1: 100)", true},
                             {"reverse", 'r', nullptr, "Oldest entries first"}),
    .handler = cmd_search,
    .opens = Opens::kReadOnly,
};
