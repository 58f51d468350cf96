"""`tarvik delete`: which rows it chooses (literal text, ids, the search's filters), how it
asks, and that a deleted text is gone from every file tarvik keeps, byte for byte."""
import os
import pty
import sqlite3
import subprocess
import sys

import pytest

from conftest import BIN, PATIENCE, check_sanitizers

SECRET = "hunter2-secret-XYZ"
# Characters no other row holds, each three bytes: the substring index keeps its terms
# (trigrams) with a shared prefix cut off, so two runes in a row are the least of a term
# left in its pages; no other row can hold them.
RUNES = "\u16a0\u16a2\u16a6\u16a8\u16b1\u16b2"
# Plain text to the secret rules, which would keep it out of the history altogether.
SECRET_COMMAND = f"echo {SECRET} {RUNES}"


def commands(tarvik):
    return [row[0].decode() for row in tarvik.rows()]


def files_under(directory):
    for root, _, names in os.walk(directory):
        for name in names:
            yield os.path.join(root, name)


def copies(tarvik, text):
    """The files under the test's home whose bytes hold `text` or any two of its runes in a row."""
    needles = [text.encode()] + [RUNES[i:i + 2].encode() for i in range(len(RUNES) - 1)]
    found = []
    for path in files_under(tarvik.home):
        with open(path, "rb") as stream:
            data = stream.read()
        found += [(path, needle) for needle in needles if needle in data]
    return found


def index_terms(tarvik, characters):
    """The terms of the substring index that hold one of `characters`, with their rows."""
    connection = sqlite3.connect(str(tarvik.db_path))
    connection.execute("CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, history_fts, instance)")
    rows = connection.execute("SELECT term, doc FROM temp.terms").fetchall()
    connection.close()
    return [(term, doc) for term, doc in rows if any(c in term for c in characters)]


def history(tarvik, count=2600, every=400):
    """`count` rows, the secret in every `every`th, all of them covered by the substring index
    (a search indexes them), then more recorded through the hook into the write-ahead log."""
    rows = []
    for n in range(count):
        command = f"{SECRET_COMMAND} {n}" if n % every == 7 else f"make target-{n} --jobs {n % 9}"
        rows.append({"command": command, "timestamp": 1_700_000_000 + n, "cwd": f"/srv/{n % 5}"})
    tarvik.insert(rows)
    assert tarvik.run("search", "--cmd-only", "target").status == 0
    connection = sqlite3.connect(str(tarvik.db_path))
    assert connection.execute("SELECT indexed_upto = max(id) FROM history_fts_state, history").fetchone()[0] == 1
    connection.close()
    tarvik.record(SECRET_COMMAND)
    tarvik.record("git status")


