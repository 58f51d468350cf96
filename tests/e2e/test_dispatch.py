"""The command word: which handler it reaches, help and version, placeholders, unknown words
and opening the store."""
import subprocess

import pytest

from conftest import BIN, NOBODY_UID, needs_root

VERSION = b"tarvik 0.1.0\n"
# Only the commands that work, with the options of each.
HELP = (VERSION
        + b'Usage: tarvik [COMMAND] [OPTIONS]\n'
        + b'\n'
        + b'Commands:\n'
        + b'  search   Search history (default)\n'
        + b'  import   Import history from shell file\n'
        + b'  list     List every entry, oldest first, with its id\n'
        + b'  stats    Show statistics\n'
        + b'  log      Show the failure log\n'
        + b'  delete   Delete entries and every copy of their text\n'
        + b'  init     Generate shell integration code\n'
        + b'  config   Show the settings in force\n'
        + b'  sync     Sync the history with the other machines through PostgreSQL\n'
        + b'  help     Show this help\n'
        + b'  version  Show version\n'
        + b'\n'
        + b'Commands with their options:\n'
        + b'  tarvik search [OPTIONS] [QUERY]\n'
        + b'    -i, --interactive      Pick a command in the full-screen search\n'
        + b'    -e, --exit STATUS      Only entries with this exit status, 0-255 (-1: any; !N: any but N)\n'
        + b"        --failed           Only entries that failed (as --exit '!0')\n"
        + b"    -c, --cwd DIR          Only entries whose working directory is DIR ('.': this one)\n"
        + b'    -h, --host HOST        Only entries from this host\n'
        + b'    -s, --session SESSION  Only entries of this shell session\n'
        + b"        --after WHEN       Only entries from WHEN on: 2026-12-01, '2026-12-01 14:30', yesterday, '3 days ago', 2h\n"
        + b'        --before WHEN      Only entries before WHEN\n'
        + b'    -l, --limit N          Print at most N entries (default 20; below 1: 100)\n'
        + b'    -r, --reverse          Oldest entries first\n'
        + b'        --cmd-only         Print only the command text\n'
        + b'        --scope SCOPE      Only entries of: all, host, session, directory, tree (default all)\n'
        + b'        --unique           One entry per command (its newest run), with how often it ran\n'
        + b'        --order ORDER      newest (default) or context\n'
        + b'        --match MATCH      substring (default) or fuzzy\n'
        + b'        --print0           End each entry with a NUL, not a line feed (for xargs -0)\n'
        + b"        --format TEMPLATE  Print each entry as TEMPLATE, e.g. '{id} {exit} {command}' (fields: see the manual)\n"
        + b'        --json             Print each entry as one JSON object per line\n'
        + b'  tarvik import [bash|zsh|fish|auto] [FILE|-]\n'
        + b'  tarvik list [OPTIONS] [QUERY]\n'
        + b'    -e, --exit STATUS      Only entries with this exit status, 0-255 (-1: any; !N: any but N)\n'
        + b"        --failed           Only entries that failed (as --exit '!0')\n"
        + b"    -c, --cwd DIR          Only entries whose working directory is DIR ('.': this one)\n"
        + b'    -h, --host HOST        Only entries from this host\n'
        + b'    -s, --session SESSION  Only entries of this shell session\n'
        + b"        --after WHEN       Only entries from WHEN on: 2026-12-01, '2026-12-01 14:30', yesterday, '3 days ago', 2h\n"
        + b'        --before WHEN      Only entries before WHEN\n'
        + b'    -l, --limit N          Print at most N entries (default: all)\n'
        + b'    -r, --reverse          Newest entries first\n'
        + b'        --cmd-only         Print only the command text\n'
        + b'        --scope SCOPE      Only entries of: all, host, session, directory, tree (default all)\n'
        + b'        --unique           One entry per command (its newest run), with how often it ran\n'
        + b'        --order ORDER      newest (default) or context\n'
        + b'        --match MATCH      substring (default) or fuzzy\n'
        + b'        --print0           End each entry with a NUL, not a line feed (for xargs -0)\n'
        + b"        --format TEMPLATE  Print each entry as TEMPLATE, e.g. '{id} {exit} {command}' (fields: see the manual)\n"
        + b'        --json             Print each entry as one JSON object per line\n'
        + b'  tarvik stats [OPTIONS]\n'
        + b'    -t, --top N            Show N rows in each view but hours (default 10)\n'
        + b'        --view VIEW        top, hours, directories, hosts, failures or all; a comma list, repeatable\n'
        + b'        --json             The views as one JSON object\n'
        + b'        --after WHEN       Only commands run at or after WHEN\n'
        + b'        --before WHEN      Only commands run before WHEN\n'
        + b'  tarvik delete [OPTIONS] [QUERY]\n'
        + b'        --id LIST          Only the entries with these ids: 12,15-20\n'
        + b'    -e, --exit STATUS      Only entries with this exit status, 0-255 (-1: any; !N: any but N)\n'
        + b"        --failed           Only entries that failed (as --exit '!0')\n"
        + b"    -c, --cwd DIR          Only entries whose working directory is DIR ('.': this one)\n"
        + b'    -h, --host HOST        Only entries from this host\n'
        + b'    -s, --session SESSION  Only entries of this shell session\n'
        + b"        --after WHEN       Only entries from WHEN on: 2026-12-01, '2026-12-01 14:30', yesterday, '3 days ago', 2h\n"
        + b'        --before WHEN      Only entries before WHEN\n'
        + b'        --scope SCOPE      Only entries of: all, host, session, directory, tree (default all)\n'
        + b'    -y, --yes              Delete without asking\n'
        + b'    -n, --dry-run          Only show what would be deleted\n'
        + b'        --secrets          Only entries that hold a secret, shown masked\n'
        + b'        --all              Delete every entry when no text, id or filter is given\n'
        + b'  tarvik init [bash|zsh|fish]\n'
        + b'  tarvik sync [init | key [--set] | setup [--run] | status]\n'
        + b'        --set              With key: read the key from standard input (a prompt that does not echo)\n'
        + b"        --run              With setup: run the administrator's SQL on the server instead of printing it\n"
        + b'        --background       Run detached, as the hooks start it: print nothing, log failures\n'
        + b'\n'
        + b"--help after search, import, list, stats, log, delete, config or sync shows that command's help.\n")
