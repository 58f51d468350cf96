"""Fixtures for tests of the built tarvik binary.

Every test gets its own HOME and a clean environment; `tarvik.run(...)` runs the binary
with an exact argument vector and returns its exit status, stdout and stderr as bytes,
and `tarvik.rows(...)` reads the test's database with Python's sqlite3 module.
"""
import os
import pathlib
import shutil
import sqlite3
import subprocess
import time

import pytest

BIN = os.environ.get("TARVIK_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "tarvik")
BUILD_DIR = os.environ.get("TARVIK_BUILD_DIR") or str(pathlib.Path(BIN).parent)
SOURCE_DIR = os.environ.get("TARVIK_SOURCE_DIR") or str(pathlib.Path(__file__).resolve().parents[2])
SANITIZED = os.environ.get("TARVIK_SANITIZE") == "1"

from patience import PATIENCE  # noqa: E402


class TimedOut(AssertionError):
    pass


def wait_until(predicate, what="the condition", seconds=PATIENCE, step=0.02):
    """Polls `predicate` until it returns something true, and returns that."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimedOut(f"waited {seconds:.0f} s for {what}")
        time.sleep(step)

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

    def run(self, *args, env=None, input=b"", argv0=None, user=None, timeout=PATIENCE, cwd=None):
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

    def processes(self, word="record"):
        """The running (not yet reaped) tarvik processes of this test's HOME that have `word`
        among their arguments: a record gone to the background, a watcher."""
        word = word.encode()
        home = b"HOME=" + bytes(self.home) + b"\0"
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                words = (entry / "cmdline").read_bytes().split(b"\0")
                if word not in words[1:] or home not in (entry / "environ").read_bytes():
                    continue
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if stat[stat.index("(") + 1:stat.rindex(")")] == "tarvik" and stat.rsplit(")", 1)[1].split()[0] != "Z":
                found.append(int(entry.name))
        return found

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


def strace_works():
    done = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True) \
        if shutil.which("strace") else None
    return done is not None and done.returncode == 0


# Runs a command whose sleeps never end (strace holds each sleep back for a day), so that a
# process that waits for a lock (the engine's busy wait sleeps between its tries) would
# hang until the test's patience ran out: a wait that no speed of the machine can hide.
SLEEPS_NEVER_END = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=nanosleep,clock_nanosleep",
                    "-e", "inject=nanosleep,clock_nanosleep:delay_enter=86400000000"]
# LeakSanitizer stops the process to look for leaks, which a tracer prevents.
UNDER_STRACE_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"} if SANITIZED else {}
needs_strace = pytest.mark.skipif(not strace_works(), reason="needs strace, allowed to trace its children")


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


# A library preloaded into the processes under test: each of their syncs of a file to disk
# first takes the shared lock of the file that TARVIK_TEST_SYNC_GATE names. A test that
# holds that file's exclusive lock makes the disk as slow as it likes, until it lets go.
SYNC_GATE_SOURCE = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

static void pass_the_gate(void) {
    const char* gate = getenv("TARVIK_TEST_SYNC_GATE");
    int fd = gate ? open(gate, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return;
    flock(fd, LOCK_SH);
    close(fd);
}

int fsync(int fd) { pass_the_gate(); return (int)syscall(SYS_fsync, fd); }
int fdatasync(int fd) { pass_the_gate(); return (int)syscall(SYS_fdatasync, fd); }
"""


class SyncGate:
    """Holds syncs back: `env` for the processes, `close()` and `open()` for the test."""

    def __init__(self, library, path):
        self.path = path
        path.touch()
        self.env = {"LD_PRELOAD": str(library), "TARVIK_TEST_SYNC_GATE": str(path)}
        if SANITIZED:
            # The sanitizers' runtime need not come first for the preloaded calls to work.
            self.env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.fd = None

    def close(self):
        import fcntl
        self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def open(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


@pytest.fixture(scope="session")
def sync_gate_library(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("needs a C compiler for the library that holds syncs back")
    directory = tmp_path_factory.mktemp("sync_gate")
    (directory / "gate.c").write_text(SYNC_GATE_SOURCE)
    library = directory / "gate.so"
    done = subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(directory / "gate.c")],
                          capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done.stderr
    return library


@pytest.fixture
def sync_gate(sync_gate_library, tmp_path):
    gate = SyncGate(sync_gate_library, tmp_path / "sync-gate")
    yield gate
    gate.open()
