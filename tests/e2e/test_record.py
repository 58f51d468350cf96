"""`tarvik record`: its long options, the command and directory on standard input, and what
ends up in the store."""
import os
import pwd
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, NOBODY_UID, PATIENCE, needs_root, wait_until

ALL = ["--command", "git status", "--cwd", "/src", "--exit-code", "3", "--duration", "250",
       "--hostname", "box", "--session", "sess-1", "--shell", "zsh"]
COLUMNS = "command, cwd, exit_code, duration, hostname, username, shell, session"
ME = pwd.getpwuid(os.getuid()).pw_name.encode()
STORED = (b"git status", b"/src", 3, 250, b"box", ME, b"zsh", b"sess-1")


def without(*names):
    """ALL without the named options and their values."""
    args = []
    for i in range(0, len(ALL), 2):
        if ALL[i] not in names:
            args += ALL[i:i + 2]
    return args


def test_all_seven_options_store_one_row_stamped_now(tarvik):
    before = int(time.time())
    result = tarvik.run("record", *ALL)
    after = int(time.time())
    assert (result.status, result.out, result.err) == (0, b"", b"")
    assert tarvik.rows(COLUMNS) == [STORED]
    [(stamp,)] = tarvik.rows("timestamp")
    assert before <= stamp <= after


def test_no_options_store_nothing_but_create_the_database(tarvik):
    result = tarvik.run("record")
    assert (result.status, result.out, result.err) == (0, b"", b"")
    assert tarvik.db_path.is_file()
    assert tarvik.rows() == []


def test_without_a_command_nothing_is_stored_silently(tarvik):
    result = tarvik.run("record", *without("--command"))
    assert (result.status, result.out, result.err) == (0, b"", b"")
    assert tarvik.rows() == []


@pytest.mark.parametrize("missing, column", [
    ("--cwd", "cwd"), ("--hostname", "hostname"), ("--session", "session"), ("--shell", "shell")])
def test_a_text_left_out_is_stored_with_its_default(tarvik, missing, column):
    result = tarvik.run("record", *without(missing))
    assert (result.status, result.out, result.err) == (0, b"", b"")
    default = socket.gethostname().encode() if column == "hostname" else b"unknown"
    assert tarvik.rows(column) == [(default,)]


@pytest.mark.parametrize("value, stored", [
    ("abc", 0), ("12x", 12), ("12.5", 12), ("-5", -5), ("  +7", 7), ("", 0),
    ("2147483647", 2147483647), ("4294967297", 2147483647), ("-2147483649", -2147483648)])
def test_numbers_are_read_like_strtol_and_clamped_to_32_bits(tarvik, value, stored):
    tarvik.run("record", *without("--exit-code", "--duration"), "--exit-code", value, "--duration", value)
    assert tarvik.rows("exit_code, duration") == [(stored, stored)]


def test_a_missing_number_stays_zero(tarvik):
    tarvik.run("record", *without("--exit-code", "--duration"))
    assert tarvik.rows("exit_code, duration") == [(0, 0)]


@pytest.mark.parametrize("extra, column, stored", [
    (["--command", "second"], "command", b"second"),
    (["--cwd", "/other"], "cwd", b"/other"),
    (["--exit-code", "9"], "exit_code", 9),
    (["--hostname", "h2"], "hostname", b"h2"),
    (["--shell", "fish"], "shell", b"fish"),
])
def test_a_later_option_replaces_an_earlier_one(tarvik, extra, column, stored):
    tarvik.run("record", *ALL, *extra)
    assert tarvik.rows(column) == [(stored,)]


def test_unambiguous_abbreviations_and_equals_values_are_accepted(tarvik):
    result = tarvik.run("record", "--com=git status", "--cw", "/src", "--exit=3", "--dur", "250",
                        "--host=box", "--ses", "sess-1", "--sh=zsh")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows(COLUMNS) == [STORED]


@pytest.mark.parametrize("word", ["--c", "--s"])
def test_an_ambiguous_abbreviation_is_reported_and_skipped(tarvik, word):
    result = tarvik.run("record", *ALL, word, "value")
    assert result.status == 0
    assert result.err.startswith(b"record: option '%s' is ambiguous" % word.encode())
    assert tarvik.rows(COLUMNS) == [STORED]


