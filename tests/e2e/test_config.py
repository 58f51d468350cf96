"""`tarvik config`: where the settings file is, whether it is there, the settings in force,
and what it says about a file with problems."""
import os

import pytest

from conftest import wait_until

RULES = (b"# always in force, the built-in secret rules: private-key aws-access-key-id\n"
         b"# aws-secret-access-key google-api-key azure-storage-key url-signature github-token\n"
         b"# gitlab-token slack-token slack-webhook discord-bot-token discord-webhook\n"
         b"# stripe-secret-key vault-token jwt authorization-header api-key-header password-option\n"
         b"# token-option password-variable token-variable url-password mysql-password redis-password\n"
         b"# sshpass-password login-password curl-user openssl-password keytool-password zip-password\n"
         b"# 7z-password smb-user lftp-user ssh-keygen-passphrase mongo-password htpasswd-password\n")
RECORD_DEFAULTS = (b'[record]\n'
                   b'ignore = []  # default\n'
                   b'secret_patterns = []  # default\n' + RULES)
DEFAULTS = (b'[picker]\n'
            b'scope = "all"  # default\n'
            b'unique = false  # default\n'
            b'order = "newest"  # default\n'
            b'match = "substring"  # default\n'
            b'after = ""  # default\n'
            b'before = ""  # default\n'
            b'\n'
            b'[sync]\n'
            b'url = ""  # default\n'
            b'interval = ""  # default\n'
            b'\n' + RECORD_DEFAULTS)
SYNC_DEFAULTS = DEFAULTS[DEFAULTS.index(b'\n[sync]'):DEFAULTS.index(b'\n[record]')]


def write_config(directory, text, mode=0o600):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "config.toml"
    path.write_text(text)
    path.chmod(mode)
    return path


def test_without_a_file_it_names_where_the_file_goes_and_shows_the_defaults(tarvik):
    result = tarvik.run("config")
    path = tarvik.home / ".config/tarvik/config.toml"
    assert (result.status, result.err) == (0, b"")
    assert result.out == b"# %s (not there: every value is the default)\n" % bytes(path) + DEFAULTS
    # Showing the settings creates nothing.
    assert list(tarvik.home.iterdir()) == []


def test_values_from_the_file_are_in_force_and_the_rest_marked_as_defaults(tarvik):
    path = write_config(tarvik.home / ".config/tarvik", '[picker]\nscope = "tree"\nunique = true\n')
    result = tarvik.run("config")
    assert (result.status, result.err) == (0, b"")
    assert result.out == (b"# %s\n" % bytes(path)
                          + b'[picker]\nscope = "tree"\nunique = true\norder = "newest"  # default\n'
                          + b'match = "substring"  # default\nafter = ""  # default\nbefore = ""  # default\n'
                          + SYNC_DEFAULTS + b'\n' + RECORD_DEFAULTS)


@pytest.mark.parametrize("xdg, used", [
    ("xdg", "xdg/tarvik"),
    # Only an absolute path counts, as the XDG base directories say.
    ("relative/place", ".config/tarvik"),
    ("", ".config/tarvik"),
])
def test_xdg_config_home_is_honoured_when_absolute(tarvik, tmp_path, xdg, used):
    value = str(tmp_path / xdg) if xdg == "xdg" else xdg
    base = tmp_path if xdg == "xdg" else tarvik.home
    path = write_config(base / used, '[picker]\nmatch = "fuzzy"\n')
    result = tarvik.run("config", env={"XDG_CONFIG_HOME": value}, cwd=tmp_path)
    assert (result.status, result.err) == (0, b"")
    assert result.out.splitlines()[0] == b"# %s" % bytes(path)
    assert b'match = "fuzzy"\n' in result.out