# An empty history lists nothing.
LIST = b""
DELETE_USAGE = b"Usage: tarvik delete [OPTIONS] [QUERY]\n"
# What config shows without a settings file, after the line that names where it would be.
CONFIG = (b'[picker]\nscope = "all"  # default\nunique = false  # default\norder = "newest"  # default\n'
          b'match = "substring"  # default\nafter = ""  # default\nbefore = ""  # default\n'
          b'\n[sync]\nurl = ""  # default\ninterval = ""  # default\n'
          b'\n[record]\nignore = []  # default\nsecret_patterns = []  # default\n'
          b'# always in force, the built-in secret rules: private-key aws-access-key-id\n'
          b'# aws-secret-access-key google-api-key azure-storage-key url-signature github-token\n'
          b'# gitlab-token slack-token slack-webhook discord-bot-token discord-webhook\n'
          b'# stripe-secret-key vault-token jwt authorization-header api-key-header password-option\n'
          b'# token-option password-variable token-variable url-password mysql-password redis-password\n'
          b'# sshpass-password login-password curl-user openssl-password keytool-password zip-password\n'
          b'# 7z-password smb-user lftp-user ssh-keygen-passphrase mongo-password htpasswd-password\n')
STORE_COMMANDS = [["search"], [], ["-r"], ["record"], ["import"], ["stats"], ["list"], ["delete", "--yes", "--all"]]


@pytest.mark.parametrize("args, status, out, err", [
    (["help"], 0, HELP, b""),
    (["help", "me"], 1, HELP, b"Unknown command: me\n"),
    (["--help"], 0, HELP, b""),
    (["-h"], 0, HELP, b""),
    (["-h", "somehost"], 1, HELP, b"Unknown command: somehost\n"),
    (["version"], 0, VERSION, b""),
    (["--version", "x"], 0, VERSION, b""),
    (["-v"], 0, VERSION, b""),
    (["list"], 0, LIST, b""),
    (["list", "extra", "words"], 0, LIST, b""),
    (["delete"], 2, b"", b"delete: say which entries to delete: a text, --id or a filter (--all deletes every entry)\n"
     + DELETE_USAGE),
    (["delete", "--yes", "all"], 0, b"No entry matches; nothing to delete.\n", b""),
    (["Search"], 1, HELP, b"Unknown command: Search\n"),
    (["searchx"], 1, HELP, b"Unknown command: searchx\n"),
    (["HELP"], 1, HELP, b"Unknown command: HELP\n"),
    ([""], 1, HELP, b"Unknown command: \n"),
    (["record\n"], 1, HELP, b"Unknown command: record\n\n"),
])
def test_word_answers_exactly(tarvik, args, status, out, err):
    result = tarvik.run(*args)
    assert (result.status, result.out, result.err) == (status, out, err)