@pytest.mark.parametrize("args, err", [
    (["-c", "ls", "--cwd", "/tmp"], b"record: invalid option -- 'c'\n"),
    (["--cwd", "/tmp", "--command"], b"record: option '--command' requires an argument\n"),
    (["--colour", "x", *without("--command")], b"record: unrecognized option '--colour'\n"),
])
def test_option_errors_print_the_parsers_message_and_record_nothing(tarvik, args, err):
    result = tarvik.run("record", *args)
    assert (result.status, result.out, result.err) == (0, b"", err)
    assert tarvik.rows() == []


def test_the_empty_value_after_an_equals_sign_is_a_value(tarvik):
    tarvik.run("record", *without("--cwd"), "--cwd=")
    assert tarvik.rows("cwd") == [(b"",)]


def test_an_empty_command_after_an_equals_sign_is_blank(tarvik):
    result = tarvik.run("record", *without("--command"), "--command=")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows() == []


@pytest.mark.parametrize("value", ["-la", "--cwd", "--", "-"])
def test_a_value_beginning_with_a_dash_is_taken_whole(tarvik, value):
    tarvik.run("record", *ALL, "--command", value)
    assert tarvik.rows() == [(value.encode(),)]


@pytest.mark.parametrize("args", [
    ["stray", *ALL],
    [*ALL[:4], "stray", "words", *ALL[4:]],
    [*ALL, "stray"],
])
def test_words_that_are_not_options_are_skipped_anywhere(tarvik, args):
    result = tarvik.run("record", *args)
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows(COLUMNS) == [STORED]


def test_a_double_dash_ends_the_options(tarvik):
    result = tarvik.run("record", *without("--shell"), "--", "--shell", "zsh")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows("shell") == [(b"unknown",)]


@pytest.mark.parametrize("command", [b"", b" ", b"\t \t", b"\n", b" \x0b\x0c\r\n\t "])
def test_blank_commands_are_dropped_silently(tarvik, command):
    result = tarvik.run("record", *without("--command"), b"--command=" + command)
    assert (result.status, result.out, result.err) == (0, b"", b"")
    assert tarvik.rows() == []


@pytest.mark.parametrize("command", [b"\xa0", b"  ls -l  ", b"\tx\t", b" \x01 ", b"\x85", b"a\nb"])
def test_other_commands_are_stored_byte_for_byte(tarvik, command):
    tarvik.run("record", *without("--command"), b"--command=" + command)
    assert tarvik.rows() == [(command,)]


def test_session_and_shell_land_in_their_own_columns(tarvik):
    tarvik.run("record", *without("--session", "--shell"), "--shell", "fish", "--session", "abc")
    assert tarvik.rows("shell, session") == [(b"fish", b"abc")]


def test_two_records_of_one_command_store_two_rows(tarvik):
    tarvik.run("record", *ALL)
    tarvik.run("record", *ALL)
    assert tarvik.rows("id, command") == [(1, b"git status"), (2, b"git status")]


@needs_root
def test_a_user_without_an_entry_is_stored_as_unknown(tarvik, nobody_dir):
    tarvik.env["HOME"] = str(nobody_dir)
    tarvik.db_path = nobody_dir / ".local/share/tarvik/history.db"
    result = tarvik.run("record", *ALL, user=NOBODY_UID)
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows("username") == [(b"unknown",)]


def test_a_copy_put_back_in_place_of_the_database_reads_whole(tarvik):
    # Restoring a backup (or a file synced from elsewhere) over the database must be safe
    # once no tarvik runs: a log left beside the file would be read into the copy.
    for n in range(20):
        tarvik.run("record", *ALL[2:], "--command", "kept %d" % n)
    backup = tarvik.db_path.read_bytes()
    for n in range(20):
        tarvik.run("record", *ALL[2:], "--command", "later %d %s" % (n, "x" * 300))
    tarvik.db_path.write_bytes(backup)
    result = tarvik.run("record", *ALL[2:], "--command", "after")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows("command") == [(b"kept %d" % n,) for n in range(20)] + [(b"after",)]
    with tarvik.connect() as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [(b"ok",)]


