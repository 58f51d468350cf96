"""The hook scripts in real interactive bash, zsh and fish, driven through tmux.

Each shell starts with the test's own HOME (so none of the user's start-up files) and
`tarvik` first on PATH, evaluates `tarvik init SHELL` at its prompt, and is then typed at;
the checks read the rows that its background `tarvik record` calls stored, waiting for
them in the database. The other test_hooks_*.py files use the same harness.
"""
import os
import re
import socket
import time

import pytest

from conftest import BIN, PATIENCE, wait_until

ROW_TIMEOUT = PATIENCE
SESSION_PATTERN = re.compile(rb"[A-Za-z0-9]{16,22}==")
COLUMNS = "command, cwd, exit_code, duration, hostname, shell, session"

# A command that would leave more lines in `log` if the hook ran its text again.
TRICKY_POSIX = "echo \"it's\" 'a \"b\"' $(printf sub) `printf tick` >> log; echo x | tr x y >> log"
TRICKY_FISH = "echo \"it's\" 'a \"b\"' $(printf sub) >> log; echo x | tr x y >> log"
TRICKY_LOG = b"it's a \"b\" sub tick\ny\n"
TRICKY_FISH_LOG = b"it's a \"b\" sub\ny\n"

# How each shell starts without start-up files, and the line typed to evaluate the hook.
# fish loads it at start-up, as from its configuration. fish reads no file of the test's
# empty HOME; it is not started with --no-config, which also keeps it from saving history,
# as --private does.
FISH_SETUP = ("function fish_prompt; echo -n '$ '; end; set -g fish_greeting; "
              "set -g fish_autosuggestion_enabled 0")
SHELLS = {
    "bash": (["bash", "--norc", "--noprofile", "-i"], 'eval "$(tarvik init bash)"'),
    "zsh": (["zsh", "-f", "-i"], 'eval "$(tarvik init zsh)"'),
    "fish": (["fish", "-i", "-C", FISH_SETUP + "; tarvik init fish | source"], None),
}


@pytest.fixture
def bin_dir(tmp_path):
    """A directory whose `tarvik` is the binary under test, to put first on PATH."""
    path = tmp_path / "bin"
    path.mkdir()
    (path / "tarvik").symlink_to(os.path.abspath(BIN))
    return path


def at_prompt(rows):
    """The edit line when the shell shows its prompt on the last used row, else None."""
    used = [row for row in rows if row.strip()]
    if used and used[-1].startswith("$"):
        return used[-1][1:].lstrip()
    return None


class Shell:
    def __init__(self, terminal, tarvik, bin_dir, name, env=None, argv=None):
        self.tarvik = tarvik
        words, self.hook_line = SHELLS[name]
        environment = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                       "PS1": "$ ", "HISTFILE": str(tarvik.home / f".{name}_history")}
        environment.update(env or {})
        self.term = terminal(100, 30, env=environment)
        self.term.start(argv or words)
        self.wait_prompt()

    def wait_prompt(self, line=""):
        self.term.wait_for(lambda rows: at_prompt(rows) == line, timeout=ROW_TIMEOUT)

    def hook(self):
        if self.hook_line:
            self.run(self.hook_line)

    def run(self, line):
        """Waits for an empty prompt, then types `line` and Enter."""
        self.wait_prompt()
        if line:
            self.term.type_text(line)
        self.term.send_keys("Enter")

    def run_lines(self, lines):
        """Waits for an empty prompt, then types each line and Enter: one command over lines."""
        self.wait_prompt()
        for line in lines:
            self.term.type_text(line)
            self.term.send_keys("Enter")

    def pid(self):
        """The pane's process: the shell, or what started it (env execs the command)."""
        return int(self.term.tmux("display-message", "-p", "-t", "0", "#{pane_pid}"))

    def wait_rows(self, count, columns=COLUMNS):
        """Waits until the database holds `count` rows and returns them in the order their
        commands ran: background records may store them in another."""
        def enough():
            rows = self.tarvik.rows(columns, order="timestamp, order_in_second, id")
            return (rows,) if len(rows) >= count else None
        rows, = wait_until(enough, f"{count} rows", step=0.05)
        assert len(rows) == count, rows
        return rows

    def wait_commands(self, count):
        """Waits for `count` rows and returns their commands in the order tarvik lists them."""
        self.wait_rows(count, "command")
        listed = self.tarvik.run("search", "-r", "--cmd-only", "-l", "1000")
        assert listed.status == 0, listed
        return listed.out.decode().splitlines()


