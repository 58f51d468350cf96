"""`tarvik list` and what it shares with search: every row oldest first with its id, the
filters (any failure, the directory named as the rows record it, the time filters), and the
output for scripts (--print0, --format, --json) in a pipe and on a terminal."""
import calendar
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import BIN, check_sanitizers
from test_picker import picker  # noqa: F401 (fixture)


def at(day, hour=0, minute=0, second=0):
    return calendar.timegm((2026, 12, day, hour, minute, second))


ROWS = [
    {"command": "git status", "cwd": "/src", "hostname": "box", "exit_code": 0, "timestamp": at(1, 9)},
    {"command": "git push", "cwd": "/src/app", "hostname": "box", "exit_code": 128, "timestamp": at(1, 14, 30)},
    {"command": "gti log", "cwd": "/src/app", "hostname": "laptop", "exit_code": 127, "timestamp": at(2, 8)},
    {"command": "make test", "cwd": "/src", "hostname": "laptop", "exit_code": 2, "timestamp": at(2, 23, 59, 59)},
    {"command": "git commit", "cwd": "/src", "hostname": "box", "exit_code": 1, "timestamp": at(3)},
    {"command": "ls", "cwd": "/tmp", "hostname": "box", "exit_code": -1, "timestamp": at(3, 12)},
    {"command": "git status", "cwd": "/src", "hostname": "box", "exit_code": 0, "timestamp": at(4, 10)},
]
OLDEST_FIRST = [row["command"].encode() for row in ROWS]


@pytest.fixture
def store(tarvik):
    tarvik.insert(ROWS)
    (tarvik.home / "src/app").mkdir(parents=True)
    return tarvik


def ok(result):
    assert (result.status, result.err) == (0, b""), result
    return result.out


def picked(*indexes):
    return [OLDEST_FIRST[i] for i in indexes]


@pytest.mark.parametrize("args, expected", [
    ([], picked(0, 1, 2, 3, 4, 5, 6)),
    (["-r"], picked(6, 5, 4, 3, 2, 1, 0)),
    (["git"], picked(0, 1, 4, 6)),
    (["--limit", "2"], picked(0, 1)),
    (["-r", "-l", "2", "git"], picked(6, 4)),
    (["--unique", "git"], picked(1, 4, 6)),
    # Any failure: 1, 2, 127 and 128 alike, and a status no shell gives (-1).
    (["--failed"], picked(1, 2, 3, 4, 5)),
    (["--exit", "!0"], picked(1, 2, 3, 4, 5)),
    (["--exit=!1", "git"], picked(0, 1, 6)),
    (["--failed", "--exit", "0"], picked(0, 6)),
    (["--exit", "127"], picked(2)),
    # After inclusive, before exclusive, on the row's time.
    (["--after", "2026-12-02"], picked(2, 3, 4, 5, 6)),
    (["--before", "2026-12-02"], picked(0, 1)),
    (["--after", "2026-12-01 14:30", "--before", "2026-12-02 23:59:59"], picked(1, 2)),
    (["--after", "2026-12-02T23:59:59", "--before", "2026-12-03 00:00:01"], picked(3, 4)),
    (["--after", "2026-12-03", "--failed", "--host", "box"], picked(4, 5)),
    (["--before", "2026-12-01"], []),
    (["--cwd", "/src/"], picked(0, 3, 4, 6)),
    (["--cwd", "/src//app/."], picked(1, 2)),
])
def test_filters_and_order(store, args, expected):
    assert ok(store.run("list", "--cmd-only", *args)).splitlines() == expected


@pytest.mark.parametrize("cwd, value, expected", [
    ("src", ".", [b"in src"]),
    ("src/app", ".", [b"in app"]),
    ("src/app", "..", [b"in src"]),
    ("src", "app/", [b"in app"]),
    ("src", "./app/../app//", [b"in app"]),
    ("src/app", "~/src", [b"in src"]),
])
def test_a_relative_directory_is_read_from_the_working_directory(tarvik, cwd, value, expected):
    (tarvik.home / "src/app").mkdir(parents=True)
    tarvik.insert([{"command": "in src", "cwd": str(tarvik.home / "src"), "timestamp": 1},
                   {"command": "in app", "cwd": str(tarvik.home / "src/app"), "timestamp": 2},
                   {"command": "elsewhere", "cwd": ".", "timestamp": 3}])
    here = str(tarvik.home / cwd)
    for command in ("list", "search"):
        assert ok(tarvik.run(command, "--cmd-only", "--cwd", value, cwd=here)).splitlines() == expected


