// The search command's option parsing on any argument vector (the input split at zero
// bytes), then the search it describes on a small store: no memory fault, every text
// comes from the vector, and the search succeeds within the limit.
#include <algorithm>
#include <vector>

#include "cli/query.h"
#include "fuzz_support.h"
#include "search/search.h"
#include "utils.h"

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
    for (const auto& text : {request.filters.hostname, request.filters.session}) {
        if (!arguments.holds(text)) abort();
    }
    // Each piece of `text` between two `separator`s comes from one word, or (a directory
    // read from the working directory or the home) from `places`.
    auto pieces_held = [&](const std::string& text, char separator, const std::vector<std::string>& places) {
        for (size_t at = 0; at <= text.size();) {
            size_t end = std::min(text.find(separator, at), text.size());
            std::string piece = text.substr(at, end - at);
            bool from_a_place = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                return place.find(piece) != std::string::npos;
            });
            if (!arguments.holds(piece) && !from_a_place) return false;
            at = end + 1;
        }
        return true;
    };
    // The query is the words after the options joined by spaces.
    if (!pieces_held(request.query, ' ', {})) abort();
    // --cwd is read as a path: a relative one from the working directory, "~" from the
    // home, and "." , ".." and doubled slashes folded, which only drops pieces.
    if (request.filters.cwd && !pieces_held(*request.filters.cwd, '/', {request.here.directory, home_dir().value_or("")})) abort();
    if (request.offset != 0) abort();
    std::vector<Entry> entries;
    std::string err;
    if (!search_run(fuzz::memory_store(), request, &entries, &err)) abort();
    size_t limit = request.limit < 1 ? 100 : static_cast<size_t>(request.limit);
    if (entries.size() > 7 || entries.size() > limit) abort();
    return 0;
}
