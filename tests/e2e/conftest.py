"""Fixtures for tests of the built tarvik binary.

Every test gets its own HOME and a clean environment; `tarvik.run(...)` runs the binary
with an exact argument vector and returns its exit status, stdout and stderr as bytes,
and `tarvik.rows(...)` reads the test's database with Python's sqlite3 module.
"""
import os
import pathlib
import sqlite3
import subprocess

import pytest

BIN = os.environ.get("TARVIK_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "tarvik")
BUILD_DIR = os.environ.get("TARVIK_BUILD_DIR") or str(pathlib.Path(BIN).parent)
SOURCE_DIR = os.environ.get("TARVIK_SOURCE_DIR") or str(pathlib.Path(__file__).resolve().parents[2])
SANITIZED = os.environ.get("TARVIK_SANITIZE") == "1"

# An unprivileged id that has no entry in the user database.
NOBODY_UID = 54321
# Running tarvik as that id (setpriv) needs root; as any other user such a test is skipped.
IS_ROOT = os.geteuid() == 0
ROOT_ONLY = "runs tarvik as another user through setpriv, which needs root"
needs_root = pytest.mark.skipif(not IS_ROOT, reason=ROOT_ONLY)

SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"UndefinedBehaviorSanitizer")


class Result:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return f"Result(status={self.status}, out={self.out[:400]!r}, err={self.err[:400]!r})"


def check_sanitizers(err):
    for mark in SANITIZER_MARKS:
        assert mark not in err, err.decode(errors="replace")


class Tarvik:
    def __init__(self, home):
        self.home = home
        self.db_path = home / ".local/share/tarvik/history.db"
        self.env = {
            "HOME": str(home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            "LC_ALL": "C",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def run(self, *args, env=None, input=b"", argv0=None, user=None, timeout=60, cwd=None):
        """Runs tarvik with exactly `args` after the program name.

        `env` entries are added to the test's environment; a value of None removes one.
        `user` runs the binary as that uid/gid (setpriv), with no supplementary groups.
        """
        environment = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        command = [BIN, *args]
        executable = None
        if argv0 is not None:
            command[0] = argv0
            executable = BIN
        if user is not None:
            if not IS_ROOT:
                pytest.skip(ROOT_ONLY)
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--",
                       BIN if argv0 is None else BIN, *args]
            executable = None
        done = subprocess.run(command, executable=executable, env=environment, input=input,
                              capture_output=True, timeout=timeout, cwd=cwd or str(self.home))
        check_sanitizers(done.stderr)
        return Result(done.returncode, done.stdout, done.stderr)

    def record(self, command="echo hi", cwd="/tmp", exit_code="0", duration="5",
               hostname="host", session="s1", shell="bash", **kwargs):
        result = self.run("record", "--command", command, "--cwd", cwd, "--exit-code", exit_code,
                          "--duration", duration, "--hostname", hostname, "--session", session,
                          "--shell", shell, **kwargs)
        assert result.status == 0 and result.err == b"", result
        return result

    def connect(self):
        connection = sqlite3.connect(str(self.db_path))
        connection.text_factory = bytes
        return connection

    def rows(self, columns="command", where="", params=(), order="id"):
        """The rows of the history table, oldest id first (or in `order`), as tuples of
        bytes and ints."""
        if not self.db_path.exists():
            return []
        with self.connect() as connection:
            try:
                return connection.execute(
                    f"SELECT {columns} FROM history {where} ORDER BY {order}", params).fetchall()
            except sqlite3.OperationalError as error:
                # A first tarvik process may have made the file but not yet its table.
                if "no such table" in str(error):
                    return []
                raise

    def insert(self, rows):
        """Puts prepared rows straight into the database (creating it through tarvik)."""
        if not self.db_path.exists():
            assert self.run("list").status == 0
        columns = ("command", "cwd", "exit_code", "duration", "hostname", "username", "shell",
                   "session", "timestamp")
        with self.connect() as connection:
            for row in rows:
                values = {"command": "cmd", "cwd": "/tmp", "exit_code": 0, "duration": 0,
                          "hostname": "host", "username": "user", "shell": "bash",
                          "session": "s1", "timestamp": 0}
                values.update(row)
                connection.execute(
                    f"INSERT INTO history ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})",
                    [values[c] for c in columns])


@pytest.fixture
def tarvik(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Tarvik(home)


@pytest.fixture
def nobody_dir():
    """A directory the unprivileged test user may write into.

    It lies outside pytest's own temporary tree, whose top directory pytest keeps
    private (mode 0700) at the start of every session, also of sessions running beside.
    """
    import shutil
    import tempfile
    path = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-nobody-"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def terminal(tmp_path, tarvik):
    """A tmux pane factory with the test's environment; closed after the test."""
    from terminal import Terminal
    made = []

    def make(width=80, height=24, env=None):
        environment = dict(tarvik.env, TERM="xterm-256color")
        environment.update(env or {})
        term = Terminal(environment, width, height)
        made.append(term)
        return term

    yield make
    for term in made:
        term.close()


# A script for `python3 -c` that holds the write lock of the database at argv[1], as an
# import does, from "locked" on its stdout until a line arrives on its stdin.
LOCK_HOLDER = """\
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
"""
