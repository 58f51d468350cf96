"""`tarvik init`: the usage line, the names it refuses, and the hook scripts it prints.

What the scripts do in a real interactive shell is tested in test_shells.py; here, that
each one loads and that printing it never touches the store."""
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, NOBODY_UID, needs_root

USAGE = b"Usage: tarvik init [bash|zsh|fish]\n"
SHELLS = ["bash", "zsh", "fish"]
SYNTAX_CHECK = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}
# Evaluates the script as a start-up file would and names the functions it defined.
DEFINED = {
    "bash": ["bash", "--norc", "--noprofile", "-c",
             'eval "$(cat "$0")"; declare -F __tarvik_precmd __tarvik_preexec __tarvik_search'],
    "zsh": ["zsh", "-f", "-c",
            'eval "$(cat "$0")"; whence -w __tarvik_precmd __tarvik_preexec __tarvik_search_widget'],
    "fish": ["fish", "--no-config", "-c",
             'source $argv[1]; functions -q __tarvik_preexec __tarvik_postexec __tarvik_search; and echo defined'],
}


def test_no_name_prints_the_usage_line(tarvik):
    result = tarvik.run("init")
    assert (result.status, result.out, result.err) == (1, USAGE, b"")


@pytest.mark.parametrize("name", ["ksh", "", "Bash", "ZSH", "--helpme", "bash ", "fis"])
def test_any_other_name_is_refused_on_stderr(tarvik, name):
    result = tarvik.run("init", name)
    assert (result.status, result.out) == (1, b"")
    assert result.err == b"Unsupported shell: " + name.encode() + b". Supported: bash, zsh, fish\n"


@pytest.mark.parametrize("word", ["--help", "-h"])
def test_help_after_init_prints_its_help(tarvik, word):
    result = tarvik.run("init", word)
    assert (result.status, result.err) == (0, b"")
    assert result.out.startswith(b"Usage: tarvik init [bash|zsh|fish]\n")
    assert list(tarvik.home.iterdir()) == []


@pytest.mark.parametrize("name", SHELLS)
def test_each_script_loads_in_its_shell_with_each_percent_sign_once(tarvik, name, tmp_path):
    result = tarvik.run("init", name)
    assert (result.status, result.err) == (0, b"")
    script = result.out.decode()
    # Every text is printed through a format: a doubled or lost percent sign breaks `date`.
    assert "date +%s%N" in script and "%%" not in script
    assert script.endswith("\n") and not script.endswith("\n\n")
    path = tmp_path / f"hook.{name}"
    path.write_text(script)
    if not shutil.which(name):
        pytest.skip(f"{name} is not installed")
    check = subprocess.run([*SYNTAX_CHECK[name], str(path)], capture_output=True)
    assert check.returncode == 0, check.stderr
    # Outside an interactive shell the bindings complain; what counts is that the hooks exist.
    defined = subprocess.run([*DEFINED[name], str(path)], capture_output=True, env=tarvik.env,
                             cwd=tarvik.home, timeout=60)
    assert defined.returncode == 0, defined
    assert defined.stdout.count(b"__tarvik_") == 3 or defined.stdout == b"defined\n", defined


@pytest.mark.parametrize("name", SHELLS)
def test_extra_words_are_ignored_and_the_store_is_never_touched(tarvik, name):
    alone = tarvik.run("init", name)
    assert tarvik.run("init", name, "extra", "--help").out == alone.out
    assert list(tarvik.home.iterdir()) == []


@needs_root
@pytest.mark.parametrize("name", SHELLS)
def test_a_home_that_cannot_be_written_does_not_matter(tarvik, tmp_path, name):
    alone = tarvik.run("init", name)
    # A home below a regular file can be neither created nor written.
    (tmp_path / "file").write_text("")
    unwritable = tarvik.run("init", name, env={"HOME": str(tmp_path / "file" / "home")},
                            user=NOBODY_UID)
    assert (unwritable.status, unwritable.out, unwritable.err) == (0, alone.out, b"")


def test_the_hookweave_object_needs_only_strcmp_and_printf_and_holds_the_scripts(tarvik):
    if not shutil.which("nm"):
        pytest.skip("nm is not installed")
    path = pathlib.Path(BUILD_DIR) / "hookweave.o"
    assert path.is_file(), f"{path} was not built"
    listing = subprocess.run(["nm", "-u", str(path)], capture_output=True, check=True).stdout
    assert sorted(line.split()[-1] for line in listing.decode().splitlines()) == ["printf", "strcmp"]
    # The object stores each script as the format of its printf call, percent signs doubled.
    data = path.read_bytes()
    for name in SHELLS:
        assert tarvik.run("init", name).out.replace(b"%", b"%%") + b"\0" in data, name
