"""The interactive picker (`tarvik search -i`) driven in a real terminal.

A small shell wrapper in a tmux pane runs the picker with stdout and stderr going to
files, then writes the exit status and the terminal settings before and after, and
finally reads one line so that the test can see the terminal echo again.
"""
import hashlib
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import (BIN, LOCK_HOLDER, PATIENCE, SANITIZED, SLEEPS_NEVER_END, UNDER_STRACE_ENV, Tarvik,
                      check_sanitizers, needs_strace)
from terminal import TerminalTimeout, wait_for_file

WRAPPER = """\
{preamble}
cd "$1" || exit 1
shift
stty -g > before
"$@" > out 2> err
echo $? > status.new && mv status.new status
stty -g > after.new && mv after.new after
IFS= read -r line
printf '%s' "$line" > typed.new && mv typed.new typed
"""

# Escape is told from the start of a key sequence by a short wait; keep it short here.
FAST_ESCAPE = {"ESCDELAY": "25"}

WHITE, BLACK, RED, GREEN, BLUE = 7, 0, 1, 2, 4


def entries(*commands, **fields):
    """Rows for tarvik.insert, the first one newest, each with a distinct duration."""
    rows = []
    for index, command in enumerate(commands):
        row = {"command": command, "timestamp": 1000 - index, "duration": 10 * index + 5}
        row.update(fields)
        rows.append(row)
    return rows


def eventually(check, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TerminalTimeout(f"condition not met in {timeout}s")
        time.sleep(0.02)


SGR = re.compile(r"\x1b\[([0-9;]*)m|(.)")


def styled_rows(term):
    """The pane as rows of (character, foreground, background); None is the default colour."""
    out = term.tmux("capture-pane", "-p", "-e", "-N", "-t", "0").decode(errors="replace")
    rows = []
    for line in out.split("\n"):
        fg = bg = None
        cells = []
        for match in SGR.finditer(line):
            if match.group(2) is not None:
                cells.append((match.group(2), fg, bg))
                continue
            codes = [int(code) if code else 0 for code in match.group(1).split(";")]
            i = 0
            while i < len(codes):
                code = codes[i]
                if code == 0:
                    fg = bg = None
                elif 30 <= code <= 37:
                    fg = code - 30
                elif code == 39:
                    fg = None
                elif 40 <= code <= 47:
                    bg = code - 40
                elif code == 49:
                    bg = None
                elif code in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                    if code == 38:
                        fg = codes[i + 2]
                    else:
                        bg = codes[i + 2]
                    i += 2
                i += 1
        rows.append(cells)
    return rows


def highlighted_rows(term):
    """Rows whose first cell is drawn on white, as the selected entry is (black, or a
    matched character's colour)."""
    return [index for index, cells in enumerate(styled_rows(term))
            if cells and cells[0][2] == WHITE]


class Picker:
    def __init__(self, term, directory, height):
        self.term, self.directory, self.height = term, directory, height

    def rows(self):
        return self.term.screen()[: self.height]

    def wait_rows(self, expected_prefixes, prompt):
        """Waits until the entry rows start with `expected_prefixes` (the rest empty), the
        status line stands above the prompt and the last row is exactly the prompt."""
        def matches(rows):
            rows = rows[: self.height]
            entry_rows = rows[: self.entry_rows()]
            wanted = list(expected_prefixes) + [""] * (len(entry_rows) - len(expected_prefixes))
            return (rows[-1] == prompt
                    and all(row.startswith(prefix) if prefix else row == ""
                            for row, prefix in zip(entry_rows, wanted)))
        return self.term.wait_for(matches)

    def entry_rows(self):
        """How many rows the list has: below it the help line (from 6 rows), the status
        line (from 4) and the query."""
        return self.height - 1 - (self.height >= 4) - (self.height >= 6)

    def status(self):
        return self.term.screen()[self.height - 2]

    def wait_status(self, check):
        return eventually(lambda: next((line for line in [self.status()] if check(line)), None))

    def resize(self, width, height):
        self.term.resize(width, height)
        # screen() reads as many rows as the pane had when it was made.
        self.term.width, self.term.height = width, height
        self.height = height

    def wait_highlight(self, row):
        return eventually(lambda: highlighted_rows(self.term) == [row])

    def finish(self):
        """Waits for the picker to end; returns its exit status and standard output."""
        status = int(wait_for_file(self.directory / "status"))
        err = (self.directory / "err").read_bytes()
        check_sanitizers(err)
        assert err == b""
        return status, (self.directory / "out").read_bytes()

    def terminal_restored(self):
        """The settings are as before, and a line typed afterwards is echoed and read."""
        wait_for_file(self.directory / "after")
        assert (self.directory / "before").read_bytes() == (self.directory / "after").read_bytes()
        self.term.type_text("typed afterwards")
        self.term.wait_for("typed afterwards")
        self.term.send_keys("Enter")
        assert wait_for_file(self.directory / "typed") == b"typed afterwards"


@pytest.fixture
def picker(terminal, tarvik, tmp_path):
    """Starts `tarvik search -i` (or the given arguments) in a pane of the given size."""
    def start(*args, width=80, height=12, env=None, preamble="", wait=True, prefix=()):
        directory = tmp_path / "pick"
        directory.mkdir()
        (directory / "wrapper.sh").write_text(WRAPPER.format(preamble=preamble))
        environment = dict(FAST_ESCAPE, **(env or {}))
        if "LSAN_OPTIONS" in os.environ:
            # The summary of suppressed library leaks would land in the picker's stderr.
            environment["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"] + ":print_suppressions=0"
        term = terminal(width, height, env=environment)
        # A value of None removes the variable.
        term.env = {name: value for name, value in term.env.items() if value is not None}
        words = list(args) or ["search", "-i"]
        term.start(["sh", str(directory / "wrapper.sh"), str(directory), *prefix, BIN, *words])
        run = Picker(term, directory, height)
        if wait:
            term.wait_for(lambda rows: rows[height - 1].startswith(">"))
        return run
    return start


def test_first_screen_shows_newest_entries_with_durations_and_the_prompt(tarvik, picker):
    tarvik.insert(entries("git status", "make -j8", "ls -la"))
    run = picker(width=60, height=10)
    rows = run.wait_rows(["git status", "make -j8", "ls -la"], ">")
    # Durations end in the last column but one.
    assert [row[-5:] for row in rows[:3]] == ["  5ms", " 15ms", " 25ms"]
    assert [len(row) for row in rows[:3]] == [59, 59, 59]
    run.wait_highlight(0)
    cells = styled_rows(run.term)
    selected, other = cells[0], cells[1]
    # The selected bar spans the whole row, its duration included.
    assert all(cell[2] == WHITE for cell in selected[:59])
    assert "".join(cell[0] for cell in selected[56:59]) == "5ms"
    # Elsewhere the terminal's own background.
    assert all(cell[2] is None for cell in other)
    assert [cell[1] for cell in other[:8]] == [GREEN] * 8
    assert all(cell[1] != GREEN for cell in other[55:59])
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_typing_narrows_the_list_and_resets_the_selection(tarvik, picker):
    tarvik.insert(entries("git status", "ls -l", "git log", "make", "git diff"))
    run = picker()
    run.term.send_keys("Down", "Down")
    run.wait_highlight(2)
    run.term.type_text("git")
    run.wait_rows(["git status", "git log", "git diff"], "> git")
    run.wait_highlight(0)
    run.term.type_text("x")
    run.wait_rows(["No results."], "> gitx")
    run.term.send_keys("Enter", "BSpace", "BSpace")
    run.wait_rows(["git status", "git log", "git diff"], "> gi")
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"git log")


