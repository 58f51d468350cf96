"""Spool files that can never be read as a row are moved aside into the quarantine, named
once in the log and kept whole; a delete purges an erased text from them too; and a file
that held a text is overwritten with zeros before it is given back."""
import os
import random
import stat

import pytest

from test_admission import fish_row, spooled_row

SECRET = "mysql --password-file=/root/pw --host db7 q4"


def state(tarvik):
    return tarvik.home / ".local/state/tarvik"


def spool(tarvik):
    return state(tarvik) / "spool"


def quarantine(tarvik):
    return state(tarvik) / "quarantine"


def put(tarvik, name, data, fish=False):
    spool(tarvik).mkdir(parents=True, mode=0o700, exist_ok=True)
    (spool(tarvik) / name).write_bytes(data)
    if fish:
        # As old as a file whose writer died.
        os.utime(spool(tarvik) / name, (1797000000, 1797000000))
    return spool(tarvik) / name


def flipped(data):
    at = data.rindex(b"end")
    return data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1:]


DAMAGE = {
    "cut short": lambda data: data[:len(data) // 2],
    "a byte flipped": flipped,
    "3 MB of random bytes": lambda data: random.Random(7).randbytes(3 << 20),
    "emptied": lambda data: b"",
}


@pytest.mark.parametrize("kind", ["row", "fish"])
@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_spool_file_is_moved_aside_whole_and_named_once(tarvik, damage, kind):
    make = spooled_row if kind == "row" else fish_row
    for n in (1, 3):
        put(tarvik, *make(f"whole {n}", n), fish=kind == "fish")
    name, data = make("damaged 2", 2)
    bad = DAMAGE[damage](data)
    put(tarvik, name, bad, fish=kind == "fish")

    assert tarvik.run("list").status == 0
    assert sorted(tarvik.rows()) == [(b"whole 1",), (b"whole 3",)]
    assert os.listdir(spool(tarvik)) == []
    assert os.listdir(quarantine(tarvik)) == [name]
    assert (quarantine(tarvik) / name).read_bytes() == bad
    assert [oct(stat.S_IMODE(path.stat().st_mode)) for path in (quarantine(tarvik), quarantine(tarvik) / name)] == [
        "0o700", "0o600"]

    # Another command meets nothing new to say.
    assert tarvik.run("list").status == 0
    log = tarvik.run("log")
    assert log.status == 0
    assert log.out.count(name.encode()) == 1, log.out
    assert b"1 file in the spool could not be read as a row" in log.out
    assert log.out.endswith(b"1 damaged spool file is kept in %s\n" % bytes(quarantine(tarvik)))


def test_a_fish_file_still_being_written_stays_in_the_spool(tarvik):
    name, data = fish_row("make -j8", 1)
    path = put(tarvik, name, data[:len(data) - 3])
    assert tarvik.run("list").status == 0
    assert path.read_bytes() == data[:len(data) - 3]
    assert not quarantine(tarvik).exists()
    assert tarvik.run("log").out == b"No record has failed.\n"


def test_a_delete_purges_its_text_from_the_quarantine(tarvik, tmp_path):
    tarvik.record(SECRET, session="s0")
    name, data = spooled_row(SECRET, 2)
    put(tarvik, name, data[:-3])
    other, other_data = spooled_row("echo kept", 3)
    put(tarvik, other, other_data[:-3])
    assert tarvik.run("list").status == 0
    assert sorted(os.listdir(quarantine(tarvik))) == sorted([name, other])
    os.link(quarantine(tarvik) / name, tmp_path / "held")

    result = tarvik.run("delete", "--yes", SECRET)
    assert result.status == 0, result
    assert os.listdir(quarantine(tarvik)) == [other]
    assert (tmp_path / "held").read_bytes() == bytes(len(data) - 3)


def test_a_spool_file_moved_in_is_zeroed_before_it_goes(tarvik, tmp_path):
    name, data = spooled_row(SECRET, 1)
    os.link(put(tarvik, name, data), tmp_path / "held")
    assert tarvik.run("list").status == 0
    assert tarvik.rows() == [(SECRET.encode(),)]
    assert not (spool(tarvik) / name).exists()
    assert (tmp_path / "held").read_bytes() == bytes(len(data))


def test_a_failure_log_rewritten_by_a_delete_is_zeroed_first(tarvik, tmp_path):
    tarvik.record(SECRET, session="s0")
    state(tarvik).mkdir(parents=True, exist_ok=True)
    line = f"2026-01-01 10:00:00 could not store {SECRET}\n2026-01-01 09:00:00 another failure\n".encode()
    (state(tarvik) / "failures.log").write_bytes(line)
    os.link(state(tarvik) / "failures.log", tmp_path / "held")
    assert tarvik.run("delete", "--yes", SECRET).status == 0
    assert (state(tarvik) / "failures.log").read_bytes() == b"2026-01-01 09:00:00 another failure\n"
    assert (tmp_path / "held").read_bytes() == bytes(len(line))


def test_a_quarantine_that_cannot_be_made_is_named_once_and_the_file_stays(tarvik):
    name, data = spooled_row("damaged", 2)
    put(tarvik, name, data[:-1])
    quarantine(tarvik).write_bytes(b"")
    for _ in range(2):
        assert tarvik.run("list").status == 0
    assert (spool(tarvik) / name).read_bytes() == data[:-1]
    lines = tarvik.run("log").out.splitlines()
    assert len(lines) == 1 and b"Damaged spool files cannot be moved aside" in lines[0], lines
