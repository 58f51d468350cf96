/*
 * Gathers a command line's filter options into one FilterChoice and copies that into a search
 * request. Each parsed option goes through read(), which stores it, refuses it with a message, or
 * hands it back as not a filter. A repeated option overwrites the earlier one, and --exit and
 * --failed share one pair of fields, so the last of them wins.
 */
#include "cli/filters.h"

#include <string_view>

#include "cli/exit_option.h"
#include "text.h"
#include "utils.h"
#include "when.h"

bool FilterChoice::narrows() const {
    // Comparing a copy with a default choice, after dropping a scope of all, means a field added
    // to FilterChoice counts here without a change.
    FilterChoice rest = *this;
    if (rest.scope == SearchScope::kAll) rest.scope.reset();
    return rest != FilterChoice{};
}

std::vector<OptionSpec> filter_options() {
    return {
        {"exit", 'e', "STATUS", "Only entries with this exit status, 0-255 (-1: any; !N: any but N)", true, -1, 255,
         true},
        {"failed", 0, nullptr, "Only entries that failed (as --exit '!0')"},
        {"cwd", 'c', "DIR", "Only entries whose working directory is DIR ('.': this one)"},
        {"host", 'h', "HOST", "Only entries from this host"},
        {"session", 's', "SESSION", "Only entries of this shell session"},
        {"after", 0, "WHEN", "Only entries from WHEN on: 2026-12-01, '2026-12-01 14:30', yesterday, '3 days ago', 2h"},
        {"before", 0, "WHEN", "Only entries before WHEN"},
    };
}

OptionSpec scope_option() {
    return {"scope", 0, "SCOPE", "Only entries of: all, host, session, directory, tree (default all)"};
}

FilterReader::FilterReader(std::string directory) : directory_(std::move(directory)), now_ms_(wall_clock_ms()) {}

FilterReader::Read FilterReader::read(const ParsedOption& option, std::string* err) {
    std::string_view name = option.spec->name;
    const std::string& value = option.value;
    if (name == "exit") {
        // The strict parser checks the number after "!" against -1 to 255, so "!-1" gets past it
        // and is refused only here.
        if (!exit_option_read(value, &choice_.exit_code, &choice_.exit_code_not)) {
            *err = "invalid number for --exit: '" + text_marked(value, TextMode::kBytes) + "'";
            return Read::kRefused;
        }
    } else if (name == "failed") {
        // Clears what an earlier --exit left: --exit 3 --failed ends as any status but 0, not as
        // 3.
        choice_.exit_code.reset();
        choice_.exit_code_not = 0;
    } else if (name == "cwd") {
        choice_.cwd = search_directory_named(value, directory_, home_dir().value_or(""));
    } else if (name == "host") {
        choice_.hostname = value;
    } else if (name == "session") {
        choice_.session = value;
    } else if (name == "after" || name == "before") {
        std::string why;
        std::optional<int64_t> at = when_parse(value, now_ms_, &why);
        if (!at) {
            *err = "--" + std::string(name) + ": " + text_marked(why, TextMode::kBytes);
            return Read::kRefused;
        }
        (name == "after" ? choice_.after_ms : choice_.before_ms) = at;
    } else if (name == "scope") {
        choice_.scope = search_scope_named(value);
        // An unknown name has already emptied the scope, dropping one read before; a refused
        // --after keeps its earlier time.
        if (!choice_.scope) {
            *err = "--scope takes all, host, session, directory or tree, not '" +
                   text_marked(value, TextMode::kBytes) + "'";
            return Read::kRefused;
        }
    } else {
        return Read::kNotAFilter;
    }
    return Read::kRead;
}

void filters_into_request(const FilterChoice& choice, SearchRequest* request) {
    request->filters.exit_code = choice.exit_code;
    request->filters.exit_code_not = choice.exit_code_not;
    request->filters.cwd = choice.cwd;
    request->filters.hostname = choice.hostname;
    request->filters.session = choice.session;
    request->filters.after_ms = choice.after_ms;
    request->filters.before_ms = choice.before_ms;
    // A scope not given becomes all here; the filters above are copied even when unset, clearing
    // what the request held.
    request->scope = choice.scope.value_or(SearchScope::kAll);
}