@pytest.mark.parametrize("args", [["config", "x"], ["config"]])
def test_config_shows_the_defaults_after_the_place_of_the_file(tarvik, args):
    result = tarvik.run(*args)
    top = b"# %s (not there: every value is the default)\n" % bytes(tarvik.home / ".config/tarvik/config.toml")
    assert (result.status, result.out, result.err) == (0, top + CONFIG, b"")


@pytest.mark.parametrize("args", [["help"], ["version"], ["config"], ["Search"], ["init", "bash"], ["init"],
                                  ["log"]])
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


@pytest.mark.parametrize("args, program, status", [
    (["--bogus"], b"tv", 2),
    (["search", "--bogus"], b"search", 2),
    (["record", "--bogus"], b"record", 0),
    (["stats", "--bogus"], b"stats", 2),
])
def test_handlers_parse_from_the_word_after_their_name(tarvik, args, program, status):
    result = tarvik.run(*args, argv0="tv")
    assert result.status == status
    assert result.err.startswith(program + b": unrecognized option '--bogus'\n")


SEARCH_USAGE = b"Usage: tarvik search [OPTIONS] [QUERY]\n"
STATS_USAGE = b"Usage: tarvik stats [OPTIONS]\n"


# A usage error names the command word (the program's name for options in its place),
# ends with the command's usage line, and does none of the command's work.
@pytest.mark.parametrize("args, message, usage", [
    (["search", "--bogus", "x"], b"search: unrecognized option '--bogus'\n", SEARCH_USAGE),
    (["search", "--c", "x"], b"search: option '--c' is ambiguous; possibilities:", SEARCH_USAGE),
    (["search", "-l", "abc"], b"search: invalid number for --limit: 'abc'\n", SEARCH_USAGE),
    (["search", "--limit=12x"], b"search: invalid number for --limit: '12x'\n", SEARCH_USAGE),
    (["search", "-e", "abc"], b"search: invalid number for --exit: 'abc'\n", SEARCH_USAGE),
    (["search", "--exit", ""], b"search: invalid number for --exit: ''\n", SEARCH_USAGE),
    (["search", "-l", "4294967297"], b"search: invalid number for --limit: '4294967297'\n", SEARCH_USAGE),
    (["search", "-l"], b"search: option requires an argument -- 'l'\n", SEARCH_USAGE),
    (["search", "--cwd"], b"search: option '--cwd' requires an argument\n", SEARCH_USAGE),
    (["search", "--reverse=yes"], b"search: option '--reverse' doesn't allow an argument\n", SEARCH_USAGE),
    (["search", "-x", "git"], b"search: invalid option -- 'x'\n", SEARCH_USAGE),
    (["-l", "5x"], b"tv: invalid number for --limit: '5x'\n", SEARCH_USAGE),
    (["--bogus", "git"], b"tv: unrecognized option '--bogus'\n", SEARCH_USAGE),
    (["stats", "-t", "x"], b"stats: invalid number for --top: 'x'\n", STATS_USAGE),
    (["stats", "--top"], b"stats: option '--top' requires an argument\n", STATS_USAGE),
    (["import", "--bogus"], b"import: unrecognized option '--bogus'\n", b"Usage: tarvik import [bash|zsh|fish|auto] [FILE|-]\n"),
    (["import", "bogus"], b"import: unknown shell 'bogus' (bash, zsh, fish or auto)\n",
     b"Usage: tarvik import [bash|zsh|fish|auto] [FILE|-]\n"),
    (["list", "--bogus"], b"list: unrecognized option '--bogus'\n", b"Usage: tarvik list [OPTIONS] [QUERY]\n"),
    (["delete", "--bogus"], b"delete: unrecognized option '--bogus'\n", DELETE_USAGE),
    (["delete", "--id", "x"], b"delete: --id takes ids and ranges of ids, such as 12,15-20, not 'x'\n", DELETE_USAGE),
    (["config", "-x"], b"config: invalid option -- 'x'\n", b"Usage: tarvik config\n"),
    (["log", "--bogus"], b"log: unrecognized option '--bogus'\n", b"Usage: tarvik log\n"),
])
def test_a_usage_error_exits_2_with_the_message_and_the_usage_line(tarvik, args, message, usage):
    (tarvik.home / ".bash_history").write_bytes(b"ls\n")
    result = tarvik.run(*args, argv0="tv")
    assert (result.status, result.out) == (2, b"")
    assert result.err.startswith(message) and result.err.endswith(b"\n" + usage), result
    assert result.err.count(b"\n") == 2
    assert sorted(path.name for path in tarvik.home.iterdir()) == [".bash_history"]


LISTING = [line.split("\t") for line in subprocess.run(
    [BIN, "__commands"], capture_output=True, check=True).stdout.decode().splitlines()]
