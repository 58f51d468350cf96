"""What reaches standard output and the messages on standard error: stored and outside text
shown with marks on a terminal and as it is elsewhere, and a write that fails reported with
exit status 1."""
import os
import pty
import shlex
import subprocess

import pytest

from conftest import BIN, PATIENCE, check_sanitizers

# Enough rows that a long listing meets its failure in a flush before the last one.
MANY = 3000


@pytest.fixture
def history(tarvik):
    tarvik.insert([{"command": f"make target{i:04d} " + "x" * 60} for i in range(MANY)])
    (tarvik.home / ".bash_history").write_bytes(b"ls\ngit status\n")
    return tarvik


def run_with_stdout(tarvik, stdout, *args):
    """Runs tarvik with standard output on /dev/full ("full") or closed ("closed")."""
    if stdout == "full":
        with open("/dev/full", "wb") as full:
            done = subprocess.run([BIN, *args], env=tarvik.env, stdin=subprocess.DEVNULL, stdout=full,
                                  stderr=subprocess.PIPE, cwd=tarvik.home, timeout=PATIENCE)
    else:
        done = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', BIN, *args], env=tarvik.env,
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tarvik.home, timeout=PATIENCE)
    check_sanitizers(done.stderr)
    return done


COMMANDS = [
    ("search",),
    ("search", "--cmd-only"),
    ("search", "--cmd-only", "-l", str(MANY)),
    ("stats",),
    ("stats", "-t", str(MANY)),
    ("init", "bash"),
    ("import", "bash"),
    ("log",),
    ("help",),
    ("search", "--help"),
    ("--version",),
    ("__commands",),
]
REASONS = {"full": b"No space left on device", "closed": b"Bad file descriptor"}


@pytest.mark.parametrize("stdout", ["full", "closed"])
@pytest.mark.parametrize("args", COMMANDS, ids=" ".join)
def test_a_failed_write_to_standard_output_is_reported(history, args, stdout):
    done = run_with_stdout(history, stdout, *args)
    assert (done.returncode, done.stderr) == (1, b"tarvik: error writing standard output: " + REASONS[stdout] + b"\n")


def test_an_import_that_cannot_print_still_stores_its_rows(history):
    before = len(history.rows())
    assert run_with_stdout(history, "full", "import", "bash").returncode == 1
    assert len(history.rows()) == before + 2


@pytest.mark.parametrize("sigpipe, status", [("default", -13), ("ignored", 1)])
def test_a_reader_that_goes_away_ends_the_listing_quietly(history, sigpipe, status):
    # As `tarvik search | head -1`: killed by SIGPIPE, or where it is ignored, status 1.
    trap = "trap '' PIPE; " if sigpipe == "ignored" else ""
    process = subprocess.Popen(["sh", "-c", trap + 'exec "$0" "$@"', BIN, "search", "-l", str(MANY)],
                               env=history.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=history.home)
    try:
        assert process.stdout.readline().endswith(b"make target2999 " + b"x" * 60 + b"\n")
        process.stdout.close()
        err = process.stderr.read()
    finally:
        process.wait(timeout=PATIENCE)
    check_sanitizers(err)
    assert (process.returncode, err) == (status, b"")


# Stored text that acts on a terminal: a window title, the clipboard (OSC 52), and a
# line wiped from its start, which hid the command in front of what stays.
HOSTILE = [
    ("title", "echo \x1b]0;owned\x07done", "echo ^[]0;owned^Gdone"),
    ("clipboard", "echo \x1b]52;c;cm0gLXJmIH4=\x07done", "echo ^[]52;c;cm0gLXJmIH4=^Gdone"),
    ("wiped", "rm -rf ~/src\r\x1b[Kls", "rm -rf ~/src^M^[[Kls"),
]


def start_gated(term, script):
    """Runs `script` in the pane once the terminal's options are set: title and clipboard
    writes then reach tmux, which keeps them where a test can read them."""
    term.start(["sh", "-c", "read _; " + script + '; echo "exit=$?"; read _', BIN])
    term.tmux("set-option", "-s", "set-clipboard", "on")
    term.tmux("set-option", "-g", "allow-rename", "on")
    term.send_keys("Enter")


