// `tarvik search`: the options become a SearchRequest before the store is opened; the
// substring index is brought up to date here, where a progress line may be drawn, and
// never under the picker's screen.
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cli.h"
#include "config.h"
#include "failure_log.h"
#include "output.h"
#include "search_index.h"
#include "tui.h"
#include "utils.h"

namespace {

constexpr int32_t kAnyExitCode = -1;

void print_entry(const Entry& entry, const StdoutText& shown) {
    char when[64];
    time_t seconds = static_cast<time_t>(entry.timestamp);
    struct tm* local = localtime(&seconds);
    // A time far outside the calendar cannot be converted; show the plain seconds.
    if (!local || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local) == 0) {
        snprintf(when, sizeof when, "%" PRId64, entry.timestamp);
    }
    // One row per command: how often it ran stands before the command, which ends the line.
    std::string runs = entry.runs > 0 ? std::to_string(entry.runs) + "x | " : "";
    printf("%s | %s | %s | %dms | %s%s\n", when, shown(entry.hostname).c_str(), shown(entry.cwd).c_str(),
           entry.duration, runs.c_str(), shown(entry.command).c_str());
}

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

}  // namespace

std::optional<int> search_parse(int argc, char** argv, SearchArgs* out) {
    *out = SearchArgs{};
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(*cli_find("search"), argc, argv, &parsed)) return status;
    SearchRequest& request = out->request;
    // The picker's ways the options name; the settings file gives the others.
    bool scope_given = false, unique_given = false, order_given = false, match_given = false;
    for (const ParsedOption& option : parsed.options) {
        std::string_view name = option.spec->name;
        const std::string& value = option.value;
        if (name == "interactive") {
            out->interactive = true;
        } else if (name == "exit") {
            int32_t code = *parse_int32(value.c_str());
            request.exit_code = code == kAnyExitCode ? std::nullopt : std::optional<int32_t>(code);
        } else if (name == "cwd") {
            request.cwd = value;
        } else if (name == "host") {
            request.hostname = value;
        } else if (name == "session") {
            request.session = value;
        } else if (name == "limit") {
            request.limit = *parse_int32(value.c_str());
        } else if (name == "reverse") {
            request.reverse = true;
        } else if (name == "cmd-only") {
            out->cmd_only = true;
        } else if (name == "unique") {
            request.unique = true;
            unique_given = true;
        } else if (name == "scope" || name == "order" || name == "match") {
            scope_given = scope_given || name == "scope";
            order_given = order_given || name == "order";
            match_given = match_given || name == "match";
            std::optional<SearchScope> scope = search_scope_named(value);
            std::optional<SearchOrder> order = search_order_named(value);
            std::optional<SearchMatch> match = search_match_named(value);
            if (name == "scope" && scope) {
                request.scope = *scope;
            } else if (name == "order" && order) {
                request.order = *order;
            } else if (name == "match" && match) {
                request.match = *match;
            } else {
                const char* allowed = name == "scope" ? "all, host, session, directory or tree"
                                      : name == "order" ? "newest or context"
                                                        : "substring or fuzzy";
                fprintf(stderr, "%s: --%s takes %s, not '%s'\n", argv[0], option.spec->name, allowed,
                        output_marked(value, TextMode::kBytes).c_str());
                cli_print_usage(*cli_find("search"), stderr);
                return 2;
            }
        }
    }
    // The words of the query may come apart or quoted as one: "git commit" either way.
    for (const std::string& word : parsed.operands) {
        if (!request.query.empty()) request.query += ' ';
        request.query += word;
    }
    request.here = search_place_here();
    if (out->interactive) {
        // A problem in the settings file never stops the picker: it is said, and the
        // defaults stand in for what it could not give.
        std::vector<std::string> messages;
        Settings settings = config_load(&messages);
        for (const std::string& message : messages) fprintf(stderr, "tarvik: %s\n", message.c_str());
        if (!scope_given) request.scope = search_scope_named(scope_name(settings.picker.scope)).value_or(request.scope);
        if (!unique_given) request.unique = settings.picker.unique;
        if (!order_given) request.order = search_order_named(order_name(settings.picker.order)).value_or(request.order);
        if (!match_given) request.match = search_match_named(match_name(settings.picker.match)).value_or(request.match);
    }
    return std::nullopt;
}

int cmd_search(int argc, char** argv) {
    SearchArgs args;
    if (std::optional<int> status = search_parse(argc, argv, &args)) return *status;
    // Before anything else, so that it stands above the picker's screen.
    if (std::optional<std::string> state = state_dir(); state && failure_log_unread(*state)) {
        fprintf(stderr, "%s\n", kFailureNotice);
    }
    // The picker never migrates: it must take the screen at once. A history that cannot
    // be written (a read-only medium, a full disk) is searched all the same.
    std::optional<Store> store = cli_open_store(args.interactive ? Store::Migrate::kNever
                                                                 : Store::Migrate::kIfLockFree,
                                                Store::Access::kRead);
    if (!store) return 1;
    // Nor does it wait for a lock: in WAL mode its reads need none, and a read that meets
    // one (a file in another journal mode while a writer commits) fails on the status
    // line, to be tried again at the next key.
    if (args.interactive) store->set_busy_timeout(0);
    catch_up_index(*store);
    if (!args.interactive && args.request.scope == SearchScope::kSession && !args.request.here.session) {
        fprintf(stderr, "No shell session here (__tarvik_session is not set: the shell has no tarvik hook); "
                        "the scope session matches nothing.\n");
    }
    std::vector<Entry> entries;
    std::string err;
    bool found = true;
    if (args.interactive) {
        // The picker hands a failure back once the terminal is restored.
        if (tui_start(*store, args.request, &err) == PickerEnd::kNoTerminal) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        found = err.empty();
    } else {
        found = search_run(*store, args.request, &entries, &err);
    }
    if (!found) {
        // A damaged file is named with the way to recover it, in place of the engine's words.
        if (std::optional<std::string> damage = store->damage(err)) {
            fprintf(stderr, "%s\n", damage->c_str());
            return 1;
        }
        if (!err.empty()) fprintf(stderr, "%s\n", err.c_str());
        fprintf(stderr, "Search failed.\n");
        return 1;
    }
    StdoutText shown;
    for (const Entry& entry : entries) {
        if (output_failed()) break;
        if (args.cmd_only) {
            printf("%s\n", shown(entry.command).c_str());
        } else {
            print_entry(entry, shown);
        }
    }
    return 0;
}
