"""The command word: which handler it reaches, help and version, placeholders, unknown words
and opening the store."""
import pytest

from conftest import NOBODY_UID

VERSION = b"tarvik 0.1.0\n"
HELP = (VERSION
        + b"Usage: tarvik [COMMAND] [OPTIONS]\n"
        + b"\n"
        + b"Commands:\n"
        + b"  search   Search history (default)\n"
        + b"  import   Import history from shell file\n"
        + b"  list     List history entries\n"
        + b"  stats    Show statistics\n"
        + b"  delete   Delete entries\n"
        + b"  init     Generate shell integration code\n"
        + b"  config   Manage configuration\n"
        + b"  help     Show this help\n"
        + b"  version  Show version\n")
LIST = b"List command not implemented yet.\n"
DELETE = b"Delete command not implemented yet.\n"
CONFIG = b"Config command not implemented yet.\n"
STORE_COMMANDS = [["search"], [], ["-r"], ["record"], ["import"], ["stats"], ["list"], ["delete"]]


@pytest.mark.parametrize("args, status, out, err", [
    (["help"], 0, HELP, b""),
    (["help", "me"], 0, HELP, b""),
    (["--help"], 0, HELP, b""),
    (["-h"], 0, HELP, b""),
    (["-h", "somehost"], 0, HELP, b""),
    (["version"], 0, VERSION, b""),
    (["--version", "x"], 0, VERSION, b""),
    (["-v"], 0, VERSION, b""),
    (["config"], 0, CONFIG, b""),
    (["config", "set", "x"], 0, CONFIG, b""),
    (["list"], 0, LIST, b""),
    (["list", "extra", "words"], 0, LIST, b""),
    (["delete"], 0, DELETE, b""),
    (["delete", "--all"], 0, DELETE, b""),
    (["Search"], 1, HELP, b"Unknown command: Search\n"),
    (["searchx"], 1, HELP, b"Unknown command: searchx\n"),
    (["HELP"], 1, HELP, b"Unknown command: HELP\n"),
    ([""], 1, HELP, b"Unknown command: \n"),
    (["record\n"], 1, HELP, b"Unknown command: record\n\n"),
])
def test_word_answers_exactly(tarvik, args, status, out, err):
    result = tarvik.run(*args)
    assert (result.status, result.out, result.err) == (status, out, err)


@pytest.mark.parametrize("args", [["help"], ["version"], ["config"], ["Search"], ["init", "bash"], ["init"]])
def test_words_that_need_no_history_leave_the_home_alone(tarvik, args):
    tarvik.run(*args)
    assert list(tarvik.home.iterdir()) == []


def test_help_and_version_share_their_first_line(tarvik):
    assert tarvik.run("help").out.split(b"\n")[0] + b"\n" == tarvik.run("version").out
    assert b"record" not in tarvik.run("help").out


# Rows: 'echo hi' at 100 on host 'host', 'ls -la' at 200 on host 'other'.
@pytest.mark.parametrize("args, out", [
    ([], [b"ls -la", b"echo hi"]),
    (["search"], [b"ls -la", b"echo hi"]),
    (["-r"], [b"echo hi", b"ls -la"]),
    (["search", "-r"], [b"echo hi", b"ls -la"]),
    (["-hx"], []),                       # the host option with the text "x", not help
    (["-hhost"], [b"echo hi"]),
    (["search", "-h", "other"], [b"ls -la"]),
    (["--host", "other"], [b"ls -la"]),
    (["-"], [b"ls -la"]),                # a lone hyphen is the query
    (["-l", "1"], [b"ls -la"]),
])
def test_search_is_reached_with_the_right_vector(tarvik, args, out):
    tarvik.insert([{"command": "echo hi", "timestamp": 100},
                   {"command": "ls -la", "timestamp": 200, "hostname": "other"}])
    result = tarvik.run(*args)
    assert (result.status, result.err) == (0, b"")
    assert [line.split(b" | ")[4] for line in result.out.splitlines()] == out


