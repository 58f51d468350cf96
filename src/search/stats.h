// The counts `tarvik stats` shows, read from the store's connection: the most frequent
// commands, the rows per quarter of an hour, the busiest directories and hosts, the
// commands that fail most. It reads the history and writes nothing; it knows nothing of
// how the counts are drawn.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

// One distinct command and how often it ran.
struct CommandCount {
    std::string command;
    int64_t count = 0;
};

// The rows statistics count: those of a time range, in epoch milliseconds (after
// inclusive, before exclusive), either end open when not given. A row's time is its
// seconds, so a row counts when its second starts inside the range.
struct StatsRange {
    std::optional<int64_t> after_ms, before_ms;
};

// One directory or host and how many rows name it.
struct NameCount {
    std::string name;
    int64_t count = 0;
};

// One command with how often it ran and how often it failed (an exit status other than 0).
struct CommandFailures {
    std::string command;
    int64_t runs = 0, failed = 0;
};

// How many rows fell in one quarter of an hour, from `start` (epoch seconds) on: fine
// enough to be put into the local hours of any time zone.
struct QuarterCount {
    int64_t start = 0, count = 0;
};

// Each count is over the rows of `range`; each fails with "Stats query failed: ...".
// The `top` most frequent command texts, most frequent first; of equal counts, the one
// that ran last first.
bool stats_top_commands(const Store& store, int32_t top, const StatsRange& range, std::vector<CommandCount>* out,
                        std::string* err);
// The rows with a time (not 0), per quarter of an hour, in time order.
bool stats_by_quarter_hour(const Store& store, const StatsRange& range, std::vector<QuarterCount>* out,
                           std::string* err);
// The `top` directories most rows ran in, leaving out "unknown" (an imported row's).
bool stats_top_directories(const Store& store, int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                           std::string* err);
// The `top` hosts with the most rows.
bool stats_top_hosts(const Store& store, int32_t top, const StatsRange& range, std::vector<NameCount>* out,
                     std::string* err);
// The `top` commands that failed most often, with their runs; of equal failures, the one
// with fewer runs (the higher rate) first.
bool stats_top_failures(const Store& store, int32_t top, const StatsRange& range, std::vector<CommandFailures>* out,
                        std::string* err);