@pytest.mark.parametrize("term_type, key", [
    ("xterm-256color", "BSpace"),  # sent as 127, read as the terminal's backspace key
    ("vt100", "BSpace"),           # 127 is not this terminal's backspace key: the Delete code
    ("vt100", "C-h"),              # this terminal's backspace key
])
def test_deleting_removes_the_last_byte_and_resets_the_selection(tarvik, picker, term_type, key):
    tarvik.insert(entries("git status", "ls -l", "git log", "make", "git diff"))
    run = picker(env={"TERM": term_type})
    run.term.type_text("git")
    run.wait_rows(["git status", "git log", "git diff"], "> git")
    run.term.send_keys("Down", key)
    run.wait_rows(["git status", "git log", "git diff"], "> gi")
    # The last delete meets an empty query and changes nothing.
    run.term.send_keys("Down", key, key, key)
    run.wait_rows(["git status", "ls -l", "git log", "make", "git diff"], ">")
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"ls -l")


def test_enter_with_no_results_does_nothing(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker("search", "-i", "zzz")
    run.wait_rows(["No results."], "> zzz")
    run.term.send_keys("Enter", "Enter", "BSpace", "BSpace", "BSpace")
    run.wait_rows(["ls"], ">")
    assert not (run.directory / "status").exists()
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"ls")


