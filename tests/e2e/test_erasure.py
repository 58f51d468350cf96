"""Every removal of text leaves no copy of it. A delete, the picker's Ctrl+D and a deletion
pulled by sync each go through the one erase, and afterwards neither the database file, its
write-ahead log, the substring index, the spool nor the failure log holds the text: not
even a copy that reached the spool or the log while the removal was under way (a fish
shell's row, a failed record's line)."""
import os
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import BIN, check_sanitizers
from sync_server import PG_BIN
from test_delete import run_on_terminal
from test_picker import picker  # noqa: F401 (fixture)
from test_sync import Machine, pg, server  # noqa: F401 (fixtures)

# Characters no other row holds, three bytes each: the substring index keeps its terms
# (trigrams) with a shared prefix cut off, so two runes in a row are the least of a term
# left in its pages.
RUNES = "\u16c7\u16c8\u16c9\u16ca\u16cb"
SECRET = "erased-QZX-7731"
COMMAND = f"echo {SECRET} {RUNES}"
# The failure log's other line, which stays.
OTHER_FAILURE = b"2026-01-01 09:00:00 another failure\n"


def state(home):
    return home / ".local/state/tarvik"


def copies(home):
    """The files under `home` whose bytes hold the secret or any two of its runes in a row."""
    needles = [SECRET.encode()] + [RUNES[i:i + 2].encode() for i in range(len(RUNES) - 1)]
    found = []
    for root, _, names in os.walk(home):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as stream:
                data = stream.read()
            found += [(os.path.relpath(path, home), needle) for needle in needles if needle in data]
    return found


def index_terms(db_path):
    """The terms of the substring index that hold one of the runes."""
    connection = sqlite3.connect(str(db_path))
    connection.execute("CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, history_fts, instance)")
    rows = connection.execute("SELECT term FROM temp.terms").fetchall()
    connection.close()
    return [term for (term,) in rows if any(c in term for c in RUNES)]


def held_in_every_file(tarvik):
    """Asserts that the text is where a removal must reach: the file, its log, the index."""
    where = {path for path, _ in copies(tarvik.home)}
    assert {".local/share/tarvik/history.db-wal"} <= where, where
    assert index_terms(tarvik.db_path)


def plant(home):
    """Copies kept outside the database while the removal runs: a fish shell's row in the
    spool (its hook writes every row there) and a failure log line that quotes the text."""
    spool = state(home) / "spool"
    spool.mkdir(mode=0o700, parents=True, exist_ok=True)
    fields = [b"tarvik fish 1", b"0", b"5", b"1", b"fish-s", b"host", b"/tmp", COMMAND.encode(), b"end"]
    (spool / "fish-s-1.fish").write_bytes(b"\0".join(fields) + b"\0")
    (state(home) / "failures.log").write_bytes(
        b"2026-01-01 10:00:00 could not store " + COMMAND.encode() + b"\n" + OTHER_FAILURE)
    assert {path for path, _ in copies(home)} >= {".local/state/tarvik/spool/fish-s-1.fish",
                                                    ".local/state/tarvik/failures.log"}


# Another process with the database open between reads (a shell's picker): the last
# connection to close would fold the log into the file and remove it, this one keeps it.
IDLE_READER = """\
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("SELECT count(*) FROM history").fetchone()
print("open", flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def keep_log():
    started = []

    def start(db_path):
        reader = subprocess.Popen([sys.executable, "-c", IDLE_READER, str(db_path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(reader)
        assert reader.stdout.readline() == "open\n"
    yield start
    for reader in started:
        reader.communicate("\n", timeout=60)


def local_history(tarvik, keep_log):
    """Three runs of the text among enough rows that a search indexes them all, and a fourth
    recorded into the write-ahead log."""
    rows = [{"command": f"make target-{n}", "timestamp": 1_700_000_000 + n} for n in range(2500)]
    for n in (7, 900, 1800):
        rows[n] = dict(rows[n], command=COMMAND)
    tarvik.insert(rows)
    assert tarvik.run("search", "--cmd-only", "target").status == 0
    keep_log(tarvik.db_path)
    tarvik.record(COMMAND)
    held_in_every_file(tarvik)


def by_delete(request, tmp_path):
    """`tarvik delete` on a terminal; the copies arrive while it asks."""
    tarvik = request.getfixturevalue("tarvik")
    local_history(tarvik, request.getfixturevalue("keep_log"))
    status, output = run_on_terminal(tarvik, ["delete", SECRET], b"y\n", before_answer=lambda: plant(tarvik.home))
    assert status == 0, output
    assert b"Delete these 4 entries and every copy of their text?" in output
    assert b"Deleted 4 entries." in output
    return tarvik


def by_picker(request, tmp_path):
    """The picker's Ctrl+D on the one row of the command; the copies arrive while it asks."""
    tarvik = request.getfixturevalue("tarvik")
    local_history(tarvik, request.getfixturevalue("keep_log"))
    run = request.getfixturevalue("picker")("search", "-i", "--unique", SECRET, width=120)
    run.wait_rows(["echo " + SECRET], "> " + SECRET)
    run.term.send_keys("C-d")
    run.wait_status(lambda line: line.startswith("Delete all 4 runs of 'echo " + SECRET))
    plant(tarvik.home)
    run.term.send_keys("y")
    run.wait_status(lambda line: line.startswith("Deleted 4 entries."))
    run.term.send_keys("Escape")
    assert run.finish() == (0, b"")
    return tarvik


