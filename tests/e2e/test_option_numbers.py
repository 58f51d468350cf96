"""The numbers the options take: which values each accepts whole, what a value means, and the
usage error for any other; and the lenient reading of record, which clamps instead."""
import pytest

USAGE = {"search": b"Usage: tarvik search [OPTIONS] [QUERY]\n", "stats": b"Usage: tarvik stats [OPTIONS]\n"}
ROWS = 150
# An exit status is exactly one of: c0 255, c1 1, the rest 0.
EXIT_CODES = {0: 255, 1: 1}


def lines(result):
    assert (result.status, result.err) == (0, b""), result
    return result.out.splitlines()


def search_limit(tarvik, value):
    return len(lines(tarvik.run("search", "--cmd-only", "--limit", value)))


def search_exit(tarvik, value):
    return len(lines(tarvik.run("search", "--cmd-only", "--limit", "1000", "--exit", value)))


def stats_top(tarvik, value):
    out = lines(tarvik.run("stats", "--top", value))
    # "Top N commands:", the heading, the rule, then one line per command.
    return int(out[0].split()[1]), len(out) - 3


def record_number(column):
    def stored(tarvik, value):
        tarvik.record(**{column: value})
        return tarvik.rows(column)[-1][0]
    return stored


MEANINGS = {
    ("search", "limit"): search_limit,
    ("search", "exit"): search_exit,
    ("stats", "top"): stats_top,
    ("record", "exit-code"): record_number("exit_code"),
    ("record", "duration"): record_number("duration"),
}

ERROR = "usage error"


@pytest.mark.parametrize("command, option, value, expected", [
    # A whole integer in the 32-bit range; below 1 means 100.
    ("search", "limit", "1", 1),
    ("search", "limit", "+5", 5),
    ("search", "limit", "007", 7),
    ("search", "limit", "0", 100),
    ("search", "limit", "-1", 100),
    ("search", "limit", "-2147483648", 100),
    ("search", "limit", "2147483647", ROWS),
    ("search", "limit", "2147483648", ERROR),
    ("search", "limit", "-2147483649", ERROR),
    ("search", "limit", "4294967297", ERROR),
    ("search", "limit", "5x", ERROR),
    ("search", "limit", "1.5", ERROR),
    ("search", "limit", " 5", ERROR),
    ("search", "limit", "", ERROR),
    # A whole integer from -1 to 255; -1 means any.
    ("search", "exit", "-1", ROWS),
    ("search", "exit", "0", ROWS - 2),
    ("search", "exit", "+1", 1),
    ("search", "exit", "255", 1),
    ("search", "exit", "256", ERROR),
    ("search", "exit", "-2", ERROR),
    ("search", "exit", "2147483647", ERROR),
    ("search", "exit", "-2147483648", ERROR),
    ("search", "exit", "1.0", ERROR),
    ("search", "exit", "", ERROR),
    # A whole integer in the 32-bit range; below 1 means 10.
    ("stats", "top", "3", (3, 3)),
    ("stats", "top", "0", (10, 10)),
    ("stats", "top", "-2147483648", (10, 10)),
    ("stats", "top", "2147483647", (2147483647, ROWS)),
    ("stats", "top", "2147483648", ERROR),
    ("stats", "top", "3x", ERROR),
    ("stats", "top", "", ERROR),
    # Read as far as it is a number, a value beyond 32 bits clamped; the row is kept.
    ("record", "exit-code", "12x", 12),
    ("record", "exit-code", "12.5", 12),
    ("record", "exit-code", "abc", 0),
    ("record", "exit-code", "-2147483648", -2147483648),
    ("record", "exit-code", "4294967297", 2147483647),
    ("record", "exit-code", "-2147483649", -2147483648),
    ("record", "duration", "2147483647", 2147483647),
    ("record", "duration", "2147483648", 2147483647),
    ("record", "duration", "-2147483649", -2147483648),
    ("record", "duration", "99999999999999999999", 2147483647),
])
def test_an_option_takes_its_range_whole_and_keeps_its_meaning(tarvik, command, option, value, expected):
    tarvik.insert([{"command": f"c{i}", "exit_code": EXIT_CODES.get(i, 0), "timestamp": i} for i in range(ROWS)])
    if expected != ERROR:
        assert MEANINGS[command, option](tarvik, value) == expected
        return
    message = b"%s: invalid number for --%s: '%s'\n" % (command.encode(), option.encode(), value.encode())
    # The picker takes search's options, and refuses the same values before it takes the screen.
    runs = [(command, f"--{option}", value)] + ([("search", "-i", f"--{option}", value)] * (command == "search"))
    for args in runs:
        result = tarvik.run(*args)
        assert (result.status, result.out, result.err) == (2, b"", message + USAGE[command]), args