def watchers(tarvik):
    """The fish hook's watchers (`tarvik record --watch`) of this test's home that still run."""
    home = b"HOME=" + bytes(tarvik.home) + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if b"\0--watch\0" not in cmdline.read():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if home not in environ.read():
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


@pytest.fixture
def shell(terminal, tarvik, bin_dir):
    made = []

    def make(name, **kwargs):
        made.append(Shell(terminal, tarvik, bin_dir, name, **kwargs))
        return made[-1]

    yield make
    # A watcher ends once its shell has and its rows are in; none outlives the test.
    for sh in made:
        sh.term.close()
    try:
        wait_until(lambda: watchers(tarvik) == [], "the watchers to end", step=0.05)
    except AssertionError:
        pass
    for pid in watchers(tarvik):
        os.kill(pid, 9)


VARIANTS = [
    ("bash", {}),
    ("bash", {"HISTTIMEFORMAT": "%F %T "}),
    ("zsh", {}),
    ("fish", {}),
]


@pytest.mark.parametrize("name, env", VARIANTS, ids=["bash", "bash-histtimeformat", "zsh", "fish"])
def test_every_command_run_after_the_hook_is_one_row_with_its_details(shell, tmp_path, name, env):
    work = tmp_path / "work"
    work.mkdir()
    tricky, tricky_log = (TRICKY_FISH, TRICKY_FISH_LOG) if name == "fish" else (TRICKY_POSIX, TRICKY_LOG)
    sh = shell(name, env=env)
    sh.hook()
    sh.wait_prompt()
    sh.term.send_keys("Enter")
    before = time.monotonic()
    sh.run(f"cd {work}")
    sh.wait_rows(1)
    sh.term.send_keys("Enter")
    sh.run("false")
    sh.run("no-such-command-here")
    sh.run(tricky)
    sh.wait_rows(4)
    short_ms = (time.monotonic() - before) * 1000
    sh.wait_prompt()
    started = time.monotonic()
    sh.run("sleep 1")
    rows = sh.wait_rows(5)
    elapsed_ms = (time.monotonic() - started) * 1000

    assert [row[0] for row in rows] == [f"cd {work}".encode(), b"false", b"no-such-command-here",
                                       tricky.encode(), b"sleep 1"]
    assert [row[1] for row in rows] == [str(work).encode()] * 5
    assert [row[2] for row in rows] == [0, 1, 127, 0, 0]
    assert 1000 <= rows[4][3] < elapsed_ms
    # The short ones took no longer than the test saw them take (and far less than a second
    # on any machine that is not overloaded, which is not asserted).
    assert all(0 <= row[3] < short_ms for row in rows[:4]), rows
    assert {(row[4], row[5]) for row in rows} == {(socket.gethostname().encode(), name.encode())}
    assert len({row[6] for row in rows}) == 1 and SESSION_PATTERN.fullmatch(rows[0][6]), rows
    assert (work / "log").read_bytes() == tricky_log


@pytest.mark.parametrize("name", SHELLS)
def test_two_shells_side_by_side_have_their_own_session(shell, name):
    first, second = shell(name), shell(name)
    for sh in (first, second):
        sh.hook()
    first.run("echo one")
    first.wait_rows(1)
    second.run("echo two")
    second.wait_rows(2)
    first.run("echo three")
    rows = first.wait_rows(3)
    sessions = [row[6] for row in rows]
    assert sessions[0] == sessions[2] != sessions[1]


def test_bash_records_each_line_that_went_into_its_history_and_no_other(shell, tarvik):
    # The history file's last line must not be taken for a command at the first prompt.
    (tarvik.home / ".bash_history").write_text("echo from-the-file\n")
    rc = tarvik.home / "rc"
    rc.write_text('PS1="$ "\neval "$(tarvik init bash)"\n')
    sh = shell("bash", env={"HISTCONTROL": "ignoreboth:erasedups"},
               argv=["bash", "--noprofile", "--rcfile", str(rc), "-i"])
    # erasedups drops the earlier "echo twice" and leaves the history number where it was.
    for line in [" echo hidden", "echo twice", "echo twice", "echo other", "echo twice", "echo end"]:
        sh.run(line)
    rows = sh.wait_rows(4)
    assert [row[0] for row in rows] == [b"echo twice", b"echo other", b"echo twice", b"echo end"]


