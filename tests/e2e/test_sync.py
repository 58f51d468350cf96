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
    return pg.sql(f"SELECT encode(id, 'hex'), seq, sealed IS NULL FROM tarvik_rows WHERE {where} ORDER BY seq")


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
    wait_until(lambda: 0 < int(pg.sql("SELECT count(*) FROM tarvik_rows")[0][0]), process)
    process.kill()
    process.wait()
    assert int(pg.sql("SELECT count(*) FROM tarvik_rows")[0][0]) < ROWS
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
    wait_until(lambda: 0 < int(pg.sql("SELECT count(*) FROM tarvik_rows")[0][0]), process)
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


def test_a_tampered_row_is_refused_and_the_rest_synced(machines, pg):
    alpha, beta, _ = machines
    alpha.add("first", "second", "third")
    alpha.sync()
    target = server_rows(pg)[1][0]
    pg.sql("UPDATE tarvik_rows SET sealed = set_byte(sealed, 30, get_byte(sealed, 30) # 1)"
           f" WHERE id = decode('{target}', 'hex')")
    result = beta.run("sync")
    assert result.status == 0, result
    assert b"pulled 2" in result.out
    assert b"did not open" in result.err and target.encode() in result.err
    assert [row[0] for row in beta.history()] == [b"first", b"third"]


def test_a_deleted_row_is_gone_from_the_other_machines_and_from_the_server(machines, pg):
    alpha, beta, gamma = machines
    alpha.add("keep this", "rm -rf oops-hunter2")
    for machine in machines:
        machine.sync()
    assert len(beta.history()) == 2
    assert alpha.run("delete", "--yes", "rm -rf oops").status == 0
    assert b"sent 1 deletion" in alpha.sync().out
    # The server keeps the id alone.
    assert [row[2] for row in server_rows(pg)] == ["f", "t"]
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


def test_the_server_holds_no_text_of_any_row(machines, pg):
    alpha, beta, _ = machines
    alpha.add("psql --host=db-prod-secret")
    beta.add("cat /etc/very-private")
    alpha.sync()
    beta.sync()
    dump = subprocess.run(["/usr/lib/postgresql/15/bin/pg_dump", "-a",
                           "-h", str(pg.socket_dir), "-U", "postgres", "tarvik"],
                          capture_output=True, check=True).stdout
    assert dump.count(b"\\x") >= 2  # the sealed rows are there, as bytes
    for text in (b"db-prod-secret", b"very-private", b"alpha", b"beta", b"/srv/", b"psql"):
        assert text not in dump
        assert base64.b64encode(text) not in dump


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
    pg.sql("GRANT ALL ON SCHEMA public TO bob")
    bob = Machine(tmp_path / "bobs", "bobs", pg.url("bob"))
    bob.add("bob's command")
    bob.sync("init")
    assert bob.sync().out == b"pushed 1, pulled 0\n"
    assert [row[0] for row in bob.history()] == [b"bob's command"]
    # Read directly, as bob: his row alone.
    assert pg.sql("SELECT count(*), min(owner) FROM tarvik_rows", role="bob") == [["1", "bob"]]
    assert pg.sql("SELECT owner FROM tarvik_users", role="bob") == [["bob"]]
    # Nor can he write a row as alice.
    done = subprocess.run(["/usr/lib/postgresql/15/bin/psql", "-X", "-h", str(pg.socket_dir), "-U", "bob",
                           "-d", "tarvik", "-c",
                           "INSERT INTO tarvik_rows (owner, id, seq, sealed) VALUES ('alice', '\\x00', 99, NULL)"],
                          capture_output=True, text=True)
    assert done.returncode != 0 and "row-level security" in done.stderr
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
