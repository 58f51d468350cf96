"""Sync through a real PostgreSQL server: three machines (three HOMEs with host names of
their own), one role's key shared between them, rows sealed before they leave."""
import base64
import fcntl
import hashlib
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import PATIENCE, Tarvik, wait_until as wait_for
from sync_server import Server

COLUMNS = ("command, cwd, hostname, session, timestamp, order_in_second, exit_code, duration, username,"
           " shell")


@pytest.fixture(scope="session")
def server():
    made = Server()
    yield made
    made.close()


@pytest.fixture
def pg(server):
    if server.process is None:
        server.start()
    server.reset()
    return server


class Machine(Tarvik):
    def __init__(self, home, host, url):
        home.mkdir()
        super().__init__(home)
        self.host = host
        self.env["TARVIK_SYNC_URL"] = url
        self.count = 0

    def add(self, *commands):
        for command in commands:
            self.count += 1
            result = self.run("record", "--command", command, "--cwd", f"/srv/{self.host}",
                              "--hostname", self.host, "--session", f"{self.host}-s", "--shell", "zsh",
                              "--exit-code", str(self.count % 3), "--duration", str(self.count),
                              "--ended", f"1700000{self.count:03d}.{self.count:06d}", "--seq", str(self.count))
            assert result.status == 0 and result.err == b"", result

    def sync(self, *words):
        result = self.run("sync", *words)
        assert result.status == 0, result
        return result

    def history(self):
        return sorted(self.rows(COLUMNS))


@pytest.fixture
def machines(tmp_path, pg):
    """Three machines of role alice; the first made the key, the others were given it."""
    made = [Machine(tmp_path / name, name, pg.url()) for name in ("alpha", "beta", "gamma")]
    made[0].sync("init")
    key = made[0].run("sync", "key")
    assert key.status == 0 and key.err == b"", key
    for machine in made[1:]:
        assert machine.run("sync", "key", "--set", input=key.out).status == 0
    return made


def server_rows(pg, where="true"):
    """The rows' changes on the server: id, seq, whether emptied by a deletion."""
    return pg.sql("SELECT encode(id, 'hex'), seq, length(sealed) = 16 FROM tarvik.changes"
                  f" WHERE kind = 1 AND {where} ORDER BY seq")


def server_count(pg):
    return int(pg.sql("SELECT count(*) FROM tarvik.changes")[0][0])


@pytest.mark.parametrize("order", [
    [0, 1, 2, 0, 1],
    [2, 1, 0, 2, 1],
    [1, 1, 0, 2, 0, 1],
])
def test_every_machine_ends_with_the_union_and_no_row_twice(machines, pg, order):
    for number, machine in enumerate(machines):
        machine.add(*[f"{machine.host} command {i}" for i in range(3 + number)])
        # A command that every machine ran: still one row per run.
        machine.add("git status")
    union = sorted(row for machine in machines for row in machine.history())
    for index in order:
        machines[index].sync()
    for machine in machines:
        machine.sync()
        assert machine.history() == union
    # Again: nothing more to do anywhere.
    for machine in machines:
        assert machine.sync().out == b"pushed 0, pulled 0\n"
        assert machine.history() == union
    assert len(server_rows(pg)) == len(union)


def test_a_sync_says_what_it_did_with_thousands_marked(machines, pg):
    alpha, beta, _ = machines
    alpha.insert([{"command": f"imported {i}", "timestamp": i} for i in range(1200)])
    assert alpha.sync().out == b"pushed 1,200, pulled 0\n"
    assert beta.sync().out == b"pushed 0, pulled 1,200\n"