def test_empty_history_says_how_to_import_one(tarvik, picker):
    run = picker()
    run.wait_rows(["No history yet. Import your shell's with: tarvik import auto"], ">")
    run.wait_status(lambda line: line.endswith("0 of 0"))
    # Whatever the query.
    run.term.type_text("x")
    run.wait_rows(["No history yet. Import your shell's with: tarvik import auto"], "> x")
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_a_history_with_rows_but_no_match_says_no_results(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker("search", "-i", "--cwd", "/nowhere")
    run.wait_rows(["No results."], ">")
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


@pytest.mark.parametrize("keys, picked", [
    ([], b"first"),
    (["Up"], b"first"),
    (["Down"], b"second"),
    (["Down", "Down", "Down", "Down"], b"third"),
    (["Down", "Down", "Down", "Down", "Up"], b"second"),
    (["Down", "Up", "Up", "Down"], b"second"),
])
def test_up_and_down_stop_at_the_ends_of_the_list(tarvik, picker, keys, picked):
    tarvik.insert(entries("first", "second", "third"))
    run = picker()
    if keys:
        run.term.send_keys(*keys)
    run.term.send_keys("Enter")
    assert run.finish() == (0, picked)


@pytest.mark.parametrize("command", [
    b"echo 'two  spaces'  | grep -c \"x\"  ",
    b"for f in *; do\n  echo \"$f\"\ndone\n",
    b"printf '\\t%s\\n' \x1b[31mred \xc3\xa9t\xc3\xa9",
], ids=["blanks-and-quotes", "newlines", "escape-and-utf8"])
def test_enter_writes_exactly_the_stored_command_without_newline(tarvik, picker, command):
    tarvik.insert(entries("older") + [{"command": command, "timestamp": 2000}])
    run = picker()
    run.term.send_keys("Enter")
    assert run.finish() == (0, command)


@pytest.mark.parametrize("key", ["Escape", "C-c"])
def test_leaving_writes_nothing_and_gives_the_terminal_back(tarvik, picker, key):
    tarvik.insert(entries("git status", "ls"))
    run = picker()
    run.wait_rows(["git status", "ls"], ">")
    run.term.type_text("s")
    run.wait_rows(["git status", "ls"], "> s")
    run.term.send_keys(key)
    assert run.finish() == (0, b"")
    run.terminal_restored()


# Rows no record takes any more (over the 1 MiB bound) but a history kept from before may hold.
HUGE = {"five": b"five " + b"x" * (5 << 20), "fifty": b"fifty " + b"y" * (50 << 20) + b" end"}
# The picker's address space, where no sanitizer needs its own: far above what it holds of
# a history of a few rows, far below what a whole 50 MB command costs to draw.
UNDER_A_GIGABYTE = "" if SANITIZED else "ulimit -v 1048576"


@pytest.fixture
def huge_history(tarvik):
    tarvik.insert(entries("git status", "make") + [
        {"command": HUGE["five"], "timestamp": 3000}, {"command": HUGE["fifty"], "timestamp": 4000}])


def test_a_history_with_huge_rows_draws_the_start_of_each_and_leaves(tarvik, picker, huge_history):
    run = picker(preamble=UNDER_A_GIGABYTE)
    run.wait_rows(["fifty yyyy", "five xxxx", "git status", "make"], ">")
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


@pytest.mark.parametrize("query, picked", [("", "fifty"), ("five", "five"), ("y end", "fifty")])
def test_a_pick_of_a_huge_row_writes_its_whole_text(tarvik, picker, huge_history, query, picked):
    run = picker(preamble=UNDER_A_GIGABYTE)
    run.wait_rows(["fifty yyyy", "five xxxx", "git status", "make"], ">")
    if query:
        run.term.type_text(query)
        run.wait_rows([picked + " "], "> " + query)
    run.term.send_keys("Enter")
    status, out = run.finish()
    assert (status, len(out), hashlib.sha256(out).digest()) == (
        0, len(HUGE[picked]), hashlib.sha256(HUGE[picked]).digest())


@pytest.mark.parametrize("args, shown", [
    (["search", "-l", "2"], ["fifty", "five"]),
    (["search", "-l", "2", "--format", "{command}"], ["fifty", "five"]),
], ids=["search", "format"])
def test_search_of_a_huge_history_prints_the_whole_commands(tarvik, huge_history, args, shown):
    result = tarvik.run(*args)
    assert (result.status, result.err, result.out.count(b"\n")) == (0, b"", len(shown))
    assert all(HUGE[name] + b"\n" in result.out for name in shown)


def test_a_pick_gives_the_terminal_back(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker()
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"ls")
    run.terminal_restored()


def test_query_from_the_command_line_is_shown_and_typing_appends_to_it(tarvik, picker):
    tarvik.insert(entries("git status", "ls", "git stash", "git log"))
    run = picker("search", "-i", "git")
    run.wait_rows(["git status", "git stash", "git log"], "> git")
    run.term.type_text(" st")
    run.wait_rows(["git status", "git stash"], "> git st")
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"git stash")


FILTER_ROWS = [
    {"command": "newest", "timestamp": 900, "cwd": "/a", "hostname": "h1", "session": "s1", "exit_code": 0},
    {"command": "middle", "timestamp": 800, "cwd": "/b", "hostname": "h2", "session": "s1", "exit_code": 1},
    {"command": "oldest", "timestamp": 700, "cwd": "/a", "hostname": "h2", "session": "s2", "exit_code": 1},
]


@pytest.mark.parametrize("args, shown", [
    (["--cwd", "/a"], ["newest", "oldest"]),
    (["--host", "h2"], ["middle", "oldest"]),
    (["--session", "s2"], ["oldest"]),
    (["--exit", "1"], ["middle", "oldest"]),
    (["--reverse"], ["oldest", "middle", "newest"]),
    (["--cwd", "/a", "--exit", "1", "oldest"], ["oldest"]),
    (["--limit", "1", "--cmd-only"], ["newest", "middle", "oldest"]),
])
def test_filters_of_the_search_command_apply_but_limit_and_cmd_only_do_not(tarvik, picker, args, shown):
    tarvik.insert(FILTER_ROWS)
    run = picker("search", "-i", *args)
    prompt = "> oldest" if "oldest" in args else ">"
    rows = run.wait_rows(shown, prompt)
    assert all(row.endswith("ms") for row in rows[: len(shown)])
    run.term.send_keys("Enter")
    assert run.finish() == (0, shown[0].encode())


def test_interactive_switch_without_the_command_word(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker("-i")
    run.wait_rows(["ls"], ">")
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"ls")


def test_the_selection_scrolls_into_view(tarvik, picker):
    tarvik.insert(entries(*[f"entry {n}" for n in range(1, 51)]))
    run = picker(height=10)
    run.wait_rows([f"entry {n} " for n in range(1, 8)], ">")
    run.term.send_keys(*["Down"] * 20)
    run.wait_rows([f"entry {n} " for n in range(15, 22)], ">")
    run.wait_highlight(6)
    run.term.send_keys(*["Up"] * 8)
    run.wait_rows([f"entry {n} " for n in range(13, 20)], ">")
    run.wait_highlight(0)
    run.term.send_keys(*["Down"] * 8)
    run.wait_rows([f"entry {n} " for n in range(15, 22)], ">")
    run.wait_highlight(6)
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"entry 21")


def test_long_and_multi_line_commands_stay_on_their_rows(tarvik, picker):
    long_command = "echo " + "x" * 295
    tarvik.insert(entries("first", long_command, "printf 'a\nb'\n", "last"))
    run = picker(width=80, height=8)
    # Each row keeps one blank before its duration, which ends in the last column but one.
    rows = run.wait_rows(["first", "echo xxx", "printf 'a^Jb'^J", "last"], ">")
    # Cut, it ends in an ellipsis.
    assert rows[1] == long_command[:71] + "... 15ms"
    assert [len(row) for row in rows[:4]] == [79] * 4
    assert all(row.endswith("ms") for row in rows[:4])
    run.term.send_keys("Down")
    run.wait_highlight(1)
    run.term.send_keys("Down")
    run.wait_highlight(2)
    assert run.rows()[:4] == rows[:4]
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"printf 'a\nb'\n")


