"""`tarvik search` (and plain `tarvik`): filters, order, limits, the line format, and many
recorders writing at once."""
import calendar
import subprocess
import time

import pytest

from conftest import BIN, PATIENCE, check_sanitizers

ROWS = [
    {"command": "git status", "cwd": "/src", "hostname": "box", "session": "s1", "exit_code": 0, "timestamp": 1000},
    {"command": "git commit -m x", "cwd": "/src", "hostname": "box", "session": "s2", "exit_code": 1, "timestamp": 2000},
    {"command": "make test", "cwd": "/build", "hostname": "laptop", "session": "s1", "exit_code": 2, "timestamp": 3000},
    {"command": "ls", "cwd": "", "hostname": "laptop", "session": "s2", "exit_code": -1, "timestamp": 4000},
    {"command": "echo 50% done", "cwd": "/src", "hostname": "box", "session": "s3", "exit_code": 0, "timestamp": 5000},
    {"command": "sleep 500", "cwd": "/tmp", "hostname": "box", "session": "s3", "exit_code": 130, "timestamp": 6000},
    {"command": "abc", "cwd": "/tmp", "hostname": "BOX", "session": "S1", "exit_code": 0, "timestamp": 7000},
    {"command": "-rf cleanup", "cwd": "/tmp", "hostname": "box", "session": "s3", "exit_code": 0, "timestamp": 8000},
]
NEWEST_FIRST = [r["command"].encode() for r in sorted(ROWS, key=lambda r: -r["timestamp"])]
USAGE = b"Usage: tarvik search [OPTIONS] [QUERY]\n"


def commands(*names):
    """The named fixture commands, newest first."""
    return [c for c in NEWEST_FIRST if c.decode() in names]


@pytest.fixture
def store(tarvik):
    tarvik.insert(ROWS)
    return tarvik


def printed_commands(result):
    assert (result.status, result.err) == (0, b""), result
    return result.out.splitlines()


@pytest.mark.parametrize("args, expected", [
    ([], NEWEST_FIRST),
    (["git"], commands("git status", "git commit -m x")),
    (["GIT"], commands("git status", "git commit -m x")),
    (["Make TEST"], commands("make test")),
    (["a_c"], commands("abc")),
    (["50%"], commands("echo 50% done", "sleep 500")),
    (["%"], NEWEST_FIRST),
    (["_"], NEWEST_FIRST),
    ([""], NEWEST_FIRST),
    # The words each match, in their order.
    (["git", "commit"], commands("git commit -m x")),
    (["commit", "git"], []),
    (["git x"], commands("git commit -m x")),
    (["--", "-rf"], commands("-rf cleanup")),
    (["-c", "/src"], commands("git status", "git commit -m x", "echo 50% done")),
    # A trailing slash names the same directory.
    (["--cwd=/src/"], commands("git status", "git commit -m x", "echo 50% done")),
    (["--cwd="], commands("ls")),
    (["--cwd", ""], commands("ls")),
    (["-h", "laptop"], commands("make test", "ls")),
    (["--host", "BOX"], commands("abc")),
    (["--ho=box", "-s", "s3"], commands("echo 50% done", "sleep 500", "-rf cleanup")),
    (["--session=S1"], commands("abc")),
    (["-e", "1"], commands("git commit -m x")),
    (["--exit", "130"], commands("sleep 500")),
    (["--exit", "-1"], NEWEST_FIRST),
    (["git", "-c", "/src", "-h", "box", "-s", "s1", "-e", "0"], commands("git status")),
    (["-c", "/src", "-h", "box", "-s", "s2", "-e", "0", "git"], []),
    (["git", "-l", "1"], commands("git commit -m x")),
    (["-l", "1", "git"], commands("git commit -m x")),
    (["-r"], NEWEST_FIRST[::-1]),
    (["--rev", "--lim=3"], NEWEST_FIRST[::-1][:3]),
    (["-r", "-c", "/tmp", "-l", "2"], commands("sleep 500", "abc")[::-1]),
    (["-l", "2", "-l", "3"], NEWEST_FIRST[:3]),
    (["-c", "/src", "-c", "/tmp"], commands("sleep 500", "abc", "-rf cleanup")),
    (["nothing matches"], []),
])
def test_filters_select_and_order_entries(store, args, expected):
    assert printed_commands(store.run("search", "--cmd-only", *args)) == expected


def record_in_one_second(tarvik, commands):
    """Records `commands` in order, each ending a microsecond after the one before, all in
    one second, as hooks give the end times."""
    for n, command in enumerate(commands):
        result = tarvik.run("record", "--command", command, "--cwd", "/tmp", "--exit-code", "0", "--duration", "5",
                            "--hostname", "host", "--session", "s1", "--shell", "bash",
                            "--ended", f"1700000000.{100 + n:06d}")
        assert (result.status, result.err) == (0, b""), result


STAGING, PRODUCTION = b"echo deploy --env staging", b"echo deploy --env production"


