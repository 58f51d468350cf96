"""Importing bash, zsh and fish history files into the store."""
import contextlib
import os
import pwd
import resource
import signal
import socket
import sqlite3
import struct
import subprocess
import time

import pytest

from conftest import BIN, NOBODY_UID, PATIENCE, check_sanitizers, wait_until

FILES = {"bash": ".bash_history", "zsh": ".zsh_history", "fish": ".local/share/fish/fish_history"}
# Where each shell's history is looked for when no file is named, as the import names them.
LOOKED = {"bash": [".bash_history"], "zsh": [".zsh_history", ".histfile"], "fish": [FILES["fish"]]}
USER = pwd.getpwuid(os.getuid()).pw_name.encode()
HOST = socket.gethostname().encode()


def write_history(tarvik, shell, data):
    path = tarvik.home / FILES[shell]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


USAGE = b"Usage: tarvik import [bash|zsh|fish|auto] [FILE|-]\n"


def counted(shell, new, present=0, kept_out=0):
    total = new + present + kept_out
    kept = f", {kept_out} kept out by this machine's settings" if kept_out else ""
    return (f"Imported {total} {'entry' if total == 1 else 'entries'} from {shell} history: "
            f"{new} new, {present} already there{kept}.\n").encode()


def import_output(tarvik, shell, count, present=0, path=None, kept_out=0):
    path = path or tarvik.home / FILES[shell]
    return f"Importing from {path}...\n".encode() + counted(shell, count, present, kept_out)


def not_found(tarvik, shell):
    looked = " or ".join(str(tarvik.home / name) for name in LOOKED[shell])
    return f"{shell.capitalize()} history file not found: {looked}\n".encode()


def add_trigger(tarvik, sql):
    if not tarvik.db_path.exists():
        assert tarvik.run("list").status == 0
    with tarvik.connect() as connection:
        connection.execute(sql)


@pytest.mark.parametrize("shell, data, count", [
    ("bash", b"ls\n#1700000000\ngit status\n", 2),
    ("zsh", b": 1700000000:5;echo hi\nplain\n", 2),
    ("bash", b"", 0),
    ("zsh", b"", 0),
])
def test_reader_prints_path_and_count_and_stores_fixed_fields(tarvik, shell, data, count):
    write_history(tarvik, shell, data)
    result = tarvik.run("import", shell)
    assert (result.status, result.out, result.err) == (0, import_output(tarvik, shell, count), b"")
    fixed = tarvik.rows("cwd, exit_code, hostname, username, shell, session")
    assert fixed == [(b"unknown", 0, HOST, USER, shell.encode(), b"import")] * count


HISTORIES = {"bash": b"ls\npwd\n", "zsh": b"ls\npwd\n", "fish": b"- cmd: ls\n- cmd: pwd\n"}


@pytest.mark.parametrize("args", [("import",), ("import", "auto")])
@pytest.mark.parametrize("present", [(), ("bash",), ("zsh",), ("fish",), ("bash", "zsh", "fish")])
def test_auto_runs_bash_zsh_then_fish_each_with_its_own_messages(tarvik, args, present):
    for shell in present:
        write_history(tarvik, shell, HISTORIES[shell])
    result = tarvik.run(*args)
    expected = b"".join(import_output(tarvik, shell, 2) if shell in present else not_found(tarvik, shell)
                        for shell in ("bash", "zsh", "fish"))
    assert (result.status, result.out, result.err) == (0, expected, b"")
    assert tarvik.rows("shell") == [(shell.encode(),) for shell in present for _ in range(2)]


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_missing_file_is_named_with_its_full_path(tarvik, shell):
    result = tarvik.run("import", shell)
    assert (result.status, result.out, result.err) == (0, not_found(tarvik, shell), b"")


@pytest.mark.parametrize("source", ["tcsh", "Bash", "AUTO", "", "bash2"])
def test_unknown_source_word_is_answered_and_stores_nothing(tarvik, source):
    write_history(tarvik, "bash", b"ls\n")
    result = tarvik.run("import", source)
    expected = f"import: unknown shell '{source}' (bash, zsh, fish or auto)\n".encode() + USAGE
    assert (result.status, result.out, result.err) == (2, b"", expected)
    assert tarvik.rows() == []


@pytest.mark.parametrize("args", [("--help",), ("-h",), ("bash", "--help")])
def test_help_is_printed_instead_of_importing(tarvik, args):
    write_history(tarvik, "bash", b"ls\n")
    result = tarvik.run("import", *args)
    assert (result.status, result.err) == (0, b"")
    assert result.out.startswith(USAGE) and b"Importing" not in result.out
    assert tarvik.rows() == []


