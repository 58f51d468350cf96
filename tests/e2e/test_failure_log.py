"""`record --background` beside the shell: nothing on the terminal, failures in the owner-only
log of the state directory, the notice that search, the picker and stats give while it is
unread, and `tarvik log`, which shows the log and ends the notice."""
import re
import sqlite3
import subprocess

import pytest

from conftest import BIN, PATIENCE, wait_until

NOTICE = b"tarvik: recent records failed; run 'tarvik log' to see why\n"
FIELDS = ["--exit-code", "0", "--duration", "1", "--hostname", "host", "--session", "s1", "--shell", "sh"]
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


def state(tarvik):
    return tarvik.home / ".local/state/tarvik"


def background(tarvik, *fields, command=b"make", env=None, log_dir=None):
    """A background record of `command`, as the hooks start it; it says nothing, ever.
    The process returns at once and the record goes on in one of its own: this waits for
    what it leaves, a row or a line in the log."""
    before = leavings(tarvik, log_dir)
    result = tarvik.run("record", "--stdin", "--background", *(fields or FIELDS), env=env,
                        input=b"/src\n" + command + b"\n")
    assert (result.status, result.out, result.err) == (0, b"", b""), result
    wait_until(lambda: leavings(tarvik, log_dir) != before)
    return result


def logged(directory):
    path = directory / "failures.log"
    return path.read_bytes().splitlines() if path.exists() else []


def leavings(tarvik, log_dir=None):
    """The rows stored and the log's lines and time so far (no rows where there is no
    database); the log in `log_dir`, by default the state directory's."""
    try:
        rows = len(tarvik.rows())
    except sqlite3.DatabaseError:
        rows = 0
    log = (log_dir or state(tarvik)) / "failures.log"
    return rows, log.stat().st_mtime_ns if log.exists() else None, logged(log_dir or state(tarvik))



def kept(tarvik):
    """What a failure's line ends with when the row waits in the spool."""
    return b"; the command is kept in the spool (%s)" % bytes(state(tarvik) / "spool")


def refusing(tarvik, why=b"refused by a trigger"):
    """A history whose schema refuses every insert, in `why`'s words."""
    if not tarvik.db_path.exists():
        tarvik.record("kept")
    with tarvik.connect() as connection:
        connection.execute("DROP TRIGGER IF EXISTS refuse")
        connection.execute("CREATE TRIGGER refuse BEFORE INSERT ON history"
                           " BEGIN SELECT RAISE(ABORT, '%s'); END" % why.decode())
    connection.close()
    return b"Insert failed: " + why + kept(tarvik)


def no_data_directory(tarvik):
    (tarvik.home / ".local").mkdir()
    (tarvik.home / ".local/share").write_bytes(b"")
    return b"Failed to create data directory: %s/.local/share/tarvik" % bytes(tarvik.home) + kept(tarvik)


def not_a_database(tarvik):
    tarvik.db_path.parent.mkdir(parents=True)
    tarvik.db_path.write_bytes(b"\x01" * 8192)
    path = bytes(tarvik.db_path)
    return (b"The history database %s is damaged (file is not a database); new commands are kept in the spool"
            b" until it is moved aside. To recover its rows: sqlite3 %s .recover | sqlite3 new.db" % (path, path))


def directory_in_place_of_the_database(tarvik):
    tarvik.db_path.mkdir(parents=True)
    return b"Error opening database: unable to open database file" + kept(tarvik)


@pytest.mark.parametrize("make", [no_data_directory, not_a_database, directory_in_place_of_the_database])
def test_a_failing_background_record_logs_one_line_and_says_nothing(tarvik, make):
    message = make(tarvik)
    background(tarvik)
    [line] = logged(state(tarvik))
    assert re.fullmatch(STAMP + re.escape(message), line), line
    assert (state(tarvik) / "failures.unread").exists()


def test_a_row_the_store_refuses_is_logged_without_its_command(tarvik):
    secret = b"export TOKEN=hunter2"
    message = refusing(tarvik)
    background(tarvik, command=secret)
    [line] = logged(state(tarvik))
    assert re.fullmatch(STAMP + re.escape(message), line), line
    assert secret not in (state(tarvik) / "failures.log").read_bytes()