@pytest.mark.parametrize("args, expected", [
    (["deploy"], [PRODUCTION, STAGING]),
    (["y"], [PRODUCTION, STAGING]),
    (["e_l"], [PRODUCTION, STAGING]),
    ([], [PRODUCTION, STAGING]),
    (["-l", "1"], [PRODUCTION]),
    (["-r", "deploy"], [STAGING, PRODUCTION]),
    (["-r"], [STAGING, PRODUCTION]),
])
def test_commands_of_one_second_are_listed_newest_first(tarvik, args, expected):
    record_in_one_second(tarvik, [STAGING.decode(), PRODUCTION.decode()])
    assert printed_commands(tarvik.run("search", "--cmd-only", *args)) == expected


# Two background records race: the second command's record commits first. Every way of
# searching lists them in the order their commands ran.
@pytest.mark.parametrize("args", [[], ["deploy"], ["y"], ["--exit", "0", "deploy"],
                                  ["--exit", "0", "--host", "box", "--cwd", "/src", "e_l"], ["-r"]])
def test_records_stored_out_of_order_are_listed_in_the_order_their_commands_ran(tarvik, args):
    for command, ended, seq in [("echo deploy second", "1700000000.000200", "2"),
                                ("echo deploy first", "1700000000.000100", "1")]:
        result = tarvik.run("record", "--command", command, "--cwd", "/src", "--exit-code", "0", "--duration", "1",
                            "--hostname", "box", "--session", "s1", "--shell", "bash", "--ended", ended, "--seq", seq)
        assert (result.status, result.err) == (0, b"")
    expected = [b"echo deploy second", b"echo deploy first"]
    assert printed_commands(tarvik.run("search", "--cmd-only", *args)) == (expected[::-1] if "-r" in args else expected)


def test_a_bash_history_without_times_lists_its_last_line_first(tarvik):
    (tarvik.home / ".bash_history").write_bytes(b"ls\nmake deploy\ngit push\n")
    assert tarvik.run("import", "bash").status == 0
    assert tarvik.rows("timestamp") == [(0,)] * 3
    assert printed_commands(tarvik.run("search", "--cmd-only")) == [b"git push", b"make deploy", b"ls"]
    assert printed_commands(tarvik.run("search", "--cmd-only", "-r", "-l", "1")) == [b"ls"]


def test_a_query_after_the_command_word_and_without_it_are_the_same(store):
    assert store.run("-l", "2", "-c", "/src").out == store.run("search", "-c", "/src", "-l", "2").out


def line(ts, host="host", cwd="/tmp", duration=0, command="cmd"):
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ts))
    return b"%s | %s | %s | %dms | %s\n" % (when.encode(), host.encode(), cwd.encode(), duration,
                                            command.encode())


def test_the_default_listing_is_the_twenty_newest_as_full_lines(tarvik):
    start = calendar.timegm((2023, 11, 14, 22, 13, 20))
    rows = [{"command": f"cmd {i}", "cwd": f"/d{i % 3}", "hostname": f"h{i % 2}", "duration": i * 37,
             "timestamp": start + i * 3671} for i in range(25)]
    tarvik.insert(rows)
    expected = b"".join(line(r["timestamp"], r["hostname"], r["cwd"], r["duration"], r["command"])
                        for r in reversed(rows[5:]))
    for args in ([], ["search"]):
        result = tarvik.run(*args)
        assert (result.status, result.out, result.err) == (0, expected, b"")
    assert expected.startswith(b"2023-11-15 22:41:44 | h0 | /d0 | 888ms | cmd 24\n")


@pytest.mark.parametrize("tz, text", [
    ("UTC", b"2023-11-14 22:13:20"),
    ("XYZ-9", b"2023-11-15 07:13:20"),
    ("ABC+5", b"2023-11-14 17:13:20"),
])
def test_the_time_is_local_to_the_environments_zone(tarvik, tz, text):
    tarvik.insert([{"timestamp": 1700000000, "duration": -3, "command": "a | b"}])
    result = tarvik.run("search", env={"TZ": tz})
    assert result.out == text + b" | host | /tmp | -3ms | a | b\n"


@pytest.mark.parametrize("timestamp, text", [
    (0, "\u2013".encode()),  # no time was given
    (-1, b"1969-12-31 23:59:59"),
    (253402300800, b"10000-01-01 00:00:00"),
    (2 ** 62, b"4611686018427387904"),
    (2 ** 63 - 1, b"9223372036854775807"),
    (-2 ** 63, b"-9223372036854775808"),
])
def test_a_time_outside_the_calendar_is_printed_as_seconds(tarvik, timestamp, text):
    tarvik.insert([{"timestamp": timestamp}])
    result = tarvik.run("search")
    assert (result.status, result.out, result.err) == (0, text + b" | host | /tmp | 0ms | cmd\n", b"")


@pytest.mark.parametrize("args, count", [
    ([], 20), (["-l", "0"], 100), (["--limit", "-7"], 100),
    (["-l", "1"], 1), (["-l", "150"], 150), (["--limit=250"], 250), (["-l", "1000"], 310)])
