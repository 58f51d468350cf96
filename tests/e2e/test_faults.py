"""Broken, unreadable and unwritable stores, a killed import and a full disk: one clear
message, the command's own exit status, no crash, and the file left as it was."""
import os
import signal
import subprocess
import sqlite3
import uuid

import pytest

from conftest import BIN, NOBODY_UID, PATIENCE, SANITIZED, check_sanitizers, wait_until

RECORD = ("record", "--command", "new row", "--cwd", "/tmp", "--exit-code", "0",
          "--duration", "1", "--hostname", "host", "--session", "s1", "--shell", "bash")
# Every command that opens the store.
STORE_COMMANDS = [RECORD, ("search",), ("search", "--cmd-only", "x"), ("stats",),
                  ("import", "bash"), ("list",), ("delete", "--yes", "--all")]



def integrity(path):
    with sqlite3.connect(str(path)) as connection:
        return connection.execute("PRAGMA integrity_check").fetchall()


def kept(home):
    """What a record's message ends with when its row waits in the spool of `home`."""
    return b"; the command is kept in the spool (%s/.local/state/tarvik/spool)" % os.fsencode(home)


def settle(path):
    """Moves everything into the database file itself and removes the log files beside it,
    so that a case starts from the file alone."""
    connection = sqlite3.connect(str(path))
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    for suffix in ("-wal", "-shm"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)


def random_bytes(tarvik):
    return os.urandom(8192)


def truncated_database(tarvik):
    (tarvik.home / ".bash_history").write_text("".join(f"old command {i}\n" for i in range(3000)))
    assert tarvik.run("import", "bash").status == 0
    settle(tarvik.db_path)
    data = tarvik.db_path.read_bytes()
    assert len(data) > 3 * 4096
    return data[: len(data) // 2 + 100]


def damaged(path, reason):
    return (f"The history database {path} is damaged ({reason}); new commands are kept in the spool "
            f"until it is moved aside. To recover its rows: sqlite3 {path} .recover | sqlite3 new.db\n").encode()


@pytest.mark.parametrize("make, reason", [
    (random_bytes, "file is not a database"),
    (truncated_database, "database disk image is malformed"),
])
@pytest.mark.parametrize("args", STORE_COMMANDS, ids=" ".join)
def test_a_file_that_is_not_a_database_is_refused_and_left_alone(tarvik, make, reason, args):
    content = make(tarvik)
    tarvik.db_path.parent.mkdir(parents=True, exist_ok=True)
    tarvik.db_path.write_bytes(content)
    (tarvik.home / ".bash_history").write_text("ls\n")
    result = tarvik.run(*args)
    # A record loses nothing: its row waits in the spool, and it fails no prompt.
    status = 0 if args == RECORD else 1
    assert (result.status, result.out, result.err) == (status, b"", damaged(tarvik.db_path, reason))
    assert tarvik.db_path.read_bytes() == content
    assert sorted(os.listdir(tarvik.db_path.parent)) == ["history.db"]


@pytest.mark.parametrize("args", STORE_COMMANDS, ids=" ".join)
def test_a_directory_in_place_of_the_database(tarvik, args):
    tarvik.db_path.mkdir(parents=True)
    result = tarvik.run(*args)
    said = b"Error opening database: unable to open database file"
    # A record's row waits in the spool.
    if args == RECORD:
        assert (result.status, result.out, result.err) == (0, b"", said + kept(tarvik.env["HOME"]) + b"\n")
    else:
        assert (result.status, result.out, result.err) == (1, b"", said + b"\n")
    assert tarvik.db_path.is_dir() and os.listdir(tarvik.db_path) == []


@pytest.mark.parametrize("args", STORE_COMMANDS + [("record",)], ids=" ".join)
def test_a_data_directory_that_cannot_be_made(tarvik, tmp_path, args):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"not a directory")
    result = tarvik.run(*args, env={"HOME": str(blocker / "home")})
    said = f"Failed to create data directory: {blocker}/home/.local/share/tarvik".encode()
    if args == RECORD:
        # The state directory cannot be made either: the row is said lost.
        said += (b"; the command could not be kept in the spool either: Failed to create the state directory:"
                 b" %s/home/.local/state/tarvik: Not a directory" % bytes(blocker))
    assert (result.status, result.out, result.err) == (1, b"", said + b"\n")
    assert blocker.read_bytes() == b"not a directory"


@pytest.fixture
def nobody_store(tarvik, nobody_dir):
    """A store made by the unprivileged user, holding one row."""
    tarvik.env["HOME"] = str(nobody_dir)
    tarvik.db_path = nobody_dir / ".local/share/tarvik/history.db"
    assert tarvik.run(*RECORD[:2], "first", *RECORD[3:], user=NOBODY_UID).err == b""
    settle(tarvik.db_path)
    return tarvik


@pytest.mark.parametrize("args, status, out, err", [
    (RECORD, 0, b"", b"Insert failed: attempt to write a readonly database{kept}\n"),
    (("search", "--cmd-only"), 0, b"first\n", b""),
    (("stats",), 0, b"Top 10 commands:\nCount      Command\n------------------------\n"
                    b"1          first\n", b""),
    (("list", "--cmd-only"), 0, b"first\n", b""),
])
def test_a_read_only_database_is_read_but_not_written(nobody_store, args, status, out, err):
    nobody_store.db_path.chmod(0o444)
    before = nobody_store.db_path.read_bytes()
    result = nobody_store.run(*args, user=NOBODY_UID)
    assert (result.status, result.out, result.err) == (
        status, out, err.replace(b"{kept}", kept(nobody_store.env["HOME"])))
    assert nobody_store.db_path.read_bytes() == before