def test_a_background_record_that_works_leaves_no_state(tarvik):
    background(tarvik)
    assert tarvik.rows("command, cwd") == [(b"make", b"/src")]
    assert not (tarvik.home / ".local/state").exists()


def test_a_foreground_failure_stays_on_stderr(tarvik):
    message = refusing(tarvik)
    result = tarvik.run("record", "--stdin", *FIELDS, input=b"/src\nmake\n")
    assert result.err == message + b"\n"
    assert not (state(tarvik) / "failures.log").exists()


@pytest.mark.parametrize("value, where", [
    ("{tmp}/xdg", "{tmp}/xdg/tarvik"),
    ("relative/state", "{home}/.local/state/tarvik"),
    ("", "{home}/.local/state/tarvik"),
])
def test_the_log_lives_in_xdg_state_home_when_it_is_absolute(tarvik, tmp_path, value, where):
    names = {"tmp": tmp_path, "home": tarvik.home}
    env = {"XDG_STATE_HOME": value.format(**names)}
    directory = tmp_path / where.format(**names)
    refusing(tarvik)
    background(tarvik, env=env, log_dir=directory)
    assert len(logged(directory)) == 1
    assert tarvik.run("stats", env=env).err == NOTICE
    assert b"refused by a trigger" in tarvik.run("log", env=env).out


@pytest.mark.parametrize("args", [("search",), ("search", "--cmd-only", "x"), ("stats",)], ids=" ".join)
def test_search_and_stats_give_the_notice_until_the_log_is_read(tarvik, args):
    message = refusing(tarvik)
    background(tarvik)
    before = tarvik.run(*args)
    shown = tarvik.run("log")
    after = tarvik.run(*args)
    assert shown.status == 0 and shown.out.endswith(message + b"\n")
    assert (before.status, before.err) == (0, NOTICE)
    assert (after.status, after.out, after.err) == (0, before.out, b"")


def test_the_picker_gives_the_notice_before_it_takes_the_screen(tarvik, terminal, tmp_path):
    tarvik.record("first entry")
    refusing(tarvik)
    background(tarvik)
    err = tmp_path / "err"
    term = terminal()
    term.start(["sh", "-c", '"$0" search -i 2>"$1"', BIN, str(err)])
    term.wait_for(lambda rows: rows[0].startswith("first entry"))
    # The picker's screen is up: the line is already written.
    assert err.read_bytes() == NOTICE
    term.send_keys("Escape")
    wait_until(term.pane_dead)


def test_log_shows_the_newest_failure_first_and_keeps_it(tarvik):
    refusing(tarvik, b"first")
    background(tarvik)
    refusing(tarvik, b"second")
    background(tarvik)
    first = tarvik.run("log")
    assert (first.status, first.err) == (0, b"")
    lines = first.out.splitlines()
    assert [line.split(b"Insert failed: ")[1].split(b";")[0] for line in lines] == [b"second", b"first"]
    assert not (state(tarvik) / "failures.unread").exists()
    assert tarvik.run("log").out == first.out


def test_log_with_nothing_logged_says_so(tarvik):
    result = tarvik.run("log")
    assert (result.status, result.out, result.err) == (0, b"No record has failed.\n", b"")


def test_a_background_record_outlives_the_shell_that_started_it(tarvik):
    # The shell returns while the record still waits for the lock; the row comes after.
    tarvik.record("first")
    holder = sqlite3.connect(str(tarvik.db_path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        script = ('printf "/src\\necho survived\\n" | "$0" record --stdin --background '
                  + " ".join(FIELDS) + " &")
        done = subprocess.run(["sh", "-c", script, BIN], env=tarvik.env, capture_output=True, timeout=PATIENCE)
        assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
        assert tarvik.rows() == [(b"first",)]
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    wait_until(lambda: tarvik.rows() == [(b"first",), (b"echo survived",)])
    assert not (tarvik.home / ".local/state").exists()


def test_a_command_over_the_bound_is_logged_by_its_length_alone(tarvik):
    tarvik.record("first")
    command = b"echo " + b"q" * (2 << 20)
    background(tarvik, command=command)
    assert tarvik.rows() == [(b"first",)]
    shown = tarvik.run("log")
    assert re.fullmatch(STAMP + b"a command of %d bytes was not recorded: over the 1 MiB bound\n" % len(command),
                        shown.out), shown.out[:200]
    assert b"q" * 64 not in shown.out