# Another process with the database open (a shell's picker), between reads: the last
# connection to close would fold the log into the file and remove it, this one keeps it.
IDLE_READER = """\
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("SELECT count(*) FROM history").fetchone()
print("open", flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def idle_reader(tarvik):
    def start():
        reader = subprocess.Popen([sys.executable, "-c", IDLE_READER, str(tarvik.db_path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(reader)
        assert reader.stdout.readline() == "open\n"
    started = []
    yield start
    for reader in started:
        reader.communicate("\n", timeout=PATIENCE)


def test_a_deleted_text_is_gone_from_every_file_and_from_the_index(tarvik, idle_reader):
    tarvik.insert([{"command": "first"}])
    idle_reader()
    history(tarvik)
    state = tarvik.home / ".local/state/tarvik"
    state.mkdir(parents=True, exist_ok=True)
    (state / "failures.log").write_bytes(f"2026-01-01 10:00:00 could not store {SECRET_COMMAND}\n"
                                         "2026-01-01 09:00:00 another failure\n".encode())
    assert copies(tarvik, SECRET)
    assert index_terms(tarvik, RUNES)
    result = tarvik.run("delete", "--yes", SECRET)
    assert result.status == 0, result
    assert result.out.endswith(b"Deleted 8 entries.\n")
    assert not [c for c in commands(tarvik) if SECRET in c]
    assert len(commands(tarvik)) == 1 + 2600 + 2 - 8
    assert copies(tarvik, SECRET) == []
    assert index_terms(tarvik, RUNES) == []
    assert (state / "failures.log").read_bytes() == b"2026-01-01 09:00:00 another failure\n"
    # The write-ahead log is empty, and the search still finds what is left.
    wal = tarvik.db_path.with_name("history.db-wal")
    assert not wal.exists() or wal.stat().st_size == 0
    found = tarvik.run("search", "--cmd-only", "--limit", "3", "target-259")
    assert found.out == b"make target-2599 --jobs 7\nmake target-2598 --jobs 6\nmake target-2597 --jobs 5\n"


# The exit status's index as migrations before the eighth made it, holding every run with
# its command: a file keeps it while its migration waits for the lock. Rebalancing the pages
# of an index that holds the command, as the rows go, copies cells still to be deleted to
# other pages and leaves the old bytes in the unused middle of the pages it rebuilt, which
# secure delete does not overwrite; this version's index holds the failed runs' commands.
OLDER_EXIT_INDEX = ("DROP INDEX idx_exit_order; CREATE INDEX idx_exit_order"
                    " ON history(exit_code, timestamp, order_in_second, id, hostname, cwd, command);")


@pytest.mark.parametrize("older_exit_index, exit_code", [
    (False, 127),  # failed runs (a pasted secret the shell could not run), in the failed runs' index
    (False, 0),
    (True, 0),
])
def test_pages_that_a_run_of_deleted_rows_empties_keep_none_of_their_text(tarvik, older_exit_index, exit_code):
    # Rows of the secret next to each other fill whole pages of the table and of the indexes
    # that carry the command: emptied, those pages go to the file's free list, where only a
    # full overwrite clears them (SQLite's "fast" secure delete leaves them as they were).
    if older_exit_index:
        tarvik.insert([])
        connection = sqlite3.connect(str(tarvik.db_path))
        connection.executescript(OLDER_EXIT_INDEX)
        connection.close()
    padding = "x" * 200
    rows = [{"command": f"make target-{n}", "timestamp": 1_700_000_000 + n} for n in range(500)]
    rows += [{"command": f"{SECRET_COMMAND} {padding} {n}", "timestamp": 1_700_001_000 + n} for n in range(300)]
    rows += [{"command": f"make other-{n}", "timestamp": 1_700_002_000 + n} for n in range(500)]
    tarvik.insert([dict(row, exit_code=exit_code) for row in rows])
    assert tarvik.run("search", "--cmd-only", "target").status == 0
    assert copies(tarvik, SECRET)
    result = tarvik.run("delete", "--yes", SECRET)
    assert result.status == 0, result
    assert result.out.endswith(b"Deleted 300 entries.\n")
    assert copies(tarvik, SECRET) == []
    assert len(commands(tarvik)) == 1000


def test_the_table_of_distinct_commands_counts_what_is_left(tarvik):
    tarvik.insert([{"command": "deploy --token abc", "timestamp": t, "cwd": cwd}
                   for t, cwd in [(1, "/a"), (2, "/b"), (3, "/a")]] + [{"command": "ls", "timestamp": 4}])
    assert tarvik.run("delete", "--yes", "--cwd", "/a", "deploy").status == 0
    connection = tarvik.connect()
    runs = connection.execute("SELECT command, runs FROM command_runs ORDER BY command").fetchall()
    assert runs == [(b"deploy --token abc", 1), (b"ls", 1)]
    assert tarvik.run("delete", "--yes", "deploy").status == 0
    runs = connection.execute("SELECT command, runs FROM command_runs ORDER BY command").fetchall()
    connection.close()
    assert runs == [(b"ls", 1)]


def test_spooled_rows_of_the_text_are_moved_in_and_deleted(tarvik):
    tarvik.record("before")
    connection = tarvik.connect()
    connection.execute("PRAGMA user_version = 99")
    connection.commit()
    connection.close()
    # A newer schema is not written: the record keeps its row in the spool.
    result = tarvik.run("record", "--command", SECRET_COMMAND, "--cwd", "/tmp", "--hostname", "host",
                        "--session", "s1", "--shell", "bash")
    assert result.status == 0
    spool = tarvik.home / ".local/state/tarvik/spool"
    assert len(os.listdir(spool)) == 1
    connection = tarvik.connect()
    connection.execute("PRAGMA user_version = 6")
    connection.commit()
    connection.close()
    assert tarvik.run("delete", "--yes", SECRET).status == 0
    assert os.listdir(spool) == []
    assert commands(tarvik) == ["before"]
    assert copies(tarvik, SECRET) == []


TEXTS = ["a_c", "abc", "a%c", "aXc", "a\\c", "A_C", "x a_c y"]


@pytest.mark.parametrize("text, left", [
    ("a_c", ["abc", "a%c", "aXc", "a\\c", "A_C"]),
    ("a%c", ["a_c", "abc", "aXc", "a\\c", "A_C", "x a_c y"]),
    ("a\\c", ["a_c", "abc", "a%c", "aXc", "A_C", "x a_c y"]),
    ("A_C", ["a_c", "abc", "a%c", "aXc", "a\\c", "x a_c y"]),
    ("a_c y", ["a_c", "abc", "a%c", "aXc", "a\\c", "A_C"]),
])
@pytest.mark.parametrize("indexed", [False, True], ids=["read-directly", "through-the-index"])
def test_the_text_matches_literally(tarvik, text, left, indexed):
    filler = [{"command": f"filler {n}", "timestamp": 0} for n in range(2100 if indexed else 0)]
    tarvik.insert(filler + [{"command": command, "timestamp": n} for n, command in enumerate(TEXTS)])
    if indexed:
        # Past the lag a search reads directly, the index covers every row.
        assert tarvik.run("search", "x").status == 0
    result = tarvik.run("delete", "--yes", text)
    assert result.status == 0, result
    assert [c for c in commands(tarvik) if not c.startswith("filler")] == left


@pytest.mark.parametrize("args, left", [
    (["--id", "2,4-5"], ["c1", "c3", "c6"]),
    (["--id", "3", "--id", "1"], ["c2", "c4", "c5", "c6"]),
    (["--id", "1-6", "c2"], ["c1", "c3", "c4", "c5", "c6"]),
    (["--cwd", "/a"], ["c2", "c4", "c6"]),
    (["--exit", "1", "--host", "h2"], ["c1", "c2", "c3", "c4", "c6"]),
    (["--session", "s2", "c"], ["c1", "c2", "c3"]),
    (["--scope", "directory"], ["c1", "c3", "c5"]),
    (["--all"], []),
])
def test_the_rows_are_chosen_as_a_search_chooses_them(tarvik, args, left):
    # The even rows ran in the directory the delete runs in.
    tarvik.insert([{"command": f"c{n}", "timestamp": n, "cwd": "/a" if n % 2 else str(tarvik.home),
                    "exit_code": n % 2 if n > 4 else 0, "hostname": "h2" if n == 5 else "h1",
                    "session": "s2" if n > 3 else "s1"} for n in range(1, 7)])
    result = tarvik.run("delete", "--yes", *args, env={"PWD": str(tarvik.home)})
    assert result.status == 0, result
    assert commands(tarvik) == left


def test_it_shows_what_goes_oldest_first_and_a_dry_run_removes_nothing(tarvik):
    tarvik.insert([{"command": "echo one", "timestamp": 86400}, {"command": "echo two", "timestamp": 90061},
                   {"command": "ls", "timestamp": 90062}])
    result = tarvik.run("delete", "--dry-run", "echo")
    assert (result.status, result.err) == (0, b"")
    assert result.out == (b"1  1970-01-02 00:00:00  echo one\n2  1970-01-02 01:01:01  echo two\n"
                          b"2 entries would be deleted (dry run).\n")
    assert commands(tarvik) == ["echo one", "echo two", "ls"]


@pytest.mark.parametrize("args, status, message", [
    ([], 2, b"say which entries to delete: a text, --id or a filter (--all deletes every entry)"),
    (["--id", "3-1"], 2, b"--id takes ids and ranges of ids, such as 12,15-20, not '3-1'"),
    (["--id", "1,,2"], 2, b"--id takes ids and ranges of ids"),
    (["--scope", "galaxy"], 2, b"--scope takes all, host, session, directory or tree, not 'galaxy'"),
    (["ls"], 1, b"tarvik delete: 1 entry chosen, nothing deleted: standard input is no terminal to ask on "
                b"(--yes deletes without asking)"),
])
def test_it_refuses_without_criteria_or_without_a_yes(tarvik, args, status, message):
    tarvik.insert([{"command": "ls"}, {"command": "pwd"}])
    result = tarvik.run("delete", *args)
    assert result.status == status
    assert message in result.err
    assert commands(tarvik) == ["ls", "pwd"]


def test_no_match_deletes_nothing_and_says_so(tarvik):
    tarvik.insert([{"command": "ls"}])
    result = tarvik.run("delete", "--yes", "nothing-like-it")
    assert (result.status, result.out) == (0, b"No entry matches; nothing to delete.\n")


def run_on_terminal(tarvik, args, answer, before_answer=None):
    """Runs tarvik with standard input and output on a terminal, answering its question
    (after calling `before_answer`, when given); returns status and output."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([BIN, *args], stdin=follower, stdout=follower, stderr=follower,
                               env=tarvik.env, cwd=str(tarvik.home))
    os.close(follower)
    output = b""
    asked = False
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        if not asked and b"[y/N] " in output:
            if before_answer:
                before_answer()
            os.write(leader, answer)
            asked = True
    status = process.wait(timeout=PATIENCE)
    os.close(leader)
    check_sanitizers(output)
    return status, output


