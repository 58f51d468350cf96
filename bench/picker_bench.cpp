// One picker key: search_perform with the picker's limit of 100 on the database named by
// TARVIK_BENCH_DB, for each query given on the command line after the benchmark flags.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db.h"
#include "search.h"

namespace {

void search_key(benchmark::State& state, std::string query) {
    SearchFilter filter{};
    filter.query = query.c_str();
    filter.exit_code = -1;
    filter.limit = 100;
    int64_t rows = 0;
    for (auto _ : state) {
        EntryList* list = search_perform(&filter);
        if (!list) {
            state.SkipWithError("search failed");
            return;
        }
        rows = list->count;
        search_free_result(list);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* path = getenv("TARVIK_BENCH_DB");
    if (!path || !db_init(path)) {
        fprintf(stderr, "TARVIK_BENCH_DB must name a history database\n");
        return 1;
    }
    std::vector<std::string> queries(argv + 1, argv + argc);
    for (const std::string& query : queries) {
        benchmark::RegisterBenchmark(("key/" + query).c_str(), search_key, query)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    db_close();
    return 0;
}
