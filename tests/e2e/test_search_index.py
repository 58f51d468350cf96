"""The substring index beside the history table: a database made before it is upgraded
without a record doing the indexing, and searches give the rows of the plain statement
whatever the index covers."""
import sqlite3

import pytest

SCHEMA = (
    "CREATE TABLE history (  id INTEGER PRIMARY KEY AUTOINCREMENT,  command TEXT NOT NULL,  cwd TEXT NOT NULL,"
    "  exit_code INTEGER NOT NULL,  duration INTEGER NOT NULL,  hostname TEXT NOT NULL,  username TEXT NOT NULL,"
    "  shell TEXT NOT NULL,  session TEXT NOT NULL,  timestamp INTEGER NOT NULL,"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX idx_timestamp ON history(timestamp DESC);"
    "CREATE INDEX idx_exit_code ON history(exit_code);"
    "CREATE INDEX idx_hostname ON history(hostname);"
    "CREATE INDEX idx_cwd ON history(cwd);")
ROWS = 30_000


def old_database(tarvik):
    """A history made before the index: the table and its four indexes only."""
    tarvik.db_path.parent.mkdir(parents=True)
    connection = sqlite3.connect(str(tarvik.db_path))
    connection.executescript(SCHEMA)
    connection.executemany(
        "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, timestamp)"
        " VALUES (?, '/tmp', 0, 0, 'host', 'user', 'bash', 's1', ?)",
        ((f"make target{i % 97}" if i % 1000 else f"sudo fsck /dev/sd{i}", i // 3) for i in range(ROWS)))
    connection.commit()
    connection.close()


def indexed_upto(tarvik):
    with tarvik.connect() as connection:
        return connection.execute("SELECT indexed_upto FROM history_fts_state").fetchone()[0]


def plain(tarvik, query, limit=20, reverse=False):
    """The output of the plain statement, in the order key's order (highest id first at one key)."""
    order = ("timestamp ASC, order_in_second ASC, id ASC" if reverse
             else "timestamp DESC, order_in_second DESC, id DESC")
    with tarvik.connect() as connection:
        rows = connection.execute(f"SELECT command FROM history WHERE command LIKE ? ORDER BY {order} LIMIT ?",
                                  (f"%{query}%", limit)).fetchall()
    return [row[0] + b"\n" for row in rows]


def test_an_old_database_gets_the_index_from_a_search_not_from_a_record(tarvik):
    old_database(tarvik)
    tarvik.record(command="echo after the upgrade")
    with tarvik.connect() as connection:
        names = {row[0] for row in connection.execute("SELECT name FROM sqlite_master")}
    assert {b"history_fts", b"history_fts_state"} <= names
    assert indexed_upto(tarvik) == 0
    assert len(tarvik.rows()) == ROWS + 1

    result = tarvik.run("search", "--cmd-only", "fsck", "-l", "100")
    # Not a terminal: no progress line.
    assert (result.status, result.err) == (0, b"")
    assert result.out.splitlines(keepends=True) == plain(tarvik, "fsck", 100)
    assert len(result.out.splitlines()) == ROWS // 1000
    assert indexed_upto(tarvik) == ROWS + 1


@pytest.mark.parametrize("query, limit, reverse", [
    ("fsck", 5, False), ("FSCK /DEV", 100, True), ("sd2_", 20, False), ("after the", 20, False),
    ("target96", 3, True), ("zzzz", 20, False)])
def test_searches_beside_new_rows_give_the_plain_result(tarvik, query, limit, reverse):
    old_database(tarvik)
    assert tarvik.run("search", "fsck").status == 0
    # Rows stored after the index was filled are read beside it until the next fill.
    for i in range(3):
        tarvik.record(command=f"echo after the fill {i} fsck")
    args = ["search", "--cmd-only", query, "-l", str(limit)] + (["-r"] if reverse else [])
    result = tarvik.run(*args)
    assert result.status == 0
    assert result.out.splitlines(keepends=True) == plain(tarvik, query, limit, reverse)