def test_a_resize_shows_at_once_and_keeps_the_selection_in_view(tarvik, picker):
    tarvik.insert(entries(*[f"entry {n}" for n in range(1, 21)]))
    run = picker(width=80, height=10)
    run.term.send_keys(*["Down"] * 12)
    run.wait_rows([f"entry {n} " for n in range(7, 14)], ">")

    def shows(first, last, width, height):
        def check(rows):
            wanted = [["entry", str(n)] for n in range(first, last + 1)]
            return (len(rows) >= height and rows[height - 1] == ">"
                    and [row.split()[:2] for row in rows[: len(wanted)]] == wanted
                    and all(len(row) == width - 1 for row in rows[: len(wanted)]))
        return check
    run.resize(50, 6)
    run.term.wait_for(shows(11, 13, 50, 6))
    run.wait_highlight(2)
    # A taller window shows the entries above rather than blank rows below.
    run.resize(60, 24)
    run.term.wait_for(shows(1, 20, 60, 24))
    run.wait_highlight(12)
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"entry 13")


def test_a_lost_terminal_ends_the_picker(tarvik, picker):
    tarvik.insert(entries("ls"))
    # The wrapper and the picker outlive the hang-up, as under nohup.
    run = picker(preamble="trap '' HUP")
    run.wait_rows(["ls"], ">")
    run.term.close()
    assert run.finish() == (0, b"")


# An unknown type is what a terminal's own name is where its description is not installed
# (xterm-kitty over ssh); unset or empty, the picker draws all the same.
@pytest.mark.parametrize("term_type", ["xterm-kitty-not-installed", None, ""])
def test_a_terminal_type_that_is_unknown_or_unset_falls_back_to_a_common_one(tarvik, picker, term_type):
    tarvik.insert(entries("git status", "ls"))
    run = picker(env={"TERM": term_type})
    run.wait_rows(["git status", "ls"], ">")
    run.term.send_keys("Down")
    run.wait_highlight(1)
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"ls")
    run.terminal_restored()


def test_a_terminal_that_cannot_move_the_cursor_is_refused_in_one_line(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker(env={"TERM": "dumb"}, wait=False)
    assert int(wait_for_file(run.directory / "status")) == 1
    assert (run.directory / "out").read_bytes() == b""
    assert (run.directory / "err").read_bytes() == (
        b"Cannot draw the picker: the terminal type 'dumb' cannot move the cursor\n")
    run.terminal_restored()


@pytest.mark.parametrize("args", [["search", "-i"], ["-i"], ["search", "--interactive", "ls"]])
def test_without_a_controlling_terminal_the_picker_says_why_and_fails(tarvik, args):
    tarvik.insert(entries("ls"))
    done = subprocess.run(["setsid", "--wait", BIN, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, env=tarvik.env, cwd=str(tarvik.home), timeout=PATIENCE)
    check_sanitizers(done.stderr)
    assert (done.returncode, done.stdout) == (1, b"")
    assert re.fullmatch(rb"Cannot open the terminal for the picker: /dev/tty: [^\n]+\n", done.stderr), done.stderr


def picker_pid(run):
    """The picker's process: the wrapper's child running tarvik."""
    wrapper = int(run.term.tmux("display-message", "-p", "-t", "0", "#{pane_pid}"))

    def child():
        for entry in pathlib.Path("/proc").iterdir():
            try:
                stat = (entry / "stat").read_text()
            except (OSError, ValueError):
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            if parent == wrapper and name == "tarvik":
                return int(entry.name)
        return None
    return eventually(child)


def pane_modes(term):
    """Whether the pane is in the alternate screen, and in either keypad mode."""
    out = term.tmux("display-message", "-p", "-t", "0",
                    "#{alternate_on} #{keypad_flag} #{keypad_cursor_flag}")
    return tuple(int(flag) for flag in out.split())


# Faults are left out: their handlers belong to the sanitizers.
@pytest.mark.parametrize("signal_number", [signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGINT,
                                           signal.SIGUSR1])
def test_a_signal_that_ends_the_picker_gives_the_terminal_back_first(tarvik, picker, signal_number):
    tarvik.insert(entries("git status", "ls"))
    # No core file from SIGQUIT.
    run = picker(preamble="ulimit -c 0")
    run.wait_rows(["git status", "ls"], ">")
    assert pane_modes(run.term) == (1, 1, 1)
    os.kill(picker_pid(run), signal_number)
    # The picker ends by the signal itself, as the shell that started it expects (which
    # names the signal where the picker's stderr goes).
    assert int(wait_for_file(run.directory / "status")) == 128 + signal_number
    check_sanitizers((run.directory / "err").read_bytes())
    assert (run.directory / "out").read_bytes() == b""
    assert pane_modes(run.term) == (0, 0, 0)
    run.terminal_restored()


@pytest.fixture
def uncovered_history(tarvik):
    """Rows the substring index covers, then more above its mark than a search reads one by
    one (so it tries to index them first), the newest of them "cargo needle-new"; the
    older match "make needle-old" is covered. Returns the test's lock holder, holding the
    write lock; it lets go on `.stdin` closing."""
    tarvik.insert([{"command": f"covered {n}", "timestamp": 1000 + n} for n in range(2100)]
                  + [{"command": "make needle-old", "timestamp": 4000}])
    assert tarvik.run("search", "nothing-like-it").status == 0
    with tarvik.connect() as connection:
        assert connection.execute("SELECT coalesce(max(id), 0) - (SELECT indexed_upto FROM history_fts_state)"
                                  " FROM history").fetchone() == (0,)
    tarvik.insert([{"command": f"uncovered {n}", "timestamp": 5000 + n} for n in range(2500)]
                  + [{"command": "cargo needle-new", "timestamp": 9000}])
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tarvik.db_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    yield holder
    if holder.poll() is None:
        holder.stdin.close()
        holder.wait(timeout=PATIENCE)


# The picker and the search run with sleeps that never end: one that waited for the lock,
# even for the first of the engine's short sleeps, would never show the rows.
@needs_strace
def test_the_picker_shows_the_rows_the_index_does_not_cover_while_another_process_holds_the_lock(
        tarvik, picker, uncovered_history):
    run = picker(wait=False, prefix=SLEEPS_NEVER_END, env=UNDER_STRACE_ENV)
    run.term.wait_for(lambda rows: rows[0].startswith("cargo needle-new") and rows[11] == ">")
    run.term.type_text("needle")
    run.term.wait_for(lambda rows: rows[0].startswith("cargo needle-new") and rows[1].startswith("make needle-old")
                      and rows[2] == "" and rows[11] == "> needle")
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"make needle-old")
    assert uncovered_history.poll() is None


@needs_strace
def test_a_search_reads_the_rows_the_index_does_not_cover_while_another_process_holds_the_lock(
        tarvik, uncovered_history):
    done = subprocess.run([*SLEEPS_NEVER_END, BIN, "search", "--cmd-only", "needle"],
                          env=dict(tarvik.env, **UNDER_STRACE_ENV), cwd=tarvik.home, capture_output=True,
                          timeout=PATIENCE)
    check_sanitizers(done.stderr)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"cargo needle-new\nmake needle-old\n", b"")
    assert uncovered_history.poll() is None


