// What search and list read from their vectors: the request (the shared filters through
// their reader, the query's words, the picker's ways), the page and the output's form.
// How the rows are then found and printed is the commands' own.
#pragma once
#include <cstdint>
#include <optional>

#include "cli/command.h"
#include "search/search.h"
#include "ui/format.h"

struct SearchArgs {
    SearchRequest request;
    bool interactive = false;
    // --limit as given; none: search's default page, or every row for list.
    std::optional<int32_t> limit;
    EntryFormat format;
};

// The options of search and list: their own first, then the filters and the output's.
std::vector<OptionSpec> query_options(std::vector<OptionSpec> own, OptionSpec limit, OptionSpec reverse);

// The search command's parsing (cli_parse), into `out`; the exit status when it ends the command.
std::optional<int> search_parse(int argc, char** argv, SearchArgs* out);
// The same for list, whose order is oldest first (--reverse: newest first) and whose lines
// start with the row's id.
std::optional<int> list_parse(int argc, char** argv, SearchArgs* out);
