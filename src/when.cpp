// Invariant: every accepted text maps to exactly one instant, whatever the day it is read:
// calendar parts are checked against the day mktime gives back, so nothing rolls over.
#include "when.h"

#include <cctype>
#include <ctime>

namespace {

// The readers below compare against lower-case words and a lower-case "t", so they depend on this
// having run first. The casts matter because isspace and tolower are undefined for negative char
// values.
std::string lower_trimmed(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) begin++;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) end--;
    std::string out;
    for (size_t i = begin; i < end; i++) out += static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    return out;
}

// Reads exactly `digits` digits at `at`.
bool read_digits(const std::string& text, size_t* at, int digits, int* value) {
    // The length is checked before any byte is read, and `at` and `value` change only on success.
    // The fixed count makes "2026-1-05" fail, as "1-" is not two digits.
    if (*at + digits > text.size()) return false;
    int v = 0;
    for (int i = 0; i < digits; i++) {
        char c = text[*at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *at += digits;
    *value = v;
    return true;
}

// Local calendar time to epoch seconds; none when the parts name no such time.
std::optional<int64_t> local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime work out whether summer time applies on that date; a fixed 0 or 1 could put
    // the result an hour off.
    parts.tm_isdst = -1;
    time_t seconds = mktime(&parts);
    // mktime returns -1 on failure, but -1 is also the second before the epoch, so that value is
    // let through when the date written is 1969-12-31.
    if (seconds == static_cast<time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
    // A clock change may move the hour; the day itself must be the one written.
    if (parts.tm_year != year - 1900 || parts.tm_mon != month - 1 || parts.tm_mday != day) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

// Each separator test checks the end of the text before it reads and steps past a byte. A date
// without a time leaves hour, minute and second at 0, which is local midnight.
std::optional<int64_t> read_absolute(const std::string& text) {
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, &at, 4, &year) || at >= text.size() || text[at++] != '-' ||
        !read_digits(text, &at, 2, &month) || at >= text.size() || text[at++] != '-' ||
        !read_digits(text, &at, 2, &day)) {
        return std::nullopt;
    }
    if (at < text.size()) {
        // The text is already in lower case, so this "t" also matches a typed "T".
        if (text[at] != ' ' && text[at] != 't') return std::nullopt;
        at++;
        if (!read_digits(text, &at, 2, &hour) || at >= text.size() || text[at++] != ':' ||
            !read_digits(text, &at, 2, &minute)) {
            return std::nullopt;
        }
        // Seconds are optional, but once anything follows the minutes it must be a colon and two
        // digits; the next line then refuses whatever is left over.
        if (at < text.size() && (text[at++] != ':' || !read_digits(text, &at, 2, &second))) return std::nullopt;
        if (at != text.size()) return std::nullopt;
    }
    // Hour, minute and second have to be checked here, since local_time() compares only the date:
    // 10:75 would otherwise quietly become 11:15. Day 31 passes for every month at this point and
    // is settled by local_time().
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::optional<int64_t> seconds = local_time(year, month, day, hour, minute, second);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
}

// Seconds in a unit of fixed length; 0 for a calendar unit (months, years) or no unit.
enum class Unit { kNone, kFixed, kMonth, kYear };
// `seconds` is written only when a name matches. The caller must look at the returned Unit first,
// as kMonth and kYear carry 0 and need calendar arithmetic.
Unit unit_named(const std::string& name, int64_t* seconds) {
    struct Entry {
        const char* names[4];
        Unit unit;
        int64_t seconds;
    };
    static const Entry kUnits[] = {
        {{"s", "sec", "second", nullptr}, Unit::kFixed, 1},
        {{"m", "min", "minute", nullptr}, Unit::kFixed, 60},
        {{"h", "hr", "hour", nullptr}, Unit::kFixed, 3600},
        {{"d", "day", nullptr, nullptr}, Unit::kFixed, 86400},
        {{"w", "week", nullptr, nullptr}, Unit::kFixed, 7 * 86400},
        {{"month", "mon", nullptr, nullptr}, Unit::kMonth, 0},
        {{"y", "year", nullptr, nullptr}, Unit::kYear, 0},
    };
    for (const Entry& entry : kUnits) {
        for (const char* unit_name : entry.names) {
            // A null pointer ends the list of names, so each entry needs at least one null among
            // its four slots or must fill them all.
            if (!unit_name) break;
            std::string plural = std::string(unit_name) + "s";
            if (name == unit_name || (name.size() > 1 && name == plural)) {
                *seconds = entry.seconds;
                return entry.unit;
            }
        }
    }
    return Unit::kNone;
}

std::optional<int64_t> read_relative(const std::string& text, int64_t now_ms) {
    size_t at = 0;
    int64_t count = 0;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
        // The cap is tested before a digit is added, so count can reach 10000009 at most. Even in
        // weeks that is about 6e15 ms, well inside int64, and it fits the int casts below.
        if (count > 1000000) return std::nullopt;
        count = count * 10 + (text[at++] - '0');
    }
    // Text that does not start with a digit ends here, the empty text included.
    if (at == 0) return std::nullopt;
    while (at < text.size() && text[at] == ' ') at++;
    std::string rest = text.substr(at);
    // "3 days ago" or "3d": the unit, then "ago" only when the words are spelt out.
    std::string unit_text = rest;
    // "3 days ago" leaves "days ago" in rest: the unit is cut at the space and the remainder must
    // be exactly "ago". "3 days" and "3d" have no space left and skip this.
    if (size_t space = rest.find(' '); space != std::string::npos) {
        size_t ago = rest.find_first_not_of(' ', space);
        if (ago == std::string::npos || rest.compare(ago, std::string::npos, "ago") != 0) return std::nullopt;
        unit_text = rest.substr(0, space);
    }
    int64_t unit_seconds = 0;
    Unit unit = unit_named(unit_text, &unit_seconds);
    if (unit == Unit::kNone) return std::nullopt;
    // A day here is exactly 86400 seconds, even across a clock change: "3 days ago" subtracts
    // 259200000 ms.
    if (unit == Unit::kFixed) return now_ms - count * unit_seconds * 1000;
    // Calendar units step the local date back, keeping the time of day.
    time_t now_seconds = static_cast<time_t>(now_ms / 1000);
    struct tm parts{};
    localtime_r(&now_seconds, &parts);
    if (unit == Unit::kMonth) {
        // The month may go negative, which mktime resolves into the year before: two months back
        // from January is 0 - 2 = -2, November.
        parts.tm_mon -= static_cast<int>(count);
    } else {
        parts.tm_year -= static_cast<int>(count);
    }
    parts.tm_isdst = -1;
    time_t seconds = mktime(&parts);
    // The calendar steps work in whole seconds, so the milliseconds of now_ms are added back.
    return static_cast<int64_t>(seconds) * 1000 + now_ms % 1000;
}

