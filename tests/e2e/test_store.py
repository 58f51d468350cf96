"""The database file as tarvik creates it: schema, journal mode and file modes."""
import os
import pathlib
import shlex
import shutil
import stat

import pytest

from conftest import BIN

TABLE = ("CREATE TABLE history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,"
         "  cwd TEXT NOT NULL,  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,"
         "  hostname TEXT NOT NULL,  username TEXT NOT NULL,  shell TEXT NOT NULL,"
         "  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,"
         "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
         " order_in_second INTEGER NOT NULL DEFAULT 0)")
COLUMNS = [  # name, declared type, NOT NULL, default, primary key
    ("id", "INTEGER", 0, None, 1),
    ("command", "TEXT", 1, None, 0),
    ("cwd", "TEXT", 1, None, 0),
    ("exit_code", "INTEGER", 1, None, 0),
    ("duration", "INTEGER", 1, None, 0),
    ("hostname", "TEXT", 1, None, 0),
    ("username", "TEXT", 1, None, 0),
    ("shell", "TEXT", 1, None, 0),
    ("session", "TEXT", 1, None, 0),
    ("timestamp", "INTEGER", 1, None, 0),
    ("created_at", "DATETIME", 0, "CURRENT_TIMESTAMP", 0),
    ("updated_at", "DATETIME", 0, "CURRENT_TIMESTAMP", 0),
    ("order_in_second", "INTEGER", 1, "0", 0),
]
# The columns every release has had.
OLD_COLUMNS = ", ".join(name for name, *_ in COLUMNS[:-1])
# Each filter column with the order key after it, so that a filtered search reads in the
# order of its result.
INDEXES = [
    # The distinct commands in the order of their newest runs, for one row per command.
    ("idx_command_runs_order",
     "CREATE INDEX idx_command_runs_order ON command_runs(newest_time, newest_order, newest_id)"),
    # Each directory's and each host's commands in the order of their newest runs there.
    ("idx_cwd_command_runs_order",
     "CREATE INDEX idx_cwd_command_runs_order ON cwd_command_runs(cwd, newest_time, newest_order, newest_id, runs)"),
    ("idx_cwd_order",
     "CREATE INDEX idx_cwd_order ON history(cwd, timestamp, order_in_second, id, exit_code, hostname)"),
    ("idx_exit_order",
     "CREATE INDEX idx_exit_order ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, command)"
     " WHERE exit_code != 0"),
    ("idx_host_command_runs_order",
     "CREATE INDEX idx_host_command_runs_order ON host_command_runs(hostname, newest_time, newest_order, newest_id,"
     " runs)"),
    ("idx_host_cwd_order",
     "CREATE INDEX idx_host_cwd_order ON history(hostname, cwd, timestamp, order_in_second, id, exit_code)"),
    ("idx_host_order",
     "CREATE INDEX idx_host_order ON history(hostname, timestamp, order_in_second, id, exit_code, cwd)"),
    ("idx_order", "CREATE INDEX idx_order ON history(timestamp, order_in_second)"),
    ("idx_row_ids_unpushed", "CREATE INDEX idx_row_ids_unpushed ON row_ids(id) WHERE pushed = 0"),
    ("idx_session_order", "CREATE INDEX idx_session_order ON history(session, timestamp, order_in_second)"),
    # Each distinct command once.
    ("sqlite_autoindex_command_runs_1", None),
    # Each global id once.
    ("sqlite_autoindex_row_ids_1", None),
]
# Beside the history: each command once, and its runs on each host and in each directory,
# naming it by its id.
RUNS_TABLES = [
    ("command_runs", 'CREATE TABLE "command_runs" (id INTEGER PRIMARY KEY, command TEXT NOT NULL UNIQUE,'
     " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
     " newest_order INTEGER NOT NULL)"),
    ("cwd_command_runs", "CREATE TABLE cwd_command_runs (cwd TEXT NOT NULL, command_id INTEGER NOT NULL,"
     " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
     " newest_order INTEGER NOT NULL, PRIMARY KEY (cwd, command_id)) WITHOUT ROWID"),
    ("host_command_runs", "CREATE TABLE host_command_runs (hostname TEXT NOT NULL, command_id INTEGER NOT NULL,"
     " runs INTEGER NOT NULL, newest_id INTEGER NOT NULL, newest_time INTEGER NOT NULL,"
     " newest_order INTEGER NOT NULL, PRIMARY KEY (hostname, command_id)) WITHOUT ROWID"),
]
SCHEMA_VERSION = 11
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def with_umask(mask, action):
    previous = os.umask(mask)
    try:
        return action()
    finally:
        os.umask(previous)


