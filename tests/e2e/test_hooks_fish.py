"""The fish hook writes each row into the spool with its builtins, and the watcher it starts
once per shell (`tarvik record --watch`) moves the rows in: in order, with the files' times
as the end times, also when the watcher was killed, the shell exited at once or another
process held the lock, never a half-written file, and never a file others could read.
Driven in real fish through the harness of test_shells.py."""
import os
import signal
import subprocess
import time

import pytest

from conftest import IS_ROOT, NOBODY_UID, PATIENCE, wait_until
from test_hooks_background import lock_holder  # noqa: F401 (fixture)
from test_shells import bin_dir, shell, watchers  # noqa: F401 (fixtures)


def spool(tarvik):
    return tarvik.home / ".local/state/tarvik/spool"


def fish_files(tarvik):
    directory = spool(tarvik)
    return sorted(name for name in os.listdir(directory) if name.endswith(".fish")) if directory.exists() else []



def the_watcher(tarvik):
    wait_until(lambda: len(watchers(tarvik)) == 1)
    return watchers(tarvik)[0]


def prompt_file(session, seq, command):
    parts = [b"tarvik fish 1", b"0", b"5", str(seq).encode(), session, b"host", b"/tmp", command, b"end"]
    return b"".join(part + b"\0" for part in parts)


def test_rows_arrive_in_order_with_the_times_the_commands_ended(shell, tarvik):
    sh = shell("fish")
    # The kernel's file times lag the clock by up to a tick.
    before_us = time.time_ns() // 1000 - 50_000
    commands = [f"echo {n}" for n in range(1, 9)]
    for command in commands:
        sh.run(command)
    rows = sh.wait_rows(len(commands), "command, timestamp, order_in_second")
    after_us = time.time_ns() // 1000
    assert [row[0] for row in rows] == [command.encode() for command in commands]
    # Within its second a row's place is its microseconds, then the session's sequence.
    ends = [seconds * 1_000_000 + place // 1000 for _, seconds, place in rows]
    assert before_us <= ends[0] and ends == sorted(ends) and ends[-1] <= after_us, (before_us, ends, after_us)
    assert [place % 1000 for _, _, place in rows] == list(range(1, len(commands) + 1))
    assert len({end % 1_000_000 for end in ends}) > 1
    wait_until(lambda: fish_files(tarvik) == [])


def test_exit_right_after_a_command_keeps_its_row_and_the_watcher_ends_after_it(shell, tarvik):
    sh = shell("fish")
    watcher = the_watcher(tarvik)
    sh.term.type_text("echo last")
    sh.term.send_keys("Enter")
    sh.term.type_text("exit")
    sh.term.send_keys("Enter")
    assert sh.wait_commands(2) == ["echo last", "exit"]
    wait_until(lambda: watcher not in watchers(tarvik))
    assert fish_files(tarvik) == []


def test_rows_of_a_shell_that_exited_while_the_lock_was_held_arrive_once_it_is_free(shell, tarvik, lock_holder):
    sh = shell("fish")
    sh.run("echo first")
    sh.wait_rows(1)
    watcher = the_watcher(tarvik)
    holder = lock_holder()
    sh.run("echo while-locked")
    sh.run("exit")
    wait_until(sh.term.pane_dead)
    # The shell is gone; its watcher waits for the lock with the rows still in the spool.
    assert watchers(tarvik) == [watcher] and len(fish_files(tarvik)) == 2
    assert len(tarvik.rows()) == 1
    holder.release()
    assert sh.wait_commands(3) == ["echo first", "echo while-locked", "exit"]
    wait_until(lambda: watcher not in watchers(tarvik))
    assert fish_files(tarvik) == []


def test_a_killed_watcher_is_started_again_at_the_next_prompt_and_no_row_is_lost(shell, tarvik):
    sh = shell("fish")
    sh.run("echo one")
    sh.wait_rows(1)
    first = the_watcher(tarvik)
    os.kill(first, signal.SIGSTOP)
    sh.run("echo two")
    sh.wait_prompt()
    # The hook wrote the row before the prompt; the stopped watcher has not moved it.
    assert len(fish_files(tarvik)) == 1
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: first not in watchers(tarvik))
    sh.run("echo three")
    assert sh.wait_commands(3) == ["echo one", "echo two", "echo three"]
    assert the_watcher(tarvik) != first
    wait_until(lambda: fish_files(tarvik) == [])