def test_each_line_starts_with_the_id_and_holds_what_search_prints(store):
    lines = ok(store.run("list", "-l", "2")).splitlines()
    assert lines == [b"1 | 2026-12-01 09:00:00 | box | /src | 0ms | git status",
                     b"2 | 2026-12-01 14:30:00 | box | /src/app | 0ms | git push"]
    assert ok(store.run("list", "--unique", "-r", "-l", "1")) == (
        b"7 | 2026-12-04 10:00:00 | box | /src | 0ms | 2x | git status\n")


def test_the_time_filters_read_a_time_ago_from_now(tarvik):
    tarvik.record(command="just now")
    assert ok(tarvik.run("list", "--cmd-only", "--after", "1h")) == b"just now\n"
    assert ok(tarvik.run("list", "--cmd-only", "--after", "today")) == b"just now\n"
    assert ok(tarvik.run("list", "--cmd-only", "--before", "10 minutes ago")) == b""
    assert ok(tarvik.run("search", "--cmd-only", "--after", "2 days ago")) == b"just now\n"


MULTI = [{"command": "for i in 1 2\ndo echo $i\ndone", "timestamp": 1},
         {"command": "printf 'a\\tb'", "timestamp": 2},
         {"command": b"caf\xc3\xa9 \xff", "timestamp": 3}]


@pytest.mark.parametrize("args, out", [
    (["list", "--print0", "--cmd-only"],
     b"for i in 1 2\ndo echo $i\ndone\0printf 'a\\tb'\0caf\xc3\xa9 \xff\0"),
    (["search", "--print0", "--cmd-only"],
     b"caf\xc3\xa9 \xff\0printf 'a\\tb'\0for i in 1 2\ndo echo $i\ndone\0"),
    (["list", "--print0", "--format", "{id}:{command}", "-l", "1"], b"1:for i in 1 2\ndo echo $i\ndone\0"),
    (["list", "--format", "{id}\t{exit}\t{timestamp}\t{duration}\t{{{command}}}"],
     b"1\t0\t1\t0\t{for i in 1 2\ndo echo $i\ndone}\n2\t0\t2\t0\t{printf 'a\\tb'}\n3\t0\t3\t0\t{caf\xc3\xa9 \xff}\n"),
    (["search", "--format", "{time} {host} {user} {shell} {session} {cwd}", "-l", "1"],
     b"1970-01-01 00:00:03 host user bash s1 /tmp\n"),
])
def test_output_for_scripts_keeps_every_byte_in_a_pipe(tarvik, args, out):
    tarvik.insert(MULTI)
    assert ok(tarvik.run(*args)) == out


def test_print0_feeds_xargs_whole_commands(tarvik):
    tarvik.insert(MULTI)
    done = subprocess.run(f"'{BIN}' list --print0 --cmd-only | xargs -0 -n1 printf '[%s]'", shell=True,
                          env=tarvik.env, capture_output=True, cwd=str(tarvik.home))
    check_sanitizers(done.stderr)
    assert done.stdout == b"[for i in 1 2\ndo echo $i\ndone][printf 'a\\tb'][caf\xc3\xa9 \xff]"