@pytest.mark.parametrize("args, program", [
    (["--bogus"], b"tv"),
    (["search", "--bogus"], b"search"),
    (["record", "--bogus"], b"record"),
    (["stats", "--bogus"], b"stats"),
])
def test_handlers_parse_from_the_word_after_their_name(tarvik, args, program):
    result = tarvik.run(*args, argv0="tv")
    assert result.status == 0
    assert result.err.startswith(program + b": unrecognized option '--bogus'\n")


@pytest.mark.parametrize("args, status, out", [
    (["import", "nosuchshell"], 0, b"Shell import for 'nosuchshell' not implemented yet.\n"),
    (["init"], 1, b"Usage: tarvik init [bash|zsh|fish]\n"),
])
def test_import_and_init_get_the_shifted_vector(tarvik, args, status, out):
    result = tarvik.run(*args)
    assert (result.status, result.out) == (status, out)


def test_init_prints_a_script(tarvik):
    result = tarvik.run("init", "bash", "ignored")
    assert result.status == 0 and result.out.startswith(b"#")


def test_record_is_dispatched_though_not_listed(tarvik):
    tarvik.record(command="make")
    assert tarvik.rows() == [(b"make",)]


@pytest.mark.parametrize("args", STORE_COMMANDS)
def test_commands_with_history_create_the_store(tarvik, args):
    result = tarvik.run(*args)
    assert result.status == 0, result
    assert tarvik.db_path.is_file()


def test_config_succeeds_and_creates_nothing_without_a_usable_home(tarvik, tmp_path):
    file = tmp_path / "file"
    file.write_bytes(b"")
    for env, user in [({"HOME": None}, NOBODY_UID), ({"HOME": str(file / "home")}, None), ({}, None)]:
        result = tarvik.run("config", env=env, user=user)
        assert (result.status, result.out, result.err) == (0, CONFIG, b"")
    assert list(tarvik.home.iterdir()) == []


@pytest.mark.parametrize("args", STORE_COMMANDS)
def test_no_home_at_all_fails_before_anything_is_done(tarvik, args):
    result = tarvik.run(*args, env={"HOME": None}, user=NOBODY_UID)
    assert (result.status, result.out, result.err) == (1, b"", b"Failed to create data directory: \n")


@pytest.mark.parametrize("args", STORE_COMMANDS)
def test_a_home_below_a_regular_file_fails(tarvik, tmp_path, args):
    (tmp_path / "file").write_bytes(b"")
    home = tmp_path / "file" / "home"
    result = tarvik.run(*args, env={"HOME": str(home)})
    assert (result.status, result.out) == (1, b"")
    assert result.err == b"Failed to create data directory: %s/.local/share/tarvik\n" % bytes(home)


def test_a_directory_the_user_may_not_write_fails(tarvik, nobody_dir):
    locked = nobody_dir / "locked"
    locked.mkdir(mode=0o755)
    for args in (["list"], ["record"], ["search"]):
        result = tarvik.run(*args, env={"HOME": str(locked)}, user=NOBODY_UID)
        assert (result.status, result.out) == (1, b"")
        assert result.err == b"Failed to create data directory: %s/.local/share/tarvik\n" % bytes(locked)
    assert list(locked.iterdir()) == []


def test_a_data_directory_the_user_may_not_write_fails_at_the_open(tarvik, nobody_dir):
    home = nobody_dir / "home"
    (home / ".local/share/tarvik").mkdir(parents=True)
    home.chmod(0o755)
    for args in (["list"], ["record"], ["search"]):
        result = tarvik.run(*args, env={"HOME": str(home)}, user=NOBODY_UID)
        assert (result.status, result.out) == (1, b"")
        assert result.err == b"Error opening database: unable to open database file\n"


def test_a_writable_home_works_for_a_user_without_an_entry(tarvik, nobody_dir):
    result = tarvik.run("list", env={"HOME": str(nobody_dir)}, user=NOBODY_UID)
    assert (result.status, result.out, result.err) == (0, LIST, b"")
    assert (nobody_dir / ".local/share/tarvik/history.db").is_file()