def test_a_file_with_problems_is_reported_on_stderr_and_the_good_keys_still_count(tarvik):
    path = write_config(tarvik.home / ".config/tarvik",
                        '[picker]\nscope = "global"\nunique = "yes"\nsort = "new"\norder = "context"\n')
    result = tarvik.run("config")
    assert result.status == 0
    name = bytes(path)
    assert result.err == (
        b'tarvik: %s:2: picker.scope must be one of "all", "host", "session", "directory" or "tree";'
        b' it keeps its default "all"\n' % name
        + b"tarvik: %s:3: picker.unique must be true or false; it keeps its default false\n" % name
        + b"tarvik: %s:4: unknown key picker.sort, ignored\n" % name)
    assert result.out.splitlines()[1:8] == [b"[picker]", b'scope = "all"  # default', b"unique = false  # default",
                                            b'order = "context"', b'match = "substring"  # default',
                                            b'after = ""  # default', b'before = ""  # default']


def test_a_file_that_does_not_parse_is_reported_once_and_the_defaults_hold(tarvik):
    path = write_config(tarvik.home / ".config/tarvik", '[picker]\nscope = "tree"\nunique = tru\n')
    result = tarvik.run("config")
    assert result.status == 0
    lines = result.err.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith(b"tarvik: %s:3: not valid TOML (" % bytes(path))
    assert lines[0].endswith(b"); the defaults hold")
    assert result.out.endswith(DEFAULTS)


SECRET_FILE = '[picker]\nscope = "host"\n\n[later]\nurl = "postgresql://me:hunter2@db.example/history"\n'


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o640, True), (0o604, True), (0o600, False)])
def test_a_password_in_a_file_others_may_read_is_warned_about_and_never_shown(tarvik, mode, warned):
    path = write_config(tarvik.home / ".config/tarvik", SECRET_FILE, mode)
    result = tarvik.run("config")
    assert result.status == 0
    warning = (b"tarvik: %s: others may read this file, and it holds a password; make it yours alone:"
               b" chmod 600 %s\n" % (bytes(path), bytes(path)))
    assert result.err == b"tarvik: %s:4: unknown section [later], ignored\n" % bytes(path) + (warning if warned else b"")
    assert b"hunter2" not in result.out + result.err
    assert b'scope = "host"\n' in result.out


def test_a_readable_file_without_a_password_is_not_warned_about(tarvik):
    write_config(tarvik.home / ".config/tarvik", '[picker]\nscope = "host"\n', 0o644)
    result = tarvik.run("config")
    assert (result.status, result.err) == (0, b"")


def test_the_record_lists_in_force_are_shown_and_a_bad_entry_is_named_by_its_place(tarvik):
    path = write_config(tarvik.home / ".config/tarvik",
                        '[record]\nignore = [\'^ls( |$)\', "(hunter2", 7,\n'
                        '  "say \\"it\\"\\\\."]\nsecret_patterns = "corp-[0-9]+"\n')
    result = tarvik.run("config")
    assert result.status == 0
    name = bytes(path)
    assert result.err == (
        b"tarvik: %s:2: record.ignore entry 2 is not a valid regular expression (Unmatched ( or \\(); it is left out\n"
        % name
        + b"tarvik: %s:2: record.ignore entry 3 must be a string; it is left out\n" % name
        + b"tarvik: %s:4: record.secret_patterns must be a list of strings; it keeps its default []\n" % name)
    # No message quotes a pattern: one may spell out a secret.
    assert b"hunter2" not in result.err
    assert result.out.endswith(b"[record]\n"
                               b"ignore = [\'^ls( |$)\', \'say \"it\"\\.\']\n"
                               b"secret_patterns = []  # default\n" + RULES)


def record_in_background(tarvik, command):
    started = tarvik.run("record", "--command", command, "--cwd", "/", "--hostname", "h", "--session", "s",
                         "--shell", "bash", "--background")
    assert (started.status, started.err) == (0, b"")
    # The record's detached process, or the sync it became, has the flag among its words.
    wait_until(lambda: not tarvik.processes("--background"), "the background record's end")


# A settings file others may write to is refused whole: whoever may change it could turn
# recording off (ignore = ['.']) or make the picker lie. Each case gives the file, its
# directory and the fix the refusal names.
NOBODY = 65534
IGNORE_ALL = "[record]\nignore = ['.']\n\n[picker]\nscope = \"host\"\n"