def has_utf8_locale():
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return "c.utf8" in {name.lower().replace("-", "") for name in names}


UTF8 = {"LC_ALL": "C.UTF-8"}
needs_utf8 = pytest.mark.skipif(not has_utf8_locale(), reason="needs the C.UTF-8 locale")


@needs_utf8
@pytest.mark.parametrize("command, shown, cells", [
    ("grüße welt".encode(), "grüße welt", 10),
    # Two cells each: the character that would reach the blank before the duration is left out whole.
    (("echo" + "日本語" * 10).encode(), "echo" + ("日本語" * 5)[:15] + "…", 35),
    ("e\u0301t\u00e9".encode(), "e\u0301t\u00e9", 3),
    (b"bad \xff\xfe x \xc3", "bad M-^?M-~ x M-C", 17),
    ("a\tb\u0085".encode(), "a^IbM-BM-^E", 11),
], ids=["latin", "wide-cut", "combining", "invalid-bytes", "controls"])
def test_a_utf8_locale_draws_each_character_in_its_width(tarvik, picker, command, shown, cells):
    tarvik.insert(entries(command))
    run = picker(width=40, height=6, env=UTF8)
    rows = run.wait_rows([shown], ">")
    assert rows[0] == shown + " " * (40 - 4 - cells) + "5ms"
    run.term.send_keys("Enter")
    assert run.finish() == (0, command)


@needs_utf8
def test_a_utf8_locale_takes_any_character_into_the_query(tarvik, picker):
    tarvik.insert(entries("grüße welt", "grün", "gruss"))
    run = picker(env=UTF8)
    run.wait_rows(["grüße welt", "grün", "gruss"], ">")
    run.term.type_text("ü")
    run.wait_rows(["grüße welt", "grün"], "> ü")
    run.term.type_text("ß")
    run.wait_rows(["grüße welt"], "> üß")
    run.term.send_keys("BSpace", "BSpace")
    run.wait_rows(["grüße welt", "grün", "gruss"], ">")
    # Backspace takes the whole character, both of its bytes.
    run.term.type_text("grü")
    run.wait_rows(["grüße welt", "grün"], "> grü")
    run.term.send_keys("BSpace")
    run.wait_rows(["grüße welt", "grün", "gruss"], "> gr")
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, "grün".encode())


@needs_utf8
def test_the_cursor_moves_by_whole_characters_and_typing_goes_in_at_the_cursor(tarvik, picker):
    tarvik.insert(entries("git status", "ls"))
    run = picker(height=8, env=UTF8)
    run.term.type_text("gt日本")
    run.term.send_keys("Left", "Left", "Left")
    run.term.type_text("i")
    run.wait_rows(["No results."], "> git日本")
    eventually(lambda: run.term.cursor() == (4, 7))
    run.term.send_keys("End")
    eventually(lambda: run.term.cursor() == (9, 7))
    run.term.send_keys("BSpace", "BSpace")
    run.wait_rows(["git status"], "> git")
    run.term.send_keys("Home", "Right", "BSpace")
    run.wait_rows(["git status"], "> it")
    eventually(lambda: run.term.cursor() == (2, 7))
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"git status")