# Holds the server's table of rows, as a long transaction would, from "locked" on its
# stdout until its stdin ends: a sync that reaches the table waits there.
def hold_rows_table(server):
    holder = subprocess.Popen([str(PG_BIN / "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                               "-h", str(server.socket_dir), "-U", "postgres", "-d", "tarvik"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdin.write("BEGIN;\nLOCK TABLE tarvik.changes IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n")
    holder.stdin.flush()
    assert holder.stdout.readline() == "locked\n"
    return holder


def waiting_for_the_table(server):
    """Whether a session waits for the lock of the held table."""
    return server.sql("SELECT count(*) FROM pg_locks WHERE NOT granted"
                      " AND relation = 'tarvik.changes'::regclass")[0][0] != "0"


def by_pulled_deletion(request, tmp_path):
    """A deletion made on another machine and pulled here; the copies arrive while the sync
    waits for the server, after it opened the history (and moved the spool in)."""
    server = request.getfixturevalue("pg")
    alpha, beta = (Machine(tmp_path / name, name, server.url()) for name in ("alpha", "beta"))
    alpha.sync("init")
    key = alpha.run("sync", "key")
    assert beta.run("sync", "key", "--set", input=key.out).status == 0
    alpha.add("ls", COMMAND, "git status", COMMAND, "make")
    alpha.sync()
    assert beta.run("list").status == 0
    request.getfixturevalue("keep_log")(beta.db_path)
    assert b"pulled 5" in beta.sync().out
    held_in_every_file(beta)
    assert alpha.run("delete", "--yes", SECRET).status == 0
    assert b"sent 2 deletion(s)" in alpha.sync().out
    holder = hold_rows_table(server)
    try:
        syncing = subprocess.Popen([BIN, "sync"], env=beta.env, cwd=str(beta.home),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not waiting_for_the_table(server):
            assert syncing.poll() is None and time.monotonic() < deadline, syncing.communicate()
            time.sleep(0.02)
        plant(beta.home)
    finally:
        holder.communicate("", timeout=60)
    out, err = syncing.communicate(timeout=60)
    check_sanitizers(err)
    assert syncing.returncode == 0, (out, err)
    assert b"deleted 2" in out, out
    assert beta.history() == sorted(alpha.history())
    return beta


REMOVALS = {
    "delete": by_delete,
    "picker": by_picker,
    "pulled-deletion": by_pulled_deletion,
}


@pytest.mark.parametrize("removal", REMOVALS)
def test_a_removed_text_leaves_no_copy_in_any_file(request, tmp_path, removal):
    removed = REMOVALS[removal](request, tmp_path)
    assert not [row for row in removed.rows() if SECRET.encode() in row[0]]
    assert copies(removed.home) == []
    assert index_terms(removed.db_path) == []
    wal = removed.db_path.with_name("history.db-wal")
    assert not wal.exists() or wal.stat().st_size == 0
    assert os.listdir(state(removed.home) / "spool") == []
    assert (state(removed.home) / "failures.log").read_bytes() == OTHER_FAILURE
    # What is left is still found.
    assert removed.run("search", "--cmd-only", "--limit", "1", "make").status == 0
