"""Every way a row enters the history goes through admission: a record, the spool's move-in
of a record's spooled row and of a fish hook's row, an import of each shell's file, and a
row pulled from another machine whose rules let it in. Each kind of text admission keeps
out (a blank line, the sync key in the forms `sync key --set` takes, a built-in secret, the
user's ignore and secret_patterns, a command over the size bound) is tried on each way in:
no row, no file under HOME, no log line and nothing pushed holds it, and the spool file of
such a row is overwritten and gone."""
import os
import time

import pytest

from test_shells import ROW_TIMEOUT, bin_dir, shell  # noqa: F401 (fixtures)
from test_sync import Machine, key_text, pg, server  # noqa: F401 (the server's fixtures)

CONFIG = ("[record]\n"
          "ignore = ['^ls( |$)']\n"
          "secret_patterns = ['corp-[0-9a-f]{12}']\n")
# The size bound of admission.h, kMostCommandBytes.
MOST_COMMAND_BYTES = 1 << 20
KEY = key_text(os.urandom(32))

# Each kind of text with the part of it that no file may hold afterwards (None: a blank
# line, which is looked for among the rows alone).
KINDS = {
    "blank": ("  \t ", None),
    "key dashed": (f"echo {KEY} | tarvik sync key --set", KEY),
    "key dashless": (f"echo {KEY.replace('-', '')}", KEY.replace("-", "")),
    "key spaced": (f"printf %s '{KEY.replace('-', ' ')}'", KEY.replace("-", " ")),
    "key upper-case": (f"echo {KEY.upper()} > key.txt", KEY.upper()),
    "built-in secret": ("PGPASSWORD=walrus77 psql -h db shop", "walrus77"),
    "ignore match": ("ls -la /srv/launch-codes", "launch-codes"),
    "secret_patterns match": ("deploy --key corp-0123456789ab", "corp-0123456789ab"),
    "too long": ("echo " + "y" * MOST_COMMAND_BYTES, "y" * 65536),
}
MARKERS = ["git status", "make test"]
PATHS = ["record", "spooled row", "fish row", "import bash", "import zsh", "import fish", "pull"]


def write_config(machine):
    directory = machine.home / ".config/tarvik"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.toml").write_text(CONFIG)
    (directory / "config.toml").chmod(0o600)


def traces(machine, needle):
    """The files under the machine's HOME that hold `needle`, its settings file aside."""
    return [path for path in machine.home.rglob("*")
            if path.is_file() and path.name != "config.toml" and needle.encode() in path.read_bytes()]


def spool(machine):
    return machine.home / ".local/state/tarvik/spool"


def spooled_row(command, n):
    """A record's spooled row as the spool's file holds it (an older release spooled rows
    unchecked)."""
    ended = 1797000000_000000 + n
    texts = [command.encode(), b"/src", b"box", b"user", b"bash", b"s1"]
    data = b"tarvik spool 1\n" + f"0 5 {ended // 1000000} {ended} {n} 0\n".encode()
    for text in texts:
        data += str(len(text)).encode() + b"\n" + text + b"\n"
    name = f"{ended:020d}-{n:012d}-1-{n:016x}.row"
    return name, data + b"end\n"


def fish_row(command, n):
    """A row as the fish hook writes it with its builtins, unchecked."""
    parts = [b"tarvik fish 1", b"0", b"5", str(n).encode(), b"F1", b"box", b"/src", command.encode(), b"end"]
    return f"F1-{n}.fish", b"".join(part + b"\0" for part in parts)


def history_file(shell, commands):
    if shell == "bash":
        return "".join(f"#{1700000000 + i}\n{c}\n" for i, c in enumerate(commands)).encode()
    if shell == "zsh":
        return "".join(f": {1700000000 + i}:0;{c}\n" for i, c in enumerate(commands)).encode()
    return "".join(f"- cmd: {c}\n  when: {1700000000 + i}\n" for i, c in enumerate(commands)).encode()


@pytest.fixture
def two(tmp_path, pg):  # noqa: F811
    """This machine, with its settings, and another of the same role whose settings keep
    nothing out beyond the built-in rules."""
    here, other = Machine(tmp_path / "here", "here", pg.url()), Machine(tmp_path / "other", "other", pg.url())
    other.sync("init")
    key = other.run("sync", "key")
    assert here.run("sync", "key", "--set", input=key.out).status == 0
    write_config(here)
    return here, other