@needs_utf8
def test_a_long_query_scrolls_to_keep_the_cursor_on_the_screen(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker(width=20, height=5, env=UTF8)
    run.term.type_text("abcdefghij日本語klmnopqrstuvwxyz")
    run.wait_rows(["No results."], "> klmnopqrstuvwxyz")
    eventually(lambda: run.term.cursor() == (18, 4))
    # Back at the start, the query shows from its first character, as much as fits whole.
    run.term.send_keys("Home")
    run.wait_rows(["No results."], "> abcdefghij日本語k")
    eventually(lambda: run.term.cursor() == (2, 4))
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_a_failing_search_shows_on_the_status_line_and_is_reported_after_the_screen(tarvik, picker):
    # A file of a newer schema is read as it stands; this one lacks the columns a search reads.
    tarvik.db_path.parent.mkdir(parents=True)
    with tarvik.connect() as connection:
        connection.executescript("CREATE TABLE history (id INTEGER PRIMARY KEY, command TEXT);"
                                 "INSERT INTO history (command) VALUES ('ls');"
                                 "PRAGMA user_version = 99;")
    run = picker(wait=False)
    rows = run.term.wait_for(lambda rows: rows[11] == ">" and rows[10].startswith("Search prepare failed: "))
    message = rows[10].encode()
    assert rows[:9] == [""] * 9
    run.term.type_text("l")
    run.term.wait_for(lambda rows: rows[11] == "> l" and rows[10].encode() == message)
    run.term.send_keys("Escape")
    assert int(wait_for_file(run.directory / "status")) == 1
    err = (run.directory / "err").read_bytes()
    check_sanitizers(err)
    assert message + b"\n" in err and err.endswith(b"Search failed.\n")
    assert (run.directory / "out").read_bytes() == b""


@pytest.mark.parametrize("query, keys, edited, picked", [
    ("", ["C-n", "C-n", "C-p"], "", b"second"),
    # Seven rows in view: a page moves by seven.
    ("", ["NPage"], "", b"entry 4"),
    ("", ["NPage", "NPage", "PPage"], "", b"entry 4"),
    ("", ["NPage"] * 6, "", b"entry 22"),
    ("", ["NPage", "PPage", "PPage"], "", b"first"),
    ("git sta", ["C-u"], "", b"first"),
    ("git push", ["C-w"], "git ", b"git push origin main"),
    ("git push", ["M-BSpace"], "git ", b"git push origin main"),
    ("git push  ", ["C-w", "C-w"], "", b"first"),
    ("ls stash", ["Left"] * 5 + ["C-w"], "stash", b"git stash"),
    ("git stas", ["C-a", "Delete", "C-e", "BSpace"], "git sta", b"git stash"),
    ("it stash", ["C-a", "g"], "git stash", b"git stash"),
], ids=["ctrl-n-ctrl-p", "page-down", "page-up", "page-down-stops-at-the-end", "page-up-stops-at-the-start",
        "ctrl-u", "ctrl-w", "alt-backspace", "ctrl-w-twice", "ctrl-w-before-the-cursor", "ctrl-a-ctrl-e",
        "ctrl-a-then-typing"])
def test_keys_people_expect(tarvik, picker, query, keys, edited, picked):
    tarvik.insert(entries("first", "second", "git push origin main", "git stash",
                          *[f"entry {n}" for n in range(1, 23)]))
    run = picker("search", "-i", query, height=10)
    run.term.wait_for(lambda rows: rows[run.height - 1] == f"> {query}".rstrip())
    run.term.send_keys(*keys)
    run.term.wait_for(lambda rows: rows[run.height - 1] == f"> {edited}".rstrip())
    run.term.send_keys("Enter")
    assert run.finish() == (0, picked)


@pytest.mark.parametrize("key", ["C-g", "Escape", "C-c"])
def test_leaving_keys_print_nothing(tarvik, picker, key):
    tarvik.insert(entries("ls"))
    run = picker()
    run.wait_rows(["ls"], ">")
    run.term.send_keys(key)
    assert run.finish() == (0, b"")


@needs_strace
def test_a_key_typed_right_after_escape_is_not_taken_with_it(tarvik, picker):
    tarvik.insert(entries("ls"))
    # No ESCDELAY: the picker's own short wait for the rest of a key's sequence. The trace
    # shows how long it waits after the Escape; a quick typist's next key comes well after
    # that wait and well within the second that curses waits by default, which would take
    # the key as part of the Escape.
    trace = tarvik.home / "trace"
    run = picker(env=dict(UNDER_STRACE_ENV, ESCDELAY=None),
                 prefix=["strace", "-qq", "-o", str(trace), "-e", "trace=read,poll,ppoll,select,pselect6"])
    run.wait_rows(["ls"], ">")
    run.term.send_keys("Escape")
    # The Escape on its own leaves the picker.
    assert run.finish() == (0, b"")
    run.term.send_keys("x", "Enter")
    assert wait_for_file(run.directory / "typed") == b"x"
    calls = trace.read_text().splitlines()
    escape = next(index for index, line in enumerate(calls) if re.match(r'read\(\d+, "\\33", 1\) += 1$', line))
    waited = re.match(r"poll\(\[.*\], 1, (\d+)\)", calls[escape + 1])
    assert waited and int(waited.group(1)) <= 100, calls[escape:escape + 3]


def test_the_help_line_names_the_keys(tarvik, picker):
    tarvik.insert(entries("ls"))
    run = picker(width=160)
    rows = run.wait_rows(["ls"], ">")
    help_line = rows[run.height - 3]
    for label in ["^R scope", "^T one per command", "^O order", "^F fuzzy", "words match in order", "^U clear", "^D delete",
                  "^W word", "Enter pick", "Esc leave"]:
        assert label in help_line


@pytest.mark.parametrize("row, env, details", [
    ({"cwd": "/srv/app", "exit_code": 2, "duration": 12400, "hostname": "build-1"}, {},
     r"/srv/app  exit 2  12\.4s  \d+y ago  build-1"),
    ({"cwd": "/srv/app", "exit_code": 0, "duration": 5_400_000, "hostname": "h"}, {},
     r"/srv/app  exit 0  1h30m  \d+y ago  h"),
    # An imported row: no directory, exit status, duration or time.
    ({"cwd": "unknown", "duration": 0, "timestamp": 0, "session": "import", "hostname": "localhost"}, {},
     r"-  exit -  -  -  localhost"),
    pytest.param({"cwd": "", "duration": 0, "timestamp": 0, "session": "import", "hostname": "localhost"}, UTF8,
                 r"–  exit –  –  –  localhost", marks=needs_utf8),
], ids=["failed", "hours", "imported", "imported-utf8"])
def test_the_details_line_shows_the_selected_row(tarvik, picker, row, env, details):
    tarvik.insert([dict({"command": "make", "timestamp": 1000}, **row)])
    run = picker(width=100, env=env)
    run.wait_rows(["make"], ">")
    line = run.wait_status(lambda line: line.endswith("1 of 1"))
    assert re.fullmatch(details + r" +scope: all  1 of 1", line), line


def test_recent_rows_say_how_long_ago_and_the_home_directory_is_a_tilde(tarvik, picker):
    now = int(time.time())
    tarvik.insert([{"command": "make", "timestamp": now - 7200, "cwd": str(tarvik.home / "src"), "duration": 5}])
    run = picker(width=100)
    run.wait_rows(["make"], ">")
    # Two hours, or a moment more on a slow run.
    line = run.wait_status(lambda line: line.endswith("1 of 1"))
    assert re.match(r"~/src  exit 0  5ms  2h ago  ", line), line


def test_a_failed_command_shows_its_exit_status_in_the_error_colour(tarvik, picker):
    tarvik.insert(entries("make", "ls") + [{"command": "false", "timestamp": 2000, "exit_code": 1, "duration": 5}])
    run = picker(width=40)
    rows = run.wait_rows(["false", "make", "ls"], ">")
    assert rows[0].endswith(" 1 5ms") and rows[1].endswith(" 5ms") and not rows[1].endswith("1 5ms")
    run.term.send_keys("Down")
    run.wait_highlight(1)
    cells = styled_rows(run.term)[0]
    assert cells[34] == ("1", RED, None)
    assert all(cell[1] != RED for cell in styled_rows(run.term)[2])


def test_a_long_command_is_cut_with_an_ellipsis_and_keeps_its_match_in_view(tarvik, picker):
    command = "docker run " + "--volume /x:/y " * 20 + "needle-image:latest"
    tarvik.insert(entries(command, "echo " + "y" * 200))
    run = picker(width=60)
    rows = run.wait_rows(["docker run --volume", "echo yyy"], ">")
    assert rows[0].endswith("... 5ms") and rows[1].endswith("... 15ms")
    run.term.type_text("needle")
    rows = run.wait_rows(["...", ], "> needle")
    # Scrolled so that the match shows, the row filled up to the command's end.
    assert rows[0] == "..." + command[-52:] + " 5ms"
    run.term.send_keys("Enter")
    assert run.finish() == (0, command.encode())


def test_the_matched_characters_are_highlighted(tarvik, picker):
    tarvik.insert(entries("git push origin main", "ls"))
    run = picker(width=60)
    run.wait_rows(["git push origin main", "ls"], ">")
    run.term.type_text("PUSH")
    run.wait_rows(["git push origin main"], "> PUSH")
    eventually(lambda: highlighted_rows(run.term) == [0])
    cells = styled_rows(run.term)[0]
    marked = [index for index, cell in enumerate(cells[:20]) if cell[1] == BLUE]
    assert marked == [4, 5, 6, 7]
    assert all(cell[2] == WHITE for cell in cells[:59])
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_fuzzy_matching_highlights_each_matched_character(tarvik, picker):
    tarvik.insert(entries("git push origin main", "ls"))
    run = picker(width=60)
    run.wait_rows(["git push origin main", "ls"], ">")
    run.term.send_keys("C-f")
    run.term.type_text("gpom")
    run.wait_rows(["git push origin main"], "> gpom")
    eventually(lambda: highlighted_rows(run.term) == [0])
    cells = styled_rows(run.term)[0]
    # Word starts: g(it) p(ush) o(rigin) m(ain).
    assert [index for index, cell in enumerate(cells[:20]) if cell[1] == BLUE] == [0, 4, 9, 16]
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_the_list_goes_on_past_a_hundred_rows_as_the_selection_goes_down(tarvik, picker):
    tarvik.insert([{"command": f"entry {n}", "timestamp": 10_000 - n} for n in range(1, 251)])
    run = picker(height=12)
    run.wait_status(lambda line: line.endswith("100 of 250"))
    run.term.send_keys(*["NPage"] * 13)
    run.wait_status(lambda line: line.endswith("200 of 250"))
    run.term.send_keys(*["NPage"] * 30)
    run.wait_status(lambda line: line.endswith("250 of 250"))
    run.term.wait_for(lambda rows: rows[8].startswith("entry 250 "))
    run.term.send_keys("Up", "Enter")
    assert run.finish() == (0, b"entry 249")


def test_the_count_is_bounded_for_a_large_history(tarvik, picker):
    tarvik.insert([{"command": f"entry-{n}", "timestamp": 10_000 - n} for n in range(1, 1301)])
    run = picker()
    run.wait_status(lambda line: line.endswith("100 of 1,000+"))
    run.term.type_text("entry-12")
    # entry-12, 120-129, 1200-1299
    run.wait_status(lambda line: line.endswith("100 of 111"))
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


@pytest.mark.parametrize("text", ["git st", "echo 'a  b' \"$HOME\" \\n", ""])
def test_the_query_can_come_from_the_environment(tarvik, picker, text):
    tarvik.insert(entries("git status", "echo 'a  b' \"$HOME\" \\n x", "ls"))
    run = picker(env={"TARVIK_QUERY": text})
    run.term.wait_for(lambda rows: rows[run.height - 1] == f"> {text}".rstrip())
    run.term.send_keys("End", "Enter")
    picked = {"git st": b"git status", "": b"git status"}.get(text, b"echo 'a  b' \"$HOME\" \\n x")
    assert run.finish() == (0, picked)


def test_a_query_on_the_command_line_wins_over_the_environment(tarvik, picker):
    tarvik.insert(entries("git status", "ls"))
    run = picker("search", "-i", "ls", env={"TARVIK_QUERY": "git"})
    run.wait_rows(["ls"], "> ls")
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"ls")