def test_deleting_the_database_forgets_everything(tarvik):
    # The man page's way to forget everything: nothing of the old file comes back.
    for n in range(3):
        tarvik.run("record", *ALL[2:], "--command", "old %d" % n)
    tarvik.db_path.unlink()
    result = tarvik.run("record", *ALL[2:], "--command", "new")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.run("search", "--cmd-only").out == b"new\n"
    with tarvik.connect() as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [(b"ok",)]


# --stdin: the directory's line (backslash and newline escaped), then the command.
FIELDS = ALL[4:]


def stdin_record(tarvik, data, *extra):
    result = tarvik.run("record", "--stdin", *FIELDS, *extra, input=data)
    assert (result.status, result.out, result.err) == (0, b"", b""), result
    return result


@pytest.mark.parametrize("data, cwd, command", [
    (b"/src\nls\n", b"/src", b"ls"),
    (b"/src\nls", b"/src", b"ls"),
    (b"/src\nls\n\n", b"/src", b"ls\n"),
    (b"/src\n42 is the answer\n    indented\n", b"/src", b"42 is the answer\n    indented"),
    (b"/src\necho 'a\\nb' \\\n  --x\n", b"/src", b"echo 'a\\nb' \\\n  --x"),
    (b"/src\n\xff\xfe\x01\t\r\n", b"/src", b"\xff\xfe\x01\t\r"),
    (b"/a\\\\b\\nc\nx\n", b"/a\\b\nc", b"x"),
    (b"/a\\\\n\nx\n", b"/a\\n", b"x"),
    (b"/a\\x\\\nx\n", b"/a\\x\\", b"x"),
    (b"\nx\n", b"", b"x"),
], ids=["plain", "no-final-newline", "one-newline-dropped", "leading-digits-and-indent",
        "backslashes-in-the-command", "any-bytes", "escaped-directory", "escaped-backslash-before-n",
        "other-backslashes-kept", "empty-directory"])
def test_stdin_stores_the_directory_and_the_command_as_given(tarvik, data, cwd, command):
    stdin_record(tarvik, data)
    assert tarvik.rows("cwd, command") == [(cwd, command)]


@pytest.mark.parametrize("data", [b"", b"/src", b"/src\n", b"/src\n \t\n"])
def test_stdin_without_a_command_stores_nothing(tarvik, data):
    stdin_record(tarvik, data)
    assert tarvik.rows() == []


def test_stdin_takes_the_place_of_command_and_cwd(tarvik):
    stdin_record(tarvik, b"/from/stdin\nfrom stdin\n", "--command", "from argv", "--cwd", "/argv")
    assert tarvik.rows("cwd, command") == [(b"/from/stdin", b"from stdin")]


def test_a_command_over_128_kib_is_stored_whole_through_stdin(tarvik):
    command = b"".join(b"echo line %06d %s\n" % (n, b"x" * 40) for n in range(4000)).rstrip(b"\n")
    assert len(command) > 128 * 1024
    stdin_record(tarvik, b"/src\n" + command + b"\n")
    assert tarvik.rows() == [(command,)]


