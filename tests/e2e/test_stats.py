"""What the history holds: `tarvik stats`, its table, its views and their JSON."""
import json

import pytest

from conftest import BIN

HEAD = b"Count      Command\n------------------------\n"


def table(top, rows):
    return b"Top %d commands:\n" % top + HEAD + b"".join(b"%-10d %s\n" % row for row in rows)


def put_counts(tarvik, counts):
    tarvik.insert([{"command": command} for command, count in counts for _ in range(count)])


def test_empty_history_prints_only_the_opening_lines(tarvik):
    result = tarvik.run("stats")
    assert (result.status, result.out, result.err) == (0, table(10, []), b"")


def test_example_table_with_tied_counts(tarvik):
    put_counts(tarvik, [("make", 17), ("git status", 42), ("ls -la", 17), ("pwd", 3)])
    result = tarvik.run("stats", "-t", "3")
    assert (result.status, result.err) == (0, b"")
    lines = result.out.split(b"\n")
    assert b"\n".join(lines[:4]) + b"\n" == table(3, [(42, b"git status")])
    # Equal counts come in whatever order the engine yields.
    assert sorted(lines[4:6]) == [b"17         ls -la", b"17         make"]
    assert lines[6:] == [b""]


# 12 distinct commands, the i-th occurring 13 - i times, so every top N is unambiguous.
TWELVE = [(f"cmd{i:02d}", 13 - i) for i in range(1, 13)]


@pytest.mark.parametrize("args, top", [
    ((), 10),
    (("-t", "3"), 3),
    (("-t3",), 3),
    (("--top", "3"), 3),
    (("--top=3",), 3),
    (("--to", "3"), 3),
    (("--t=3",), 3),
    (("-t", "+4"), 4),
    (("-t", "0"), 10),
    (("-t", "-2"), 10),
    (("-t", "3", "-t", "7"), 7),
    (("-t", "50"), 50),
    (("extra", "-t", "2", "words"), 2),
])
def test_count_option_forms(tarvik, args, top):
    put_counts(tarvik, TWELVE)
    result = tarvik.run("stats", *args)
    shown = [(count, command.encode()) for command, count in TWELVE[:top]]
    assert (result.status, result.out, result.err) == (0, table(top, shown), b"")


USAGE = b"Usage: tarvik stats [OPTIONS]\n"


@pytest.mark.parametrize("args, diagnostic", [
    (("-t",), b"stats: option requires an argument -- 't'\n"),
    (("-t", "4", "--top"), b"stats: option '--top' requires an argument\n"),
    (("-x", "-t", "2"), b"stats: invalid option -- 'x'\n"),
    (("--bogus",), b"stats: unrecognized option '--bogus'\n"),
    (("-t", "5x"), b"stats: invalid number for --top: '5x'\n"),
    (("-t", " +4"), b"stats: invalid number for --top: ' +4'\n"),
    (("-t", "abc"), b"stats: invalid number for --top: 'abc'\n"),
    (("--top=",), b"stats: invalid number for --top: ''\n"),
    (("-t", "7", "--top", "abc"), b"stats: invalid number for --top: 'abc'\n"),
    (("-t", "4294967299"), b"stats: invalid number for --top: '4294967299'\n"),
])
def test_usage_errors_name_stats_and_print_no_table(tarvik, args, diagnostic):
    put_counts(tarvik, TWELVE)
    result = tarvik.run("stats", *args)
    assert (result.status, result.out, result.err) == (2, b"", diagnostic + USAGE)


@pytest.mark.parametrize("args", [("--help",), ("-h",), ("-t", "3", "--help")])
def test_help_is_printed_instead_of_the_table(tarvik, args):
    put_counts(tarvik, TWELVE)
    result = tarvik.run("stats", *args)
    assert (result.status, result.err) == (0, b"")
    assert result.out.startswith(USAGE) and b"--top N" in result.out and b"Top " not in result.out


def test_commands_are_grouped_by_exact_text(tarvik):
    put_counts(tarvik, [("ls", 4), ("LS", 3), ("ls ", 2), (" ls", 1)])
    result = tarvik.run("stats")
    assert result.out == table(10, [(4, b"ls"), (3, b"LS"), (2, b"ls "), (1, b" ls")])


