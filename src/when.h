// Reading a point in time as a person writes it on the command line or in the config file:
// a date, a date and time, or a time ago. The time filters (--after, --before) use it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The time `text` names, in milliseconds since the epoch, read in the local time zone and
// counted back from `now_ms` where it is relative:
//   2026-12-01                   that day's start (local midnight)
//   2026-12-01 14:30[:05]        that minute or second; a "T" may stand for the space
//   now, today, yesterday        now; today's start; yesterday's start
//   3 days ago, 1 hour ago       that long before now: seconds, minutes, hours, days, weeks
//                                (s, sec, min, m, h, d, w and their plurals), months, years
//   2h, 30m, 1w, 90s, 3 days     the same, written short ("2h" is "2 hours ago")
// Case and surrounding blanks do not matter. None, with `err` set to one message, for
// anything else: a date that does not exist (2026-02-30) is an error, not a roll-over.
std::optional<int64_t> when_parse(std::string_view text, int64_t now_ms, std::string* err);
