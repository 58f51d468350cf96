// The keystroke replay: what opening the picker and each key cost on a history database,
// in process, through the same calls the picker makes (the controller's controller_begin,
// controller_key and, while no key waits, controller_idle, their searches applied with
// search_run and search_run_kept as the picker applies them), for every scope, view, order
// and matching.
//
// The replay: commands of the history spread evenly over its newer nine tenths, each one
// that ran before (an earlier row holds the same text), from its own row's place (its
// host, session and directory). For each, the picker is opened (the store opened, the
// empty query's first screen) and the first k characters of one of the command's first
// five words are typed, k = 1 .. the word's length, one key each. A key's time is that of
// its first screen (controller_key and its searches); the count the picker makes after
// opening and between keys is timed apart.
// The figures are the 50th and 95th percentiles and the slowest, over every key of the
// replay, and the peak resident memory of the whole run.
//
//   TARVIK_BENCH_DB=history.db keys_bench [--commands N] [--seed S] [--only TEXT] [--json]
// (`--only` keeps the settings whose label holds TEXT, "scope tree" or "fuzzy").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sqlite3.h>
#include <sys/resource.h>
#include <vector>

#include "ui/picker_controller.h"
#include "search/search.h"
#include "store/store.h"

namespace {

struct Options {
    std::string db;
    int commands = 120;
    uint64_t seed = 1;
    std::string only;
    bool json = false;
};

// One command to recall and where it is typed from.
struct Recall {
    std::string word;
    SearchPlace here;
};

struct Setting {
    SearchScope scope;
    bool unique;
    SearchOrder order;
    SearchMatch match;
};

std::string setting_label(const Setting& setting) {
    std::string label = std::string("scope ") + search_scope_name(setting.scope);
    label += setting.unique ? ", unique" : ", every run";
    label += setting.order == SearchOrder::kNewest ? ", newest" : ", context";
    label += setting.match == SearchMatch::kSubstring ? ", substring" : ", fuzzy";
    return label;
}

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::vector<std::string> first_words(const std::string& command, size_t most) {
    std::vector<std::string> words;
    size_t at = 0;
    while (words.size() < most) {
        while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) at++;
        size_t end = at;
        while (end < command.size() && command[end] != ' ' && command[end] != '\t') end++;
        if (end == at) break;
        words.push_back(command.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string column(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// The commands to recall: rows at even steps over the newer nine tenths of the ids, each
// kept when an earlier row holds its text.
bool choose_recalls(const Store& store, const Options& options, std::vector<Recall>* out, std::string* err) {
    sqlite3* db = store.connection();
    std::optional<int64_t> top = query_int(db, "SELECT coalesce(max(id), 0) FROM history;");
    if (!top || *top == 0) {
        *err = "the history has no rows";
        return false;
    }
    Statement row(db, "SELECT command, hostname, session, cwd FROM history WHERE id >= ? ORDER BY id LIMIT 1;");
    Statement before(db, "SELECT 1 FROM history WHERE command = ? AND id < ? LIMIT 1;");
    if (!row.ok() || !before.ok()) {
        *err = sqlite3_errmsg(db);
        return false;
    }
    int64_t first = *top / 10 + 1;
    int tries = options.commands * 4;
    for (int i = 0; i < tries && static_cast<int>(out->size()) < options.commands; i++) {
        int64_t id = first + (*top - first) * i / tries;
        sqlite3_reset(row.get());
        sqlite3_bind_int64(row.get(), 1, id);
        if (sqlite3_step(row.get()) != SQLITE_ROW) continue;
        std::string command = column(row.get(), 0);
        sqlite3_reset(before.get());
        sqlite3_bind_text(before.get(), 1, command.data(), static_cast<int>(command.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(before.get(), 2, id);
        if (sqlite3_step(before.get()) != SQLITE_ROW) continue;
        std::vector<std::string> words = first_words(command, 5);
        if (words.empty()) continue;
        Recall recall;
        recall.word = words[mix(options.seed * 1000003 + static_cast<uint64_t>(id)) % words.size()];
        recall.here.hostname = column(row.get(), 1);
        recall.here.session = column(row.get(), 2);
        recall.here.directory = column(row.get(), 3);
        out->push_back(std::move(recall));
    }
    if (out->empty()) {
        *err = "no row of the history ran before";
        return false;
    }
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    std::vector<double> opens, keys, counts;
    int64_t failures = 0;
};

// The replay under one setting; a failed search counts and the replay goes on.
bool replay(const Options& options, const std::vector<Recall>& recalls, const Setting& setting, Figures* figures,
            std::string* err) {
    for (const Recall& recall : recalls) {
        auto opened = std::chrono::steady_clock::now();
        std::optional<Store> store = Store::open(options.db, Store::Migrate::kNever, err, Store::Access::kRead);
        if (!store) return false;
        store->set_busy_timeout(0);
        SearchRequest request;
        request.scope = setting.scope;
        request.unique = setting.unique;
        request.order = setting.order;
        request.match = setting.match;
        request.here = recall.here;
        SearchKept kept;
        PickerController controller = controller_open(request, "", TextMode::kUtf8);
        // As the picker applies its effects; the replay neither picks nor deletes.
        auto apply = [&](PickerEffect effect) {
            while (effect.kind == PickerEffect::Kind::kSearch) {
                PickerFound found;
                found.ok = effect.kept ? search_run_kept(*store, effect.request, &kept, &found.rows, &found.err)
                                       : search_run(*store, effect.request, &found.rows, &found.err);
                // A failure of the picker's own searches shows in its state; this one is the
                // search for any row at all, for the empty screen.
                if (!found.ok && !effect.kept) figures->failures++;
                effect = controller_found(&controller, std::move(found));
            }
        };
        const PickerState& state = controller.state;
        apply(controller_begin(&controller));
        figures->opens.push_back(since_ms(opened));
        if (!state.error.empty()) figures->failures++;
        // The picker counts the empty query's matches, too, before the first key comes.
        if (controller_idle_work(controller)) {
            auto counting = std::chrono::steady_clock::now();
            apply(controller_idle(&controller));
            figures->counts.push_back(since_ms(counting));
        }
        for (char c : recall.word) {
            auto pressed = std::chrono::steady_clock::now();
            apply(controller_key(&controller, PickerInput{PickerKey::kInsert, std::string(1, c)}));
            figures->keys.push_back(since_ms(pressed));
            if (!state.error.empty()) figures->failures++;
            if (controller_idle_work(controller)) {
                auto counting = std::chrono::steady_clock::now();
                apply(controller_idle(&controller));
                figures->counts.push_back(since_ms(counting));
            }
        }
    }
    return true;
}

double peak_rss_mb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const char* db = getenv("TARVIK_BENCH_DB")) options.db = db;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        bool has_value = i + 1 < argc;
        if (name == "--commands" && has_value) {
            options.commands = atoi(argv[++i]);
        } else if (name == "--seed" && has_value) {
            options.seed = strtoull(argv[++i], nullptr, 10);
        } else if (name == "--only" && has_value) {
            options.only = argv[++i];
        } else if (name == "--json") {
            options.json = true;
        } else {
            fprintf(stderr, "usage: TARVIK_BENCH_DB=FILE %s [--commands N] [--seed S] [--only TEXT] [--json]\n",
                    argv[0]);
            return 2;
        }
    }
    if (options.db.empty() || options.commands < 1) {
        fprintf(stderr, "TARVIK_BENCH_DB must name a history database\n");
        return 2;
    }
    std::string err;
    std::vector<Recall> recalls;
    {
        std::optional<Store> store = Store::open(options.db, Store::Migrate::kNever, &err, Store::Access::kRead);
        if (!store || !choose_recalls(*store, options, &recalls, &err)) {
            fprintf(stderr, "%s: %s\n", options.db.c_str(), err.c_str());
            return 1;
        }
    }
    std::vector<Setting> settings;
    for (SearchMatch match : {SearchMatch::kSubstring, SearchMatch::kFuzzy}) {
        for (SearchOrder order : {SearchOrder::kNewest, SearchOrder::kContext}) {
            for (bool unique : {false, true}) {
                for (SearchScope scope : {SearchScope::kAll, SearchScope::kHost, SearchScope::kSession,
                                          SearchScope::kDirectory, SearchScope::kTree}) {
                    Setting setting{scope, unique, order, match};
                    if (setting_label(setting).find(options.only) != std::string::npos) settings.push_back(setting);
                }
            }
        }
    }
    size_t keys = 0;
    for (const Recall& recall : recalls) keys += recall.word.size();
    if (!options.json) {
        printf("%zu commands, %zu keys each setting\n\n", recalls.size(), keys);
        printf("| Setting | open p95 | key p50 | key p95 | key max | count p95 | failures |\n");
        printf("|---|---|---|---|---|---|---|\n");
    }
    for (const Setting& setting : settings) {
        Figures figures;
        if (!replay(options, recalls, setting, &figures, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        std::string label = setting_label(setting);
        if (options.json) {
            printf("{\"setting\": \"%s\", \"fuzzy\": %s, \"keys\": %zu, \"open_p95\": %.3f, \"key_p50\": %.3f,"
                   " \"key_p95\": %.3f, \"key_max\": %.3f, \"count_p95\": %.3f, \"failures\": %lld}\n",
                   label.c_str(), setting.match == SearchMatch::kFuzzy ? "true" : "false", figures.keys.size(),
                   percentile(figures.opens, 0.95), percentile(figures.keys, 0.5), percentile(figures.keys, 0.95),
                   percentile(figures.keys, 1.0), percentile(figures.counts, 0.95),
                   static_cast<long long>(figures.failures));
        } else {
            printf("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %lld |\n", label.c_str(),
                   percentile(figures.opens, 0.95), percentile(figures.keys, 0.5), percentile(figures.keys, 0.95),
                   percentile(figures.keys, 1.0), percentile(figures.counts, 0.95),
                   static_cast<long long>(figures.failures));
        }
        fflush(stdout);
    }
    if (options.json) {
        printf("{\"peak_rss_mb\": %.1f}\n", peak_rss_mb());
    } else {
        printf("\npeak RSS %.1f MB\n", peak_rss_mb());
    }
    return 0;
}