def test_limits(tarvik, args, count):
    tarvik.insert([{"command": f"c{i}", "timestamp": i} for i in range(310)])
    out = printed_commands(tarvik.run("search", "--cmd-only", *args))
    assert out == [b"c%d" % i for i in range(309, 309 - count, -1)]


def test_command_only_prints_stored_newlines_and_ends_each_entry_with_one(tarvik):
    tarvik.insert([{"command": "for i in 1 2\ndo echo $i\ndone", "timestamp": 2},
                   {"command": "trailing\n", "timestamp": 1}])
    result = tarvik.run("search", "--cmd-only")
    assert result.out == b"for i in 1 2\ndo echo $i\ndone\ntrailing\n\n"


def test_a_long_query_keeps_its_closing_wildcard(tarvik):
    query = "q" * 2000
    tarvik.insert([{"command": "a" + query + "b", "timestamp": 3},
                   {"command": "q" * 1500, "timestamp": 2},
                   {"command": "a" + query[1:] + "b", "timestamp": 1}])
    result = tarvik.run("search", "--cmd-only", query)
    assert (result.status, result.out) == (0, b"a" + query.encode() + b"b\n")


@pytest.mark.parametrize("args, argv0, err", [
    (["search", "-x"], None, b"search: invalid option -- 'x'\n"),
    (["-x"], "tv", b"tv: invalid option -- 'x'\n"),
    (["search", "--nope"], None, b"search: unrecognized option '--nope'\n"),
    (["--nope"], "/usr/bin/tv", b"/usr/bin/tv: unrecognized option '--nope'\n"),
    (["search", "-l"], None, b"search: option requires an argument -- 'l'\n"),
    (["search", "--limit"], None, b"search: option '--limit' requires an argument\n"),
    (["search", "--cmd-only=yes"], None, b"search: option '--cmd-only' doesn't allow an argument\n"),
    (["search", "--exit", "abc"], None, b"search: invalid number for --exit: 'abc'\n"),
    (["search", "--exit=2x"], None, b"search: invalid number for --exit: '2x'\n"),
    (["search", "-l", "many"], None, b"search: invalid number for --limit: 'many'\n"),
])
def test_option_errors_are_reported_with_the_usage_and_nothing_is_searched(store, args, argv0, err):
    result = store.run(*args, argv0=argv0)
    assert (result.status, result.out, result.err) == (2, b"", err + USAGE)


def test_an_ambiguous_abbreviation_is_reported(store):
    result = store.run("search", "--c", "/src")
    assert (result.status, result.out) == (2, b"")
    assert result.err.startswith(b"search: option '--c' is ambiguous")
    assert result.err.endswith(b"\n" + USAGE)


def test_a_search_that_cannot_be_prepared_fails(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    with tarvik.connect() as connection:
        # A file of a newer version is read as it stands; this one lacks a column the search reads.
        connection.executescript("CREATE TABLE history (command TEXT, cwd TEXT, exit_code INTEGER,"
                                 " hostname TEXT, timestamp INTEGER); PRAGMA user_version = 99;")
    result = tarvik.run("search")
    assert (result.status, result.out) == (1, b"")
    assert result.err == b"Search prepare failed: no such column: id\nSearch failed.\n"


def run_without_terminal(tarvik, *args):
    done = subprocess.run(["setsid", "-w", BIN, *args], env=tarvik.env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=PATIENCE)
    check_sanitizers(done.stderr)
    return done


@pytest.mark.parametrize("args", [["-i"], ["search", "-i"], ["search", "--interactive", "--cmd-only", "-l", "5"]])
def test_the_picker_without_a_terminal_says_so_in_one_line_and_fails(store, args):
    done = run_without_terminal(store, *args)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.startswith(b"Cannot open the terminal for the picker: ") and done.stderr.count(b"\n") == 1


def test_many_processes_recording_at_once_lose_nothing(tarvik):
    # A fresh home: the directory, the file and the schema are made in the race as well.
    script = ('for i in $(seq 1 25); do "$0" record --command "w$1 c$i" --cwd /tmp --exit-code 0 '
              '--duration 1 --hostname h --session "s$1" --shell bash || echo "status $?" >&2; done')
    workers = [subprocess.Popen(["sh", "-c", script, BIN, str(n)], env=tarvik.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE) for n in range(32)]
    errors = []
    for worker in workers:
        out, err = worker.communicate(timeout=300)
        check_sanitizers(err)
        errors.append((worker.returncode, out, err))
    assert errors == [(0, b"", b"")] * 32
    stored = sorted(tarvik.rows("session, command"))
    assert stored == sorted((b"s%d" % n, b"w%d c%d" % (n, i)) for n in range(32) for i in range(1, 26))
    result = tarvik.run("search", "--cmd-only", "-l", "1000")
    assert len(result.out.splitlines()) == 800
