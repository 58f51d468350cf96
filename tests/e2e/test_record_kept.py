"""A row the store does not take is kept: whatever makes the insert fail after the store
opened (a damaged trigger, a full disk) or keeps the store from opening (a refused data
directory), the row waits in the spool for the next command that can write; a row the spool
cannot keep either is said lost, with status 1. A text the hook left out gets a default."""
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import BIN, IS_ROOT, PATIENCE, wait_until

ROW = ("--cwd", "/src", "--exit-code", "0", "--duration", "1", "--hostname", "box",
       "--session", "s1", "--shell", "bash")


def spool(tarvik):
    return tarvik.home / ".local/state/tarvik/spool"


def spooled(tarvik):
    directory = spool(tarvik)
    return sorted(name for name in os.listdir(directory)
                  if name.endswith(".row") and not name.startswith(".")) if directory.exists() else []


@pytest.mark.parametrize("trigger, said", [
    # The engine compiles a trigger with the insert: one naming no table fails the prepare.
    ("BEGIN INSERT INTO no_such_table VALUES (1); END", b"Prepare failed: "),
    ("BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END", b"Insert failed: refused by a trigger"),
])
def test_a_row_a_damaged_trigger_refuses_is_kept_until_the_trigger_is_gone(tarvik, trigger, said):
    tarvik.record("before")
    with tarvik.connect() as connection:
        connection.execute(f"CREATE TRIGGER broken BEFORE INSERT ON history {trigger}")
    connection.close()
    result = tarvik.run("record", "--command", "kept through the fault", *ROW)
    assert result.status == 0, result
    assert result.err.startswith(said) and b"the command is kept in the spool" in result.err, result
    assert len(spooled(tarvik)) == 1
    assert tarvik.rows() == [(b"before",)]
    with tarvik.connect() as connection:
        connection.execute("DROP TRIGGER broken")
    connection.close()
    assert tarvik.run("list").status == 0
    assert tarvik.rows() == [(b"before",), (b"kept through the fault",)]
    assert spooled(tarvik) == []


# Run in a private mount namespace: a small tmpfs holds the data directory (and, with
# "state", the state directory too), a file fills it, a record meets the full disk, the file
# goes and the next command runs. Prints what each step gave, as JSON.
FULL_DISK = r"""
import json, os, subprocess, sys
binary, disk, filler, home, shared = sys.argv[1:6]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", disk], check=True)
env = {"HOME": home, "PATH": os.environ["PATH"], "TZ": "UTC", "LC_ALL": "C",
       "XDG_DATA_HOME": disk + "/data"}
if shared == "state":
    env["XDG_STATE_HOME"] = disk + "/state"
def run(*args):
    done = subprocess.run([binary, *args], env=env, capture_output=True)
    return [done.returncode, done.stderr.decode(errors="replace")]
row = ["--cwd", "/src", "--hostname", "box", "--session", "s1", "--shell", "bash"]
steps = {"first": run("record", "--command", "before", *row)}
try:
    with open(disk + "/" + filler, "wb") as out:
        while True:
            out.write(b"\0" * 4096)
            out.flush()
except OSError:
    pass
steps["full"] = run("record", "--command", "x" * 20000, *row)
os.unlink(disk + "/" + filler)
after = subprocess.run([binary, "list", "--format", "{command}"], env=env, capture_output=True)
steps["after"] = [after.returncode, after.stdout.decode()]
print(json.dumps(steps))
"""


@pytest.mark.parametrize("shared", ["data", "state"])
def test_a_row_that_meets_a_full_disk_is_kept_in_the_spool_or_said_lost(tarvik, tmp_path, shared):
    if not IS_ROOT or not shutil.which("unshare"):
        pytest.skip("a full disk needs a private mount namespace, which only root can make here")
    disk = tmp_path / "disk"
    disk.mkdir()
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", FULL_DISK,
                           BIN, str(disk), "filler", str(tarvik.home), shared],
                          capture_output=True, timeout=PATIENCE)
    if done.returncode != 0 and b"mount" in done.stderr:
        pytest.skip("no tmpfs can be mounted here: " + done.stderr.decode(errors="replace").strip())
    assert done.returncode == 0, done
    steps = json.loads(done.stdout)
    assert steps["first"] == [0, ""]
    status, err = steps["full"]
    if shared == "data":
        # The spool is on another disk: nothing is lost.
        assert status == 0 and "the command is kept in the spool" in err, steps
        assert steps["after"] == [0, "before\n" + "x" * 20000 + "\n"]
    else:
        # Nowhere to keep it: said, with status 1.
        assert status == 1 and "could not be kept in the spool either" in err, steps
        assert steps["after"] == [0, "before\n"]


@pytest.mark.parametrize("left_out, column, stored", [
    (["--hostname", "--shell", "--session"], "hostname, shell, session",
     (socket.gethostname().encode(), b"unknown", b"unknown")),
    (["--cwd"], "cwd", (b"unknown",)),
])
def test_a_text_the_hook_left_out_gets_a_default(tarvik, left_out, column, stored):
    args = ["--command", "x", "--cwd", "/", "--hostname", "box", "--shell", "bash", "--session", "s1"]
    for name in left_out:
        at = args.index(name)
        del args[at:at + 2]
    result = tarvik.run("record", *args)
    assert (result.status, result.err) == (0, b""), result
    assert tarvik.rows(column) == [stored]


@pytest.mark.parametrize("background", [False, True])
def test_a_command_run_while_the_data_directory_is_refused_is_moved_in_once_it_is_put_right(tarvik, background):
    assert tarvik.run("list").status == 0
    data = tarvik.db_path.parent
    data.chmod(0o777)
    result = tarvik.run("record", "--command", "while refused", *ROW, *(["--background"] if background else []))
    assert result.status == 0, result
    if background:
        wait_until(lambda: len(spooled(tarvik)) == 1, "the row in the spool")
    else:
        assert b"Refusing the data directory" in result.err and b"kept in the spool" in result.err, result
        assert len(spooled(tarvik)) == 1
    data.chmod(0o700)
    assert tarvik.run("list").status == 0
    assert tarvik.rows() == [(b"while refused",)]
    assert spooled(tarvik) == []