def untrusted_mode(settings, elsewhere):
    return write_config(settings, IGNORE_ALL, 0o666), b"its group or others may write to it (mode 0666)"


def untrusted_directory(settings, elsewhere):
    path = write_config(settings, IGNORE_ALL)
    settings.chmod(0o777)
    return path, b"its directory %s may be written by its group or others" % bytes(settings)


def owned_by_another(settings, elsewhere):
    path = write_config(settings, IGNORE_ALL)
    os.chown(path, NOBODY, NOBODY)
    return path, b"it belongs to another user (uid 65534)"


def directory_of_another(settings, elsewhere):
    path = write_config(settings, IGNORE_ALL)
    os.chown(settings, NOBODY, NOBODY)
    return path, b"its directory %s belongs to another user (uid 65534)" % bytes(settings)


def link_into_a_shared_directory(settings, elsewhere):
    target = write_config(elsewhere, IGNORE_ALL)
    elsewhere.chmod(0o777)
    settings.mkdir(parents=True)
    (settings / "config.toml").symlink_to(target)
    return settings / "config.toml", b"its directory %s may be written by its group or others" % bytes(elsewhere)


@pytest.mark.parametrize("make", [untrusted_mode, untrusted_directory, owned_by_another, directory_of_another,
                                  link_into_a_shared_directory])
def test_a_settings_file_others_may_change_is_refused_and_the_defaults_hold(tarvik, tmp_path, make):
    if make in (owned_by_another, directory_of_another) and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    path, why = make(tarvik.home / ".config/tarvik", tmp_path / "elsewhere")
    result = tarvik.run("config")
    assert result.status == 0
    lines = result.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(b"tarvik: Refusing the settings file %s: " % bytes(path))
    assert why in lines[0] and b"the defaults hold until " in lines[0]
    assert result.out.endswith(DEFAULTS)
    # The refused ignore list keeps nothing out; records in the background say why in the
    # failure log, once.
    tarvik.record(command="echo still recorded")
    record_in_background(tarvik, "echo in the background")
    record_in_background(tarvik, "echo again")
    assert tarvik.rows() == [(b"echo still recorded",), (b"echo in the background",), (b"echo again",)]
    assert tarvik.run("log").out.count(b" " + lines[0][len(b"tarvik: "):] + b"\n") == 1


@pytest.mark.parametrize("make", ["plain", "sticky directory", "link to a file of ours"])
def test_a_settings_file_only_its_user_may_change_is_obeyed(tarvik, tmp_path, make):
    settings = tarvik.home / ".config/tarvik"
    if make == "link to a file of ours":
        target = write_config(tmp_path / "dotfiles", IGNORE_ALL)
        settings.mkdir(parents=True)
        (settings / "config.toml").symlink_to(target)
    else:
        write_config(settings, IGNORE_ALL)
        if make == "sticky directory":
            settings.chmod(0o1777)
    result = tarvik.run("config")
    assert (result.status, result.err) == (0, b"")
    assert b'scope = "host"\n' in result.out
    tarvik.record(command="echo kept out")
    assert tarvik.rows() == []


# A record starts a sync in the background only when [sync] sets an interval and there is
# a key to sync with: editing the settings alone, or a url before `tarvik sync init`, starts
# none, and no record is said to have failed.
@pytest.mark.parametrize("text", [
    '[picker]\nscope = "host"\n',
    '[sync]\nurl = "postgresql://me@/history?host=/nonexistent"\n',
    '[sync]\nurl = "postgresql://me@/history?host=/nonexistent"\ninterval = "1h"\n',
])
def test_a_record_starts_no_background_sync_without_an_interval_and_a_key(tarvik, text):
    write_config(tarvik.home / ".config/tarvik", text)
    record_in_background(tarvik, "echo in the background")
    assert tarvik.rows() == [(b"echo in the background",)]
    # Only a sync takes the sync lock.
    assert not (tarvik.home / ".local/state/tarvik/sync.lock").exists()
    search = tarvik.run("search", "background")
    assert search.status == 0 and b"failed" not in search.err
    assert b"sync" not in tarvik.run("log").out