@pytest.mark.parametrize("args, diagnostic", [
    (("--bogus",), b"import: unrecognized option '--bogus'\n"),
    (("bash", "-x"), b"import: invalid option -- 'x'\n"),
    (("bash", "zsh", "--top"), b"import: unrecognized option '--top'\n"),
])
def test_unknown_options_end_the_import_with_status_2(tarvik, args, diagnostic):
    write_history(tarvik, "bash", b"ls\n")
    result = tarvik.run("import", *args)
    assert (result.status, result.out, result.err) == (2, b"", diagnostic + USAGE)
    assert tarvik.rows() == []


def nobody_rows(home):
    with sqlite3.connect(str(home / ".local/share/tarvik/history.db")) as connection:
        return connection.execute("SELECT command, username FROM history").fetchall()


@pytest.mark.parametrize("shell", ["bash", "zsh"])
def test_unreadable_file_is_reported_with_perror(tarvik, nobody_dir, shell):
    path = nobody_dir / FILES[shell]
    path.write_bytes(b"ls\n")
    path.chmod(0)
    result = tarvik.run("import", shell, env={"HOME": str(nobody_dir)}, user=NOBODY_UID)
    expected = f"Failed to open {shell} history: Permission denied\n".encode()
    assert (result.status, result.out, result.err) == (0, b"", expected)
    assert nobody_rows(nobody_dir) == []


def test_user_without_a_passwd_entry_is_stored_as_unknown(tarvik, nobody_dir):
    (nobody_dir / ".bash_history").write_bytes(b"ls\n")
    result = tarvik.run("import", "bash", env={"HOME": str(nobody_dir)}, user=NOBODY_UID)
    assert result.status == 0 and result.err == b""
    assert nobody_rows(nobody_dir) == [("ls", "unknown")]


@pytest.mark.parametrize("data, rows", [
    (b"#1700000000\n\nls\n", [(b"ls", 1700000000)]),
    (b"#100\n#200\nls\n", [(b"ls", 200)]),
    (b"#100\nls\npwd\n", [(b"ls", 100), (b"pwd", 0)]),
    (b"#\n", [(b"#", 0)]),
    (b"#abc\n# 12\n#-5\n#12a\n", [(b"#abc", 0), (b"# 12", 0), (b"#-5", 0), (b"#12a", 0)]),
    (b"#100\r\nls\n", [(b"#100\r", 0), (b"ls", 0)]),
    (b"ls\r\n", [(b"ls\r", 0)]),
    (b"ls\n#100\n", [(b"ls", 0)]),
    (b"#99999999999999999999\nls\n", [(b"ls", 2**63 - 1)]),
    (b"\n\n\n", []),
    (b"no newline at the end", [(b"no newline at the end", 0)]),
    (b"\0skipped\nls\nab\0cd\n", [(b"ls", 0), (b"ab", 0)]),
    (b"  echo spaced  \n", [(b"  echo spaced  ", 0)]),
])
def test_bash_time_stamp_lines_apply_to_the_next_command(tarvik, data, rows):
    write_history(tarvik, "bash", data)
    result = tarvik.run("import", "bash")
    assert result.out == import_output(tarvik, "bash", len(rows))
    assert tarvik.rows("command, timestamp, duration") == [(c, t, 0) for c, t in rows]


@pytest.mark.parametrize("data, rows", [
    (b": 1700000000:5;echo hi\n", [(b"echo hi", 1700000000, 5000)]),
    (b": 1700000000:0;\n", [(b"", 1700000000, 0)]),
    (b": 1700000000:5\n", [(b": 1700000000:5", 0, 0)]),
    (b":no second colon;\n", [(b":no second colon;", 0, 0)]),
    (b"echo a:b;c\n", [(b"echo a:b;c", 0, 0)]),
    (b": -5:1;ls\n", [(b"ls", -5, 1000)]),
    (b": 1:2147484;ls\n", [(b"ls", 1, 2147484000 - 2**32)]),
    (b": 1:-2147484;ls\n", [(b"ls", 1, 2**32 - 2147484000)]),
    (b": 1:3;a:b;c\n", [(b"a:b;c", 1, 3000)]),
    (b":\t 42 :7;ls\n", [(b"ls", 42, 7000)]),
    (b": x:y;ls\n", [(b"ls", 0, 0)]),
    (b"\n\nls\n", [(b"", 0, 0), (b"", 0, 0), (b"ls", 0, 0)]),
    (b"\0hidden\n", [(b"", 0, 0)]),
    (b": 1:2;last", [(b"last", 1, 2000)]),
])
def test_zsh_extended_lines_give_time_and_duration(tarvik, data, rows):
    write_history(tarvik, "zsh", data)
    result = tarvik.run("import", "zsh")
    # A blank command is read, then kept out of the history, and counted so.
    stored = [row for row in rows if row[0].strip()]
    assert result.out == import_output(tarvik, "zsh", len(stored), kept_out=len(rows) - len(stored))
    assert tarvik.rows("command, timestamp, duration") == stored