@pytest.mark.parametrize("args, status, out, err", [
    (RECORD, 0, b"", b"Schema creation failed: attempt to write a readonly database{kept}\n"),
    (("search", "--cmd-only"), 0, b"first\n", b""),
    (("stats",), 0, b"Top 10 commands:\nCount      Command\n------------------------\n"
                    b"1          first\n", b""),
    (("list", "--cmd-only"), 0, b"first\n", b""),
], ids=lambda value: " ".join(value) if isinstance(value, tuple) else None)
def test_a_read_only_data_directory_is_read_but_not_written(nobody_store, args, status, out, err):
    # The write-ahead log cannot be made beside the file: a reader reads the file as it
    # stands, a record cannot store its row.
    before = nobody_store.db_path.read_bytes()
    nobody_store.db_path.parent.chmod(0o555)
    result = nobody_store.run(*args, user=NOBODY_UID)
    assert (result.status, result.out, result.err) == (
        status, out, err.replace(b"{kept}", kept(nobody_store.env["HOME"])))
    assert nobody_store.db_path.read_bytes() == before
    assert sorted(os.listdir(nobody_store.db_path.parent)) == ["history.db"]


def test_an_import_killed_midway_leaves_none_or_all_of_its_rows(tarvik):
    tarvik.record("before the import", session="keep")
    lines = 100_000 if SANITIZED else 300_000
    (tarvik.home / ".bash_history").write_text(
        "".join(f"echo line {i} with some words to make it longer\n" for i in range(lines)))
    wal = tarvik.db_path.with_name("history.db-wal")
    importer = subprocess.Popen([BIN, "import", "bash"], env=tarvik.env, cwd=str(tarvik.home),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert importer.stdout.readline().startswith(b"Importing from ")
        # Rows that no longer fit in the page cache spill into the log: the import is under way.
        wait_until(lambda: importer.poll() is not None or
                   (wal.exists() and wal.stat().st_size > 2 << 20))
        importer.send_signal(signal.SIGKILL)
    finally:
        importer.wait()
    check_sanitizers(importer.stderr.read())
    assert importer.returncode == -signal.SIGKILL, "the import ended before it was killed"

    tarvik.record("after the kill", session="keep")
    assert integrity(tarvik.db_path) == [("ok",)]
    imported = len(tarvik.rows("id", "WHERE session = 'import'"))
    assert imported in (0, lines)
    assert tarvik.rows("command", "WHERE session = 'keep'") == [
        (b"before the import",), (b"after the kill",)]


@pytest.fixture
def small_disk(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755",
                              f"tarvik-{uuid.uuid4().hex[:8]}", str(mount_point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.decode().strip()}")
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill(directory, leave_kib):
    """Fills the file system of `directory` but for `leave_kib` KiB."""
    reserve = directory / "reserve"
    reserve.write_bytes(b"\0" * leave_kib * 1024)
    with open(directory / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 4096)
        except OSError:
            pass
    reserve.unlink()


FULL = b": the disk is full (no space left on device)"
# The spool is on the same full disk.
LOST = (b"; the command could not be kept in the spool either: Failed to write the spool: {spool}:"
        b" No space left on device\n")


# With no room at all the shared-memory index cannot be made, so the store does not open
# for writing, and a search reads the file as it stands; with a little room the log write
# fails and only the row is refused. Either way the disk is named as full, and with the spool
# on it too the row is said lost.
@pytest.mark.parametrize("leave_kib, args, status, out, err", [
    (0, RECORD, 1, b"", b"Schema creation failed: {db}" + FULL + LOST),
    (40, RECORD, 1, b"", b"Insert failed: {db}" + FULL + LOST),
    (0, ("search", "--cmd-only"), 0, b"stored before\n", b""),
    (0, ("stats",), 0, b"Top 10 commands:\nCount      Command\n------------------------\n"
                       b"1          stored before\n", b""),
], ids=["record-no-room", "record-little-room", "search", "stats"])
def test_a_full_disk_refuses_the_row_and_keeps_the_store(tarvik, small_disk, leave_kib, args,
                                                         status, out, err):
    tarvik.env["HOME"] = str(small_disk)
    tarvik.db_path = small_disk / ".local/share/tarvik/history.db"
    tarvik.record("stored before")
    settle(tarvik.db_path)
    before = tarvik.db_path.read_bytes()
    fill(small_disk, leave_kib)
    result = tarvik.run(*args)
    spool = small_disk / ".local/state/tarvik/spool"
    assert (result.status, result.out, result.err) == (
        status, out, err.replace(b"{db}", bytes(tarvik.db_path)).replace(b"{spool}", bytes(spool)))
    assert tarvik.db_path.read_bytes() == before

    (small_disk / "filler").unlink()
    tarvik.record("stored after")
    assert integrity(tarvik.db_path) == [("ok",)]
    assert tarvik.rows() == [(b"stored before",), (b"stored after",)]
