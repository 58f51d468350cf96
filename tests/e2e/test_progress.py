"""The progress line of a long import: drawn in place on a terminal, gone at the end, and
never written when standard error is not a terminal.

The history comes on standard input from a named pipe fed by the test, so the import lasts
as long as the test keeps writing, whatever the speed of the build: the test writes until it
has seen what it waits for, with a deadline.
"""
import errno
import os
import re
import shlex
import time

from conftest import BIN, PATIENCE, SANITIZER_MARKS
from terminal import TerminalTimeout

PROGRESS = re.compile(r"Read (\d+) lines \((\d+) lines/s\)")
CHUNK_LINES = 4096


class HistoryPipe:
    """The writing end of a named pipe that the import reads as its standard input, opened
    once the reading end is."""

    def __init__(self, directory):
        self.path = directory / "history-pipe"
        os.mkfifo(self.path)
        self.fd = None
        self.lines = 0

    def open(self, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        os.set_blocking(self.fd, True)

    def write_chunk(self):
        first = self.lines
        self.lines += CHUNK_LINES
        text = "".join(f"make target{n} -j4\n" for n in range(first, self.lines))
        os.write(self.fd, text.encode())

    def close(self):
        os.close(self.fd)


def progress_rows(rows):
    return [(index, PROGRESS.search(row)) for index, row in enumerate(rows) if PROGRESS.search(row)]


def assert_clean(text):
    for mark in SANITIZER_MARKS:
        assert mark.decode() not in text, text


def test_progress_is_redrawn_in_place_and_cleared_at_the_end(tarvik, terminal, tmp_path):
    pipe = HistoryPipe(tmp_path)
    term = terminal(200, 20)
    term.start(["sh", "-c", f'{shlex.quote(BIN)} import bash - <{shlex.quote(str(pipe.path))}; echo "exit=$?"; read _'])
    pipe.open()

    # Keep the import busy until its line has been redrawn with a new count.
    seen = {}
    deadline = time.monotonic() + PATIENCE
    while len(seen) < 2:
        assert time.monotonic() < deadline, "no progress redrawn:\n" + term.text()
        pipe.write_chunk()
        found = progress_rows(term.screen())
        assert len(found) <= 1, term.text()
        if found:
            row, match = found[0]
            seen[int(match.group(1))] = row
    assert len(set(seen.values())) == 1, seen
    assert all(0 < count <= pipe.lines for count in seen)
    pipe.close()

    rows = term.wait_for("exit=", timeout=PATIENCE)
    assert_clean("\n".join(rows))
    assert not progress_rows(rows) and "Read " not in "\n".join(rows)
    assert [row for row in rows if row] == [
        "Importing from standard input...",
        f"Imported {pipe.lines} entries from bash history: {pipe.lines} new, 0 already there.",
        "exit=0",
    ]


def test_no_progress_when_standard_error_is_a_file(tarvik, terminal, tmp_path):
    pipe = HistoryPipe(tmp_path)
    errors = tmp_path / "stderr"
    term = terminal(200, 20)
    term.start(["sh", "-c", f'{shlex.quote(BIN)} import bash - <{shlex.quote(str(pipe.path))} '
                            f'2>{shlex.quote(str(errors))}; echo "exit=$?"; read _'])
    pipe.open()
    # Several times the redraw interval of input, with the terminal on standard output.
    started = time.monotonic()
    while time.monotonic() - started < 1.5:
        pipe.write_chunk()
        assert "Read " not in term.text()
    pipe.close()

    rows = term.wait_for("exit=", timeout=PATIENCE)
    assert errors.read_bytes() == b""
    assert [row for row in rows if row] == [
        "Importing from standard input...",
        f"Imported {pipe.lines} entries from bash history: {pipe.lines} new, 0 already there.",
        "exit=0",
    ]
