"""The spool: a record that cannot write its row (the lock held beyond its wait, a damaged
file, a file tarvik may not write) keeps it aside, and the next command that can write moves
it in, at its place in the order, once."""
import os
import shutil
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, PATIENCE, check_sanitizers, wait_until
from test_store import SCHEMA_VERSION

FIELDS = ["--cwd", "/src", "--exit-code", "2", "--duration", "40", "--hostname", "box", "--shell", "bash"]
# The end times of the commands, as a hook reads them: seconds and microseconds.
BASE_SECONDS = 1797000000
COLUMNS = "command, cwd, exit_code, duration, hostname, shell, session, timestamp, order_in_second"


def state(tarvik):
    return tarvik.home / ".local/state/tarvik"


def spool(tarvik):
    return state(tarvik) / "spool"


def spooled(tarvik):
    directory = spool(tarvik)
    return sorted(name for name in os.listdir(directory)
                  if name.endswith(".row") and not name.startswith(".")) if directory.exists() else []


def logged(tarvik):
    path = state(tarvik) / "failures.log"
    return [line.split(b" ", 2)[2] for line in path.read_bytes().splitlines()] if path.exists() else []



def record_args(n, session="s1"):
    """The n-th command; later n end earlier, so that the order is not the order of starting."""
    return ["record", "--command", f"command {n}", *FIELDS, "--session", session,
            "--ended", f"{BASE_SECONDS}.{500000 - n:06d}", "--seq", str(n)]


def stored(n, session="s1"):
    """The row that record_args(n) makes: its place within the second is the microseconds,
    then the sequence."""
    return (f"command {n}".encode(), b"/src", 2, 40, b"box", b"bash", session.encode(), BASE_SECONDS,
            (500000 - n) * 1000 + n)


def record_in_background(tarvik, n, session="s1"):
    args = record_args(n, session)
    result = tarvik.run(args[0], *args[3:], "--stdin", "--background", input=b"/src\n" + args[2].encode() + b"\n")
    assert (result.status, result.out, result.err) == (0, b"", b""), result


def settle(path):
    connection = sqlite3.connect(str(path))
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()


def in_order(tarvik):
    return tarvik.rows(COLUMNS, "WHERE session != 'import'", order="timestamp, order_in_second")


