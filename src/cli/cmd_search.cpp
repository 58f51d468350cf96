// `tarvik search`: the options become a SearchRequest before the store is opened; the
// substring index is brought up to date here, where a progress line may be drawn, and
// never under the picker's screen. list's options are search's and are read here too.
#include <string_view>

#include "cli/cli.h"
#include "config.h"
#include "store/failure_log.h"
#include "ui/output.h"
#include "store/search_index.h"
#include "ui/tui.h"
#include "utils.h"
#include "when.h"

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

// search's and list's options; `list` reads them as list does.
std::optional<int> query_parse(const char* name, bool list, int argc, char** argv, SearchArgs* out) {
    *out = SearchArgs{};
    const Command& command = *cli_find(name);
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(command, argc, argv, &parsed)) return status;
    SearchRequest& request = out->request;
    request.here = search_place_here();
    auto usage_error = [&](const std::string& message) {
        fprintf(stderr, "%s: %s\n", argv[0], message.c_str());
        cli_print_usage(command, stderr);
        return 2;
    };
    // The picker's ways the options name; the settings file gives the others.
    bool scope_given = false, unique_given = false, order_given = false, match_given = false;
    bool after_given = false, before_given = false, cmd_only = false, reverse = false;
    std::optional<std::string> layout;
    int64_t now_ms = wall_clock_ms();
    for (const ParsedOption& option : parsed.options) {
        std::string_view option_name = option.spec->name;
        const std::string& value = option.value;
        if (option_name == "interactive") {
            out->interactive = true;
        } else if (option_name == "exit") {
            if (!cli_read_exit(value, &request)) {
                return usage_error("invalid number for --exit: '" + output_marked(value, TextMode::kBytes) + "'");
            }
        } else if (option_name == "failed") {
            request.filters.exit_code.reset();
            request.filters.exit_code_not = 0;
        } else if (option_name == "cwd") {
            request.filters.cwd = search_directory_named(value, request.here.directory, home_dir().value_or(""));
        } else if (option_name == "host") {
            request.filters.hostname = value;
        } else if (option_name == "session") {
            request.filters.session = value;
        } else if (option_name == "after" || option_name == "before") {
            std::string why;
            std::optional<int64_t> at = when_parse(value, now_ms, &why);
            if (!at) return usage_error("--" + std::string(option_name) + ": " + output_marked(why, TextMode::kBytes));
            (option_name == "after" ? request.filters.after_ms : request.filters.before_ms) = at;
            (option_name == "after" ? after_given : before_given) = true;
        } else if (option_name == "limit") {
            out->limit = *parse_int32(value.c_str());
        } else if (option_name == "reverse") {
            reverse = true;
        } else if (option_name == "cmd-only") {
            cmd_only = true;
        } else if (option_name == "print0") {
            out->format.print0 = true;
        } else if (option_name == "json") {
            out->format.style = EntryStyle::kJson;
        } else if (option_name == "format") {
            layout = value;
        } else if (option_name == "unique") {
            request.unique = true;
            unique_given = true;
        } else if (option_name == "scope" || option_name == "order" || option_name == "match") {
            scope_given = scope_given || option_name == "scope";
            order_given = order_given || option_name == "order";
            match_given = match_given || option_name == "match";
            std::optional<SearchScope> scope = search_scope_named(value);
            std::optional<SearchOrder> order = search_order_named(value);
            std::optional<SearchMatch> match = search_match_named(value);
            if (option_name == "scope" && scope) {
                request.scope = *scope;
            } else if (option_name == "order" && order) {
                request.order = *order;
            } else if (option_name == "match" && match) {
                request.match = *match;
            } else {
                const char* allowed = option_name == "scope" ? "all, host, session, directory or tree"
                                      : option_name == "order" ? "newest or context"
                                                               : "substring or fuzzy";
                return usage_error(std::string("--") + option.spec->name + " takes " + allowed + ", not '" +
                                   output_marked(value, TextMode::kBytes) + "'");
            }
        }
    }
    // The ways of printing: one at most, and none under the picker, which prints the command
    // it picks (--cmd-only, which says that already, passes).
    bool json = out->format.style == EntryStyle::kJson;
    if ((cmd_only ? 1 : 0) + (layout ? 1 : 0) + (json ? 1 : 0) > 1) {
        return usage_error("--cmd-only, --format and --json do not go together");
    }
    if (out->interactive && (layout || json || out->format.print0)) {
        return usage_error("--format, --json and --print0 do not go with --interactive");
    }
    if (cmd_only) out->format.style = EntryStyle::kCommand;
    if (layout) {
        std::string why;
        std::optional<FormatTemplate> read = format_template(*layout, &why);
        if (!read) return usage_error(why);
        out->format.style = EntryStyle::kTemplate;
        out->format.layout = std::move(*read);
    }
    out->format.with_id = list;
    // list runs oldest first as a shell's history does; its --reverse turns that round.
    request.reverse = list ? !reverse : reverse;
    if (out->limit) request.limit = *out->limit;
    // The words of the query may come apart or quoted as one: "git commit" either way.
    for (const std::string& word : parsed.operands) {
        if (!request.query.empty()) request.query += ' ';
        request.query += word;
    }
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
        // Read now, so that "30 days ago" counts back from today; the file's check has said
        // what does not parse, which then bounds nothing.
        if (!after_given && !settings.picker.after.empty()) {
            request.filters.after_ms = when_parse(settings.picker.after, now_ms, nullptr);
        }
        if (!before_given && !settings.picker.before.empty()) {
            request.filters.before_ms = when_parse(settings.picker.before, now_ms, nullptr);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> search_parse(int argc, char** argv, SearchArgs* out) {
    return query_parse("search", false, argc, argv, out);
}

std::optional<int> list_parse(int argc, char** argv, SearchArgs* out) {
    return query_parse("list", true, argc, argv, out);
}

int cmd_search(int argc, char** argv) {
    SearchArgs args;
    if (std::optional<int> status = search_parse(argc, argv, &args)) return *status;
    // Before anything else, so that it stands above the picker's screen.
    if (std::optional<std::string> state = state_dir(); state && failure_log_unread(*state)) {
        fprintf(stderr, "%s\n", kFailureNotice);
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
    EntryWriter write(args.format, StdoutText());
    for (const Entry& entry : entries) {
        if (output_failed()) break;
        std::string text = write(entry);
        fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}
