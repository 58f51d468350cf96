"""The record runs beside the shell: the prompt does not wait for it, even while another
process holds the write lock or the disk syncs slowly; it leaves nothing on the terminal
and no zombie; and its row still arrives when the shell or its terminal goes away at once.
Driven in real shells through the harness of test_shells.py; every wait is for what the
records leave in the database."""
import functools
import pathlib
import subprocess
import sys

import pytest

from conftest import LOCK_HOLDER, PATIENCE, wait_until
from test_shells import ROW_TIMEOUT, SHELLS, bin_dir, shell  # noqa: F401 (fixtures)

NAMES = list(SHELLS)


def zombie_records(pid):
    """The records started by `pid` that have exited and were not waited for (fish at its
    first start also leaves its own completion generator behind)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, parent = stat.rsplit(")", 1)[1].split()[:2]
        if int(parent) == pid and state == "Z" and name == "tarvik":
            found.append(int(entry.name))
    return found


def records_still_starting(tarvik):
    """The records of this test's home that do not yet ignore the hang-up signal."""
    home = b"HOME=" + bytes(tarvik.home) + b"\0"
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if b"\0record\0" not in (entry / "cmdline").read_bytes() \
                    or home not in (entry / "environ").read_bytes():
                continue
            status = dict(line.split(":", 1) for line in (entry / "status").read_text().splitlines()
                          if ":" in line)
        except OSError:
            continue
        if status.get("State", "").strip()[:1] != "Z" and not int(status["SigIgn"], 16) & 1:
            found.append(int(entry.name))
    return found


def processes_with_argument(text):
    """The processes that have `text` in their argument vector, which any user can read."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if text.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


@pytest.mark.parametrize("name", NAMES)
def test_records_leave_nothing_on_the_terminal_and_no_zombie(shell, name):
    sh = shell(name)
    sh.hook()
    for line in ["echo one", "true", "false"]:
        sh.run(line)
    sh.wait_rows(3)
    # A job's notice would show by the next prompt.
    sh.run("")
    loaded = [f"$ {sh.hook_line}"] if sh.hook_line else []
    expected = loaded + ["$ echo one", "one", "$ true", "$ false", "$", "$"]
    # The empty line's prompt is drawn below the one before it, which looks the same.
    used = lambda rows: [row for row in rows if row.strip()]  # noqa: E731
    screen = used(sh.term.wait_for(lambda rows: len(used(rows)) >= len(expected), timeout=ROW_TIMEOUT))
    assert screen == expected
    pid = sh.pid()
    wait_until(lambda: zombie_records(pid) == [], "the exited records to be waited for")


@pytest.mark.parametrize("leave", ["exit", "hang-up"])
@pytest.mark.parametrize("name", NAMES)
def test_the_row_arrives_when_the_shell_goes_away_at_once(shell, name, leave):
    sh = shell(name)
    sh.hook()
    sh.wait_prompt()
    if leave == "exit":
        sh.term.type_text("echo last")
        sh.term.send_keys("Enter")
        sh.term.type_text("exit")
        sh.term.send_keys("Enter")
    else:
        sh.run("echo last")
        sh.wait_prompt()
        # A hang-up that comes before the record's first step (while the sanitizers'
        # start-up still runs, tens of milliseconds) ends it like any process; from that
        # step on it ignores the signal, which is what this shows.
        wait_until(lambda: records_still_starting(sh.tarvik) == [], "the records to ignore the hang-up",
                   step=0.005)
        sh.term.close()
    # fish reports `exit` to its handlers too; its hook's files keep the order they were
    # written in.
    last = ["echo last", "exit"] if (name, leave) == ("fish", "exit") else ["echo last"]
    assert sh.wait_commands(len(last)) == last


@pytest.fixture
def lock_holder(tarvik):
    """Starts a process holding the write lock; the test lets it go with `.release()`."""
    held = []

    def hold():
        process = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tarvik.db_path)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        held.append(process)
        assert process.stdout.readline() == "locked\n"
        process.release = functools.partial(release, process)
        return process

    def release(process):
        process.stdin.write("\n")
        process.stdin.close()
        assert process.wait(timeout=PATIENCE) == 0

    yield hold
    for process in held:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("name", NAMES)
def test_the_prompt_comes_back_while_another_process_holds_the_write_lock(shell, tarvik, lock_holder, name):
    sh = shell(name)
    sh.hook()
    sh.run("echo first")
    sh.wait_rows(1)
    holder = lock_holder()
    commands = [f"echo waits-for-the-lock-{n}" for n in range(1, 4)]
    for command in commands:
        sh.run(command)
    sh.wait_prompt()
    # The prompts came while the lock was held: nothing has been stored since.
    assert holder.poll() is None
    assert len(tarvik.rows()) == 1
    # The waiting records do not show the commands to other users.
    assert processes_with_argument("waits-for-the-lock") == []
    holder.release()
    assert sh.wait_commands(4) == ["echo first"] + commands


def test_the_process_the_shell_starts_ends_while_the_record_waits_for_the_lock(tarvik, lock_holder):
    tarvik.record(command="first")
    holder = lock_holder()
    started = tarvik.run("record", "--stdin", "--background", "--exit-code", "0", "--duration", "1",
                         "--hostname", "h", "--session", "s", "--shell", "bash",
                         input=b"/tmp\nsecond\n")
    # It returned before the lock was let go: the rest goes on in a process of its own.
    assert started.status == 0 and started.out == b"" and started.err == b""
    assert holder.poll() is None
    assert tarvik.rows() == [(b"first",)]
    holder.release()
    wait_until(lambda: len(tarvik.rows()) >= 2, "the second row")
    assert tarvik.rows() == [(b"first",), (b"second",)]


@pytest.mark.parametrize("name", NAMES)
def test_the_prompt_comes_back_while_the_disk_syncs_slowly(shell, tarvik, sync_gate, name):
    # Every sync of the shell's processes waits at the gate while the test holds it shut:
    # a disk as slow as the test wants, for certain.
    sh = shell(name, env=sync_gate.env)
    sh.hook()
    sh.run("echo first")
    sh.wait_rows(1)
    sync_gate.close()
    commands = [f"echo syncs-slowly-{n}" for n in range(1, 4)]
    for command in commands:
        sh.run(command)
    sh.wait_prompt()
    # The prompts came while no record could finish its sync.
    assert len(tarvik.rows()) == 1
    sync_gate.open()
    assert sh.wait_commands(4) == ["echo first"] + commands