def test_concurrent_syncs_leave_the_union_everywhere(machines, pg):
    for machine in machines:
        machine.insert([{"command": f"{machine.host} {i}", "hostname": machine.host, "timestamp": i}
                        for i in range(1500)])
    union = sorted(row for machine in machines for row in machine.history())
    for _ in range(2):
        running = [subprocess.Popen([os.environ.get("TARVIK_BIN", "tarvik"), "sync"], env=m.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for m in machines]
        for process in running:
            out, err = process.communicate(timeout=PATIENCE)
            assert process.returncode == 0, err
    for machine in machines:
        machine.sync()
        assert machine.history() == union
    assert len(server_rows(pg)) == len(union)


def start_sync(machine):
    from conftest import BIN
    return subprocess.Popen([BIN, "sync"], env=machine.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_until(check, process):
    deadline = time.monotonic() + PATIENCE
    while not check():
        assert process.poll() is None, "the sync ended before the point of the test"
        assert time.monotonic() < deadline
        time.sleep(0.01)


def local_count(machine):
    try:
        with sqlite3.connect(f"file:{machine.db_path}?mode=ro", uri=True, timeout=PATIENCE) as connection:
            return connection.execute("SELECT count(*) FROM history").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


ROWS = 30000


@pytest.fixture
def big(machines):
    alpha = machines[0]
    alpha.insert([{"command": f"long history {i}", "hostname": "alpha", "timestamp": i} for i in range(ROWS)])
    return machines


def test_a_sync_killed_while_pushing_is_finished_by_the_next(big, pg):
    alpha, beta, _ = big
    union = alpha.history()
    process = start_sync(alpha)
    wait_until(lambda: 0 < server_count(pg), process)
    process.kill()
    process.wait()
    assert server_count(pg) < ROWS
    alpha.sync()
    beta.sync()
    assert len(server_rows(pg)) == ROWS
    assert beta.history() == union
    assert alpha.history() == union


def test_a_sync_killed_while_pulling_is_finished_by_the_next(big, pg):
    alpha, beta, _ = big
    union = alpha.history()
    alpha.sync()
    process = start_sync(beta)
    wait_until(lambda: local_count(beta) > 0, process)
    process.kill()
    process.wait()
    assert local_count(beta) < ROWS
    assert beta.sync().out.startswith(b"pushed 0, pulled ")
    assert beta.history() == union
    assert beta.sync().out == b"pushed 0, pulled 0\n"


def test_a_server_restarted_during_a_sync_loses_and_doubles_nothing(big, pg):
    alpha, beta, _ = big
    union = alpha.history()
    process = start_sync(alpha)
    wait_until(lambda: 0 < server_count(pg), process)
    pg.process.send_signal(signal.SIGINT)  # fast shutdown: the sync's connection is cut
    pg.process.wait()
    out, err = process.communicate(timeout=PATIENCE)
    assert process.returncode == 1
    assert b"Pushing to the sync server failed" in err or b"server" in err
    pg.start()
    alpha.sync()
    beta.sync()
    assert len(server_rows(pg)) == ROWS
    assert beta.history() == union


def key_text(key):
    """The text form `tarvik sync key` prints: base32 (Crockford) of key and checksum."""
    data = key + hashlib.blake2b(key, digest_size=4).digest()
    bits = "".join(f"{byte:08b}" for byte in data)
    bits += "0" * (-len(bits) % 5)
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    symbols = "".join(alphabet[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))
    return "-".join(symbols[i:i + 5] for i in range(0, len(symbols), 5))


def test_the_key_text_is_the_documented_form(machines):
    alpha = machines[0]
    shown = alpha.run("sync", "key").out.decode().strip()
    stored = (alpha.home / ".local/share/tarvik/sync.key").read_text().strip()
    assert shown == stored
    # Decoding the printed form and encoding it again gives the same text: its checksum
    # is BLAKE2b over the key's 32 bytes.
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    bits = "".join(f"{alphabet.index(c):05b}" for c in shown.replace("-", ""))
    key = bytes(int(bits[i:i + 8], 2) for i in range(0, 256, 8))
    assert key_text(key) == shown


def test_a_machine_with_another_key_is_refused_and_stores_nothing(machines, pg):
    alpha, beta, gamma = machines
    alpha.add("secret work")
    alpha.sync()
    gamma.add("gamma's own")
    assert gamma.run("sync", "key", "--set", input=key_text(os.urandom(32)).encode()).status == 0
    before = gamma.history()
    result = gamma.run("sync")
    assert result.status == 1
    assert b"not the key of this role's history on the server" in result.err
    assert gamma.history() == before
    assert len(server_rows(pg)) == 1
    # init does not replace the server's key either.
    assert gamma.run("sync", "init").status == 1


def test_a_deleted_row_is_gone_from_the_other_machines_and_from_the_server(machines, pg):
    alpha, beta, gamma = machines
    alpha.add("keep this", "rm -rf oops-hunter2")
    for machine in machines:
        machine.sync()
    assert len(beta.history()) == 2
    assert alpha.run("delete", "--yes", "rm -rf oops").status == 0
    assert b"sent 1 deletion" in alpha.sync().out
    # The server keeps the row's id and its change's link alone, and the sealed deletion.
    assert [row[2] for row in server_rows(pg)] == ["f", "t"]
    assert pg.sql("SELECT count(*) FROM tarvik.changes WHERE kind = 2") == [["1"]]
    for machine in (beta, gamma):
        assert b"deleted 1" in machine.sync().out
        assert [row[0] for row in machine.history()] == [b"keep this"]
        assert b"hunter2" not in machine.db_path.read_bytes()
    assert b"hunter2" not in alpha.db_path.read_bytes()
    # A machine that never had it does not get it.
    late = Machine(alpha.home.parent / "delta", "delta", pg.url())
    assert late.run("sync", "key", "--set", input=alpha.run("sync", "key").out).status == 0
    late.sync()
    assert [row[0] for row in late.history()] == [b"keep this"]


def test_the_server_holds_no_text_of_any_row_and_no_length_finer_than_its_bucket(machines, pg):
    alpha, beta, _ = machines
    alpha.add("psql --host=db-prod-secret", "l", "x" * 40)
    beta.add("cat /etc/very-private", "y" * 300)
    alpha.sync()
    beta.sync()
    assert alpha.run("delete", "--yes", "x" * 40).status == 0
    alpha.sync()
    dump = subprocess.run(["/usr/lib/postgresql/15/bin/pg_dump", "-a",
                           "-h", str(pg.socket_dir), "-U", "postgres", "tarvik"],
                          capture_output=True, check=True).stdout
    assert dump.count(b"\\x") >= 2  # the sealed rows are there, as bytes
    for text in (b"db-prod-secret", b"very-private", b"alpha", b"beta", b"/srv/", b"psql", b"zsh"):
        assert text not in dump
        assert base64.b64encode(text) not in dump
        assert text.hex().encode() not in dump
    sizes = [int(row[0]) for row in pg.sql("SELECT length(sealed) FROM tarvik.changes WHERE length(sealed) > 16")]
    assert all(size % 64 == 0 and (size <= 1024 or size & (size - 1) == 0) for size in sizes), sizes
    # One character and forty: one size; the deleted row's change keeps its 16-byte link alone.
    lengths = dict(pg.sql("SELECT kind || ':' || length(sealed), count(*) FROM tarvik.changes GROUP BY 1"))
    assert lengths["1:16"] == "1" and len(set(sizes)) <= 3, lengths


@pytest.mark.parametrize("note_too", [True, False], ids=["the local commit of a push lost", "a backup restored"])
def test_a_file_behind_its_own_pushes_loses_doubles_and_forks_nothing(machines, pg, note_too):
    alpha, beta, _ = machines
    alpha.add("one", "two")
    alpha.sync()
    alpha.add("three", "four")
    note = alpha.home / ".local/state/tarvik/sync.machine"
    with sqlite3.connect(alpha.db_path) as connection:
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    saved, saved_note = alpha.db_path.read_bytes(), note.read_bytes()
    alpha.sync()
    # The file as it was before the push (written in place: the same inode), and with it
    # the note (the push committed on the server, the process killed before its commit
    # here) or not (the file restored from a backup).
    alpha.db_path.write_bytes(saved)
    for stale in (alpha.db_path.with_name("history.db-wal"), alpha.db_path.with_name("history.db-shm")):
        stale.unlink(missing_ok=True)
    if note_too:
        note.write_bytes(saved_note)
    alpha.add("five")
    result = alpha.sync()
    assert (b"syncs as a new machine" in result.err) != note_too, result
    if note_too:
        assert result.out.startswith(b"pushed 1,"), result
    beta.sync()
    assert beta.history() == alpha.history()
    assert sorted(row[0] for row in beta.history()) == [b"five", b"four", b"one", b"three", b"two"]
    if note_too:
        assert len(server_rows(pg)) == 5
    assert beta.sync().status == 0


@pytest.mark.parametrize("how", ["no server at the address", "the server stopped"])
def test_an_unreachable_server_is_one_message_and_exit_1(machines, pg, how):
    alpha = machines[0]
    alpha.add("kept")
    before = alpha.history()
    env = {}
    if how == "no server at the address":
        env["TARVIK_SYNC_URL"] = "postgresql://alice:hunter2@/tarvik?host=/nonexistent-dir"
    else:
        pg.stop()
    result = alpha.run("sync", env=env)
    assert result.status == 1
    assert result.err.count(b"\n") == 1, result
    assert result.err.startswith(b"tarvik: Cannot reach the sync server")
    assert b"hunter2" not in result.err
    assert alpha.history() == before


def test_two_roles_share_a_database_without_seeing_each_other(machines, pg, tmp_path):
    alpha = machines[0]
    alpha.add("alice's command")
    alpha.sync()
    bob = Machine(tmp_path / "bobs", "bobs", pg.url("bob"))
    bob.add("bob's command")
    bob.sync("init")
    assert bob.sync().out == b"pushed 1, pulled 0\n"
    assert [row[0] for row in bob.history()] == [b"bob's command"]
    # Through the functions, as bob: his row alone.
    assert pg.sql("SELECT tarvik.pending(0)", role="bob") == [["1"]]
    assert len(pg.sql("SELECT * FROM tarvik.pull(0, 100, false)", role="bob")) == 1
    # Alice's key does not open bob's history either: each role has its own.
    assert alpha.sync().out == b"pushed 0, pulled 0\n"


def test_pulled_rows_are_found_by_the_searches_filters(machines):
    alpha, beta, _ = machines
    alpha.add("deploy --prod", "deploy --prod")
    alpha.sync()
    beta.sync()
    out = beta.run("search", "--host", "alpha", "--cwd", "/srv/alpha", "--cmd-only", "deploy").out
    assert out.splitlines() == [b"deploy --prod", b"deploy --prod"]
    assert b"2x" in beta.run("search", "--unique", "deploy").out


def test_a_command_line_that_holds_the_key_is_not_recorded(machines):
    alpha = machines[0]
    key = alpha.run("sync", "key").out.decode().strip()
    alpha.record(command=f"echo {key} | tarvik sync key --set")
    alpha.record(command="tarvik sync key")
    assert alpha.rows() == [(b"tarvik sync key",)]


def test_the_key_file_is_refused_when_others_may_read_it(machines):
    alpha = machines[0]
    path = alpha.home / ".local/share/tarvik/sync.key"
    assert path.stat().st_mode & 0o777 == 0o600
    path.chmod(0o644)
    result = alpha.run("sync")
    assert result.status == 1 and b"others may read it" in result.err
    assert b"sync key" not in alpha.run("sync", "key").out


def test_sync_before_init_and_without_a_url_say_what_to_do(pg, tarvik):
    result = tarvik.run("sync")
    assert result.status == 1 and b"No sync server is set" in result.err
    result = tarvik.run("sync", env={"TARVIK_SYNC_URL": pg.url()})
    assert result.status == 1 and b"tarvik sync init" in result.err


def test_a_background_record_starts_the_sync_that_is_due(machines, pg):
    alpha = machines[0]
    config = alpha.home / ".config/tarvik/config.toml"
    config.parent.mkdir(parents=True)
    config.write_text(f'[sync]\nurl = "{pg.url()}"\ninterval = "1h"\n')
    del alpha.env["TARVIK_SYNC_URL"]
    started = alpha.run("record", "--command", "in the background", "--cwd", "/", "--hostname", "alpha",
                        "--session", "s", "--shell", "bash", "--background")
    assert started.status == 0 and started.err == b""
    wait_for(lambda: server_rows(pg), "the background sync's rows on the server")
    # The sync ends by itself; wait for it to let its lock go.
    lock = alpha.home / ".local/state/tarvik/sync.lock"
    with open(lock, "rb") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
    # The next is due after the interval.
    stamp = alpha.home / ".local/state/tarvik/sync.next"
    assert stamp.stat().st_mtime > time.time() + 3000


@pytest.mark.parametrize("text", ['[sync]\nurl = "{url}"\n', '[picker]\nscope = "host"\n'])
def test_settings_without_an_interval_start_no_background_sync(machines, pg, text):
    alpha = machines[0]
    config = alpha.home / ".config/tarvik/config.toml"
    config.parent.mkdir(parents=True)
    config.write_text(text.replace("{url}", pg.url()))
    started = alpha.run("record", "--command", "not synced", "--cwd", "/", "--hostname", "alpha",
                        "--session", "s", "--shell", "bash", "--background")
    assert started.status == 0 and started.err == b""
    # The record's detached process, or the sync it became, has the flag among its words.
    wait_for(lambda: not alpha.processes("--background"), "the background record's end")
    assert alpha.rows() == [(b"not synced",)]
    assert server_rows(pg) == []
    assert b"sync" not in alpha.run("log").out


# The server as an attacker: what a superuser (or whoever holds the database's files) can
# do to the changes. Alpha pushed six rows that beta pulled; gamma never synced.
ALPHA = lambda number: f"machine = (SELECT machine FROM tarvik.changes WHERE seq = 1) AND number = {number}"
UNIQUE_OFF = "ALTER TABLE tarvik.changes DROP CONSTRAINT changes_owner_machine_number_key;"
NEXT_SEQ = "(SELECT max(seq) + 1 FROM tarvik.changes)"


@pytest.fixture
def attacked(machines, pg):
    alpha, beta, gamma = machines
    alpha.add("one", "two", "three")
    alpha.sync()
    beta.sync()
    alpha.add("four", "five", "six")
    alpha.sync()
    beta.sync()
    return machines


def delete_on(machine, command):
    assert machine.run("delete", "--yes", command).status == 0
    machine.sync()


ATTACKS = {
    # An id with no sealed bytes, as the deletions of the older server were.
    "a forged deletion, unsealed": (None, UNIQUE_OFF +
        "INSERT INTO tarvik.changes SELECT owner, " + NEXT_SEQ + ", machine, 7, 2, id, substring(sealed FROM"
        " length(sealed) - 15), '\\x'::bytea FROM tarvik.changes WHERE " + ALPHA(6), b"is not sealed under this key"),
    "a forged deletion, random bytes": (None,
        "INSERT INTO tarvik.changes SELECT owner, " + NEXT_SEQ + ", machine, 7, 2, id, substring(sealed FROM"
        " length(sealed) - 15), gen_random_bytes(64) FROM tarvik.changes WHERE " + ALPHA(6),
        b"is not sealed under this key"),
    # Beta pulled the row before: only a machine that pulls it now meets it.
    "a row emptied without a deletion": (None,
        "UPDATE tarvik.changes SET sealed = substring(sealed FROM length(sealed) - 15) WHERE "
        + ALPHA(6), b"emptied without a sealed deletion"),
    "a replayed row": (None, UNIQUE_OFF +
        "INSERT INTO tarvik.changes SELECT owner, " + NEXT_SEQ + ", machine, number, kind, id, prev, sealed"
        " FROM tarvik.changes WHERE " + ALPHA(5), b"was seen before"),
    "a replayed deletion": ("delete", UNIQUE_OFF +
        "INSERT INTO tarvik.changes SELECT owner, " + NEXT_SEQ + ", machine, number, kind, id, prev, sealed"
        " FROM tarvik.changes WHERE kind = 2", b"was seen before"),
    "a change dropped from the middle": ("more",
        "DELETE FROM tarvik.changes WHERE " + ALPHA(8), b"leaves a gap: changes 8 to 8"),
    "reordered changes": ("more",
        "UPDATE tarvik.changes SET seq = seq + 100 WHERE " + ALPHA(7), b"came out of order, before change 7"),
    "a change sealed for another number": ("more", UNIQUE_OFF +
        "UPDATE tarvik.changes SET sealed = (SELECT sealed FROM tarvik.changes WHERE " + ALPHA(8) + ") WHERE "
        + ALPHA(7), b"does not open under this machine's key"),
}


@pytest.mark.parametrize("attack", ATTACKS, ids=list(ATTACKS))
def test_a_change_the_server_made_is_refused_named_and_nothing_applied(attacked, pg, attack):
    alpha, beta, gamma = attacked
    prepare, sql, named = ATTACKS[attack]
    if prepare == "delete":
        delete_on(beta, "five")
    if prepare == "more":
        alpha.add("seven", "eight", "nine")
        alpha.sync()
    pg.sql("CREATE EXTENSION IF NOT EXISTS pgcrypto;" + sql)
    unaffected = beta.history()
    if b"emptied" in named:
        assert beta.sync().out == b"pushed 0, pulled 0\n" and beta.history() == unaffected
    for machine in (gamma,) if b"emptied" in named else (beta, gamma):
        before = machine.history()
        result = machine.run("sync")
        assert result.status == 1, result
        assert named in result.err and b"refused" in result.err, result
        assert machine.history() == before
        assert machine.run("sync").status == 1  # and again: it is not forgotten
    # What beta had stays whole; what was deleted stays deleted.
    assert len(beta.history()) == (5 if prepare == "delete" else 6)


def test_a_deleted_row_never_comes_back_whoever_sends_it(attacked, pg, tmp_path):
    alpha, beta, gamma = attacked
    pg.sql("CREATE TABLE public.saved AS SELECT * FROM tarvik.changes")
    delete_on(beta, "five")
    alpha.sync()
    assert (b"five",) not in [row[:1] for row in alpha.history()]
    # The server puts the row's sealed bytes back in place: a machine that knows of the
    # deletion, and a new one that learns of it in the same pull, store nothing of it.
    pg.sql("UPDATE tarvik.changes c SET sealed = s.sealed FROM public.saved s"
           " WHERE c.machine = s.machine AND c.number = s.number AND c.kind = 1")
    for machine in (alpha, beta, gamma):
        machine.sync()
        assert b"five" not in [row[0] for row in machine.history()]
        assert b"five" not in machine.db_path.read_bytes()
    assert len(gamma.history()) == 5
    deleted = sqlite3.connect(gamma.db_path).execute("SELECT count(*), sum(length(global_id)) FROM sync_deleted")
    assert deleted.fetchone() == (1, 16)


def test_a_forked_chain_is_refused(attacked, pg, tmp_path):
    """A copy of alpha's file that kept alpha's identity (as if tarvik could not tell it
    from alpha) and a server that hid each branch from the other."""
    alpha, beta, gamma = attacked
    clone = Machine(tmp_path / "clone", "clone", pg.url())
    import shutil
    shutil.rmtree(clone.home)
    shutil.copytree(alpha.home, clone.home)
    place = os.stat(clone.db_path)
    with sqlite3.connect(clone.db_path) as connection:
        connection.execute("UPDATE sync_state SET value = ? WHERE name = 'machine_file'",
                           (f"{place.st_dev}:{place.st_ino}",))
    alpha.add("alpha's seventh")
    alpha.sync()
    pg.sql("CREATE TABLE public.hidden AS SELECT * FROM tarvik.changes WHERE number = 7;"
           "DELETE FROM tarvik.changes WHERE number = 7")
    clone.add("clone's seventh")
    clone.sync()
    pg.sql(UNIQUE_OFF + "INSERT INTO tarvik.changes SELECT owner, seq + 1000, machine, number, kind, id, prev,"
           " sealed FROM public.hidden")
    for machine in (beta, gamma):
        before = machine.history()
        result = machine.run("sync")
        assert result.status == 1 and b"the machine's chain was forked" in result.err, result
        assert machine.history() == before


def test_a_copied_history_file_syncs_as_a_new_machine(attacked, pg, tmp_path):
    alpha, beta, _ = attacked
    import shutil
    copy = Machine(tmp_path / "copy", "copy", pg.url())
    shutil.rmtree(copy.home)
    shutil.copytree(alpha.home, copy.home)
    copy.add("only on the copy")
    alpha.add("only on alpha")
    result = copy.run("sync")
    assert result.status == 0 and b"syncs as a new machine" in result.err, result
    alpha.sync()
    beta.sync()
    union = sorted(set(copy.history()) | set(alpha.history()))
    assert alpha.history() == union and beta.history() == union
    status = beta.run("sync", "status").out.decode()
    assert status.count("\n") >= 4 and "last seen" in status


ROLE_ATTEMPTS = [
    "ALTER TABLE tarvik.changes NO FORCE ROW LEVEL SECURITY",
    "ALTER TABLE tarvik.changes DISABLE ROW LEVEL SECURITY",
    "DROP POLICY own ON tarvik.changes",
    "ALTER POLICY own ON tarvik.changes USING (true)",
    "CREATE POLICY mine ON tarvik.changes USING (true)",
    "DROP TABLE tarvik.changes",
    "DELETE FROM tarvik.changes",
    "UPDATE tarvik.users SET key_check = NULL",
    "SELECT count(*) FROM tarvik.changes",
    "SELECT count(*) FROM tarvik.users",
    "SET ROLE tarvik_owner",
    "CREATE OR REPLACE FUNCTION tarvik.pending(after bigint) RETURNS bigint LANGUAGE sql AS 'SELECT 0::bigint'",
    "DROP SCHEMA tarvik CASCADE",
]


@pytest.mark.parametrize("statement", ROLE_ATTEMPTS)
def test_a_role_cannot_lift_the_policies_nor_reach_another_roles_rows(machines, pg, tmp_path, statement):
    alpha, beta, _ = machines
    alpha.add("alice's own")
    alpha.sync()
    bob = Machine(tmp_path / "bobs", "bobs", pg.url("bob"))
    bob.sync("init")
    done = subprocess.run(["/usr/lib/postgresql/15/bin/psql", "-X", "-v", "ON_ERROR_STOP=1", "-h",
                           str(pg.socket_dir), "-U", "bob", "-d", "tarvik", "-c", statement],
                          capture_output=True, text=True)
    assert done.returncode != 0 and ("permission denied" in done.stderr or "must be owner" in done.stderr), done
    # Bob sees no count of alice's rows through anything he may call; alice's sync is whole.
    assert pg.sql("SELECT tarvik.pending(0)", role="bob") == [["0"]]
    beta.sync()
    assert [row[0] for row in beta.history()] == [b"alice's own"]


def test_a_server_not_set_up_says_what_to_run(machines, pg):
    alpha = machines[0]
    pg.reset(setup=False)
    result = alpha.run("sync")
    assert result.status == 1
    assert b"not set up for tarvik" in result.err and b"tarvik sync setup" in result.err
    printed = alpha.run("sync", "setup")
    assert printed.status == 0 and b"CREATE ROLE tarvik_owner NOLOGIN" in printed.out
    # A user's role cannot run it.
    result = alpha.run("sync", "setup", "--run")
    assert result.status == 1 and b"as a database administrator" in result.err


# A build of the release before (its server version 1), named by TARVIK_PREVIOUS_BIN.
BASELINE = os.environ.get("TARVIK_PREVIOUS_BIN", "")


@pytest.mark.skipif(not BASELINE or not os.path.exists(BASELINE),
                    reason="TARVIK_PREVIOUS_BIN names no build of the release before")
def test_the_release_before_is_refused_and_its_server_moves_once(pg, tmp_path):
    one, two = (Machine(tmp_path / name, name, pg.url()) for name in ("old-one", "old-two"))

    def old(machine, *words, **kwargs):
        return subprocess.run([BASELINE, *words], env=machine.env, capture_output=True, **kwargs)

    # The older release meets the new server: refused by its own version check.
    result = old(one, "sync", "init")
    assert result.returncode == 1 and b"newer than this tarvik's 1; update tarvik" in result.stderr, result
    # A server the older release made, with rows of two machines.
    pg.reset(setup=False)
    pg.sql("GRANT CREATE ON SCHEMA public TO alice")
    for number, machine in enumerate((one, two)):
        assert old(machine, "record", "--command", f"from before {number}", "--cwd", "/", "--hostname",
                   machine.host, "--session", "s", "--shell", "bash").returncode == 0
    assert old(one, "sync", "init").returncode == 0
    assert old(two, "sync", "key", "--set", input=old(one, "sync", "key").stdout).returncode == 0
    for machine in (one, two, one):
        assert old(machine, "sync").returncode == 0
    union = one.history()
    assert two.history() == union and len(union) == 2
    result = one.run("sync")
    assert result.status == 1 and b"of version 1" in result.err and b"tarvik sync setup" in result.err
    pg.setup()
    one.sync("init")
    one.sync()
    two.sync()
    two.add("after the move")
    two.sync()
    one.sync()
    assert one.history() == two.history() and len(one.history()) == len(union) + 1
    # Each row is on the server once: the second machine did not send what the first had.
    assert len(server_rows(pg)) == len(union) + 1


def test_withheld_changes_show_in_the_status_as_a_machine_behind(attacked, pg):
    """What the server can still do: hold back a machine's newest changes. A pull cannot
    tell them from changes not made; `sync status` shows how far each machine was seen."""
    alpha, beta, gamma = attacked
    alpha.add("seven", "eight")
    alpha.sync()
    pg.sql("DELETE FROM tarvik.changes WHERE number IN (7, 8)")
    gamma.sync()
    assert len(gamma.history()) == 6
    own = alpha.run("sync", "status").out.decode()
    seen = gamma.run("sync", "status").out.decode()
    machine = next(line.split()[0] for line in own.splitlines() if line.endswith("(this machine)"))
    assert "8 change(s) pushed" in own
    assert [line.split()[1] for line in seen.splitlines() if line.startswith(machine)] == ["6"]