def test_json_is_one_object_per_line_with_every_field(tarvik):
    tarvik.insert(MULTI)
    tarvik.insert([{"command": "x", "cwd": "/w", "exit_code": 127, "duration": 12, "hostname": "h",
                    "username": "me", "shell": "zsh", "session": "s9", "timestamp": 1700000000}])
    lines = ok(tarvik.run("list", "--json")).splitlines()
    objects = [json.loads(line) for line in lines]
    assert [o["command"] for o in objects] == ["for i in 1 2\ndo echo $i\ndone", "printf 'a\\tb'",
                                               "caf\u00e9 \ufffd", "x"]
    assert objects[3] == {"id": 4, "time": "2023-11-14 22:13:20", "timestamp": 1700000000, "cwd": "/w",
                          "exit": 127, "duration": 12, "host": "h", "user": "me", "shell": "zsh",
                          "session": "s9", "command": "x"}
    unique = json.loads(ok(tarvik.run("search", "--json", "--unique", "-l", "1")))
    assert (unique["command"], unique["runs"]) == ("x", 1)
    nul = ok(tarvik.run("search", "--json", "--print0", "-l", "2"))
    assert nul.count(b"\0") == 2 and b"\n" not in nul


# bash's untimed line comes in at time 0 with no exit status or duration: each is "–" in a
# line, empty in a template and null in JSON, where a recorded row keeps its figures.
@pytest.mark.parametrize("args, out", [
    (["list"], "1 | \u2013 | {host} | unknown | \u2013 | ls -la\n2 | 2023-11-14 22:13:20 | h | /w | 0ms | x\n"),
    (["search", "-l", "1", "ls"], "\u2013 | {host} | unknown | \u2013 | ls -la\n"),
    (["list", "--format", "{id}[{time}][{timestamp}][{exit}][{duration}]"],
     "1[][][][]\n2[2023-11-14 22:13:20][1700000000][3][0]\n"),
    (["search", "--format", "[{exit}][{duration}]", "ls"], "[][]\n"),
])
def test_what_an_import_does_not_know_is_shown_as_unknown(tarvik, args, out):
    (tarvik.home / ".bash_history").write_bytes(b"ls -la\n")
    ok(tarvik.run("import", "bash"))
    tarvik.insert([{"command": "x", "cwd": "/w", "exit_code": 3, "duration": 0, "hostname": "h",
                    "timestamp": 1700000000}])
    env = {"TZ": "UTC"}
    assert ok(tarvik.run(*args, env=env)).decode() == out.format(host=os.uname().nodename)
    objects = [json.loads(line) for line in ok(tarvik.run("list", "--json", env=env)).splitlines()]
    assert [[o["time"], o["timestamp"], o["exit"], o["duration"]] for o in objects] == [
        [None, None, None, None], ["2023-11-14 22:13:20", 1700000000, 3, 0]]


@pytest.mark.parametrize("args, message", [
    (["list", "--format", "{id} {nope}"], b"list: unknown field {nope} in --format; the fields are {id} {time}"),
    (["search", "--format", "{id"], b"search: a '{' left open in --format"),
    (["list", "--json", "--format", "{id}"], b"list: --cmd-only, --format and --json do not go together"),
    (["search", "-i", "--json"], b"search: --format, --json and --print0 do not go with --interactive"),
    (["list", "--after", "someday"], b"list: --after: Not a time: 'someday'"),
    (["search", "--before", "2026-02-30"], b"search: --before: Not a time: '2026-02-30'"),
    (["list", "--exit", "!x"], b"list: invalid number for --exit: '!x'"),
    (["search", "--exit", "!-1"], b"search: invalid number for --exit: '!-1'"),
    (["list", "--limit", "0"], b"list: invalid number for --limit: '0'"),
])
def test_usage_errors_name_what_is_wrong(store, args, message):
    result = store.run(*args)
    assert (result.status, result.out) == (2, b"")
    assert result.err.startswith(message), result
    assert result.err.endswith(b"\nUsage: tarvik %s [OPTIONS] [QUERY]\n" % args[0].encode())