def assert_terminal_untouched(term):
    title = term.tmux("display-message", "-p", "-t", "0", "#{pane_title}")
    assert b"owned" not in title
    assert term.tmux("list-buffers") == b""


@pytest.mark.parametrize("name, command, marked", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_stored_controls_are_marked_on_a_terminal_and_kept_in_a_pipe(tarvik, terminal, name, command, marked):
    tarvik.insert([{"command": command, "cwd": "/srv/\x1b]0;owned\x07", "hostname": b"box\x9b2J"}])
    term = terminal(160, 24)
    start_gated(term, '"$0" search --cmd-only && "$0" search && "$0" stats')
    rows = term.wait_for("exit=")
    assert "exit=0" in rows
    assert rows.count(marked) == 1
    listed = [row for row in rows if row.endswith("| 0ms | " + marked)]
    assert len(listed) == 1 and "| boxM-^[2J | /srv/^[]0;owned^G |" in listed[0]
    assert "1          " + marked in rows
    assert_terminal_untouched(term)

    # To a pipe every byte is the stored one.
    stored = command.encode()
    assert tarvik.run("search", "--cmd-only").out == stored + b"\n"
    assert tarvik.run("search").out.endswith(b"| box\x9b2J | /srv/\x1b]0;owned\x07 | 0ms | " + stored + b"\n")
    assert tarvik.run("stats").out.endswith(b"1          " + stored + b"\n")


def test_the_picked_command_is_marked_when_printed_on_a_terminal(tarvik, terminal):
    name, command, marked = HOSTILE[0]
    tarvik.insert([{"command": command}])
    term = terminal(120, 12, env={"ESCDELAY": "25"})
    start_gated(term, '"$0" search -i; echo')
    term.wait_for(lambda rows: rows[-1].startswith(">") and rows[0].startswith(marked))
    term.send_keys("Enter")
    rows = term.wait_for("exit=")
    assert marked in rows and "exit=0" in rows
    assert_terminal_untouched(term)


def run_with_terminal_stderr(tarvik, *args, env=None):
    """Runs tarvik with standard error on a terminal of its own (standard output a pipe) and
    returns its status and what reached that terminal, its line ends as written."""
    master, slave = pty.openpty()
    process = subprocess.Popen([BIN, *args], env=dict(tarvik.env, **(env or {})), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=slave, cwd=tarvik.home)
    os.close(slave)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last writer of the terminal is gone
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        process.wait(timeout=PATIENCE)
    return process.returncode, shown.replace(b"\r\n", b"\n")


TITLE = "t\x1b]0;owned\x07"
TITLE_MARKED = b"t^[]0;owned^G"


def fifo_named_title(tarvik):
    os.mkfifo(tarvik.home / TITLE)
    return ["import", "bash", str(tarvik.home / TITLE)], {}


def data_directory_named_title(tarvik):
    directory = tarvik.home / TITLE / "tarvik"
    directory.mkdir(parents=True)
    directory.chmod(0o777)
    return ["list"], {"XDG_DATA_HOME": str(tarvik.home / TITLE)}


# Text tarvik did not write, in a message on standard error: a path, a word it was given.
FOREIGN = [
    ("fifo", fifo_named_title, b": not a regular file"),
    ("data-directory", data_directory_named_title, b"/tarvik: its group or others may write to it"),
    ("shell-word", lambda tarvik: (["import", TITLE], {}), b"' (bash, zsh, fish or auto)"),
    ("command-word", lambda tarvik: ([TITLE], {}), b"\n"),
]


@pytest.mark.parametrize("name, make, after", FOREIGN, ids=[case[0] for case in FOREIGN])
def test_foreign_text_in_a_message_is_marked_on_a_terminal_and_kept_in_a_pipe(tarvik, name, make, after):
    args, env = make(tarvik)
    status, shown = run_with_terminal_stderr(tarvik, *args, env=env)
    assert status != 0
    assert TITLE_MARKED + after in shown, shown
    assert b"\x1b" not in shown and b"\x07" not in shown
    # To a pipe the message holds the bytes as they were.
    result = tarvik.run(*args, env=env)
    assert result.status == status
    assert TITLE.encode() + after in result.err, result