@pytest.fixture
def locked(tarvik):
    """The test's database, made by one record, with another writer holding its lock."""
    tarvik.record("first")
    holder = sqlite3.connect(str(tarvik.db_path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    yield holder
    if holder.in_transaction:
        holder.execute("ROLLBACK")
    holder.close()



def proc(pid, name):
    """A file of /proc/PID, or b"" once the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except (FileNotFoundError, ProcessLookupError):  # gone between the listing and the read
        return b""


def own_arguments(pid):
    """The process's arguments once it runs tarvik (not the interpreter that started it)."""
    words = proc(pid, "cmdline")
    return words if words.startswith(BIN.encode() + b"\0") else None


def background_worker(tarvik, started):
    """The process a background record goes on in, once the one `started` has left it: a
    tarvik record of this test's home."""
    home = b"HOME=" + bytes(tarvik.home) + b"\0"
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != started and own_arguments(entry) \
                and home in proc(entry, "environ") and proc(entry, "stat").split()[2:3] != [b"Z"]:
            return int(entry)
    return None


@pytest.mark.parametrize("background", [False, True])
def test_the_command_is_not_in_the_arguments_while_record_waits(tarvik, locked, background):
    secret = b"grep -i lump ~/notes/2026.txt"
    words = [BIN, "record", "--stdin", *FIELDS] + (["--background"] if background else [])
    with subprocess.Popen(words, env=tarvik.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as record:
        try:
            record.stdin.write(b"/home/me/medical\n" + secret + b"\n")
            record.stdin.close()
            if background:
                assert record.wait(timeout=PATIENCE) == 0
                waiting = wait_until(lambda: background_worker(tarvik, record.pid))
            else:
                waiting = record.pid
            arguments = wait_until(lambda: own_arguments(waiting))
            assert arguments.split(b"\0")[1:3] == [b"record", b"--stdin"]
            assert secret not in arguments and b"medical" not in arguments
            assert proc(waiting, "stat") != b""
        finally:
            locked.execute("COMMIT")
            record.wait(timeout=PATIENCE)
        out, err = record.stdout.read(), record.stderr.read()
    assert (record.returncode, out, err) == (0, b"", b"")
    expected = [(b"/tmp", b"first"), (b"/home/me/medical", secret)]
    wait_until(lambda: tarvik.rows("cwd, command") == expected)


SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTTOU, signal.SIGTTIN, signal.SIGPIPE]


def test_a_background_record_leaves_the_terminal_before_it_waits(tarvik, locked):
    with subprocess.Popen([BIN, "record", "--stdin", "--background", *FIELDS], env=tarvik.env,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as record:
        try:
            record.stdin.write(b"/src\nmake\n")
            record.stdin.close()
            # The process started ends at once; the one the record goes on in waits.
            assert record.wait(timeout=PATIENCE) == 0
            worker = wait_until(lambda: background_worker(tarvik, record.pid))
            for fd in (0, 1, 2):
                wait_until(lambda: os.path.realpath(f"/proc/{worker}/fd/{fd}") == "/dev/null")
            # The fields after the name, which may hold spaces and parentheses.
            fields = proc(worker, "stat").rsplit(b")", 1)[1].split()
            assert int(fields[3]) == worker, "not the leader of a session of its own"
            status = dict(line.split(b":\t") for line in proc(worker, "status").splitlines()
                          if b":\t" in line)
            ignored = int(status[b"SigIgn"], 16)
            assert [s.name for s in SIGNALS if not ignored & (1 << (s - 1))] == []
            os.kill(worker, signal.SIGHUP)
        finally:
            locked.execute("COMMIT")
        out, err = record.stdout.read(), record.stderr.read()
    assert (record.returncode, out, err) == (0, b"", b"")
    wait_until(lambda: tarvik.rows() == [(b"first",), (b"make",)])


# Each case: records in the order they reach the store, then the commands oldest first.
@pytest.mark.parametrize("records, oldest_first", [
    ([("second", "1700000000.000002", "1"), ("first", "1700000000.000001", "2")], [b"first", b"second"]),
    ([("second", "1700000000.5", "2"), ("first", "1700000000.5", "1")], [b"first", b"second"]),
    ([("second", "1700000000,5", "1"), ("first", "1700000000,25", "1")], [b"first", b"second"]),
    ([("later", "1700000001", "1"), ("earlier", "1700000000.9999999", "1")], [b"earlier", b"later"]),
    ([("now", "not a time", "1"), ("then", "1700000000.5", "-3")], [b"then", b"now"]),
], ids=["microseconds", "sequence-breaks-a-tie", "decimal-comma-and-short-fraction",
        "seventh-digit-dropped", "bad-values-ignored"])
def test_ended_and_seq_list_rows_as_their_commands_ran(tarvik, records, oldest_first):
    for command, ended, seq in records:
        result = tarvik.run("record", *ALL[2:], "--command", command, "--ended", ended, "--seq", seq)
        assert (result.status, result.err) == (0, b"")
    assert tarvik.run("search", "-r", "--cmd-only").out.split() == oldest_first


def test_without_ended_the_row_is_stamped_when_record_starts(tarvik):
    before = int(time.time())
    tarvik.run("record", *ALL, "--ended", "1700000000.5")
    tarvik.run("record", *ALL)
    [(given,), (own,)] = tarvik.rows("timestamp")
    assert given == 1700000000 and before <= own <= int(time.time())
