// search and list read one set of options (list lacks --interactive and pages otherwise),
// so they share this parse; the filters among them go through the filters' one reader.
#include "cli/query.h"

#include <string_view>

#include "cli/commands.h"
#include "cli/filters.h"
#include "cli/options.h"
#include "config.h"
#include "ui/output.h"
#include "utils.h"
#include "when.h"

std::vector<OptionSpec> query_options(std::vector<OptionSpec> own, OptionSpec limit, OptionSpec reverse) {
    std::vector<OptionSpec> options = std::move(own);
    std::vector<OptionSpec> filters = filter_options();
    options.insert(options.end(), filters.begin(), filters.end());
    options.insert(options.end(), {
        limit,
        reverse,
        {"cmd-only", 0, nullptr, "Print only the command text"},
        scope_option(),
        {"unique", 0, nullptr, "One entry per command (its newest run), with how often it ran"},
        {"order", 0, "ORDER", "newest (default) or context"},
        {"match", 0, "MATCH", "substring (default) or fuzzy"},
        {"print0", 0, nullptr, "End each entry with a NUL, not a line feed (for xargs -0)"},
        {"format", 0, "TEMPLATE", "Print each entry as TEMPLATE, e.g. '{id} {exit} {command}' (fields: see the manual)"},
        {"json", 0, nullptr, "Print each entry as one JSON object per line"},
    });
    return options;
}

namespace {

// search's and list's options; `list` reads them as list does.
std::optional<int> query_parse(const Command& command, bool list, int argc, char** argv, SearchArgs* out) {
    *out = SearchArgs{};
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(command, argc, argv, &parsed)) return status;
    SearchRequest& request = out->request;
    request.here = search_place_here();
    auto usage_error = [&](const std::string& message) { return cli_usage_error(command, argv[0], message); };
    // The picker's ways the options name; the settings file gives the others.
    bool unique_given = false, order_given = false, match_given = false;
    bool cmd_only = false, reverse = false;
    std::optional<std::string> layout;
    FilterReader filters(request.here.directory);
    for (const ParsedOption& option : parsed.options) {
        std::string_view option_name = option.spec->name;
        const std::string& value = option.value;
        std::string why;
        FilterReader::Read read = filters.read(option, &why);
        if (read == FilterReader::Read::kRefused) return usage_error(why);
        if (read == FilterReader::Read::kRead) continue;
        if (option_name == "interactive") {
            out->interactive = true;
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
        } else if (option_name == "order" || option_name == "match") {
            order_given = order_given || option_name == "order";
            match_given = match_given || option_name == "match";
            std::optional<SearchOrder> order = search_order_named(value);
            std::optional<SearchMatch> match = search_match_named(value);
            if (option_name == "order" && order) {
                request.order = *order;
            } else if (option_name == "match" && match) {
                request.match = *match;
            } else {
                const char* allowed = option_name == "order" ? "newest or context" : "substring or fuzzy";
                return usage_error(std::string("--") + option.spec->name + " takes " + allowed + ", not '" +
                                   text_marked(value, TextMode::kBytes) + "'");
            }
        }
    }
    FilterChoice chosen = filters.choice();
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
        for (const std::string& message : messages) print_message("tarvik: %s\n", message.c_str());
        if (!chosen.scope) chosen.scope = search_scope_named(scope_name(settings.picker.scope));
        if (!unique_given) request.unique = settings.picker.unique;
        if (!order_given) request.order = search_order_named(order_name(settings.picker.order)).value_or(request.order);
        if (!match_given) request.match = search_match_named(match_name(settings.picker.match)).value_or(request.match);
        // Read now, so that "30 days ago" counts back from today; the file's check has said
        // what does not parse, which then bounds nothing.
        if (!chosen.after_ms && !settings.picker.after.empty()) {
            chosen.after_ms = when_parse(settings.picker.after, filters.now_ms(), nullptr);
        }
        if (!chosen.before_ms && !settings.picker.before.empty()) {
            chosen.before_ms = when_parse(settings.picker.before, filters.now_ms(), nullptr);
        }
    }
    filters_into_request(chosen, &request);
    return std::nullopt;
}

}  // namespace

std::optional<int> search_parse(int argc, char** argv, SearchArgs* out) {
    return query_parse(kSearchCommand, false, argc, argv, out);
}

std::optional<int> list_parse(int argc, char** argv, SearchArgs* out) {
    return query_parse(kListCommand, true, argc, argv, out);
}