def test_a_half_written_file_is_no_row_until_it_is_whole(shell, tarvik):
    sh = shell("fish")
    sh.run("echo one")
    session = sh.wait_rows(1, "session")[0][0]
    whole = prompt_file(session, 100, b"echo written-in-two-steps")
    half = spool(tarvik) / (session.decode() + "-100.fish")
    # Closed half written: the watcher looks at it, as at every file fish closes.
    half.write_bytes(whole[:-5])
    sh.run("echo two")
    sh.wait_rows(2)
    # Nor does any other command that moves the spool in take it.
    assert tarvik.run("search").status == 0
    assert half.read_bytes() == whole[:-5]
    assert [row[0] for row in tarvik.rows()] == [b"echo one", b"echo two"]
    with open(half, "ab") as rest:
        rest.write(whole[-5:])
    assert sh.wait_commands(3) == ["echo one", "echo two", "echo written-in-two-steps"]
    wait_until(lambda: not half.exists())


def test_the_files_are_never_open_to_others_also_under_umask_0(shell, tarvik):
    # A spool that an earlier hand left open to all.
    spool(tarvik).mkdir(parents=True)
    spool(tarvik).chmod(0o777)
    sh = shell("fish")
    sh.run("umask 000")
    sh.wait_rows(1)
    watcher = the_watcher(tarvik)
    os.kill(watcher, signal.SIGSTOP)
    try:
        sh.run("echo private-text")
        sh.wait_prompt()
        [name] = fish_files(tarvik)
        path = spool(tarvik) / name
        assert path.stat().st_mode & 0o777 == 0o666
        assert spool(tarvik).stat().st_mode & 0o7777 == 0o700
        if IS_ROOT:
            peek = subprocess.run(["setpriv", f"--reuid={NOBODY_UID}", f"--regid={NOBODY_UID}", "--clear-groups",
                                   "--", "cat", str(path)], capture_output=True)
            assert peek.returncode != 0 and b"private-text" not in peek.stdout
    finally:
        os.kill(watcher, signal.SIGCONT)
    assert sh.wait_commands(2) == ["umask 000", "echo private-text"]
    wait_until(lambda: fish_files(tarvik) == [])


def test_without_a_spool_the_record_stores_the_rows(shell, tarvik):
    # The state directory cannot be made: no watcher starts, and each prompt runs the record.
    (tarvik.home / "state").write_text("")
    sh = shell("fish", env={"XDG_STATE_HOME": str(tarvik.home / "state")})
    for command in ["echo one", "false", "echo three"]:
        sh.run(command)
    assert sh.wait_commands(3) == ["echo one", "false", "echo three"]
    assert watchers(tarvik) == []
    assert "warning" not in sh.term.text()


@pytest.mark.parametrize("loads", [1, 2])
def test_one_watcher_per_shell_also_when_the_hook_is_loaded_again(shell, tarvik, loads):
    sh = shell("fish")
    for _ in range(loads - 1):
        sh.run("tarvik init fish | source")
    sh.run("echo one")
    sh.wait_rows(loads)
    assert len(watchers(tarvik)) == 1


def test_a_command_that_holds_a_secret_is_not_stored_from_the_hook_s_file(shell, tarvik):
    sh = shell("fish")
    sh.run("echo AKIAIOSFODNN7EXAMPLE")
    sh.run("echo after")
    rows = sh.wait_rows(1)
    assert [row[0] for row in rows] == [b"echo after"]
    wait_until(lambda: fish_files(tarvik) == [])
    assert b"AKIAIOSFODNN7EXAMPLE" not in tarvik.db_path.read_bytes()