def test_bash_earlier_prompt_commands_run_after_the_hook_outside_its_view(shell, tmp_path):
    # A prompt command that also adds to the history, as `history -n` may, and that waits
    # while the file `held` exists: as slow as the test makes it.
    marks, held = tmp_path / "marks", tmp_path / "held"
    sh = shell("bash", env={"PROMPT_COMMAND": f"while [ -e {held} ]; do sleep 0.02; done; "
                                              f"history -s echo from-elsewhere; echo >> {marks}"})
    sh.hook()
    sh.wait_prompt()
    held.touch()
    entered = time.monotonic()
    sh.run("true")
    # The row comes while the earlier prompt command is still held: the hook ran first,
    # and the time it was held is no part of the command's.
    first = sh.wait_rows(1)
    first_ms = (time.monotonic() - entered) * 1000
    assert at_prompt(sh.term.screen()) == "true", sh.term.text()
    held.unlink()
    sh.run("")
    entered = time.monotonic()
    sh.run("echo end")
    rows = sh.wait_rows(2)
    assert rows[0] == first[0]
    assert [row[0] for row in rows] == [b"true", b"echo end"], rows
    assert rows[0][3] < first_ms and rows[1][3] < (time.monotonic() - entered) * 1000, rows
    assert marks.read_bytes().count(b"\n") >= 3


def wait_picker(sh, query):
    sh.term.wait_for(lambda rows: rows[-1] == f"> {query}".rstrip(), timeout=ROW_TIMEOUT)


@pytest.mark.parametrize("name", SHELLS)
def test_ctrl_r_puts_the_pick_on_the_edit_line_and_escape_keeps_it(shell, name):
    sh = shell(name)
    sh.hook()
    sh.run("echo picked-one")
    sh.wait_rows(1)
    sh.run("echo other-two")
    sh.wait_rows(2)

    sh.wait_prompt()
    sh.term.send_keys("C-r")
    wait_picker(sh, "")
    for end in range(1, len("picked") + 1):
        sh.term.type_text("picked"[end - 1])
        wait_picker(sh, "picked"[:end])
    sh.term.wait_for(lambda rows: "echo other-two" not in "\n".join(rows), timeout=ROW_TIMEOUT)
    sh.term.send_keys("Enter")
    sh.wait_prompt("echo picked-one")
    assert len(sh.tarvik.rows()) == 2
    entered = time.monotonic()
    sh.term.send_keys("Enter")
    picked = sh.wait_rows(3)[2]
    # The clock starts with the picked command, not with the key that opened the picker.
    assert picked[3] <= (time.monotonic() - entered) * 1000, picked

    sh.wait_prompt()
    sh.term.type_text("echo kept")
    sh.wait_prompt("echo kept")
    sh.term.send_keys("C-r")
    # The picker starts from the edit line.
    wait_picker(sh, "echo kept")
    sh.term.type_text("zz")
    wait_picker(sh, "echo keptzz")
    sh.term.send_keys("Escape")
    sh.wait_prompt("echo kept")
    sh.term.send_keys("Enter")
    rows = sh.wait_rows(4)
    assert [row[0] for row in rows] == [b"echo picked-one", b"echo other-two", b"echo picked-one",
                                       b"echo kept"]


def tarvik_arguments(shell_pid):
    """The command line of the tarvik process below the shell, once it runs."""
    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat_file:
                    stat = stat_file.read()
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            if name == "tarvik" and b"search" in words and is_below(int(entry), shell_pid):
                return words
        return None
    return wait_until(find, "the picker process")


def is_below(pid, ancestor):
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as stat_file:
                stat = stat_file.read()
        except OSError:
            return False
        pid = int(stat.rsplit(")", 1)[1].split()[1])
    return False


@pytest.mark.parametrize("name", SHELLS)
def test_ctrl_r_starts_from_the_edit_line_which_no_argument_carries(shell, name):
    sh = shell(name)
    sh.hook()
    sh.run("echo 'two  spaces' \"$HOME\" done")
    sh.wait_rows(1)
    line = "echo 'two  spaces' \"$HOME\""
    sh.wait_prompt()
    sh.term.type_text(line)
    sh.wait_prompt(line)
    sh.term.send_keys("C-r")
    wait_picker(sh, line)
    sh.term.wait_for(lambda rows: any(row.startswith("echo 'two  spaces' \"$HOME\" done") for row in rows),
                     timeout=ROW_TIMEOUT)
    assert not any(b"two" in word for word in tarvik_arguments(sh.pid()))
    sh.term.send_keys("Enter")
    sh.wait_prompt("echo 'two  spaces' \"$HOME\" done")
    # Nor does the variable stay in the shell.
    sh.term.send_keys("C-u" if name != "fish" else "C-a")
    if name == "fish":
        sh.term.send_keys("C-k")
    sh.wait_prompt()
    sh.run("env | grep -c TARVIK_QUERY= > count; true")
    sh.wait_rows(2)
    assert (sh.tarvik.home / "count").read_text().strip() == "0"
