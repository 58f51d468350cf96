"""`tarvik init`: the usage line, the names it refuses, and the hook scripts it prints.

What the scripts do in a real interactive shell is tested in test_shells.py; here, that
each one loads and that printing it never touches the store."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BIN, BUILD_DIR, NOBODY_UID, PATIENCE, SOURCE_DIR, needs_root

USAGE = b"Usage: tarvik init [bash|zsh|fish]\n"
SHELLS = ["bash", "zsh", "fish"]
# The binary under test as the scripts call it (no quote or backslash in the test's path).
QUOTED_BIN = "'" + os.path.realpath(BIN) + "'"
# A text of each script with a percent sign in it, as the shell must read it.
WITH_PERCENT = {"bash": "${entry%$'\\n'}", "zsh": "date +%s.%N", "fish": "printf '%s\\n%s\\n'"}
SYNTAX_CHECK = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}
# How each shell runs a few lines as a start-up file would, and the line that names the
# hook's functions once it is loaded.
RUN = {
    "bash": ["bash", "--norc", "--noprofile", "-c"],
    "zsh": ["zsh", "-f", "-c"],
    "fish": ["fish", "--no-config", "-c"],
}
NAME_FUNCTIONS = {
    "bash": "declare -F __tarvik_precmd __tarvik_preexec __tarvik_search",
    "zsh": "whence -w __tarvik_precmd __tarvik_preexec __tarvik_search_widget",
    "fish": "functions -q __tarvik_preexec __tarvik_postexec __tarvik_search; and echo defined",
}
LOAD_FILE = {"bash": 'eval "$(cat "$0")"', "zsh": 'eval "$(cat "$0")"', "fish": "source $argv[1]"}


def names_the_functions(out):
    return out.count(b"__tarvik_") == 3 or out == b"defined\n"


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
    # Every text is printed through a format: a doubled or lost percent sign breaks it.
    assert WITH_PERCENT[name] in script
    # The hook calls this very binary, by its path.
    assert f"{QUOTED_BIN} record --stdin --background" in script
    assert script.endswith("\n") and not script.endswith("\n\n")
    path = tmp_path / f"hook.{name}"
    path.write_text(script)
    if not shutil.which(name):
        pytest.skip(f"{name} is not installed")
    check = subprocess.run([*SYNTAX_CHECK[name], str(path)], capture_output=True)
    assert check.returncode == 0, check.stderr
    # Outside an interactive shell the bindings complain; what counts is that the hooks exist.
    defined = subprocess.run([*RUN[name], f"{LOAD_FILE[name]}; {NAME_FUNCTIONS[name]}", str(path)],
                             capture_output=True, env=tarvik.env, cwd=tarvik.home, timeout=PATIENCE)
    assert defined.returncode == 0, defined
    assert names_the_functions(defined.stdout), defined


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
    # The object stores each script as the format of its printf call: percent signs
    # doubled, the binary's path an argument.
    data = path.read_bytes()
    for name in SHELLS:
        script = tarvik.run("init", name).out.replace(b"%", b"%%").replace(QUOTED_BIN.encode(), b"%1$s")
        assert script + b"\0" in data, name


def readme_lines():
    """The start-up file lines of the README's table, by shell."""
    readme = (pathlib.Path(SOURCE_DIR) / "README.md").read_text()
    lines = {}
    for row in readme.split("## Hooking your shell", 1)[1].split("\n## ", 1)[0].splitlines():
        cells = [cell.strip() for cell in row.strip("|").split("|")] if row.startswith("| ") else []
        if len(cells) >= 3 and cells[0] in SHELLS:
            lines[cells[0]] = " | ".join(cells[2:]).strip("`").replace("\\", "")
    return lines


@pytest.mark.parametrize("name", SHELLS)
def test_the_readme_line_hooks_its_shell_before_the_binary_is_on_path(tarvik, name):
    if not shutil.which(name):
        pytest.skip(f"{name} is not installed")
    # Where `make install` puts tarvik by default, with PATH not (yet) holding it.
    place = tarvik.home / ".local/bin"
    place.mkdir(parents=True)
    (place / "tarvik").symlink_to(os.path.realpath(BIN))
    done = subprocess.run([*RUN[name], f"{readme_lines()[name]}\n{NAME_FUNCTIONS[name]}"], capture_output=True,
                          env=dict(tarvik.env, PATH="/usr/bin:/bin"), cwd=tarvik.home, timeout=PATIENCE)
    assert names_the_functions(done.stdout), done
