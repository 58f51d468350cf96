// The filter options that search, list, delete and stats share (--exit, --failed, --cwd,
// --host, --session, --after, --before, and --scope): their specs and their one reader,
// which turns them into a FilterChoice, and the one function that puts a choice into a
// search's request. The commands' own options are theirs to read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/options.h"
#include "search/search.h"

// What the filter options chose; a default FilterChoice chooses nothing. A filter is added
// here, in filter_options() and in FilterReader::read, and put into the request by
// filters_into_request.
struct FilterChoice {
    std::optional<int32_t> exit_code, exit_code_not;
    std::optional<std::string> cwd, hostname, session;
    std::optional<int64_t> after_ms, before_ms;  // epoch milliseconds
    std::optional<SearchScope> scope;            // none: not given (all)
    bool operator==(const FilterChoice&) const = default;
    // Whether it narrows the rows at all: a scope of all does not.
    bool narrows() const;
};

// The filters' options, in the order their help lists them (--scope is not among them:
// it stands with the output's options).
std::vector<OptionSpec> filter_options();
// --scope, as search, list and delete take it.
OptionSpec scope_option();

// Reads one command line's filter options, each option as it comes, so that the first
// usage error in the vector is the one said.
class FilterReader {
public:
    // `directory` is the one a relative --cwd is read from; the clock is read now, once, so
    // that every time of the command line counts from the same moment.
    explicit FilterReader(std::string directory);

    enum class Read { kNotAFilter, kRead, kRefused };
    // kNotAFilter for an option that is the command's own; kRefused, with the usage
    // error's message in `err`, for a value a filter cannot take.
    Read read(const ParsedOption& option, std::string* err);

    const FilterChoice& choice() const { return choice_; }
    int64_t now_ms() const { return now_ms_; }

private:
    std::string directory_;
    int64_t now_ms_;
    FilterChoice choice_;
};

// The choice into the request's fields, the one place that knows them.
void filters_into_request(const FilterChoice& choice, SearchRequest* request);