def test_counts_are_padded_and_commands_printed_as_stored(tarvik):
    put_counts(tarvik, [("many", 12345), ("line one\nline two", 2), ("", 1)])
    result = tarvik.run("stats")
    assert result.out == (b"Top 10 commands:\n" + HEAD + b"12345      many\n"
                          b"2          line one\nline two\n" + b"1          \n")


def test_counts_cover_every_host_session_and_shell(tarvik):
    tarvik.insert([{"command": "ls", "hostname": "a", "session": "s1", "shell": "bash"},
                   {"command": "ls", "hostname": "b", "session": "s2", "shell": "zsh"},
                   {"command": "ls", "cwd": "/", "session": "import", "shell": "fish"}])
    assert tarvik.run("stats").out == table(10, [(3, b"ls")])


# Views beside the table. The fixture's TZ is UTC; 2026-12-21 is a Monday.
MONDAY_9 = 1797843600  # 2026-12-21 09:00:00 UTC
TUESDAY_14 = MONDAY_9 + 29 * 3600  # 2026-12-22 14:00:00 UTC
VIEW_ROWS = [
    {"command": "make", "timestamp": MONDAY_9, "cwd": "/src/a", "hostname": "laptop", "exit_code": 2},
    {"command": "make", "timestamp": MONDAY_9 + 60, "cwd": "/src/a", "hostname": "laptop"},
    {"command": "make", "timestamp": MONDAY_9 + 120, "cwd": "/src/b", "hostname": "laptop", "exit_code": 1},
    {"command": "false", "timestamp": TUESDAY_14, "cwd": "/src/a", "hostname": "server", "exit_code": 1},
    # An imported row without a time or directory: counted, but in no hour and no directory.
    {"command": "ls", "timestamp": 0, "cwd": "unknown", "hostname": "laptop", "session": "import"},
]


def heat_row(day, cells, total):
    row = [" "] * 24
    for hour, shade in cells.items():
        row[hour] = shade
    return f"{day} " + "".join(c * 2 for c in row) + f"  {total}"


ASCII_VIEWS = "\n".join([
    "Commands by day and hour (local time):",
    "    0     3     6     9     12    15    18    21",
    heat_row("Mon", {9: "#"}, 3),
    heat_row("Tue", {14: ":"}, 1),
    *[heat_row(day, {}, 0) for day in ("Wed", "Thu", "Fri", "Sat", "Sun")],
    "    .:+# fewer to more; the busiest hour has 3",
    "",
    "Directories:",
    "         3 " + "#" * 24 + " /src/a",
    "         1 " + "#" * 8 + " " * 16 + " /src/b",
    "",
    "Hosts:",
    "         4 " + "#" * 24 + " laptop",
    "         1 " + "#" * 6 + " " * 18 + " server",
    "",
    "Failures (failed of runs):",
    # Most failures first; the rate draws the bar.
    "         2/3  66.7% " + "#" * 16 + " " * 8 + " make",
    "         1/1 100.0% " + "#" * 24 + " false",
]) + "\n"


def test_views_in_ascii_outside_a_utf8_locale(tarvik):
    tarvik.insert(VIEW_ROWS)
    result = tarvik.run("stats", "--view", "hours,directories", "--view", "hosts", "--view=failures")
    assert (result.status, result.err) == (0, b"")
    assert result.out.decode() == ASCII_VIEWS


def test_views_draw_blocks_under_a_utf8_locale(tarvik):
    tarvik.insert(VIEW_ROWS)
    result = tarvik.run("stats", "--view", "all", env={"LC_ALL": "C.UTF-8"})
    text = result.out.decode()
    assert result.status == 0
    assert "Mon " + "  " * 9 + "\u2588\u2588" in text
    assert "         3 " + "\u2588" * 24 + " /src/a" in text
    # 1 of 4 is six cells; 2 of 3 sixteen.
    assert "         1 " + "\u2588" * 6 + " " * 18 + " server" in text
    assert text.startswith("Top 10 commands:\n")


@pytest.mark.parametrize("args, views", [
    ((), ["top"]),
    (("--view", "failures,top"), ["top", "failures"]),
    (("--view", "all"), ["top", "hours", "directories", "hosts", "failures"]),
    (("--view", "hosts", "--view", "hosts"), ["hosts"]),
])
def test_views_come_in_one_order_and_the_table_alone_off_a_terminal(tarvik, args, views):
    tarvik.insert(VIEW_ROWS)
    out = tarvik.run("stats", *args).out.decode()
    titles = {"top": "Top 10 commands:", "hours": "Commands by day and hour", "directories": "Directories:",
              "hosts": "Hosts:", "failures": "Failures"}
    found = sorted((out.find(title), name) for name, title in titles.items() if title in out)
    assert [name for _, name in found] == views