STRICT = [fields[1] for fields in LISTING if fields[0] == "command" and "strict" in fields[4].split(",")]
OPTIONS = {name: [fields[2:] for fields in LISTING if fields[0] == "option" and fields[1] == name]
           for name in STRICT}


def test_the_listing_names_the_commands_a_person_types():
    assert STRICT == ["search", "import", "list", "stats", "log", "delete", "config", "sync"]


# -h is the host option of search, list and delete, so there only --help asks for help.
@pytest.mark.parametrize("name, word", [(name, "--help") for name in STRICT]
                         + [(name, "-h") for name in STRICT if name not in ("search", "list", "delete")])
def test_help_after_a_command_word_prints_its_help_and_does_nothing_else(tarvik, name, word):
    (tarvik.home / ".bash_history").write_bytes(b"ls\n")
    result = tarvik.run(name, "-r" if name == "search" else "x", word)
    assert (result.status, result.err) == (0, b""), result
    lines = result.out.decode().splitlines()
    assert lines[0].startswith(f"Usage: tarvik {name}")
    # Each option of the table under its letter and name, with its help.
    for letter, long_name, argument, text in OPTIONS[name]:
        heading = (f"{letter}, " if letter else "    ") + long_name + (f" {argument}" if argument else "")
        assert any(line.startswith("  " + heading) and line.endswith(text) for line in lines), heading
    assert sorted(path.name for path in tarvik.home.iterdir()) == [".bash_history"]


@pytest.mark.parametrize("name", STRICT)
def test_help_with_a_command_word_prints_that_commands_help(tarvik, name):
    result = tarvik.run("help", name)
    assert (result.status, result.err) == (0, b""), result
    assert result.out == tarvik.run(name, "--help").out
    assert result.out.startswith(f"Usage: tarvik {name}".encode())


def test_a_value_that_looks_like_help_is_a_value(tarvik):
    # A relative directory is read from the working directory, the home here.
    tarvik.insert([{"command": "ls", "cwd": str(tarvik.home) + "/--help"}, {"command": "pwd"}])
    result = tarvik.run("search", "--cmd-only", "-c", "--help")
    assert (result.status, result.out, result.err) == (0, b"ls\n", b"")


@pytest.mark.parametrize("args, status, out", [
    (["import", "nosuchshell"], 2, b""),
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


@needs_root
def test_config_succeeds_and_creates_nothing_without_a_usable_home(tarvik, tmp_path):
    file = tmp_path / "file"
    file.write_bytes(b"")
    nowhere = b"# No settings file: neither XDG_CONFIG_HOME nor HOME names a directory.\n"
    below_a_file = b"# %s (not there: every value is the default)\n" % bytes(file / "home/.config/tarvik/config.toml")
    for env, user, top in [({"HOME": None}, NOBODY_UID, nowhere), ({"HOME": str(file / "home")}, None, below_a_file)]:
        result = tarvik.run("config", env=env, user=user)
        assert (result.status, result.out, result.err) == (0, top + CONFIG, b"")
    assert list(tarvik.home.iterdir()) == []


@needs_root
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


@needs_root
def test_a_directory_the_user_may_not_write_fails(tarvik, nobody_dir):
    locked = nobody_dir / "locked"
    locked.mkdir(mode=0o755)
    for args in (["list"], ["record"], ["search"]):
        result = tarvik.run(*args, env={"HOME": str(locked)}, user=NOBODY_UID)
        assert (result.status, result.out) == (1, b"")
        assert result.err == b"Failed to create data directory: %s/.local/share/tarvik\n" % bytes(locked)
    assert list(locked.iterdir()) == []


@needs_root
def test_a_data_directory_of_another_user_is_refused(tarvik, nobody_dir):
    home = nobody_dir / "home"
    (home / ".local/share/tarvik").mkdir(parents=True)
    home.chmod(0o755)
    for args in (["list"], ["record"], ["search"]):
        result = tarvik.run(*args, env={"HOME": str(home)}, user=NOBODY_UID)
        assert (result.status, result.out) == (1, b"")
        assert result.err == (b"Refusing the data directory %s/.local/share/tarvik: it belongs to another"
                              b" user (uid 0)\n" % bytes(home))
    assert list((home / ".local/share/tarvik").iterdir()) == []


@needs_root
def test_a_writable_home_works_for_a_user_without_an_entry(tarvik, nobody_dir):
    result = tarvik.run("list", env={"HOME": str(nobody_dir)}, user=NOBODY_UID)
    assert (result.status, result.out, result.err) == (0, LIST, b"")
    assert (nobody_dir / ".local/share/tarvik/history.db").is_file()
