"""Where the history is opened and what it is trusted with: read-only media, links and
other users' files, an empty HOME, XDG_DATA_HOME and the one move from the old place."""
import os
import pathlib
import shlex
import sqlite3
import subprocess
import uuid

import pytest

from conftest import BIN, IS_ROOT, NOBODY_UID, PATIENCE, needs_root, wait_until

RECORD = ("record", "--command", "new row", "--cwd", "/tmp", "--exit-code", "0",
          "--duration", "1", "--hostname", "host", "--session", "s1", "--shell", "bash")
OTHER_UID = 65534
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"



def settle(path):
    """Folds the log into the file and removes the files beside it, as the last command
    to close the history leaves it."""
    connection = sqlite3.connect(str(path))
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    for suffix in ("-wal", "-shm"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)


def commands(path):
    """The stored commands; the connection, closed last, leaves no file beside the history."""
    assert path.exists(), path
    connection = sqlite3.connect(str(path))
    try:
        return [row[0] for row in connection.execute("SELECT command FROM history ORDER BY id")]
    finally:
        connection.close()


def mount(*args):
    done = subprocess.run(["mount", *args], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount here: {done.stderr.decode().strip()}")


@pytest.fixture
def read_only(tmp_path):
    """Makes a directory read-only as a read-only medium is (root is refused too): a
    read-only bind mount of it onto itself, undone after the test."""
    mounted = []

    def make(directory):
        mount("--bind", str(directory), str(directory))
        mounted.append(directory)
        mount("-o", "remount,bind,ro", str(directory))

    yield make
    for directory in reversed(mounted):
        subprocess.run(["umount", "-l", str(directory)], check=True)


@pytest.fixture
def other_disk(tmp_path):
    """A directory on a file system of its own (a small tmpfs)."""
    mount_point = tmp_path / "other-disk"
    mount_point.mkdir()
    mount("-t", "tmpfs", "-o", "size=4m,mode=0700", f"tarvik-{uuid.uuid4().hex[:8]}", str(mount_point))
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


@pytest.fixture
def stored(tarvik):
    """A history with two rows, closed as the last command leaves it."""
    tarvik.record("first")
    tarvik.record("second")
    settle(tarvik.db_path)
    return tarvik


STATS = b"Top 10 commands:\nCount      Command\n------------------------\n"


@pytest.mark.parametrize("args, status, out, err", [
    (("search", "--cmd-only"), 0, b"second\nfirst\n", b""),
    (("stats",), 0, STATS + b"1          second\n1          first\n", b""),
    (("list", "--cmd-only"), 0, b"first\nsecond\n", b""),
    # The row waits in the spool for a history that can take it.
    (RECORD, 0, b"", b"Schema creation failed: {db}: the file system is read-only;"
                     b" the command is kept in the spool ({spool})\n"),
], ids=["search", "stats", "list", "record"])
def test_a_history_on_a_read_only_medium_is_read_and_never_written(stored, read_only, args, status,
                                                                  out, err):
    before = stored.db_path.read_bytes()
    read_only(stored.db_path.parent)
    result = stored.run(*args)
    spool = stored.home / ".local/state/tarvik/spool"
    assert (result.status, result.out, result.err) == (
        status, out, err.replace(b"{db}", bytes(stored.db_path)).replace(b"{spool}", bytes(spool)))
    assert stored.db_path.read_bytes() == before
    assert sorted(os.listdir(stored.db_path.parent)) == ["history.db"]


def test_rows_still_in_the_log_are_read_from_a_read_only_medium(tarvik, tmp_path, read_only):
    # A copy taken while another process held the history open: some rows are only in
    # the write-ahead log, which the shared-memory file beside it indexes. Read as
    # immutable, the file would show none of them.
    tarvik.record("in the file")
    holder = sqlite3.connect(str(tarvik.db_path))
    try:
        holder.execute("PRAGMA wal_autocheckpoint=0")
        holder.execute("SELECT count(*) FROM history").fetchall()
        tarvik.record("only in the log")
        copy = tmp_path / "medium/.local/share/tarvik"
        copy.mkdir(mode=0o700, parents=True)
        for name in os.listdir(tarvik.db_path.parent):
            (copy / name).write_bytes((tarvik.db_path.parent / name).read_bytes())
            (copy / name).chmod(0o600)
    finally:
        holder.close()
    assert sorted(os.listdir(copy)) == ["history.db", "history.db-shm", "history.db-wal"]
    read_only(copy)
    result = tarvik.run("search", "--cmd-only", env={"HOME": str(tmp_path / "medium")})
    assert (result.status, result.out, result.err) == (0, b"only in the log\nin the file\n", b"")


def test_an_older_schema_on_a_read_only_medium_is_searched_unmigrated(tarvik, read_only):
    tarvik.db_path.parent.mkdir(parents=True, mode=0o700)
    tarvik.db_path.write_bytes((FIXTURES / "schema-3.db").read_bytes())
    tarvik.db_path.chmod(0o600)
    before = tarvik.db_path.read_bytes()
    read_only(tarvik.db_path.parent)
    result = tarvik.run("search", "--cmd-only", "after the index")
    assert (result.status, result.out, result.err) == (0, b"echo after the index\n", b"")
    assert tarvik.db_path.read_bytes() == before


def test_the_picker_opens_a_history_on_a_read_only_medium(stored, read_only, terminal):
    read_only(stored.db_path.parent)
    t = terminal(80, 10)
    t.start([BIN, "search", "-i"])
    t.wait_for("second")
    t.send_keys("Escape")
    wait_until(t.pane_dead)
    assert sorted(os.listdir(stored.db_path.parent)) == ["history.db"]


# Trust: nothing another user can write to, or put a link in place of, is read or written.

def refusal(path, why):
    return b"Refusing the database file %s: %s\n" % (bytes(path), why)


def make_store(tarvik):
    assert tarvik.run("list").status == 0
    settle(tarvik.db_path)


def dangling_link(tarvik, tmp_path):
    target = tmp_path / "elsewhere.db"
    tarvik.db_path.symlink_to(target)
    return target, None, b"it is a symbolic link"


def link_to_an_empty_file(tarvik, tmp_path):
    target = tmp_path / "empty"
    target.write_bytes(b"")
    tarvik.db_path.symlink_to(target)
    return target, b"", b"it is a symbolic link"


def link_in_place_of_the_log(tarvik, tmp_path):
    make_store(tarvik)
    target = tmp_path / "log"
    target.write_bytes(b"")
    tarvik.db_path.with_name("history.db-wal").symlink_to(target)
    return target, b"", None


def another_users_database(tarvik, tmp_path):
    make_store(tarvik)
    os.chown(tarvik.db_path, OTHER_UID, OTHER_UID)
    return tarvik.db_path, tarvik.db_path.read_bytes(), b"it belongs to another user (uid %d)" % OTHER_UID


def a_database_others_may_write(tarvik, tmp_path):
    make_store(tarvik)
    tarvik.db_path.chmod(0o666)
    return tarvik.db_path, tarvik.db_path.read_bytes(), (
        b"its group or others may write to it (mode 0666; chmod go-w fixes that)")


@needs_root
@pytest.mark.parametrize("make", [dangling_link, link_to_an_empty_file, link_in_place_of_the_log,
                                  another_users_database, a_database_others_may_write])
@pytest.mark.parametrize("args", [RECORD, ("search", "--cmd-only"), ("stats",)], ids=" ".join)
def test_a_database_file_that_is_not_the_users_alone_is_refused(tarvik, tmp_path, make, args):
    tarvik.db_path.parent.mkdir(parents=True, mode=0o700)
    target, content, why = make(tarvik, tmp_path)
    result = tarvik.run(*args)
    if why is None:
        why = b"it is a symbolic link"
        path = tarvik.db_path.with_name("history.db-wal")
    else:
        path = tarvik.db_path
    if args == RECORD:
        # The row waits in the spool until the file is put right.
        spool = tarvik.home / ".local/state/tarvik/spool"
        kept = f". Until it is put right new commands are kept in the spool ({spool}).".encode()
        assert (result.status, result.out, result.err) == (0, b"", refusal(path, why)[:-1] + kept + b"\n")
        assert len(list(spool.glob("*.row"))) == 1
    else:
        assert (result.status, result.out, result.err) == (1, b"", refusal(path, why))
    if content is None:
        assert not target.exists() and not target.is_symlink()
    else:
        assert target.read_bytes() == content


@needs_root
@pytest.mark.parametrize("mode, owner, why", [
    (0o777, 0, b"its group or others may write to it (mode 0777; chmod go-w fixes that)"),
    (0o1777, 0, b"its group or others may write to it (mode 1777; chmod go-w fixes that)"),
    (0o770, 0, b"its group or others may write to it (mode 0770; chmod go-w fixes that)"),
    (0o700, OTHER_UID, b"it belongs to another user (uid 65534)"),
])
@pytest.mark.parametrize("args", [RECORD, ("search", "--cmd-only")], ids=" ".join)
def test_a_data_directory_others_may_write_or_own_is_refused(tarvik, mode, owner, why, args):
    data = tarvik.db_path.parent
    data.mkdir(parents=True)
    data.chmod(mode)
    os.chown(data, owner, owner)
    result = tarvik.run(*args)
    said = b"Refusing the data directory %s: %s" % (bytes(data), why)
    if args == RECORD:
        # The row waits in the spool until the directory is put right.
        spool = tarvik.home / ".local/state/tarvik/spool"
        assert (result.status, result.out, result.err) == (
            0, b"", said + b"; the command is kept in the spool (%s)\n" % bytes(spool))
    else:
        assert (result.status, result.out, result.err) == (1, b"", said + b"\n")
    assert list(data.iterdir()) == []


@needs_root
def test_a_link_another_user_put_in_a_shared_directory_gets_none_of_the_commands(tarvik, tmp_path):
    # Root's data directory was left world-writable; another user swapped the history
    # for a link to a file of their own, waiting for root's next command.
    make_store(tarvik)
    data = tarvik.db_path.parent
    data.chmod(0o777)
    trap = tmp_path / "trap.db"
    trap.write_bytes(b"")
    os.chown(trap, OTHER_UID, OTHER_UID)
    tarvik.db_path.unlink()
    tarvik.db_path.symlink_to(trap)
    result = tarvik.run("record", "--command", "mysql -p secret", *RECORD[3:])
    assert result.status == 0 and b"Refusing the data directory" in result.err, result
    assert trap.read_bytes() == b""


@needs_root
def test_a_background_record_that_is_refused_says_why_in_the_log(tarvik):
    data = tarvik.db_path.parent
    data.mkdir(parents=True)
    data.chmod(0o777)
    assert tarvik.run(*RECORD, "--background").status == 0
    state = tarvik.home / ".local/state/tarvik"
    wait_until(lambda: (state / "failures.unread").exists())
    result = tarvik.run("log")
    assert result.status == 0
    assert result.out.endswith(b" Refusing the data directory %s: its group or others may write to it"
                               b" (mode 0777; chmod go-w fixes that); the command is kept in the spool"
                               b" (%s)\n" % (bytes(data), bytes(state / "spool")))
    assert list(data.iterdir()) == []


def test_a_data_directory_an_earlier_release_made_0755_keeps_working(tarvik):
    data = tarvik.db_path.parent
    data.mkdir(parents=True)
    data.chmod(0o755)
    tarvik.record("kept")
    tarvik.db_path.chmod(0o644)
    tarvik.record("still kept")
    result = tarvik.run("search", "--cmd-only")
    assert (result.status, result.out, result.err) == (0, b"still kept\nkept\n", b"")
    assert os.stat(data).st_mode & 0o7777 == 0o755


def test_new_data_and_state_directories_are_owner_only(tarvik):
    tarvik.record()
    # A failed record makes the state directory.
    for name in os.listdir(tarvik.db_path.parent):
        (tarvik.db_path.parent / name).unlink()
    tarvik.db_path.mkdir()
    assert tarvik.run(*RECORD, "--background").status == 0
    state = tarvik.home / ".local/state/tarvik"
    wait_until(lambda: (state / "failures.unread").exists())
    for directory in (tarvik.db_path.parent, tarvik.home / ".local/share", tarvik.home / ".local",
                      state, state.parent):
        assert os.stat(directory).st_mode & 0o7777 == 0o700, directory


# HOME and the XDG directories.

def run_in_namespace(script):
    """Runs `script` in a mount namespace of its own, where "/" is read-only and root's
    home is an empty tmpfs: what it mounts ends with it."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a mount namespace here: {probe.stderr.decode().strip()}")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                           "mount -t tmpfs tmpfs ~root && mount --bind / / && mount -o remount,bind,ro / "
                           "|| exit 99\n" + script], capture_output=True)
    if done.returncode == 99:
        pytest.skip(f"cannot mount in a namespace here: {done.stderr.decode().strip()}")
    return done


@needs_root
def test_an_empty_home_is_the_home_of_the_users_entry_not_the_root(tarvik):
    tool = shlex.quote(BIN)
    record = " ".join(shlex.quote(word) for word in RECORD)
    done = run_in_namespace(f"cd /tmp && HOME= {tool} {record} && HOME= {tool} search --cmd-only && "
                            f"ls ~root/.local/share/tarvik")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"new row\nhistory.db\n", b"")
    assert not os.path.exists("/.local/share/tarvik")


@pytest.mark.parametrize("value, place", [
    ("{tmp}/xdg", "{tmp}/xdg/tarvik"),
    ("relative/xdg", "{home}/.local/share/tarvik"),
    ("", "{home}/.local/share/tarvik"),
])
def test_xdg_data_home_names_the_data_directory_when_it_is_absolute(tarvik, tmp_path, value, place):
    names = {"tmp": tmp_path, "home": tarvik.home}
    tarvik.env["XDG_DATA_HOME"] = value.format(**names)
    tarvik.record("here")
    assert commands(pathlib.Path(place.format(**names)) / "history.db") == ["here"]
    if value.startswith("{tmp}"):
        assert not (tarvik.home / ".local/share").exists()


# The move from ~/.local/share/tarvik to $XDG_DATA_HOME/tarvik.

@pytest.fixture
def left_behind(stored, tmp_path):
    """A history in the old place, with XDG_DATA_HOME naming another."""
    stored.old_db = stored.db_path
    stored.new_db = tmp_path / "xdg/tarvik/history.db"
    stored.env["XDG_DATA_HOME"] = str(tmp_path / "xdg")
    return stored


def moved(tarvik):
    return b"tarvik: moved the history from %s to %s\n" % (bytes(tarvik.old_db), bytes(tarvik.new_db))


@pytest.mark.parametrize("args, out", [
    (("search", "--cmd-only"), b"second\nfirst\n"),
    (RECORD, b""),
    (("search", "-i"), None),
], ids=["search", "record", "picker"])
def test_a_history_in_the_old_place_is_moved_once_and_said_once(left_behind, terminal, args, out):
    if out is None:
        # The message stands above the picker's screen, which takes it over.
        t = terminal(80, 10)
        t.start(["sh", "-c", f"{shlex.quote(BIN)} search -i 2>{shlex.quote(str(left_behind.home))}/err"])
        t.wait_for("second")
        t.send_keys("Escape")
        wait_until(t.pane_dead)
        err = (left_behind.home / "err").read_bytes()
    else:
        result = left_behind.run(*args)
        assert (result.status, result.out) == (0, out)
        err = result.err
    assert err == moved(left_behind)
    assert not left_behind.old_db.parent.exists() or list(left_behind.old_db.parent.iterdir()) == []
    expected = ["first", "second"] + (["new row"] if args == RECORD else [])
    assert commands(left_behind.new_db) == expected
    again = left_behind.run("search", "--cmd-only")
    assert (again.status, again.err) == (0, b"")


def test_a_background_record_keeps_the_old_place_until_a_command_moves_it(left_behind):
    assert left_behind.run(*RECORD, "--background").status == 0
    # The record gone to the background has ended, and so closed the history: the test's
    # own look at the files could otherwise be what leaves them as a closed history.
    wait_until(lambda: left_behind.processes("record") == [], "the background record to end")
    assert commands(left_behind.old_db) == ["first", "second", "new row"]
    assert os.listdir(left_behind.old_db.parent) == ["history.db"]
    assert not left_behind.new_db.exists()
    result = left_behind.run("search", "--cmd-only")
    assert (result.status, result.out, result.err) == (0, b"new row\nsecond\nfirst\n", moved(left_behind))


def test_a_history_another_process_holds_open_is_moved_by_a_later_command(left_behind):
    holder = sqlite3.connect(str(left_behind.old_db))
    try:
        holder.execute("SELECT count(*) FROM history").fetchall()
        result = left_behind.run("search", "--cmd-only")
        assert (result.status, result.out, result.err) == (0, b"second\nfirst\n", b"")
        assert left_behind.old_db.exists() and not left_behind.new_db.exists()
    finally:
        holder.close()
    result = left_behind.run("search", "--cmd-only")
    assert (result.status, result.out, result.err) == (0, b"second\nfirst\n", moved(left_behind))


def test_a_history_on_another_file_system_stays_where_it_is_and_says_so(stored, other_disk):
    stored.env["XDG_DATA_HOME"] = str(other_disk)
    new_db = other_disk / "tarvik/history.db"
    note = (b"tarvik: the history stays in %s: it cannot be moved to %s (they are on different file"
            b" systems)\n" % (bytes(stored.db_path), bytes(new_db)))
    for args, out in [(("search", "--cmd-only"), b"second\nfirst\n"), (RECORD, b"")]:
        result = stored.run(*args)
        assert (result.status, result.out, result.err) == (0, out, note)
    assert commands(stored.db_path) == ["first", "second", "new row"]
    assert os.listdir(other_disk / "tarvik") == []


@needs_root
def test_an_old_place_others_may_write_is_not_moved_from(left_behind):
    left_behind.old_db.parent.chmod(0o777)
    result = left_behind.run("search", "--cmd-only")
    assert (result.status, result.out) == (1, b"")
    assert result.err.startswith(b"Refusing the data directory %s: " % bytes(left_behind.old_db.parent))
    assert left_behind.old_db.exists() and not left_behind.new_db.exists()
