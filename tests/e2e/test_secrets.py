"""Secrets are kept out of the history: `record` and `import` store no command that holds
one (the built-in rules, the user's [record] secret_patterns) or that [record] ignore names,
and leave no trace of it anywhere."""
import sqlite3
import subprocess

import pytest

from conftest import BIN
from test_record import background_worker, wait_until

FIELDS = ["--exit-code", "0", "--duration", "5", "--hostname", "box", "--session", "s1", "--shell", "bash"]
CONFIG = ("[record]\n"
          "ignore = ['^ls( |$)', '^cd( |$)']\n"
          "secret_patterns = ['corp-[0-9a-f]{12}']\n")


def write_config(tarvik, text):
    directory = tarvik.home / ".config/tarvik"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.toml").write_text(text)
    (directory / "config.toml").chmod(0o600)


def record(tarvik, command, *extra):
    result = tarvik.run("record", "--stdin", *FIELDS, *extra, input=b"/src\n" + command.encode() + b"\n")
    assert (result.status, result.out, result.err) == (0, b"", b"")


def traces(tarvik, secret):
    """Every file under HOME that holds `secret`: the database and its log, the spool, the
    failure log."""
    found = []
    for path in tarvik.home.rglob("*"):
        if path.is_file() and path.name != "config.toml" and secret.encode() in path.read_bytes():
            found.append(path)
    return found


KEPT_OUT = [
    ("PGPASSWORD=hunter2 psql -h db shop", "hunter2"),
    ("git remote add origin https://ada:tiger77@git.example.com/x.git", "tiger77"),
    ("mysql -uroot -pwalrus9 shop", "walrus9"),
    ("curl -H 'Authorization: Bearer ghp_0123456789abcdefghijABCDEFGHIJ012345' https://api.github.com",
     "ghp_0123456789abcdefghijABCDEFGHIJ012345"),
    # The user's own pattern and the ignore list.
    ("deploy --key corp-0123456789ab", "corp-0123456789ab"),
    ("ls -la /srv/launch-codes", "launch-codes"),
]


@pytest.mark.parametrize("command, secret", KEPT_OUT)
def test_a_record_stores_nothing_of_a_command_that_is_kept_out(tarvik, command, secret):
    write_config(tarvik, CONFIG)
    record(tarvik, "git status")
    record(tarvik, command)
    record(tarvik, "make test")
    assert tarvik.rows() == [(b"git status",), (b"make test",)]
    assert traces(tarvik, secret) == []


def test_a_record_in_the_background_leaves_no_trace_either(tarvik):
    write_config(tarvik, CONFIG)
    record(tarvik, "git status")
    for command, secret in KEPT_OUT:
        with subprocess.Popen([BIN, "record", "--stdin", *FIELDS, "--background"], env=tarvik.env,
                              stdin=subprocess.PIPE) as started:
            started.communicate(b"/src\n" + command.encode() + b"\n")
        assert started.returncode == 0
        # The record goes on in a process of its own: done when that one is gone.
        wait_until(lambda: background_worker(tarvik, started.pid) is None)
        assert traces(tarvik, secret) == []
    assert tarvik.rows() == [(b"git status",)]
    assert not (tarvik.home / ".local/state/tarvik/failures.log").exists()


def test_a_command_kept_out_neither_waits_for_the_lock_nor_goes_into_the_spool(tarvik):
    record(tarvik, "git status")
    holder = sqlite3.connect(str(tarvik.db_path), isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        # A row would wait the record's 60 s for the lock, then be spooled.
        record(tarvik, "PGPASSWORD=hunter2 psql shop")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    spool = tarvik.home / ".local/state/tarvik/spool"
    assert not spool.exists() or list(spool.iterdir()) == []
    assert traces(tarvik, "hunter2") == []


def test_the_settings_file_is_read_at_every_record(tarvik):
    record(tarvik, "deploy corp-0123456789ab")
    write_config(tarvik, CONFIG)
    record(tarvik, "deploy corp-ba9876543210")
    assert tarvik.rows() == [(b"deploy corp-0123456789ab",)]


@pytest.mark.parametrize("text", [
    "[record]\nignore = 'not a list'\nsecret_patterns = ['(unclosed', 'corp-[0-9a-f]{12}']\n",
    # A file that does not parse leaves only the built-in rules.
    "[record\nsecret_patterns = ['corp-[0-9a-f]{12}']\n",
])
def test_the_built_in_rules_hold_whatever_the_file_says(tarvik, text):
    write_config(tarvik, text)
    record(tarvik, "PGPASSWORD=hunter2 psql shop")
    record(tarvik, "ls")
    assert tarvik.rows() == [(b"ls",)]
    # An entry that compiles holds beside one that does not.
    record(tarvik, "deploy corp-0123456789ab")
    expected = [(b"ls",)] if text.startswith("[record]\n") else [(b"ls",), (b"deploy corp-0123456789ab",)]
    assert tarvik.rows() == expected


def test_an_import_keeps_out_the_same_commands_and_says_how_many(tarvik):
    write_config(tarvik, CONFIG)
    history = "\n".join(["git status", *(command for command, _ in KEPT_OUT), "make test"]) + "\n"
    result = tarvik.run("import", "bash", "-", input=history.encode())
    assert result.status == 0
    assert result.out == (b"Importing from standard input...\n"
                          b"Imported 8 entries from bash history: 2 new, 0 already there, 6 kept out by this machine's settings.\n")
    assert tarvik.rows() == [(b"git status",), (b"make test",)]
    for _, secret in KEPT_OUT:
        assert secret.encode() not in result.out + result.err
        assert traces(tarvik, secret) == []


def test_an_import_names_the_problems_of_the_settings_file_and_goes_on(tarvik):
    write_config(tarvik, "[record]\nignore = ['(unclosed', '^ls$']\n")
    result = tarvik.run("import", "bash", "-", input=b"ls\npwd\n")
    path = tarvik.home / ".config/tarvik/config.toml"
    assert result.err == (b"tarvik: %s:2: record.ignore entry 1 is not a valid regular expression"
                          b" (Unmatched ( or \\(); it is left out\n" % bytes(path))
    assert result.status == 0
    assert tarvik.rows() == [(b"pwd",)]
