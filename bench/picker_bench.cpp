// One picker key: search_run with the picker's limit of 100 on the database named by
// TARVIK_BENCH_DB, for each search given on the command line after the benchmark flags.
// A search is one argument: its filters as the search command takes them, then the query
// ("git", "--exit 0 git", "--host laptop --cwd /tmp", "--limit 20 --session S").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "search/search.h"
#include "store/store.h"
#include "utils.h"

namespace {

// The search that `text` describes: options and their values, split at blanks, then the
// query (the rest, its words joined by one blank).
std::optional<SearchRequest> parse_search(const std::string& text, std::string* err) {
    std::istringstream words(text);
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    SearchRequest request;
    request.limit = 100;
    size_t i = 0;
    for (; i < list.size() && list[i].rfind("--", 0) == 0; i++) {
        const std::string& name = list[i];
        if (name == "--reverse") {
            request.reverse = true;
            continue;
        }
        if (i + 1 == list.size()) {
            *err = "no value after " + name;
            return std::nullopt;
        }
        const std::string& value = list[++i];
        std::optional<int32_t> number = parse_int32(value.c_str());
        if (name == "--cwd") {
            request.filters.cwd = value;
        } else if (name == "--host") {
            request.filters.hostname = value;
        } else if (name == "--session") {
            request.filters.session = value;
        } else if (name == "--exit" && number) {
            request.filters.exit_code = *number;
        } else if (name == "--limit" && number) {
            request.limit = *number;
        } else {
            *err = "cannot read " + name + " " + value;
            return std::nullopt;
        }
    }
    for (; i < list.size(); i++) request.query += (request.query.empty() ? "" : " ") + list[i];
    return request;
}

void search_key(benchmark::State& state, const Store* store, SearchRequest request) {
    int64_t rows = 0;
    std::vector<Entry> entries;
    std::string err;
    for (auto _ : state) {
        if (!search_run(*store, request, &entries, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        rows = static_cast<int64_t>(entries.size());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* path = getenv("TARVIK_BENCH_DB");
    std::string err;
    std::optional<Store> store;
    if (path) store = Store::open(path, Store::Migrate::kNever, &err);
    if (!store) {
        fprintf(stderr, "TARVIK_BENCH_DB must name a history database%s%s\n", err.empty() ? "" : ": ", err.c_str());
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        std::optional<SearchRequest> request = parse_search(argv[i], &err);
        if (!request) {
            fprintf(stderr, "%s: %s\n", argv[i], err.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("key/") + argv[i]).c_str(), search_key, &*store, *request)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