def test_ctrl_d_deletes_the_selected_command_after_a_yes(tarvik, picker):
    tarvik.insert(entries("git status", "hunter2-secret-XYZ", "ls -la"))
    run = picker(width=100)
    run.wait_rows(["git status", "hunter2-secret-XYZ", "ls -la"], ">")
    run.term.send_keys("Down", "C-d")
    run.wait_status(lambda line: line.startswith("Delete 'hunter2-secret-XYZ'? y/N"))
    # Any key but y says no, and does nothing else.
    run.term.send_keys("Enter")
    run.wait_status(lambda line: line.startswith("/tmp"))
    assert len(tarvik.rows()) == 3
    run.term.send_keys("C-d")
    run.wait_status(lambda line: line.startswith("Delete 'hunter2-secret-XYZ'?"))
    run.term.send_keys("y")
    run.wait_status(lambda line: line.startswith("Deleted 1 entry."))
    run.wait_rows(["git status", "ls -la"], ">")
    assert tarvik.rows() == [(b"git status",), (b"ls -la",)]
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


@pytest.mark.parametrize("key", ["C-r", "C-t", "C-o", "C-f"])
def test_a_key_that_changes_the_search_answers_the_question_no(tarvik, picker, key):
    tarvik.insert(entries("git status", "ls -la"))
    run = picker(width=100)
    run.wait_rows(["git status", "ls -la"], ">")
    run.term.send_keys("C-d")
    run.wait_status(lambda line: line.startswith("Delete 'git status'? y/N"))
    # The answer is all the key does: the scope, view, order and matching stay as they were.
    run.term.send_keys(key)
    run.wait_status(lambda line: line.startswith("/tmp") and line.endswith("scope: all  2 of 2"))
    run.term.send_keys("y")
    run.wait_rows(["No results."], "> y")
    assert len(tarvik.rows()) == 2
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_ctrl_d_in_the_view_of_one_row_per_command_deletes_every_run_in_the_scope(tarvik, picker, tmp_path):
    # The directory the picker runs in (see WRAPPER).
    here = str(tmp_path / "pick")
    tarvik.insert([{"command": "make deploy", "timestamp": t, "cwd": cwd}
                   for t, cwd in [(900, here), (800, "/elsewhere"), (700, here)]] +
                  [{"command": "ls", "timestamp": 600, "cwd": here}])
    run = picker("search", "-i", "--unique", "--scope", "directory", width=100)
    run.wait_rows(["make deploy", "ls"], ">")
    run.term.send_keys("C-d")
    run.wait_status(lambda line: line.startswith("Delete all 2 runs of 'make deploy' in scope directory? y/N"))
    run.term.send_keys("y")
    run.wait_status(lambda line: line.startswith("Deleted 2 entries."))
    run.wait_rows(["ls"], ">")
    assert tarvik.rows("command, cwd") == [(b"make deploy", b"/elsewhere"), (b"ls", here.encode())]
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_ctrl_d_while_another_process_holds_the_lock_deletes_nothing_and_says_so(tarvik, picker):
    tarvik.insert(entries("git status", "ls -la"))
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tarvik.db_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        run = picker(width=120)
        run.wait_rows(["git status", "ls -la"], ">")
        run.term.send_keys("C-d")
        run.wait_status(lambda line: line.startswith("Delete 'git status'?"))
        run.term.send_keys("y")
        run.wait_status(lambda line: line.startswith(
            "The history database is locked by another process (an import?); nothing was deleted."))
    finally:
        holder.communicate("\n", timeout=PATIENCE)
    assert tarvik.rows() == [(b"git status",), (b"ls -la",)]
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def older_history(tarvik):
    """The history file as the release of schema 3 left it (its newest row "echo after the index")."""
    tarvik.db_path.parent.mkdir(parents=True, mode=0o700, exist_ok=True)
    tarvik.db_path.write_bytes((FIXTURES / "schema-3.db").read_bytes())
    tarvik.db_path.chmod(0o600)


