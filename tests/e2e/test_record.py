"""`tarvik record`: the seven long options and what ends up in the store."""
import os
import pwd
import time

import pytest

from conftest import NOBODY_UID, needs_root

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


@pytest.mark.parametrize("missing", ["--command", "--cwd"])
def test_without_command_or_cwd_nothing_is_stored_silently(tarvik, missing):
    result = tarvik.run("record", *without(missing))
    assert (result.status, result.out, result.err) == (0, b"", b"")
    assert tarvik.rows() == []


@pytest.mark.parametrize("missing, column", [
    ("--hostname", "hostname"), ("--session", "session"), ("--shell", "shell")])
def test_the_store_refuses_a_row_without_host_session_or_shell(tarvik, missing, column):
    result = tarvik.run("record", *without(missing))
    assert (result.status, result.out) == (0, b"")
    assert result.err == b"Insert failed: NOT NULL constraint failed: history.%s\n" % column.encode()
    assert tarvik.rows() == []


def test_command_and_cwd_alone_are_refused_for_the_missing_host(tarvik):
    result = tarvik.run("record", "--command", "ls", "--cwd", "/tmp")
    assert result.status == 0
    assert result.err == b"Insert failed: NOT NULL constraint failed: history.hostname\n"


@pytest.mark.parametrize("value, stored", [
    ("abc", 0), ("12x", 12), ("12.5", 12), ("-5", -5), ("  +7", 7), ("", 0),
    ("2147483647", 2147483647), ("4294967297", 1), ("-2147483649", 2147483647)])
def test_numbers_are_read_like_strtol_and_kept_to_32_bits(tarvik, value, stored):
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
                        "--host=box", "--se", "sess-1", "--sh=zsh")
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
    (["--command", "ls", "--cwd"], b"record: option '--cwd' requires an argument\n"),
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
    assert result.err == b"Insert failed: NOT NULL constraint failed: history.shell\n"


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