@pytest.mark.parametrize("data, rows", [
    # A newline inside a command is written as a backslash ending the line.
    (b": 1:0;echo a\\\nb\n: 2:0;ls\n", [(b"echo a\nb", 1), (b"ls", 2)]),
    (b": 1:0;a\\\n\\\nb\n", [(b"a\n\nb", 1)]),
    (b"plain\\\nnext\n", [(b"plain\nnext", 0)]),
    # A command that itself ends in a backslash, followed by a new entry.
    (b": 1:0;echo \\\\\n: 2:0;ls\n", [(b"echo \\\\", 1), (b"ls", 2)]),
    (b": 1:0;echo \\\n:x\n", [(b"echo \n:x", 1)]),
    (b": 1:0;trailing\\", [(b"trailing\\", 1)]),
    # Bytes written as the marker 0x83 and the byte XOR 0x20.
    (b": 1:0;echo \xe2\x80\x83\xb4\n", [("echo \u2014".encode(), 1)]),
    (b": 1:0;\xe2\x83\xa0\x83\xbf\n", [(b"\xe2\x80\x9f", 1)]),
    (b": 1:0;end\x83\n", [(b"end\x83", 1)]),
    # Valid UTF-8 holding 0x83 that decoding would make invalid is taken as it stands.
    (b": 1:0;echo \xd1\x83\xd0\xb6\xd0\xb5\n", [("echo \u0443\u0436\u0435".encode(), 1)]),
])
def test_zsh_continuation_lines_and_encoded_bytes(tarvik, data, rows):
    write_history(tarvik, "zsh", data)
    result = tarvik.run("import", "zsh")
    assert result.out == import_output(tarvik, "zsh", len(rows))
    assert tarvik.rows("command, timestamp") == rows