def user_version(tarvik):
    with tarvik.connect() as connection:
        return connection.execute("PRAGMA user_version").fetchone()[0]


def current_version(tmp_path):
    """The schema version this tarvik makes, as a new history shows it."""
    home = tmp_path / "fresh"
    home.mkdir()
    subprocess.run([BIN, "stats"], env=dict(Tarvik(home).env), capture_output=True, check=True)
    connection = sqlite3.connect(str(home / ".local/share/tarvik/history.db"))
    try:
        return connection.execute("PRAGMA user_version").fetchone()[0]
    finally:
        connection.close()


def test_the_picker_brings_an_older_history_to_the_current_schema(tarvik, picker, tmp_path):
    older_history(tarvik)
    run = picker()
    run.term.wait_for(lambda rows: rows[0].startswith("echo after the index") and rows[11] == ">")
    run.wait_status(lambda line: "scope: all" in line)
    assert "plain search" not in run.status()
    assert user_version(tarvik) == current_version(tmp_path)
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")


def test_the_picker_beside_a_held_lock_searches_an_older_history_plainly_until_it_is_migrated(tarvik, picker,
                                                                                            tmp_path):
    older_history(tarvik)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tarvik.db_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        run = picker(width=100)
        run.wait_status(lambda line: "plain search: older schema" in line)
        run.term.type_text("echo")
        run.term.wait_for(lambda rows: rows[0].startswith("echo after the index") and rows[11] == "> echo")
        assert user_version(tarvik) == 3
    finally:
        holder.communicate("\n", timeout=60)
    # The next command that can write migrates the file; the picker's next key reads it the fast ways.
    assert tarvik.run("list").status == 0
    assert user_version(tarvik) == current_version(tmp_path)
    run.term.send_keys("BSpace")
    run.wait_status(lambda line: "scope: all" in line and "plain search" not in line)
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")
