"""Every command under valgrind: no memory errors and no lost blocks (the screen library's
still-reachable blocks are allowed)."""
import shutil
import subprocess

import pytest

from conftest import BIN, PATIENCE, SANITIZED

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="valgrind does not run sanitizer builds"),
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
]

VALGRIND_ERROR = 99


def valgrind(log):
    return ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", f"--error-exitcode={VALGRIND_ERROR}",
            "--track-fds=no", f"--log-file={log}", BIN]


RECORD = ["record", "--command", "git status", "--cwd", "/tmp", "--exit-code", "1",
          "--duration", "7", "--hostname", "host", "--session", "s1", "--shell", "bash"]

CASES = {
    "record": (RECORD, 0),
    "record without options": (["record"], 0),
    "record refused by the store": (["record", "--command", "ls", "--cwd", "/"], 0),
    "search with results": (["search", "git"], 0),
    "search without results": (["search", "nothing matches this"], 0),
    "search by all filters": (["search", "--cmd-only", "-e", "1", "-c", "/tmp", "-h", "host",
                               "-s", "s1", "-l", "3", "-r"], 0),
    "search with a bad option": (["search", "-l", "3", "--bad-option", "git"], 2),
    "search help": (["search", "--help"], 0),
    "default search": ([], 0),
    "import both": (["import"], 0),
    "import unknown source": (["import", "fish"], 0),
    "stats": (["stats", "--top", "3"], 0),
    "stats with a malformed number": (["stats", "--top", "3x"], 2),
    "init bash": (["init", "bash"], 0),
    "init zsh": (["init", "zsh"], 0),
    "init fish": (["init", "fish"], 0),
    "init unknown": (["init", "tcsh"], 1),
    "list": (["list"], 0),
    "delete": (["delete", "--yes", "git"], 0),
    "config": (["config"], 0),
    "help": (["help"], 0),
    "version": (["--version"], 0),
    "unknown command": (["frobnicate"], 1),
}


@pytest.mark.parametrize("args, status", CASES.values(), ids=CASES.keys())
def test_command_runs_clean_under_valgrind(tarvik, tmp_path, args, status):
    tarvik.record("git status", cwd="/tmp", exit_code="1")
    (tarvik.home / ".bash_history").write_bytes(b"#1700000000\nls\n" + b"x" * 5000 + b"\n")
    (tarvik.home / ".zsh_history").write_bytes(b": 1700000000:5;echo hi\nplain\\\ncontinued\n")
    log = tmp_path / "valgrind.log"
    done = subprocess.run(valgrind(log) + args, env=tarvik.env, cwd=str(tarvik.home),
                          capture_output=True, timeout=PATIENCE)
    report = log.read_text()
    assert done.returncode == status and report == "", report + done.stderr.decode(errors="replace")


def test_the_picker_runs_clean_under_valgrind(tarvik, tmp_path, terminal):
    tarvik.record("git status")
    log = tmp_path / "valgrind.log"
    t = terminal(80, 24)
    t.start(valgrind(log) + ["search", "-i"])
    t.wait_for("git status", timeout=PATIENCE)
    t.type_text("git")
    t.send_keys("Escape")
    t.wait_for(lambda rows: t.pane_dead(), timeout=PATIENCE)
    assert log.read_text() == ""