@pytest.mark.parametrize("answer, status, left", [
    (b"y\n", 0, ["ls"]),
    (b"YES\n", 0, ["ls"]),
    (b"\n", 1, ["printf '\x1b[31m'", "ls"]),
    (b"no\n", 1, ["printf '\x1b[31m'", "ls"]),
])
def test_on_a_terminal_it_asks_and_shows_controls_as_marks(tarvik, answer, status, left):
    tarvik.insert([{"command": "printf '\x1b[31m'"}, {"command": "ls"}])
    code, output = run_on_terminal(tarvik, ["delete", "printf"], answer)
    assert code == status
    assert b"printf '^[[31m'" in output and b"\x1b" not in output
    assert b"Delete this entry and every copy of its text? [y/N]" in output
    assert commands(tarvik) == left


LOG_READER = """\
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN")
connection.execute("SELECT count(*) FROM history").fetchone()
print("reading", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
"""


def test_a_reader_that_keeps_the_log_is_reported(tarvik):
    tarvik.record("keep")
    tarvik.record(SECRET_COMMAND)
    reader = subprocess.Popen([sys.executable, "-c", LOG_READER, str(tarvik.db_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "reading\n"
        result = tarvik.run("delete", "--yes", SECRET)
    finally:
        reader.communicate("\n", timeout=PATIENCE)
    assert result.status == 1
    assert b"Deleted 1 entry." in result.out
    assert b"could not be emptied (other processes keep reading it)" in result.err
    assert commands(tarvik) == ["keep"]


@pytest.mark.parametrize("args, left", [
    ([], ["ls", "git status"]),
    (["git"], ["ls", "mysql -u root -phunter2-mysql db", "git status"]),
])
def test_secrets_are_shown_masked_and_go_like_any_delete(tarvik, args, left):
    tarvik.insert([{"command": "ls", "timestamp": 86400},
                   {"command": "mysql -u root -phunter2-mysql db", "timestamp": 86401},
                   {"command": "git push https://ada:hunter2-url@example.org/x.git", "timestamp": 86402},
                   {"command": "git status", "timestamp": 86403}])
    shown = tarvik.run("delete", "--secrets", "--dry-run", *args)
    assert shown.status == 0, shown
    assert b"hunter2" not in shown.out + shown.err
    assert b"git push https://ada:****@example.org/x.git" in shown.out
    result = tarvik.run("delete", "--secrets", "--yes", *args)
    assert result.status == 0, result
    assert b"hunter2" not in result.out + result.err
    assert commands(tarvik) == left
    deleted = {"hunter2-url"} | ({"hunter2-mysql"} if not args else set())
    for text in deleted:
        assert copies(tarvik, text) == [], text
