"""The most frequent commands: `tarvik stats [-t N]`."""
import pytest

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
    (("-t", "5x"), 5),
    (("-t", " +4"), 4),
    (("-t", "0"), 10),
    (("-t", "-2"), 10),
    (("-t", "abc"), 10),
    (("--top=",), 10),
    (("-t", "3", "-t", "7"), 7),
    (("-t", "7", "--top", "abc"), 10),
    (("-t", "4294967299"), 3),
    (("-t", "50"), 50),
    (("extra", "-t", "2", "words"), 2),
])
def test_count_option_forms(tarvik, args, top):
    put_counts(tarvik, TWELVE)
    result = tarvik.run("stats", *args)
    shown = [(count, command.encode()) for command, count in TWELVE[:top]]
    assert (result.status, result.out, result.err) == (0, table(top, shown), b"")


@pytest.mark.parametrize("args, diagnostic, top", [
    (("-t",), b"stats: option requires an argument -- 't'\n", 10),
    (("-t", "4", "--top"), b"stats: option '--top' requires an argument\n", 4),
    (("-x", "-t", "2"), b"stats: invalid option -- 'x'\n", 2),
    (("--bogus",), b"stats: unrecognized option '--bogus'\n", 10),
])
def test_parser_diagnostics_name_stats_and_keep_the_count(tarvik, args, diagnostic, top):
    put_counts(tarvik, TWELVE)
    result = tarvik.run("stats", *args)
    shown = [(count, command.encode()) for command, count in TWELVE[:top]]
    assert (result.status, result.out, result.err) == (0, table(top, shown), diagnostic)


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
