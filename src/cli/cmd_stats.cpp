// `tarvik stats [-t N] [--view VIEW]... [--json] [--after WHEN] [--before WHEN]`: what the
// history holds, as views: the most frequent commands (the table scripts have always read),
// a heat map of the hours of the week, the directories, the hosts, and the commands that
// fail most. On a terminal every view is shown, elsewhere the table alone, unless --view
// names others; --json gives the chosen views (all by default) as one object. Bars and
// shades are block characters under a UTF-8 locale, ASCII under any other.
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/filters.h"
#include "cli/options.h"
#include "cli/store_open.h"
#include "search/stats.h"
#include "store/failure_log.h"
#include "ui/output.h"
#include "utils.h"

namespace {

// Also what a count below 1 means.
constexpr int32_t kDefaultTop = 10;
constexpr int kBarWidth = 24;
constexpr int kDays = 7, kHours = 24;

enum class View { kTop, kHours, kDirectories, kHosts, kFailures };

struct ViewName {
    const char* name;
    View view;
};

// In the order they are shown.
constexpr ViewName kViews[] = {
    {"top", View::kTop}, {"hours", View::kHours}, {"directories", View::kDirectories},
    {"hosts", View::kHosts}, {"failures", View::kFailures},
};

struct StatsOptions {
    int32_t top = kDefaultTop;
    std::vector<View> views;  // empty: the default for where the output goes
    bool json = false;
    StatsRange range;
};

// The characters a view is drawn with.
struct Glyphs {
    // A cell of the heat map, from none to the most: five shades.
    std::array<const char*, 5> shades;
    // A bar's full cell, and its partial cells in eighths (index 1 to 7); ASCII has none.
    const char* full;
    std::array<const char*, 8> eighths;
};

constexpr Glyphs kUtf8Glyphs = {{" ", "\u2591", "\u2592", "\u2593", "\u2588"},
                                "\u2588",
                                {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"}};
constexpr Glyphs kAsciiGlyphs = {{" ", ".", ":", "+", "#"}, "#", {"", "", "", "", "", "", "", ""}};

// Whether the user's locale encodes UTF-8, read with the process's locale set to it for a
// moment and then put back, so that nothing else sees the change.
bool locale_is_utf8() {
    std::string saved = setlocale(LC_CTYPE, nullptr) ? setlocale(LC_CTYPE, nullptr) : "C";
    bool utf8 = false;
    if (setlocale(LC_CTYPE, "")) {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset && strcmp(codeset, "UTF-8") == 0;
    }
    setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

// False after printing the message for a bad value.
bool add_views(const std::string& value, std::vector<View>* views) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const ViewName& entry : kViews) {
            if (name == entry.name || name == "all") {
                if (std::find(views->begin(), views->end(), entry.view) == views->end()) views->push_back(entry.view);
                known = true;
            }
        }
        if (!known) {
            print_message("stats: unknown view '%s' (top, hours, directories, hosts, failures or all)\n",
                    name.c_str());
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// The options into `out`; the exit status when they end the command. --after and --before
// are the shared filters' (filters.h), read by their reader.
std::optional<int> read_options(const ParsedArgs& args, StatsOptions* out) {
    FilterReader filters(search_place_here().directory);
    for (const ParsedOption& option : args.options) {
        const char* name = option.spec->name;
        std::string why;
        FilterReader::Read read = filters.read(option, &why);
        if (read == FilterReader::Read::kRefused) {
            print_message("stats: %s\n", why.c_str());
            return 2;
        }
        if (read == FilterReader::Read::kRead) continue;
        // The last count given counts; cli_parse has checked that each one is a number.
        if (strcmp(name, "top") == 0) {
            out->top = parse_int32(option.value.c_str()).value_or(kDefaultTop);
        } else if (strcmp(name, "view") == 0) {
            if (!add_views(option.value, &out->views)) return 2;
        } else if (strcmp(name, "json") == 0) {
            out->json = true;
        }
    }
    out->range.after_ms = filters.choice().after_ms;
    out->range.before_ms = filters.choice().before_ms;
    if (out->top < 1) out->top = kDefaultTop;
    return std::nullopt;
}

// The rows of each day of the week (Monday first) and hour, in local time.
using HeatMap = std::array<std::array<int64_t, kHours>, kDays>;

HeatMap heat_map(const std::vector<QuarterCount>& quarters) {
    HeatMap map{};
    for (const QuarterCount& quarter : quarters) {
        time_t start = static_cast<time_t>(quarter.start);
        struct tm local {};
        if (!localtime_r(&start, &local)) continue;
        map[(local.tm_wday + 6) % kDays][local.tm_hour] += quarter.count;
    }
    return map;
}

// A bar of `count` against `most` (the full width), padded with blanks to kBarWidth cells:
// printf pads bytes, and a block character is three of them. Anything above none shows.
std::string bar(int64_t count, int64_t most, const Glyphs& glyphs) {
    int64_t eighths = most <= 0 || count <= 0 ? 0 : std::max<int64_t>(1, count * kBarWidth * 8 / most);
    std::string out;
    int64_t cells = eighths / 8;
    for (int64_t cell = 0; cell < cells; cell++) out += glyphs.full;
    if (int64_t rest = eighths % 8; rest > 0) {
        // ASCII has no part of a cell: the part shows as a whole one.
        out += glyphs.eighths[rest][0] ? glyphs.eighths[rest] : glyphs.full;
        cells++;
    }
    return out + std::string(static_cast<size_t>(kBarWidth - cells), ' ');
}

// "12.5%": one decimal, enough to tell 1 in 300 from none.
std::string percent(int64_t part, int64_t whole) {
    char text[32];
    snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

// A directory under the home directory as "~/...", as the picker shows it.
std::string shown_directory(const std::string& directory, const std::optional<std::string>& home) {
    if (home && !home->empty() && *home != "/" &&
        (directory == *home || (directory.starts_with(*home) && directory[home->size()] == '/'))) {
        std::string shown = "~";
        shown.append(directory, home->size(), std::string::npos);
        return shown;
    }
    return directory;
}

void print_top(int32_t top, const std::vector<CommandCount>& rows, const StdoutText& shown) {
    printf("Top %d commands:\n", top);
    printf("%-10s %s\n", "Count", "Command");
    printf("------------------------\n");
    for (const CommandCount& row : rows) {
        if (output_failed()) break;
        printf("%-10lld %s\n", static_cast<long long>(row.count), shown(row.command).c_str());
    }
}

void print_heat_map(const HeatMap& map, const Glyphs& glyphs) {
    static const char* const kDayNames[kDays] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    int64_t most = 0, total = 0;
    for (const auto& day : map) {
        for (int64_t count : day) {
            most = std::max(most, count);
            total += count;
        }
    }
    printf("Commands by day and hour (local time):\n");
    if (total == 0) {
        printf("No command with a time in this range.\n");
        return;
    }
    // Two columns an hour; the hours are labelled every three.
    std::string labels = "    ";
    for (int hour = 0; hour < kHours; hour += 3) {
        std::string label = std::to_string(hour);
        labels += label + (hour + 3 < kHours ? std::string(6 - label.size(), ' ') : "");
    }
    printf("%s\n", labels.c_str());
    for (int day = 0; day < kDays; day++) {
        std::string row = std::string(kDayNames[day]) + " ";
        for (int hour = 0; hour < kHours; hour++) {
            int64_t count = map[day][hour];
            // None is blank; the rest in four steps of the busiest hour.
            size_t shade = count == 0 ? 0 : static_cast<size_t>(1 + (count * 4 - 1) / most);
            row += glyphs.shades[std::min<size_t>(shade, 4)];
            row += glyphs.shades[std::min<size_t>(shade, 4)];
        }
        int64_t day_total = 0;
        for (int64_t count : map[day]) day_total += count;
        printf("%s  %lld\n", row.c_str(), static_cast<long long>(day_total));
    }
    printf("    %s%s%s%s fewer to more; the busiest hour has %lld\n", glyphs.shades[1], glyphs.shades[2],
           glyphs.shades[3], glyphs.shades[4], static_cast<long long>(most));
}

void print_names(const char* title, const std::vector<NameCount>& rows, const Glyphs& glyphs, const StdoutText& shown,
                 const std::optional<std::string>& home, bool directories) {
    printf("%s:\n", title);
    if (rows.empty()) printf("None in this range.\n");
    int64_t most = rows.empty() ? 0 : rows.front().count;
    for (const NameCount& row : rows) {
        if (output_failed()) break;
        std::string name = directories ? shown_directory(row.name, home) : row.name;
        printf("%10lld %s %s\n", static_cast<long long>(row.count), bar(row.count, most, glyphs).c_str(),
               shown(name).c_str());
    }
}

void print_failures(const std::vector<CommandFailures>& rows, const Glyphs& glyphs, const StdoutText& shown) {
    printf("Failures (failed of runs):\n");
    if (rows.empty()) printf("None in this range.\n");
    for (const CommandFailures& row : rows) {
        if (output_failed()) break;
        // The bar is the rate: a full bar fails every time.
        std::string counts = std::to_string(row.failed) + "/" + std::to_string(row.runs);
        printf("%12s %6s %s %s\n", counts.c_str(), percent(row.failed, row.runs).c_str(),
               bar(row.failed, row.runs, glyphs).c_str(), shown(row.command).c_str());
    }
}

// One view's rows, read from the store; false after `err` is set.
struct Gathered {
    std::vector<CommandCount> top;
    HeatMap hours{};
    std::vector<NameCount> directories, hosts;
    std::vector<CommandFailures> failures;
};

bool gather(const Store& store, const StatsOptions& options, View view, Gathered* out, std::string* err) {
    switch (view) {
    case View::kTop:
        return stats_top_commands(store, options.top, options.range, &out->top, err);
    case View::kHours: {
        std::vector<QuarterCount> quarters;
        if (!stats_by_quarter_hour(store, options.range, &quarters, err)) return false;
        out->hours = heat_map(quarters);
        return true;
    }
    case View::kDirectories:
        return stats_top_directories(store, options.top, options.range, &out->directories, err);
    case View::kHosts:
        return stats_top_hosts(store, options.top, options.range, &out->hosts, err);
    case View::kFailures:
        return stats_top_failures(store, options.top, options.range, &out->failures, err);
    }
    return false;
}

nlohmann::json optional_ms(const std::optional<int64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json to_json(const StatsOptions& options, const Gathered& data) {
    using nlohmann::json;
    json out = json::object();
    out["after"] = optional_ms(options.range.after_ms);
    out["before"] = optional_ms(options.range.before_ms);
    for (View view : options.views) {
        switch (view) {
        case View::kTop:
            out["top"] = json::array();
            for (const CommandCount& row : data.top) out["top"].push_back({{"command", row.command}, {"count", row.count}});
            break;
        case View::kHours:
            out["hours"] = json::array();
            for (const auto& day : data.hours) out["hours"].push_back(day);
            break;
        case View::kDirectories:
            out["directories"] = json::array();
            for (const NameCount& row : data.directories) {
                out["directories"].push_back({{"directory", row.name}, {"count", row.count}});
            }
            break;
        case View::kHosts:
            out["hosts"] = json::array();
            for (const NameCount& row : data.hosts) out["hosts"].push_back({{"host", row.name}, {"count", row.count}});
            break;
        case View::kFailures:
            out["failures"] = json::array();
            for (const CommandFailures& row : data.failures) {
                out["failures"].push_back({{"command", row.command}, {"runs", row.runs}, {"failed", row.failed}});
            }
            break;
        }
    }
    return out;
}

int cmd_stats(int argc, char** argv) {
    ParsedArgs args;
    if (auto status = cli_parse(kStatsCommand, argc, argv, &args)) return *status;
    StatsOptions options;
    if (auto status = read_options(args, &options)) {
        cli_print_usage(kStatsCommand, stderr);
        return *status;
    }
    if (options.views.empty()) {
        if (options.json || isatty(STDOUT_FILENO) == 1) {
            for (const ViewName& entry : kViews) options.views.push_back(entry.view);
        } else {
            options.views.push_back(View::kTop);
        }
    }
    // Shown in the order of kViews, whatever the order they were named in.
    std::sort(options.views.begin(), options.views.end());
    if (std::optional<std::string> state = state_dir(); state && failure_log_unread(*state)) {
        print_message("%s\n", kFailureNotice);
    }

    std::optional<Store> store = cli_open_store(Store::Migrate::kIfLockFree, Store::Access::kRead);
    if (!store) return 1;
    Gathered data;
    for (View view : options.views) {
        std::string err;
        if (!gather(*store, options, view, &data, &err)) {
            print_message("%s\n", store->damage(err).value_or(err).c_str());
            return 1;
        }
    }
    if (options.json) {
        // Bytes that are not UTF-8 (a command can hold any) become U+FFFD rather than failing.
        std::string text = to_json(options, data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        printf("%s\n", text.c_str());
        return 0;
    }
    const Glyphs& glyphs = locale_is_utf8() ? kUtf8Glyphs : kAsciiGlyphs;
    StdoutText shown;
    std::optional<std::string> home = home_dir();
    bool first = true;
    for (View view : options.views) {
        if (!first) printf("\n");
        first = false;
        switch (view) {
        case View::kTop:
            print_top(options.top, data.top, shown);
            break;
        case View::kHours:
            print_heat_map(data.hours, glyphs);
            break;
        case View::kDirectories:
            print_names("Directories", data.directories, glyphs, shown, home, true);
            break;
        case View::kHosts:
            print_names("Hosts", data.hosts, glyphs, shown, home, false);
            break;
        case View::kFailures:
            print_failures(data.failures, glyphs, shown);
            break;
        }
    }
    return 0;
}

}  // namespace

const Command kStatsCommand = {
    .name = "stats",
    .summary = "Show statistics",
    .usage = "[OPTIONS]",
    .options = {{"top", 't', "N", "Show N rows in each view but hours (default 10)", true},
                {"view", 0, "VIEW", "top, hours, directories, hosts, failures or all; a comma list, repeatable"},
                {"json", 0, nullptr, "The views as one JSON object"},
                // The shared filters' names, with help of their own: stats counts commands.
                {"after", 0, "WHEN", "Only commands run at or after WHEN"},
                {"before", 0, "WHEN", "Only commands run before WHEN"}},
    .handler = cmd_stats,
    .opens = Opens::kReadOnly,
};