def enter(path, here, other, command, tmp_path):
    """Brings the markers and `command` between them into `here` by `path`; returns what
    the last step printed, and the spool files it wrote."""
    commands = [MARKERS[0], command, MARKERS[1]]
    written = []
    if path == "record":
        for text in commands:
            result = here.run("record", "--stdin", "--hostname", "box", "--session", "s1", "--shell", "bash",
                              input=b"/src\n" + text.encode() + b"\n")
            assert (result.status, result.err) == (0, b""), result
        return result, written
    if path in ("spooled row", "fish row"):
        spool(here).mkdir(parents=True, mode=0o700)
        for n, text in enumerate(commands, 1):
            name, data = (spooled_row if path == "spooled row" else fish_row)(text, n)
            (spool(here) / name).write_bytes(data)
            if path == "fish row":
                os.utime(spool(here) / name, ns=(1797000000_000000_000 + n * 1000, 1797000000_000000_000 + n * 1000))
            written.append(spool(here) / name)
        # Held under a second name outside HOME, to see what became of the bytes.
        os.link(written[1], tmp_path / "held")
        result = here.run("list")
        assert result.status == 0, result
        return result, written
    if path.startswith("import"):
        shell = path.split()[1]
        history = tmp_path / f"{shell}_history"
        history.write_bytes(history_file(shell, commands))
        return here.run("import", shell, str(history)), written
    assert path == "pull"
    other.insert([{"command": text, "hostname": "other", "timestamp": 1700000000 + i}
                  for i, text in enumerate(commands)])
    other.sync()
    return here.sync(), written


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", list(KINDS))
def test_no_way_in_stores_pushes_or_logs_a_kept_out_text(two, tmp_path, kind, path):
    here, other = two
    command, needle = KINDS[kind]
    result, written = enter(path, here, other, command, tmp_path)
    # A line longer than the bound is longer than any line an import reads: the file is
    # refused whole, as a file that is no shell's history.
    refused_whole = kind == "too long" and path.startswith("import")
    expected = [] if refused_whole else [(marker.encode(),) for marker in MARKERS]
    assert here.rows() == expected
    if needle is not None:
        assert traces(here, needle) == []
    if refused_whole:
        assert result.status == 1 and b"longer than 1 MiB" in result.err, result
    elif path.startswith("import"):
        assert result.status == 0 and b"1 kept out by this machine's settings" in result.out, result
    if path == "pull":
        assert b"pulled 2, 1 kept out by this machine's settings" in result.out, result
    # The kept-out row's spool file is gone, its bytes overwritten first.
    if written:
        assert [path for path in written if path.exists()] == []
        held = (tmp_path / "held").read_bytes()
        assert held and held == b"\0" * len(held)
    # Nothing of it went out: what this machine pushes, the other one pulls, and its
    # settings would take the user's kinds in and count the built-in ones as kept out.
    here.sync()
    pulled = other.sync()
    assert b"kept out" not in pulled.out, pulled
    own = 1 if path == "pull" else 0
    if needle is None:
        assert len([row for row in other.rows() if not row[0].strip()]) == own
    else:
        assert len([row for row in other.rows() if needle.encode() in row[0]]) == own
    assert sorted(other.rows()) == sorted(expected + [(command.encode(),)] * own)


def test_a_real_fish_hook_keeps_the_key_out_in_every_form(shell, tarvik):  # noqa: F811
    """The fish hook writes the raw text into the spool; its watcher moves it in through
    admission, and nothing of the key stays in tarvik's files."""
    sh = shell("fish")
    forms = [KEY, KEY.replace("-", ""), KEY.replace("-", " "), KEY.upper()]
    for form in forms:
        sh.run(f"echo '{form}'")
    sh.run("echo done")
    assert sh.wait_rows(1, "command") == [(b"echo done",)]
    deadline = time.monotonic() + ROW_TIMEOUT
    while list(spool(tarvik).glob("*.fish")):
        assert time.monotonic() < deadline, "the spool was not emptied"
        time.sleep(0.02)
    assert tarvik.rows() == [(b"echo done",)]
    for directory in (tarvik.home / ".local/share/tarvik", tarvik.home / ".local/state/tarvik"):
        for path in directory.rglob("*"):
            if path.is_file():
                assert not any(form.encode() in path.read_bytes() for form in forms), path
