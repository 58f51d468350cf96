// `tarvik delete`: the rows are chosen as a search chooses them (its filters, its scope,
// the ids), the text matched literally, and shown before anything goes: what is shown is
// exactly what Store::erase removes, with every copy of its text. Nothing is removed
// without a yes, from the terminal or from --yes; without criteria nothing is chosen
// unless --all says every row. With --secrets the rows are those whose command holds a
// secret (beside any other criteria), and they are shown masked: the secret never reaches
// the terminal.
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "cli/commands.h"
#include "cli/filters.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/store_open.h"
#include "config.h"
#include "search/secrets_scan.h"
#include "shell/erase_purges.h"
#include "ui/output.h"
#include "utils.h"

namespace {

// A delete waits for another writer (a large import) no longer than any other command.
constexpr int kDeleteLockWaitMs = 10000;

// "12,15-20" as ranges, both ends included; none for anything else (an empty part, a
// number below 1, a range that runs backwards).
std::optional<std::vector<std::pair<int64_t, int64_t>>> parse_id_list(std::string_view text) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    auto number = [](std::string_view digits) -> std::optional<int64_t> {
        if (digits.empty() || digits.size() > 18) return std::nullopt;
        int64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value < 1) return std::nullopt;
        return value;
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(at, end - at);
        size_t dash = part.find('-');
        std::optional<int64_t> low = number(part.substr(0, dash));
        std::optional<int64_t> high = dash == std::string_view::npos ? low : number(part.substr(dash + 1));
        if (!low || !high || *high < *low) return std::nullopt;
        ranges.emplace_back(*low, *high);
        at = end + 1;
    }
    return ranges;
}

// What the delete command reads from its vector.
struct DeleteArgs {
    SearchRequest request;
    bool yes = false, dry_run = false, all = false, secrets = false;
    bool filtered = false;  // a text, ids or a filter beside --secrets
};

std::optional<int> delete_parse(int argc, char** argv, DeleteArgs* out) {
    const Command& command = kDeleteCommand;
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(command, argc, argv, &parsed)) return status;
    SearchRequest& request = out->request;
    request.here = search_place_here();
    auto usage_error = [&](const std::string& message) { return cli_usage_error(command, argv[0], message); };
    FilterReader filters(request.here.directory);
    std::vector<std::pair<int64_t, int64_t>> id_ranges;
    for (const ParsedOption& option : parsed.options) {
        std::string_view name = option.spec->name;
        const std::string& value = option.value;
        std::string why;
        FilterReader::Read read = filters.read(option, &why);
        if (read == FilterReader::Read::kRefused) return usage_error(why);
        if (read == FilterReader::Read::kRead) continue;
        if (name == "id") {
            std::optional<std::vector<std::pair<int64_t, int64_t>>> ranges = parse_id_list(value);
            if (!ranges) {
                return usage_error("--id takes ids and ranges of ids, such as 12,15-20, not '" +
                                   text_marked(value, TextMode::kBytes) + "'");
            }
            id_ranges.insert(id_ranges.end(), ranges->begin(), ranges->end());
        } else if (name == "yes") {
            out->yes = true;
        } else if (name == "dry-run") {
            out->dry_run = true;
        } else if (name == "all") {
            out->all = true;
        } else if (name == "secrets") {
            out->secrets = true;
        }
    }
    if (id_ranges.size() > kMostIdRanges) {
        return usage_error("--id takes at most " + std::to_string(kMostIdRanges) + " ids and ranges");
    }
    // The words make one text, as they were typed apart or quoted together.
    for (const std::string& word : parsed.operands) {
        if (!request.query.empty()) request.query += ' ';
        request.query += word;
    }
    request.literal = true;
    request.reverse = true;
    request.limit = INT32_MAX;
    bool chosen = !request.query.empty() || !id_ranges.empty() || filters.choice().narrows();
    filters_into_request(filters.choice(), &request);
    request.filters.id_ranges = std::move(id_ranges);
    out->filtered = chosen;
    if (!chosen && !out->all && !out->secrets) {
        return usage_error("say which entries to delete: a text, --id or a filter (--all deletes every entry)");
    }
    return std::nullopt;
}

std::string shown_time(int64_t timestamp) {
    char when[64];
    time_t seconds = static_cast<time_t>(timestamp);
    // localtime_r reads the zone once; localtime looks at /etc/localtime again for each row.
    struct tm local = {};
    if (!localtime_r(&seconds, &local) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        snprintf(when, sizeof when, "%" PRId64, timestamp);
    }
    return when;
}

const char* entries_word(size_t count) { return count == 1 ? "entry" : "entries"; }

// A line from the terminal on standard input; true for y or yes in any case.
bool answered_yes() {
    char line[64];
    if (!fgets(line, sizeof line, stdin)) return false;
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) {
        answer.pop_back();
    }
    for (char& c : answer) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return answer == "y" || answer == "yes";
}

