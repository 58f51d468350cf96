// The search command's option parsing on any argument vector (the input split at zero
// bytes), then the search it describes on a small store: no memory fault, every text
// points into the vector, and the result respects the limit.
#include "fuzz_support.h"
#include "main.h"
#include "search.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::open_memory_store();
    const char* commands[] = {"ls", "git status", "make test", "echo 100%", "a_b", "'quoted'", "ls -la"};
    int64_t timestamp = 1700000000;
    for (const char* command : commands) {
        HistoryEntry entry{};
        entry.command = const_cast<char*>(command);
        entry.cwd = const_cast<char*>("/tmp");
        entry.hostname = const_cast<char*>("host");
        entry.username = const_cast<char*>("user");
        entry.shell = const_cast<char*>("bash");
        entry.session = const_cast<char*>("s1");
        entry.timestamp = timestamp++;
        if (!db_add_history(&entry)) abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments("search", data, size);
    fuzz::reset_option_parser();
    SearchOptions options;
    parse_search_options(arguments.count(), arguments.vector(), &options);
    const SearchFilter& filter = options.filter;
    for (const char* text : {filter.query, filter.cwd, filter.hostname, filter.session}) {
        if (!arguments.holds(text)) abort();
    }
    if (filter.offset != 0) abort();
    EntryList* list = search_perform(&filter);
    if (!list) abort();
    int32_t limit = filter.limit < 1 ? 100 : filter.limit;
    if (list->count < 0 || list->count > 7 || list->count > limit) abort();
    search_free_result(list);
    return 0;
}
