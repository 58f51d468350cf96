"""A terminal for tests: a private tmux server with one pane of a fixed size.

Type with `send_keys`/`type_text`, read the screen with `screen()`, and wait for what you
expect with `wait_for` (polling capture-pane with a deadline) instead of sleeping.
"""
import os
import shlex
import subprocess
import tempfile
import time

from conftest import PATIENCE


class TerminalTimeout(AssertionError):
    pass


class Terminal:
    def __init__(self, env, width=80, height=24):
        # A short private path: socket names are limited to about 100 bytes.
        self.directory = tempfile.mkdtemp(prefix="tv-")
        self.socket = os.path.join(self.directory, "tmux.sock")
        self.env = dict(env)
        self.width, self.height = width, height

    def tmux(self, *args, check=True):
        done = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, timeout=PATIENCE)
        if check and done.returncode != 0:
            raise AssertionError(f"tmux {args}: {done.stderr!r}")
        return done.stdout

    def start(self, command, cwd=None):
        """Starts `command` (a list of words) in a pane, with exactly the test's environment."""
        words = ["env", "-i"] + [f"{k}={v}" for k, v in self.env.items()] + list(command)
        self.tmux("new-session", "-d", "-x", str(self.width), "-y", str(self.height),
                  "-c", str(cwd or self.env.get("HOME", "/")), shlex.join(words))
        # Keep the pane around when the program exits, so its last screen can be read.
        self.tmux("set-option", "-g", "remain-on-exit", "on")
        return self

    def send_keys(self, *keys):
        """Keys in tmux's names ("Enter", "Up", "C-r", "Escape", "BSpace")."""
        self.tmux("send-keys", "-t", "0", *keys)

    def type_text(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "0", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    def screen(self):
        """The pane's rows as a list of strings (trailing blanks removed)."""
        out = self.tmux("capture-pane", "-p", "-t", "0")
        rows = out.decode(errors="replace").split("\n")
        return [row.rstrip() for row in rows[: self.height]]

    def cursor(self):
        """The cursor's column and row."""
        out = self.tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}")
        x, y = out.split()
        return int(x), int(y)

    def text(self):
        return "\n".join(self.screen())

    def wait_for(self, expected, timeout=PATIENCE):
        """Waits until `expected` (a text, or a predicate on the list of rows) holds."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.screen()
            ok = expected(rows) if callable(expected) else expected in "\n".join(rows)
            if ok:
                return rows
            if time.monotonic() > deadline:
                raise TerminalTimeout(f"waited {timeout}s for {expected!r}; screen:\n" + "\n".join(rows))
            time.sleep(0.05)

    def pane_dead(self):
        out = self.tmux("display-message", "-p", "-t", "0", "#{pane_dead}", check=False)
        return out.strip() == b"1"

    def close(self):
        self.tmux("kill-server", check=False)
        for name in (self.socket, self.directory):
            try:
                os.unlink(name) if name == self.socket else os.rmdir(name)
            except OSError:
                pass


def wait_for_file(path, timeout=PATIENCE):
    """Waits until `path` exists and is not empty; returns its bytes. Its writer puts it in
    place whole (written beside it, then renamed), or writes it with one call."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size > 0:
            return path.read_bytes()
        time.sleep(0.02)
    raise TerminalTimeout(f"{path} did not appear in {timeout:.0f} s")