def test_a_new_database_has_the_table_its_columns_and_indexes(tarvik):
    assert tarvik.run("list").status == 0
    with tarvik.connect() as connection:
        connection.text_factory = str
        tables = connection.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = 'history'").fetchall()
        columns = [row[1:] for row in connection.execute("PRAGMA table_info(history)")]
        indexes = connection.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name").fetchall()
        runs_tables = connection.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name LIKE '%command_runs'"
            " ORDER BY name").fetchall()
        journal = connection.execute("PRAGMA journal_mode").fetchone()
        version = connection.execute("PRAGMA user_version").fetchone()
    assert tables == [("history", TABLE)]
    assert columns == COLUMNS
    assert indexes == INDEXES
    assert runs_tables == sorted(RUNS_TABLES)
    assert journal == ("wal",)
    assert version == (SCHEMA_VERSION,)


FOUR_OF_ONE_SECOND = "for i in 1 2; do\n  echo $i\ndone\ngrüße welt\nmake -j8\ngit status\n"


# Files of earlier releases: the first one (the table and its four indexes) and the last
# one before the schema had a version (the substring index beside them), with four rows of
# one second, so that newest first is the highest id first; and one of schema version 3
# (the filter indexes) with those four rows, imported rows of older times stored after them
# (two of one second) and a newer row above the substring index's mark, and the same file
# brought to version 4 (the order key). Each keeps its rows and the order they were listed in.
@pytest.mark.parametrize("fixture, listed", [
    ("first-release.db", FOUR_OF_ONE_SECOND),
    ("release-0.1.0.db", FOUR_OF_ONE_SECOND),
    ("schema-3.db", "echo after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
    ("schema-4.db", "echo after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
    # With commands run again later, which one row per command counts.
    ("schema-5.db", "git status\nmake -j8\ngit status\necho after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
    # The same brought to version 8 (command_runs without a key of its own).
    ("schema-8.db", "git status\nmake -j8\ngit status\necho after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
    # The same brought to version 9 (the exit status's index of every run).
    ("schema-9.db", "git status\nmake -j8\ngit status\necho after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
    # The same brought to version 10 (no table of deleted ids nor of the machines' chains).
    ("schema-10.db", "git status\nmake -j8\ngit status\necho after the index\n" + FOUR_OF_ONE_SECOND +
     "echo imported c\necho imported b\necho imported a\necho untimed\n"),
])
def test_a_database_of_an_earlier_release_is_read_and_brought_up_to_date(tarvik, fixture, listed):
    tarvik.db_path.parent.mkdir(parents=True)
    shutil.copyfile(FIXTURES / fixture, tarvik.db_path)
    before = tarvik.rows(OLD_COLUMNS)
    before_commands = tarvik.rows("command")
    result = tarvik.run("search", "--cmd-only")
    assert (result.status, result.err) == (0, b"")
    assert result.out == listed.encode()
    assert tarvik.run("search", "--cmd-only", "grüße").out == "grüße welt\n".encode()
    assert tarvik.rows(OLD_COLUMNS) == before
    assert tarvik.rows("order_in_second") == [(0,)] * len(before)
    with tarvik.connect() as connection:
        connection.text_factory = str
        indexes = connection.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name").fetchall()
        version = connection.execute("PRAGMA user_version").fetchone()
    assert indexes == INDEXES
    assert version == (SCHEMA_VERSION,)
    tarvik.record("git status")
    assert tarvik.rows("command")[-1] == (b"git status",)
    unique = tarvik.run("search", "--unique", "-l", "1")
    runs = 1 + sum(1 for (command,) in before_commands if command == b"git status")
    assert unique.out.endswith(b" | %dx | git status\n" % runs), unique


def test_the_journal_mode_is_set_again_on_an_existing_database(tarvik):
    assert tarvik.run("list").status == 0
    with tarvik.connect() as connection:
        connection.execute("PRAGMA journal_mode=DELETE")
    tarvik.record()
    with tarvik.connect() as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == (b"wal",)


def test_rows_and_schema_survive_reopening(tarvik):
    tarvik.record(command="first")
    tarvik.record(command="second")
    assert tarvik.run("list").status == 0
    assert tarvik.rows("id, command") == [(1, b"first"), (2, b"second")]
    assert tarvik.rows("created_at = updated_at, length(created_at)") == [(1, 19), (1, 19)]


# Another program's table named history, one of the first release's less a column, and one
# of a layout with a column more that claims no newer version.
OTHER_TABLES = [
    "CREATE TABLE history (command TEXT, cwd TEXT, exit_code INTEGER, hostname TEXT, timestamp INTEGER, note TEXT)",
    TABLE.replace(",  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP", ""),
    TABLE[:-1] + ", tag TEXT NOT NULL)",
]


@pytest.mark.parametrize("table", OTHER_TABLES)
@pytest.mark.parametrize("args", [("search",), ("stats",), ("import", "bash"), ("list",)], ids=" ".join)
def test_a_history_table_that_tarvik_did_not_make_is_refused_and_left_as_it_is(tarvik, table, args):
    tarvik.db_path.parent.mkdir(parents=True)
    with tarvik.connect() as connection:
        connection.execute(table)
    before = tarvik.db_path.read_bytes()
    (tarvik.home / ".bash_history").write_text("ls\n")
    result = tarvik.run(*args)
    with tarvik.connect() as connection:
        columns = ", ".join(row[1].decode() for row in connection.execute("PRAGMA table_info(history)"))
    assert (result.status, result.out, result.err) == (1, b"", (
        f"The file {tarvik.db_path} is not a tarvik history: its history table has the columns {columns}. It is"
        " left as it is; new commands are kept in the spool until it is moved aside.\n").encode())
    # No index, no search table, not even the journal mode: the file is byte for byte as it was.
    assert tarvik.db_path.read_bytes() == before
    assert sorted(os.listdir(tarvik.db_path.parent)) == ["history.db"]


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077])
def test_a_new_database_is_private_whatever_the_umask(tarvik, umask):
    result = with_umask(umask, lambda: tarvik.run("list"))
    assert result.status == 0
    assert mode(tarvik.db_path) == 0o600
    # So are the directories made for it, as the XDG base directories are made.
    data = tarvik.db_path.parent
    for directory in (data, data.parent, data.parent.parent):
        assert mode(directory) == 0o700


def test_an_existing_database_keeps_its_mode(tarvik):
    assert tarvik.run("list").status == 0
    tarvik.db_path.chmod(0o644)
    with_umask(0, lambda: tarvik.record())
    assert mode(tarvik.db_path) == 0o644


def test_the_log_and_shared_memory_files_are_private_too(tarvik, terminal):
    # The picker holds the new store open, so the files beside the database stay in place.
    t = terminal(80, 10)
    t.start(["sh", "-c", f"umask 000; exec {shlex.quote(BIN)} search -i"])
    t.wait_for("No history yet.")
    files = {suffix: mode(str(tarvik.db_path) + suffix) for suffix in ("", "-wal", "-shm")}
    t.send_keys("Escape")
    assert files == {"": 0o600, "-wal": 0o600, "-shm": 0o600}