def test_rows_recorded_while_the_lock_is_held_beyond_the_wait_all_arrive_after(tarvik):
    tarvik.record("before", session="s0")
    holder = sqlite3.connect(str(tarvik.db_path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        foreground = [subprocess.Popen([BIN, *record_args(n)], env=tarvik.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for n in range(4)]
        for n in range(4, 8):
            record_in_background(tarvik, n)
        # Each waits out its 60 s, then keeps its row aside.
        for process in foreground:
            out, err = process.communicate(timeout=60 + PATIENCE)
            check_sanitizers(err)
            assert (process.returncode, out) == (0, b"")
            assert err == (b"tarvik: the history database stayed locked beyond the record's wait of 60 s; the command"
                           b" is kept in the spool (%s) and moved in by the next tarvik command that can write it\n"
                           % bytes(spool(tarvik)))
        wait_until(lambda: len(spooled(tarvik)) == 8)
        # A command that cannot take the lock at once reads what is stored and leaves the spool.
        during = tarvik.run("search", "--cmd-only")
        assert (during.status, during.out, during.err) == (0, b"before\n", b"")
        assert len(spooled(tarvik)) == 8
    finally:
        holder.rollback()
        holder.close()
    after = tarvik.run("search", "--cmd-only", "-r", "-l", "100")
    assert (after.status, after.err) == (0, b"")
    # Oldest first: the commands ended before "before" was recorded, the later-numbered first.
    assert after.out == b"".join(b"command %d\n" % n for n in reversed(range(8))) + b"before\n"
    assert in_order(tarvik)[:-1] == [stored(n) for n in reversed(range(8))]
    assert spooled(tarvik) == []
    # Kept for a lock, a row is not lost: nothing to read in the failure log.
    assert logged(tarvik) == []


def test_rows_recorded_while_an_import_holds_the_lock_for_30_s_all_arrive(tarvik):
    # Longer than any writer waited before records did (10 s), shorter than a record's wait.
    tarvik.record("before", session="s0")
    holder = sqlite3.connect(str(tarvik.db_path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    foreground = []
    try:
        for n in range(0, 24, 2):
            foreground.append(subprocess.Popen([BIN, *record_args(n)], env=tarvik.env, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE))
            record_in_background(tarvik, n + 1)
        time.sleep(30)
        assert all(process.poll() is None for process in foreground)
    finally:
        holder.rollback()
        holder.close()
    for process in foreground:
        out, err = process.communicate(timeout=PATIENCE)
        check_sanitizers(err)
        assert (process.returncode, out, err) == (0, b"", b"")
    wait_until(lambda: len(tarvik.rows()) == 25)
    assert in_order(tarvik)[:-1] == [stored(n) for n in reversed(range(24))]
    assert spooled(tarvik) == [] and logged(tarvik) == []


def truncated_to(size):
    def damage(tarvik):
        (tarvik.home / ".bash_history").write_text("".join(f"old command {i}\n" for i in range(3000)))
        assert tarvik.run("import", "bash").status == 0
        settle(tarvik.db_path)
        data = tarvik.db_path.read_bytes()
        tarvik.db_path.write_bytes(data[:size(len(data))])
        path = tarvik.db_path
        return (f"The history database {path} is damaged (database disk image is malformed); new commands are kept"
                f" in the spool until it is moved aside. To recover its rows: sqlite3 {path} .recover | sqlite3"
                f" new.db").encode()
    return damage


def another_programs_table(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    with tarvik.connect() as connection:
        connection.execute("CREATE TABLE history (id INTEGER PRIMARY KEY, command TEXT, at INTEGER)")
    return (f"The file {tarvik.db_path} is not a tarvik history: its history table has the columns id, command, at."
            " It is left as it is; new commands are kept in the spool until it is moved aside.").encode()


def newer_tarvik(tarvik):
    tarvik.record("before", session="s0")
    connection = tarvik.connect()
    connection.executescript("ALTER TABLE history ADD COLUMN tag TEXT NOT NULL DEFAULT '';"
                             "PRAGMA user_version = 99;")
    connection.close()
    settle(tarvik.db_path)
    return (b"The history database is at schema version 99, newer than this tarvik's %d; it is read but not written."
            b" Update tarvik to record into it. Until then new commands are kept in the spool (%s)."
            % (SCHEMA_VERSION, bytes(spool(tarvik))))


def move_aside(tarvik):
    for suffix in ("", "-wal", "-shm"):
        path = tarvik.db_path.with_name(tarvik.db_path.name + suffix)
        if path.exists():
            path.rename(path.with_name(path.name + ".bad"))


def become_writable(tarvik):
    # What a tarvik that can write this version would find: a file it may write.
    connection = tarvik.connect()
    connection.executescript("ALTER TABLE history DROP COLUMN tag; PRAGMA user_version = 5;")
    connection.close()


@pytest.mark.parametrize("make, repair", [
    (truncated_to(lambda size: 4096), move_aside),
    (truncated_to(lambda size: size // 2), move_aside),
    (another_programs_table, move_aside),
    (newer_tarvik, become_writable),
], ids=["cut to 4096 bytes", "cut to half", "another program's table", "a newer tarvik's file"])
def test_a_file_that_refuses_rows_keeps_them_in_the_spool_and_says_why_once(tarvik, make, repair):
    message = make(tarvik)
    before = tarvik.db_path.read_bytes()
    for n in range(3):
        record_in_background(tarvik, n)
        wait_until(lambda: len(spooled(tarvik)) == n + 1 and logged(tarvik) != [])
    # Named once in the log, not by every record that meets it.
    assert logged(tarvik) == [message]
    result = tarvik.run(*record_args(3))
    assert (result.status, result.out, result.err) == (0, b"", message + b"\n")
    assert len(spooled(tarvik)) == 4
    assert tarvik.db_path.read_bytes() == before

    repair(tarvik)
    tarvik.record("after", session="s9")
    assert spooled(tarvik) == []
    rows = in_order(tarvik)
    assert [row for row in rows if row[6] == b"s1"] == [stored(n) for n in reversed(range(4))]
    assert rows[-1][0] == b"after"


@pytest.mark.parametrize("cut", [4096, None])
@pytest.mark.parametrize("args", [("search",), ("search", "--cmd-only", "old"), ("stats",)], ids=" ".join)
def test_search_and_stats_on_a_damaged_file_name_it_once_and_fail(tarvik, cut, args):
    message = truncated_to(lambda size: cut or size // 2)(tarvik)
    result = tarvik.run(*args)
    assert (result.status, result.out, result.err) == (1, b"", message + b"\n")


def test_a_row_the_spool_cannot_keep_either_is_logged(tarvik):
    message = another_programs_table(tarvik)
    state(tarvik).mkdir(parents=True)
    spool(tarvik).write_bytes(b"")
    record_in_background(tarvik, 0)
    wait_until(lambda: logged(tarvik) != [])
    assert logged(tarvik) == [message + b"; the command could not be kept in the spool either: The spool directory is"
                              b" not a directory of this user: %s" % bytes(spool(tarvik))]


def test_a_move_stopped_between_its_commit_and_the_removals_doubles_no_row(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    tarvik.db_path.write_bytes(b"\x01" * 8192)
    for n in range(3):
        tarvik.run(*record_args(n))
    kept = tarvik.home / "kept"
    shutil.copytree(spool(tarvik), kept)
    move_aside(tarvik)
    assert tarvik.run("search").status == 0
    assert spooled(tarvik) == []
    # The files are back, as a move killed after its commit leaves them.
    shutil.rmtree(spool(tarvik))
    shutil.copytree(kept, spool(tarvik))
    assert tarvik.run("search").status == 0
    assert spooled(tarvik) == []
    assert in_order(tarvik) == [stored(n) for n in reversed(range(3))]


def test_a_spool_file_cut_short_is_not_read_as_a_row_but_moved_aside(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    tarvik.db_path.write_bytes(b"\x01" * 8192)
    for n in range(2):
        tarvik.run(*record_args(n))
    [first, second] = spooled(tarvik)
    whole = (spool(tarvik) / second).read_bytes()
    (spool(tarvik) / second).write_bytes(whole[:-1])
    (spool(tarvik) / (".tmp-" + second)).write_bytes(whole)
    move_aside(tarvik)
    assert tarvik.run("search").status == 0
    # Names sort by end time: the first is the later-numbered command's.
    assert in_order(tarvik) == [stored(1)]
    assert spooled(tarvik) == []
    assert (state(tarvik) / "quarantine" / second).read_bytes() == whole[:-1]


def test_many_records_keep_their_rows_at_once(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    tarvik.db_path.write_bytes(b"\x01" * 8192)
    processes = [subprocess.Popen([BIN, *record_args(n, session=f"p{n}")], env=tarvik.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for n in range(32)]
    for process in processes:
        out, err = process.communicate(timeout=PATIENCE)
        check_sanitizers(err)
        assert process.returncode == 0
    assert len(spooled(tarvik)) == 32
    move_aside(tarvik)
    assert tarvik.run("search").status == 0
    assert sorted(in_order(tarvik)) == sorted(stored(n, session=f"p{n}") for n in range(32))


def test_the_spool_is_private_whatever_the_umask(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    tarvik.db_path.write_bytes(b"\x01" * 8192)
    old = os.umask(0)
    try:
        tarvik.run(*record_args(0))
    finally:
        os.umask(old)
    [name] = spooled(tarvik)
    assert [oct(path.stat().st_mode & 0o777) for path in (state(tarvik), spool(tarvik), spool(tarvik) / name)] == [
        "0o700", "0o700", "0o600"]