def test_a_listing_of_many_large_rows_holds_one_at_a_time(tarvik):
    # 2000 rows of 50 kB: 100 MB of text, read through a pipe to its end.
    tarvik.insert([])
    # Written by another process: the peak a child reports counts the memory of the process
    # that started it, and this one would hold the rows' pages.
    fill = ("import sqlite3, sys\n"
            "with sqlite3.connect(sys.argv[1]) as connection:\n"
            "    connection.execute(\"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, timestamp) "
            "SELECT printf('%d ', i) || hex(randomblob(25000)), '/tmp', 0, 0, 'h', 'u', 'bash', 's', i FROM n\")\n")
    subprocess.run([sys.executable, "-c", fill, str(tarvik.db_path)], check=True)
    # AddressSanitizer keeps freed memory aside (256 MB by default) to catch a use after it:
    # a little is enough here.
    env = dict(tarvik.env)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=4"
    # A child's peak counts the process that started it up to its exec, so a small process
    # of its own starts the listing and reports its peak: this one has grown with the suite.
    watch = ("import os, subprocess, sys\n"
             "p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=open('err', 'wb'))\n"
             "size = lines = 0\n"
             "for line in p.stdout:\n"
             "    size += len(line)\n"
             "    lines += 1\n"
             "_, status, usage = os.wait4(p.pid, 0)\n"
             "print(os.waitstatus_to_exitcode(status), lines, size, usage.ru_maxrss)\n")
    done = subprocess.run([sys.executable, "-c", watch, BIN, "list", "--cmd-only"], env=env, cwd=str(tarvik.home),
                          capture_output=True, text=True, check=True)
    status, lines, size, peak = (int(word) for word in done.stdout.split())
    check_sanitizers((tarvik.home / "err").read_bytes())
    assert (status, lines) == (0, 2000)
    assert size > 100_000_000
    # ru_maxrss is in kB: well below the text, whatever a sanitizer adds.
    assert peak < 60_000


HOSTILE = "echo \x1b]0;owned\x07done\nrm"
MARKED = "echo ^[]0;owned^Gdone^Jrm"


def test_a_terminal_sees_marks_for_every_way_of_printing(tarvik, terminal):
    tarvik.insert([{"command": HOSTILE, "cwd": "/srv/\x1b]0;owned\x07"}])
    term = terminal(320, 30)
    script = ('"$0" list --format "[{command}] [{cwd}]" && "$0" list --json && "$0" list --print0 --cmd-only'
              ' && echo && "$0" list')
    term.start(["sh", "-c", "read _; " + script + '; echo "exit=$?"; read _', BIN])
    term.tmux("set-option", "-g", "allow-rename", "on")
    term.send_keys("Enter")
    rows = term.wait_for("exit=")
    assert "exit=0" in rows
    assert f"[{MARKED}] [/srv/^[]0;owned^G]" in rows
    assert any(row.startswith('{"id":1,') and '"command":"echo \\u001b]0;owned\\u0007done\\nrm"' in row
               for row in rows)
    assert any(row.startswith(MARKED) for row in rows)
    assert any(row.startswith("1 | ") and row.endswith(" | " + MARKED) for row in rows)
    title = term.tmux("display-message", "-p", "-t", "0", "#{pane_title}")
    assert b"owned" not in title


def test_the_picker_takes_the_time_filters_from_the_settings_file(tarvik, picker):  # noqa: F811
    now = int(time.time())
    tarvik.insert([{"command": "long ago", "timestamp": now - 40 * 86400},
                   {"command": "last week", "timestamp": now - 7 * 86400},
                   {"command": "just now", "timestamp": now}])
    config = tarvik.home / ".config/tarvik/config.toml"
    config.parent.mkdir(parents=True)
    config.write_text('[picker]\nafter = "30 days ago"\n')
    run = picker()
    run.term.wait_for(lambda screen: screen[run.height - 2].endswith("2 of 2")
                      and [row.split("  ")[0] for row in screen[:3]] == ["just now", "last week", ""])
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_the_pickers_time_options_override_the_settings_file(tarvik, picker):  # noqa: F811
    now = int(time.time())
    tarvik.insert([{"command": "long ago", "timestamp": now - 40 * 86400},
                   {"command": "last week", "timestamp": now - 7 * 86400},
                   {"command": "just now", "timestamp": now}])
    config = tarvik.home / ".config/tarvik/config.toml"
    config.parent.mkdir(parents=True)
    config.write_text('[picker]\nafter = "30 days ago"\nbefore = "1h"\n')
    run = picker("search", "-i", "--after", "2000-01-01", "--before", "2 days ago")
    run.term.wait_for(lambda screen: screen[run.height - 2].endswith("2 of 2")
                      and [row.split("  ")[0] for row in screen[:3]] == ["last week", "long ago", ""])
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"last week")
