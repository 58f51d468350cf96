// The search command's option parsing on any argument vector (the input split at zero
// bytes), then the search it describes on a small store: no memory fault, every text
// comes from the vector, and the search succeeds within the limit.
#include "cli/query.h"
#include "fuzz_support.h"
#include "search/search.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* commands[] = {"ls", "git status", "make test", "echo 100%", "a_b", "'quoted'", "ls -la"};
    int64_t timestamp = 1700000000;
    for (const char* command : commands) {
        Entry entry;
        entry.command = command;
        entry.cwd = "/tmp";
        entry.hostname = "host";
        entry.username = "user";
        entry.shell = "bash";
        entry.session = "s1";
        entry.timestamp = timestamp++;
        std::string err;
        if (!fuzz::memory_store().add(entry, &err)) abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments("search", data, size);
    SearchArgs args;
    // A usage error or --help ends the command before any search.
    if (search_parse(arguments.count(), arguments.vector(), &args)) return 0;
    const SearchRequest& request = args.request;
    for (const auto& text : {std::optional<std::string>(request.query), request.cwd, request.hostname,
                             request.session}) {
        if (!arguments.holds(text)) abort();
    }
    if (request.offset != 0) abort();
    std::vector<Entry> entries;
    std::string err;
    if (!search_run(fuzz::memory_store(), request, &entries, &err)) abort();
    size_t limit = request.limit < 1 ? 100 : static_cast<size_t>(request.limit);
    if (entries.size() > 7 || entries.size() > limit) abort();
    return 0;
}
