"""A real PostgreSQL server for the sync tests: made once per test session in a temporary
directory, run as an unprivileged user (as nobody when the tests run as root), listening
only on a Unix socket there, and stopped by its pid at the end."""
import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile
import time

from patience import PATIENCE

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
DATABASE = "tarvik"
ROLES = ("alice", "bob")


class Server:
    def __init__(self, binary=None):
        self.binary = binary  # the tarvik that sets the server up (the build's by default)
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-pg-"))
        self.base.chmod(0o755)
        self.data = self.base / "data"
        self.socket_dir = self.base / "socket"
        self.log = self.base / "server.log"
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            for path in (self.socket_dir,):
                path.mkdir()
                os.chown(path, self.user.pw_uid, self.user.pw_gid)
            self.log.touch()
            os.chown(self.log, self.user.pw_uid, self.user.pw_gid)
            os.chown(self.base, self.user.pw_uid, self.user.pw_gid)
        else:
            self.socket_dir.mkdir()
        self.process = None
        self._as_server(PG_BIN / "initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                        "--no-sync", "-E", "UTF8")
        self.start()
        for role in ROLES:
            self.sql(f"CREATE ROLE {role} LOGIN")
        # Owned by the administrator: the owner of a database may drop what is in it.
        self.sql(f"CREATE DATABASE {DATABASE}")

    def _prefix(self):
        if self.user is None:
            return []
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups", "--"]

    def _as_server(self, *command):
        subprocess.run(self._prefix() + [str(part) for part in command], check=True,
                       capture_output=True, cwd=str(self.base))

    def start(self):
        """Starts the server and returns once it takes connections."""
        log = open(self.log, "ab")
        self.process = subprocess.Popen(
            self._prefix() + [str(PG_BIN / "postgres"), "-D", str(self.data), "-k", str(self.socket_dir),
                              "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off",
                              "-c", "full_page_writes=off"],
            stdout=log, stderr=log, cwd=str(self.base))
        log.close()
        deadline = time.monotonic() + PATIENCE
        while subprocess.run([str(PG_BIN / "pg_isready"), "-q", "-h", str(self.socket_dir)]).returncode != 0:
            assert self.process.poll() is None, self.log.read_text()
            assert time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()  # SIGTERM: smart shutdown once the clients leave; they are ours
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def url(self, role="alice"):
        return f"postgresql://{role}@/{DATABASE}?host={self.socket_dir}"

    def sql(self, statement, role="postgres", database=None):
        """Runs `statement` through psql and returns its rows as lists of text fields."""
        done = subprocess.run([str(PG_BIN / "psql"), "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                               "-h", str(self.socket_dir), "-U", role,
                               "-d", database or (DATABASE if role != "postgres" or self._has_db() else "postgres"),
                               "-c", statement],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return [line.split("\t") for line in done.stdout.splitlines()]

    def _has_db(self):
        done = subprocess.run([str(PG_BIN / "psql"), "-X", "-At", "-h", str(self.socket_dir), "-U", "postgres",
                               "-d", "postgres", "-c", f"SELECT 1 FROM pg_database WHERE datname = '{DATABASE}'"],
                              capture_output=True, text=True)
        return done.stdout.strip() == "1"

    def reset(self, setup=True):
        """Drops tarvik's objects, so that each test starts with an empty server, set up as
        `tarvik sync setup --run` does it as the administrator unless `setup` is false."""
        self.sql("DROP SCHEMA IF EXISTS tarvik CASCADE;"
                 " DROP TABLE IF EXISTS tarvik_rows, tarvik_users, tarvik_schema, tarvik_rows_v1, tarvik_users_v1,"
                 " tarvik_schema_v1")
        if setup:
            self.setup()

    def setup(self, binary=None):
        binary = binary or self.binary or os.environ.get("TARVIK_BIN") or str(
            pathlib.Path(__file__).resolve().parents[2] / "build" / "tarvik")
        done = subprocess.run([binary, "sync", "setup", "--run"], capture_output=True,
                              env={"PATH": os.environ.get("PATH", ""), "HOME": str(self.base),
                                   "TARVIK_SYNC_URL": self.url("postgres")})
        assert done.returncode == 0, done.stderr