def json_stats(tarvik, *args):
    result = tarvik.run("stats", "--json", *args)
    assert (result.status, result.err) == (0, b"")
    assert result.out.count(b"\n") == 1
    return json.loads(result.out)


def test_json_holds_every_view(tarvik):
    tarvik.insert(VIEW_ROWS)
    data = json_stats(tarvik)
    assert data["top"] == [{"command": "make", "count": 3}, {"command": "false", "count": 1},
                           {"command": "ls", "count": 1}] or \
        data["top"] == [{"command": "make", "count": 3}, {"command": "ls", "count": 1},
                        {"command": "false", "count": 1}]
    hours = [[0] * 24 for _ in range(7)]
    hours[0][9], hours[1][14] = 3, 1
    assert data["hours"] == hours
    assert data["directories"] == [{"directory": "/src/a", "count": 3}, {"directory": "/src/b", "count": 1}]
    assert data["hosts"] == [{"host": "laptop", "count": 4}, {"host": "server", "count": 1}]
    assert data["failures"] == [{"command": "make", "runs": 3, "failed": 2},
                                {"command": "false", "runs": 1, "failed": 1}]
    assert (data["after"], data["before"]) == (None, None)


@pytest.mark.parametrize("args, commands", [
    # After is inclusive, before exclusive, each to the second.
    (("--after", "2026-12-21 09:01"), {"make": 2, "false": 1}),
    (("--after", "2026-12-21 09:01:01"), {"make": 1, "false": 1}),
    (("--before", "2026-12-21 09:01"), {"make": 1, "ls": 1}),
    (("--after", "2026-12-21", "--before", "2026-12-22"), {"make": 3}),
    (("--after", "2026-12-22 14:00"), {"false": 1}),
])
def test_time_filters_apply_to_every_view(tarvik, args, commands):
    tarvik.insert(VIEW_ROWS)
    data = json_stats(tarvik, *args)
    assert {row["command"]: row["count"] for row in data["top"]} == commands
    assert sum(map(sum, data["hours"])) == sum(count for command, count in commands.items() if command != "ls")
    assert sum(row["count"] for row in data["hosts"]) == sum(commands.values())
    failed = {row["command"]: row["failed"] for row in data["failures"]}
    assert set(failed) <= set(commands)


def test_the_range_is_given_back_in_milliseconds(tarvik):
    data = json_stats(tarvik, "--after", "2026-12-21", "--before", "2026-12-22 00:00:01", "--view", "hosts")
    assert data == {"after": 1797811200000, "before": 1797897601000, "hosts": []}


@pytest.mark.parametrize("args, diagnostic", [
    (("--view", "weekly"), b"stats: unknown view 'weekly' (top, hours, directories, hosts, failures or all)\n"),
    (("--view", "top,"), b"stats: unknown view '' (top, hours, directories, hosts, failures or all)\n"),
    (("--after", "someday"), b"stats: --after: "),
    (("--before", "2026-02-30"), b"stats: --before: "),
])
def test_bad_views_and_times_are_usage_errors(tarvik, args, diagnostic):
    result = tarvik.run("stats", *args)
    assert (result.status, result.out) == (2, b"")
    assert result.err.startswith(diagnostic) and result.err.endswith(USAGE)


def test_empty_views_say_so(tarvik):
    out = tarvik.run("stats", "--view", "hours,directories,failures").out.decode()
    assert out == ("Commands by day and hour (local time):\nNo command with a time in this range.\n\n"
                   "Directories:\nNone in this range.\n\nFailures (failed of runs):\nNone in this range.\n")


def test_on_a_terminal_every_view_is_shown(tarvik, terminal):
    tarvik.insert(VIEW_ROWS)
    term = terminal(100, 60, env={"LC_ALL": "C.UTF-8"})
    # The pane stays open after stats, for its screen to be read.
    term.start(["sh", "-c", f"'{BIN}' stats; exec cat"])
    rows = term.wait_for(lambda rows: any(row.endswith(" make") and "66.7%" in row for row in rows))
    text = "\n".join(rows)
    for title in ("Top 10 commands:", "Commands by day and hour", "Directories:", "Hosts:", "Failures"):
        assert title in text
    assert "\u2588" in text
