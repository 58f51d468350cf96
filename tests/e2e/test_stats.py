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