std::optional<int64_t> day_start(int64_t now_ms, int days_back) {
    time_t now_seconds = static_cast<time_t>(now_ms / 1000);
    struct tm parts{};
    localtime_r(&now_seconds, &parts);
    // Stepping the day of the month, not subtracting 24 hours, still lands on midnight when a
    // clock change makes a day 23 or 25 hours long. On the 1st, one day back gives day 0, which
    // mktime reads as the last day of the previous month.
    parts.tm_mday -= days_back;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&parts)) * 1000;
}

}  // namespace

std::optional<int64_t> when_parse(std::string_view raw, int64_t now_ms, std::string* err) {
    std::string text = lower_trimmed(raw);
    std::optional<int64_t> at;
    if (text == "now") {
        at = now_ms;
    } else if (text == "today") {
        at = day_start(now_ms, 0);
    } else if (text == "yesterday") {
        // Ten characters is the shortest full date, and the dash at index 4 sets it apart from "3
        // days ago", which is just as long. A shorter "2026-12" goes to read_relative(), where
        // "-12" is no unit.
        at = day_start(now_ms, 1);
    } else if (!text.empty() && text.size() >= 10 && text[4] == '-') {
        at = read_absolute(text);
    } else {
        at = read_relative(text, now_ms);
    }
    // `err` may be null, and it is left untouched on success. The message quotes the text as
    // typed, not the trimmed lower-case copy.
    if (!at && err) {
        *err = "Not a time: '" + std::string(raw) +
               "' (a date like 2026-12-01, a date and time like 2026-12-01 14:30, or a time ago like "
               "yesterday, 3 days ago, 2h)";
    }
    return at;
}