// Narrows `entries` (every row when not `filtered`) to those whose command holds a secret,
// each command replaced by its masked form, so that nothing after this sees the secret.
bool secret_entries(const Store& store, bool filtered, std::vector<Entry>* entries, std::string* err) {
    std::vector<std::string> problems;
    Settings settings = config_load(&problems);
    for (const std::string& problem : problems) print_message("%s\n", problem.c_str());
    SecretFilter filter(std::move(settings.record.secret_patterns), std::move(settings.record.ignore));
    std::vector<SecretRow> rows;
    {
        ProgressLine progress("\r\033[KLooking for secrets: %d%%");
        if (!secrets_scan(store, filter, &rows, err, progress.callback())) return false;
    }
    if (!filtered) {
        // The rows themselves, read by id, a batch of ids at a time.
        entries->clear();
        for (size_t at = 0; at < rows.size(); at += kMostIdRanges) {
            SearchRequest request;
            for (size_t i = at; i < rows.size() && i < at + kMostIdRanges; i++) {
                request.filters.id_ranges.emplace_back(rows[i].id, rows[i].id);
            }
            request.reverse = true;
            request.limit = INT32_MAX;
            std::vector<Entry> batch;
            if (!search_run(store, request, &batch, err)) return false;
            for (Entry& entry : batch) entries->push_back(std::move(entry));
        }
    }
    std::unordered_map<int64_t, std::string*> masked;
    for (SecretRow& row : rows) masked.emplace(row.id, &row.masked);
    std::vector<Entry> found;
    for (Entry& entry : *entries) {
        auto at = masked.find(entry.id);
        if (at == masked.end()) continue;
        entry.command = std::move(*at->second);
        found.push_back(std::move(entry));
    }
    *entries = std::move(found);
    return true;
}

int cmd_delete(int argc, char** argv) {
    DeleteArgs args;
    if (std::optional<int> status = delete_parse(argc, argv, &args)) return *status;
    // A dry run only reads, also a history that cannot be written.
    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree,
                                                args.dry_run ? Store::Access::kRead : Store::Access::kWrite);
    if (!store) return 1;
    if (!args.dry_run && !store->writable()) {
        print_message("%s Nothing was deleted.\n",
                store->read_only() ? "The history database could only be opened read-only."
                                   : "The history database is of a newer schema version than this tarvik's.");
        return 1;
    }
    std::vector<Entry> entries;
    std::string err;
    if ((!args.secrets || args.filtered) && !search_run(*store, args.request, &entries, &err)) {
        if (std::optional<std::string> damage = store->damage(err)) err = *damage;
        print_message("%s\nNothing was deleted.\n", err.c_str());
        return 1;
    }
    if (args.secrets && !secret_entries(*store, args.filtered, &entries, &err)) {
        if (std::optional<std::string> damage = store->damage(err)) err = *damage;
        print_message("%s\nNothing was deleted.\n", err.c_str());
        return 1;
    }
    if (entries.empty()) {
        printf("No entry matches; nothing to delete.\n");
        return 0;
    }
    StdoutText shown;
    for (const Entry& entry : entries) {
        if (output_failed()) break;
        // With --secrets the command is already masked.
        printf("%" PRId64 "  %s  %s\n", entry.id, shown_time(entry.timestamp).c_str(), shown(entry.command).c_str());
    }
    if (args.dry_run) {
        printf("%zu %s would be deleted (dry run).\n", entries.size(), entries_word(entries.size()));
        return 0;
    }
    if (!args.yes) {
        if (isatty(STDIN_FILENO) != 1) {
            print_message(
                    "tarvik delete: %zu %s chosen, nothing deleted: standard input is no terminal to ask on "
                    "(--yes deletes without asking)\n",
                    entries.size(), entries_word(entries.size()));
            return 1;
        }
        fflush(stdout);
        if (entries.size() == 1) {
            print_message("Delete this entry and every copy of its text? [y/N] ");
        } else {
            print_message("Delete these %zu entries and every copy of their text? [y/N] ", entries.size());
        }
        fflush(stderr);
        if (!answered_yes()) {
            printf("Nothing was deleted.\n");
            return 1;
        }
    }
    std::vector<int64_t> ids;
    ids.reserve(entries.size());
    for (const Entry& entry : entries) ids.push_back(entry.id);
    EraseReport report;
    if (!store->erase(ids, kDeleteLockWaitMs, erase_purges(state_dir()), &report, &err)) {
        print_message("%s\n", err.c_str());
        return 1;
    }
    printf("Deleted %" PRId64 " %s.\n", report.removed, entries_word(static_cast<size_t>(report.removed)));
    if (!err.empty()) {
        print_message("%s\n", err.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

const Command kDeleteCommand = {
    .name = "delete",
    .summary = "Delete entries and every copy of their text",
    .usage = "[OPTIONS] [QUERY]",
    .options = [] {
        // The ids, the filters, then its own.
        std::vector<OptionSpec> options = {{"id", 0, "LIST", "Only the entries with these ids: 12,15-20"}};
        std::vector<OptionSpec> filters = filter_options();
        options.insert(options.end(), filters.begin(), filters.end());
        options.insert(options.end(), {
            scope_option(),
            {"yes", 'y', nullptr, "Delete without asking"},
            {"dry-run", 'n', nullptr, "Only show what would be deleted"},
            {"secrets", 0, nullptr, "Only entries that hold a secret, shown masked"},
            {"all", 0, nullptr, "Delete every entry when no text, id or filter is given"},
        });
        return options;
    }(),
    .handler = cmd_delete,
    .opens = Opens::kWrite,
};