def zsh_writes_history(tarvik, commands):
    """~/.zsh_history as zsh itself writes it, holding `commands`; returns its bytes."""
    env = {f"CMD{i}": text for i, text in enumerate(commands)}
    script = ("HISTFILE=$HOME/.zsh_history; SAVEHIST=100; HISTSIZE=100; setopt extended_history; "
              + "; ".join(f'print -rs -- "$CMD{i}"' for i in range(len(commands))) + "; fc -W")
    subprocess.run(["zsh", "-fic", script], env={**tarvik.env, "LC_ALL": "C.UTF-8", **env},
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return (tarvik.home / ".zsh_history").read_bytes()


def test_history_written_by_zsh_reads_back_as_typed(tarvik):
    commands = ["echo 'first\nsecond'", "echo \u2014 dash", "print -r -- caf\u00e9 \u00a9", "ls"]
    before = int(time.time())
    written = zsh_writes_history(tarvik, commands)
    after = int(time.time())
    assert b"\\\n" in written and b"\x83" in written, written
    result = tarvik.run("import", "zsh")
    assert result.out == import_output(tarvik, "zsh", len(commands))
    rows = tarvik.rows("command, timestamp")
    assert [command for command, _ in rows] == [text.encode() for text in commands]
    assert all(before <= stamp <= after for _, stamp in rows), rows


def test_plain_utf8_beside_lines_zsh_encoded_keeps_its_bytes(tarvik):
    # zsh writes the byte 0x83 as a pair: Cyrillic "у" (d1 83) becomes d1 83 a3. A line
    # another program appended holds the character plain, and is not zsh's encoding.
    typed = "echo уже туда"
    written = zsh_writes_history(tarvik, [typed])
    assert b"\xd1\x83\xa3" in written, written
    with open(tarvik.home / ".zsh_history", "ab") as history:
        history.write(b": 1700000000:0;" + typed.encode() + b"\n")
    result = tarvik.run("import", "zsh")
    assert (result.out, result.err) == (import_output(tarvik, "zsh", 2), b"")
    assert tarvik.rows() == [(typed.encode(),)] * 2


@pytest.mark.parametrize("shell, prefix, length", [
    ("bash", b"", 4095), ("bash", b"", 4096), ("bash", b"", 20000),
    ("zsh", b"", 10239), ("zsh", b"", 10240), ("zsh", b": 1:0;", 30000),
])
def test_long_lines_stay_one_entry(tarvik, shell, prefix, length):
    long_line = prefix + b"x" * (length - len(prefix))
    write_history(tarvik, shell, long_line + b"\nls\n")
    result = tarvik.run("import", shell)
    assert result.out == import_output(tarvik, shell, 2)
    assert tarvik.rows() == [(b"x" * (length - len(prefix)),), (b"ls",)]


@pytest.mark.parametrize("shell, first, appended, commands", [
    # Without times, repeats in the file stay: the third "ls" is new, the first two are there.
    ("bash", b"ls\nls\n", b"ls\npwd\n", [b"ls", b"ls", b"ls", b"pwd"]),
    ("bash", b"#5\nls\n#5\nls\n", b"#6\nls\n", [b"ls", b"ls", b"ls"]),
    ("zsh", b": 1:0;ls\n: 1:0;ls\n", b": 2:0;ls\n", [b"ls", b"ls", b"ls"]),
    ("fish", b"- cmd: ls\n  when: 1\n", b"- cmd: ls\n  when: 1\n- cmd: make\n  when: 2\n", [b"ls", b"ls", b"make"]),
])
def test_importing_a_file_again_adds_only_its_new_entries(tarvik, shell, first, appended, commands):
    write_history(tarvik, shell, first)
    assert tarvik.run("import", shell).status == 0
    write_history(tarvik, shell, first + appended)
    result = tarvik.run("import", shell)
    new = len(commands) - first.count(b"ls")
    assert (result.status, result.out, result.err) == \
        (0, import_output(tarvik, shell, new, present=first.count(b"ls")), b"")
    assert tarvik.rows() == [(command,) for command in commands]
    # Once more, nothing is new.
    again = tarvik.run("import", shell)
    assert again.out == import_output(tarvik, shell, 0, present=len(commands))
    assert len(tarvik.rows()) == len(commands)


# What the hook recorded, as bash writes it to its history file when the shell exits: a
# here-document as its lines.
RUNS = ["echo build done", "echo build done", "cat <<EOF\nhi\nEOF"]
WRITTEN = b"echo build done\necho build done\ncat <<EOF\nhi\nEOF\n"


@pytest.mark.parametrize("first, then, added", [
    # The hook's runs appended after an import: there already.
    (b"ls\n", b"ls\n" + WRITTEN, []),
    # With times, as bash writes them under HISTTIMEFORMAT.
    (b"#5\nls\n", b"#5\nls\n#9\necho build done\n#9\necho build done\n#9\ncat <<EOF\nhi\nEOF\n", []),
    # A repeat beyond the hook's runs ran once more: stored once.
    (b"ls\n", b"ls\necho build done\n" + WRITTEN, [b"echo build done"]),
    # Lines that only begin like the here-document are lines of their own.
    (b"ls\n", b"ls\n" + WRITTEN.replace(b"hi", b"ho"), [b"cat <<EOF", b"ho", b"EOF"]),
    # Without an earlier import, the whole file is matched to the runs the same way.
    (None, b"ls\n" + WRITTEN, [b"ls"]),
    # A rewritten file is read whole against the rows imported before, as it always was.
    (b"pwd\n", b"ls\necho build done\n", [b"ls", b"echo build done"]),
], ids=["appended", "timed", "repeat", "not-the-here-document", "first-import", "rewritten"])
def test_a_reimport_adds_nothing_the_hook_recorded(tarvik, first, then, added):
    if first is not None:
        write_history(tarvik, "bash", first)
        assert tarvik.run("import", "bash").status == 0
    before = len(tarvik.rows(where="WHERE session = 'import'"))
    for command in RUNS:
        tarvik.record(command=command, hostname=HOST.decode())
    write_history(tarvik, "bash", then)
    result = tarvik.run("import", "bash")
    assert (result.status, result.err) == (0, b""), result
    assert [row[0] for row in tarvik.rows(where="WHERE session = 'import'")[before:]] == added
    # Once more, nothing is new.
    assert b": 0 new," in tarvik.run("import", "bash").out


def test_only_rows_imported_from_the_same_shell_count_as_there(tarvik):
    tarvik.insert([{"command": "ls", "timestamp": 0, "session": "import", "shell": "zsh"},
                   {"command": "ls", "timestamp": 0, "session": "1234", "shell": "bash"},
                   # An import by a release that stored "localhost" counts as this host's.
                   {"command": "pwd", "timestamp": 0, "session": "import", "shell": "bash",
                    "hostname": "localhost"},
                   {"command": "make", "timestamp": 0, "session": "import", "shell": "bash",
                    "hostname": "elsewhere"}])
    write_history(tarvik, "bash", b"ls\npwd\nmake\n")
    result = tarvik.run("import", "bash")
    assert result.out == import_output(tarvik, "bash", 2, present=1)
    assert tarvik.rows("command, shell, session, hostname", where="WHERE id > 4") == \
        [(b"ls", b"bash", b"import", HOST), (b"make", b"bash", b"import", HOST)]


def test_imported_rows_are_found_by_the_host_scope(tarvik):
    write_history(tarvik, "bash", b"ls\n")
    assert tarvik.run("import", "bash").status == 0
    result = tarvik.run("search", "--scope", "host", "--cmd-only", env={"HOSTNAME": HOST.decode()})
    assert (result.status, result.out) == (0, b"ls\n")


@pytest.mark.parametrize("data, line", [
    (b"ls\n", b"Imported 1 entry from bash history: 1 new, 0 already there.\n"),
    (b"ls\npwd\n", b"Imported 2 entries from bash history: 2 new, 0 already there.\n"),
    (b"", b"Imported 0 entries from bash history: 0 new, 0 already there.\n"),
])
def test_the_count_line_says_entry_for_one(tarvik, data, line):
    write_history(tarvik, "bash", data)
    assert tarvik.run("import", "bash").out.endswith(line)


@pytest.mark.parametrize("shell, data, rows", [
    ("bash", b"#1700000000\nls\n", [(b"ls", 1700000000, b"bash")]),
    ("zsh", b": 5:1;echo a\\\nb\n", [(b"echo a\nb", 5, b"zsh")]),
    ("fish", b"- cmd: echo a\\nb\n  when: 7\n", [(b"echo a\nb", 7, b"fish")]),
])
def test_a_named_file_is_read_instead_of_the_usual_one(tarvik, shell, data, rows):
    write_history(tarvik, shell, b"from the usual file\n")
    path = tarvik.home / "kept" / "history"
    path.parent.mkdir()
    path.write_bytes(data)
    result = tarvik.run("import", shell, str(path))
    assert (result.status, result.out, result.err) == (0, import_output(tarvik, shell, 1, path=path), b"")
    assert tarvik.rows("command, timestamp, shell") == rows


def test_a_named_file_that_is_missing_fails(tarvik):
    path = tarvik.home / "nowhere"
    result = tarvik.run("import", "zsh", str(path))
    assert (result.status, result.out, result.err) == (1, f"Zsh history file not found: {path}\n".encode(), b"")


@pytest.mark.parametrize("args, diagnostic", [
    (("auto", "some_file"), b"import: a file needs the name of its shell (bash, zsh or fish)\n"),
    (("bash", "one", "two"), b"import: one file at most\n"),
])
def test_a_file_needs_its_shell_and_comes_alone(tarvik, args, diagnostic):
    write_history(tarvik, "bash", b"ls\n")
    result = tarvik.run("import", *args)
    assert (result.status, result.out, result.err) == (2, b"", diagnostic + USAGE)
    assert tarvik.rows() == []


def test_zsh_reads_each_usual_file_there_is(tarvik):
    (tarvik.home / ".zsh_history").write_bytes(b": 1:0;one\n")
    (tarvik.home / ".histfile").write_bytes(b": 2:0;two\n")
    zdotdir = tarvik.home / "zdot"
    zdotdir.mkdir()
    (zdotdir / ".zsh_history").write_bytes(b": 3:0;three\n")
    result = tarvik.run("import", "zsh", env={"ZDOTDIR": str(zdotdir)})
    assert result.out == b"".join(import_output(tarvik, "zsh", 1, path=path) for path in
                                  (tarvik.home / ".zsh_history", tarvik.home / ".histfile", zdotdir / ".zsh_history"))
    assert tarvik.rows() == [(b"one",), (b"two",), (b"three",)]


def test_fish_history_is_looked_for_under_xdg_data_home(tarvik):
    data = tarvik.home / "data"
    (data / "fish").mkdir(parents=True)
    (data / "fish" / "fish_history").write_bytes(b"- cmd: ls\n")
    result = tarvik.run("import", "fish", env={"XDG_DATA_HOME": str(data)})
    assert result.out == import_output(tarvik, "fish", 1, path=data / "fish" / "fish_history")


@pytest.mark.parametrize("data, rows", [
    (b"- cmd: ls -la\n  when: 1700000000\n  paths:\n    - -la\n- cmd: pwd\n",
     [(b"ls -la", 1700000000), (b"pwd", 0)]),
    # Older releases indented the keys otherwise; fish reads them at any indentation.
    (b"- cmd: ls\n   when: 12\n- cmd: pwd\n\twhen: 13\n", [(b"ls", 12), (b"pwd", 13)]),
    # "\\n" is a newline, "\\\\" one backslash; any other backslash stands for itself.
    (b"- cmd: a\\nb\n- cmd: c\\\\nd\n- cmd: e\\tf\\\n", [(b"a\nb", 0), (b"c\\nd", 0), (b"e\\tf\\", 0)]),
    (b"- cmd:   two spaces kept\n- cmd: x\n  when: soon\n", [(b"  two spaces kept", 0), (b"x", 0)]),
    (b"paths:\n  - /tmp\n", []),
])
def test_fish_entries_their_escapes_and_times(tarvik, data, rows):
    write_history(tarvik, "fish", data)
    result = tarvik.run("import", "fish")
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows("command, timestamp") == rows


FISH_SETUP = ("function fish_prompt; echo -n '$ '; end; set -g fish_greeting; "
              "set -g fish_autosuggestion_enabled 0")


def test_a_history_written_by_fish_reads_back_as_fish_shows_it(tarvik, tmp_path):
    from terminal import Terminal, wait_for_file
    home = tmp_path / "fish_home"
    home.mkdir()
    env = {"HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
           "PATH": os.environ["PATH"], "TERM": "xterm-256color", "LANG": "C.UTF-8"}
    term = Terminal(env).start(["fish", "-i", "-C", FISH_SETUP])
    try:
        term.wait_for("$")
        for keys in (["echo one", "Enter"], ["echo 'two", "Enter", "lines'", "Enter"],
                     [r"echo 'c:\dir\n' \\", "Enter"], ["exit", "Enter"]):
            for key in keys:
                (term.send_keys if key == "Enter" else term.type_text)(key)
        history = home / "data" / "fish" / "fish_history"
        wait_for_file(history)
        wait_until(term.pane_dead, "fish to exit")
    finally:
        term.close()
    # fish shows no entry of the second it starts in (it takes those for another session's),
    # so it is asked once the clock has passed the newest one.
    newest = max(int(line.split(b":")[1]) for line in history.read_bytes().split(b"\n") if b"when:" in line)
    while time.time() < newest + 1:
        time.sleep(0.05)
    shown = subprocess.run(["fish", "-c", "history search --null --show-time='%s;'"], env=env,
                           capture_output=True, check=True).stdout
    expected = [tuple(item.split(b";", 1)) for item in shown.split(b"\0") if item]
    assert [command for _, command in expected] == \
        [b"exit", b"echo 'c:\\dir\\n' \\\\", b"echo 'two\nlines'", b"echo one"]
    result = tarvik.run("import", "fish", str(history))
    assert (result.status, result.err) == (0, b"")
    assert tarvik.rows("timestamp, command") == [(int(when), command) for when, command in reversed(expected)]


@pytest.mark.parametrize("shell", ["bash", "zsh"])
def test_refused_rows_are_reported_and_not_counted(tarvik, shell):
    add_trigger(tarvik, "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.command = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    write_history(tarvik, shell, b"a\nboom\nb\nboom\n")
    result = tarvik.run("import", shell)
    assert result.out == import_output(tarvik, shell, 2)
    assert result.err == b"Insert failed: refused\n" * 2
    assert tarvik.rows() == [(b"a",), (b"b",)]


@pytest.mark.parametrize("shell", ["bash", "zsh"])
def test_rows_of_a_file_share_one_transaction(tarvik, shell):
    # A refusal that rolls back the transaction takes every earlier row of it along; the
    # rest of the file goes on in a new transaction of its own.
    add_trigger(tarvik, "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.command = 'boom' "
                        "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END")
    write_history(tarvik, shell, b"a\nb\nboom\nc\nd\nboom\ne\nf\n")
    result = tarvik.run("import", shell)
    assert result.out == import_output(tarvik, shell, 2)
    assert result.err == b"Insert failed: refused\n" * 2
    assert tarvik.rows() == [(b"e",), (b"f",)]


def wal_commits(path):
    """The pages each commit of the current generation of a WAL file wrote."""
    data = path.read_bytes()
    page_size = struct.unpack(">I", data[8:12])[0]
    salts = data[16:24]
    commits, pages = [], set()
    for offset in range(32, len(data) - 24, 24 + page_size):
        header = data[offset:offset + 24]
        if header[8:16] != salts:
            break
        pages.add(struct.unpack(">I", header[0:4])[0])
        if struct.unpack(">I", header[4:8])[0] != 0:
            commits.append(pages)
            pages = set()
    return commits


def test_each_file_is_committed_once(tarvik):
    lines = b"".join(b"command %d with some text\n" % i for i in range(500))
    write_history(tarvik, "bash", lines)
    write_history(tarvik, "zsh", lines)
    assert tarvik.run("list").status == 0
    # A read left open keeps the WAL from being folded back, started anew or removed at
    # exit, so that it holds every commit of the import.
    with contextlib.closing(tarvik.connect()) as watcher:
        watcher.execute("BEGIN")
        watcher.execute("SELECT 1 FROM history").fetchall()
        result = tarvik.run("import")
        assert result.out == import_output(tarvik, "bash", 500) + import_output(tarvik, "zsh", 500) + \
            not_found(tarvik, "fish")
        commits = wal_commits(tarvik.db_path.with_name("history.db-wal"))
        with contextlib.closing(tarvik.connect()) as reader:
            table_pages = {page for page, in reader.execute("SELECT pageno FROM dbstat WHERE name = 'history'")}
    # The substring index is brought up to date in commits of its own, which only read the table.
    assert sum(1 for pages in commits if pages & table_pages) == 2


def test_the_import_leaves_the_substring_index_up_to_date(tarvik):
    write_history(tarvik, "bash", b"".join(b"make target%d\n" % i for i in range(3000)))
    write_history(tarvik, "zsh", b"".join(b": %d:0;git commit -m 'change %d'\n" % (i, i) for i in range(3000)))
    result = tarvik.run("import")
    assert (result.status, result.err) == (0, b"")
    with tarvik.connect() as connection:
        assert connection.execute(
            "SELECT indexed_upto, (SELECT max(id) FROM history) FROM history_fts_state").fetchall() == [(6000, 6000)]


# Room for one insert's statement journal, which SQLite moves to a temporary file past 64 KiB
# (the pages of the history, its indexes and the tables its triggers keep: 17 of them), and
# far less than the commit writes to the log.
def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (81920, 81920))


def test_failed_commit_is_reported_and_counts_nothing(tarvik):
    lines = b"".join(b"command number %d %s\n" % (i, b"x" * 50) for i in range(2000))
    write_history(tarvik, "bash", lines)
    assert tarvik.run("list").status == 0
    # The rows stay in memory until the commit, whose journal writes pass the limit; the
    # statement journal of an insert that the table of distinct commands follows may pass it
    # first, and that insert fails as well.
    done = subprocess.run([BIN, "import", "bash"], env=tarvik.env, cwd=str(tarvik.home),
                          capture_output=True, preexec_fn=limit_file_size, timeout=PATIENCE)
    check_sanitizers(done.stderr)
    assert done.returncode == 0
    assert done.stdout == import_output(tarvik, "bash", 0)
    failures = done.stderr.splitlines()
    assert failures[-1].startswith(b"Commit failed: "), done.stderr
    assert all(line.startswith(b"Insert failed: ") for line in failures[:-1]), done.stderr
    assert tarvik.rows() == []
    assert tarvik.run("import", "bash").out == import_output(tarvik, "bash", 2000)
    assert len(tarvik.rows()) == 2000


LIMIT = 1 << 20


def stopped(name, line):
    return f"{name}: line {line} is longer than 1 MiB; nothing imported from it\n".encode()


@pytest.mark.parametrize("shell", ["bash", "zsh"])
@pytest.mark.parametrize("data, line", [
    (b"ls\n" * 5000 + b"x" * (LIMIT + 1) + b"\npwd\n", 5001),
    (b"\n\nls\n" + b"x" * (LIMIT + 1), 4),
    # The bytes after a zero end the text but count towards the line.
    (b"ls\nab" + b"\0" * LIMIT + b"\n", 2),
], ids=["after-rows", "last-without-line-feed", "zeros"])
def test_a_line_longer_than_1_mib_stores_nothing_of_the_file(tarvik, shell, data, line):
    write_history(tarvik, shell, data)
    result = tarvik.run("import", shell)
    path = tarvik.home / FILES[shell]
    assert (result.status, result.out, result.err) == (1, f"Importing from {path}...\n".encode(),
                                                       stopped(path, line))
    assert tarvik.rows() == []


# A zero byte cuts its line there (no shell writes one); the lines so cut are counted and
# named on standard error, the import goes on.
@pytest.mark.parametrize("shell, data, commands, message", [
    ("bash", b"ls\nec\0ho x\npwd\n", [b"ls", b"ec", b"pwd"], b"1 line held a zero byte and was"),
    ("bash", b"a\0b\n\0\nc\0\0\n", [b"a", b"c"], b"3 lines held a zero byte and were"),
    ("zsh", b": 1700000000:0;git st\0atus\n: 1700000001:0;ls\n", [b"git st", b"ls"],
     b"1 line held a zero byte and was"),
    ("fish", b"- cmd: ab\0cd\n  when: 1700000000\n", [b"ab"], b"1 line held a zero byte and was"),
    ("bash", b"ls\npwd\n", [b"ls", b"pwd"], None),
], ids=["bash-one", "bash-three", "zsh", "fish", "none"])
def test_lines_cut_at_a_zero_byte_are_counted(tarvik, shell, data, commands, message):
    write_history(tarvik, shell, data)
    result = tarvik.run("import", shell)
    path = tarvik.home / FILES[shell]
    assert result.status == 0
    expected = f"{path}: ".encode() + message + b" kept only up to it\n" if message else b""
    assert result.err == expected
    assert sorted(row[0] for row in tarvik.rows("command")) == sorted(commands)


def test_a_line_of_exactly_1_mib_is_one_entry(tarvik):
    write_history(tarvik, "bash", b"y" * LIMIT + b"\nls\n")
    result = tarvik.run("import", "bash")
    assert (result.status, result.out, result.err) == (0, import_output(tarvik, "bash", 2), b"")
    assert tarvik.rows("length(command)") == [(LIMIT,), (2,)]


def test_auto_goes_on_to_the_next_file_after_one_that_stopped(tarvik):
    write_history(tarvik, "bash", b"ls\n" + b"x" * (LIMIT + 1) + b"\n")
    write_history(tarvik, "zsh", b": 1:0;pwd\n")
    result = tarvik.run("import")
    bash = tarvik.home / FILES["bash"]
    assert result.status == 1
    assert result.out == f"Importing from {bash}...\n".encode() + import_output(tarvik, "zsh", 1) + \
        not_found(tarvik, "fish")
    assert result.err == stopped(bash, 2)
    assert tarvik.rows("command, shell") == [(b"pwd", b"zsh")]


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    path.mkdir()


def link_to(target):
    return lambda path: path.symlink_to(target)


@pytest.mark.parametrize("make", [make_fifo, make_directory, link_to("/dev/zero"), link_to("/dev/urandom"),
                                  link_to("/dev/null")],
                         ids=["fifo", "directory", "dev-zero", "dev-urandom", "dev-null"])
def test_only_a_regular_file_is_read(tarvik, make):
    path = tarvik.home / FILES["bash"]
    make(path)
    write_history(tarvik, "zsh", b"pwd\n")
    # A FIFO without a writer would block an open that waited for one.
    result = tarvik.run("import", timeout=PATIENCE)
    assert result.status == 1
    assert result.out == import_output(tarvik, "zsh", 1) + not_found(tarvik, "fish")
    assert result.err == f"{path}: not a regular file; nothing imported from it\n".encode()
    assert tarvik.rows("command, shell") == [(b"pwd", b"zsh")]


def test_a_symbolic_link_to_a_regular_file_is_followed(tarvik):
    target = tarvik.home / "kept_history"
    target.write_bytes(b"ls\npwd\n")
    (tarvik.home / FILES["bash"]).symlink_to(target)
    result = tarvik.run("import", "bash")
    assert (result.status, result.out, result.err) == (0, import_output(tarvik, "bash", 2), b"")
    assert tarvik.rows() == [(b"ls",), (b"pwd",)]


@pytest.mark.parametrize("shell, data, rows", [
    ("bash", b"#1700000000\nls\npwd\n", [(b"ls", 1700000000, b"bash"), (b"pwd", 0, b"bash")]),
    ("zsh", b": 5:1;echo a\\\nb\n", [(b"echo a\nb", 5, b"zsh")]),
])
def test_a_dash_reads_the_history_from_standard_input(tarvik, shell, data, rows):
    # The file in the home directory is not read.
    write_history(tarvik, shell, b"from the file\n")
    result = tarvik.run("import", shell, "-", input=data)
    expected = b"Importing from standard input...\n" + counted(shell, len(rows))
    assert (result.status, result.out, result.err) == (0, expected, b"")
    assert tarvik.rows("command, timestamp, shell") == rows


def test_standard_input_stops_at_a_long_line_as_a_file_does(tarvik):
    result = tarvik.run("import", "bash", "-", input=b"ls\n" + b"x" * (LIMIT + 1))
    assert (result.status, result.err) == (1, stopped("standard input", 2))
    assert tarvik.rows() == []


@pytest.mark.parametrize("args", [("-",), ("auto", "-")])
def test_standard_input_needs_the_shell_named(tarvik, args):
    write_history(tarvik, "bash", b"ls\n")
    result = tarvik.run("import", *args, input=b"pwd\n")
    if args[0] == "-":
        # "-" in place of the source is a source that is not there.
        assert (result.status, result.out) == (2, b"")
        assert result.err == b"import: unknown shell '-' (bash, zsh, fish or auto)\n" + USAGE
    else:
        assert (result.status, result.out) == (2, b"")
        assert result.err == b"import: standard input needs the name of its shell (bash, zsh or fish)\n" + USAGE
    assert tarvik.rows() == []
