"""`tarvik init`: the usage line, the names it refuses, and the hook scripts it prints."""
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, NOBODY_UID

USAGE = b"Usage: tarvik init [bash|zsh|fish]\n"

# The record call, which `tarvik record` parses, and the Ctrl+R handler of each script.
RECORD_CALL = """\
tarvik record \\
    --command "$cmd" \\
    --cwd "$PWD" \\
    --exit-code $exit_code \\
    --duration $duration \\
    --hostname "$HOSTNAME" \\
    --session "$__tarvik_session" \\
    --shell "bash"
"""
UNCHANGED = {
    "bash": [
        "# tarvik bash integration\nif [ -n \"$BASH_VERSION\" ]; then\n"
        "    export __tarvik_session=\"$(head -c 16 /dev/urandom | base64 | tr -d '/+')\"\n\n",
        "".join("        " + line + "\n" for line in RECORD_CALL.splitlines()),
        "    if [[ -z \"$PROMPT_COMMAND\" ]]; then\n"
        "        PROMPT_COMMAND=\"__tarvik_precmd\"\n"
        "    else\n"
        "        PROMPT_COMMAND=\"__tarvik_precmd; $PROMPT_COMMAND\"\n"
        "    fi\n",
        "    trap '__tarvik_preexec' DEBUG\n\n"
        "    # Interactive Search Binding (Ctrl+R)\n"
        "    __tarvik_search() {\n"
        "        local output\n"
        "        output=$(tarvik search -i)\n"
        "        if [ -n \"$output\" ]; then\n"
        "            READLINE_LINE=\"$output\"\n"
        "            READLINE_POINT=${#output}\n"
        "        fi\n",
        "    bind -x '\"\\C-r\": __tarvik_search'\nfi\n",
    ],
    "zsh": [
        "# tarvik zsh integration\n"
        "export __tarvik_session=\"$(head -c 16 /dev/urandom | base64 | tr -d '/+')\"\n\n"
        "__tarvik_preexec() {\n"
        "    __tarvik_start_time=$(($(date +%s%N)/1000000))\n"
        "}\n\n"
        "__tarvik_precmd() {\n"
        "    local exit_code=$?\n",
        "    local cmd=$(fc -ln -1)\n\n"
        + "".join("    " + line + "\n" for line in RECORD_CALL.replace('"$HOSTNAME"', '"$HOST"')
                  .replace('"bash"', '"zsh"').splitlines())
        + "        \n"
        "    unset __tarvik_start_time\n"
        "}\n\n"
        "autoload -Uz add-zsh-hook\n"
        "add-zsh-hook preexec __tarvik_preexec\n"
        "add-zsh-hook precmd __tarvik_precmd\n\n"
        "# Interactive Search Binding (Ctrl+R)\n"
        "__tarvik_search_widget() {\n"
        "    local output\n"
        "    # Ensure tty is available for TUI, while capturing stdout\n"
        "    output=$(tarvik search -i < $TTY)\n"
        "    if [[ -n \"$output\" ]]; then\n"
        "        BUFFER=\"$output\"\n"
        "        CURSOR=${#BUFFER}\n"
        "    fi\n"
        "    zle reset-prompt\n"
        "}\n"
        "zle -N __tarvik_search_widget\n"
        "bindkey '^R' __tarvik_search_widget\n",
    ],
    "fish": [
        "# tarvik fish integration\n",
        "\n\nfunction __tarvik_preexec --on-event fish_preexec\n"
        "    set -gx __tarvik_start_time (date +%s%N)\n"
        "end\n\n"
        "function __tarvik_postexec --on-event fish_postexec\n"
        "    set -l exit_code $status\n"
        "    set -l duration 0\n"
        "    if set -q __tarvik_start_time\n"
        "        set -l now (date +%s%N)\n"
        "        set duration (math \"($now - $__tarvik_start_time) / 1000000\")\n"
        "    end\n\n"
        + "".join("    " + line + "\n" for line in RECORD_CALL.replace('"$cmd"', '"$argv"')
                  .replace('"$HOSTNAME"', '"$hostname"').replace('"bash"', '"fish"').splitlines())
        + "        \n"
        "    set -e __tarvik_start_time\n"
        "end\n\n"
        "function __tarvik_search\n"
        "    set cmd (tarvik search -i)\n"
        "    if test -n \"$cmd\"\n"
        "        commandline -r \"$cmd\"\n"
        "    end\n"
        "    commandline -f repaint\n"
        "end\n"
        "bind \\cr __tarvik_search\n",
    ],
}
# The lines that hold nothing but spaces, in their order.
SPACE_LINES = {"bash": [8, 8, 12, 4], "zsh": [8], "fish": [8]}
SYNTAX_CHECK = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}


def test_no_name_prints_the_usage_line(tarvik):
    result = tarvik.run("init")
    assert (result.status, result.out, result.err) == (1, USAGE, b"")


@pytest.mark.parametrize("name", ["ksh", "", "Bash", "ZSH", "--help", "bash ", "fis"])
def test_any_other_name_is_refused_on_stderr(tarvik, name):
    result = tarvik.run("init", name)
    assert (result.status, result.out) == (1, b"")
    assert result.err == b"Unsupported shell: " + name.encode() + b". Supported: bash, zsh, fish\n"


@pytest.mark.parametrize("name", UNCHANGED)
def test_each_script_keeps_its_text_and_prints_each_percent_sign_once(tarvik, name, tmp_path):
    result = tarvik.run("init", name)
    assert (result.status, result.err) == (0, b"")
    script = result.out.decode()
    position = 0
    for part in UNCHANGED[name]:
        found = script.find(part, position)
        assert found >= position, f"missing or out of order:\n{part}"
        position = found + len(part)
    assert script.endswith(UNCHANGED[name][-1]) and not script.endswith("\n\n")
    assert "date +%s%N" in script and "%%" not in script and "\t" not in script
    assert [len(line) for line in script.split("\n") if line and not line.strip()] == SPACE_LINES[name]
    path = tmp_path / f"hook.{name}"
    path.write_text(script)
    if shutil.which(SYNTAX_CHECK[name][0]):
        check = subprocess.run([*SYNTAX_CHECK[name], str(path)], capture_output=True)
        assert check.returncode == 0, check.stderr


@pytest.mark.parametrize("name", UNCHANGED)
def test_extra_words_are_ignored_and_the_store_is_never_touched(tarvik, tmp_path, name):
    alone = tarvik.run("init", name)
    assert tarvik.run("init", name, "extra", "--help").out == alone.out
    assert not (tarvik.home / ".local").exists()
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
    for name in UNCHANGED:
        assert tarvik.run("init", name).out.replace(b"%", b"%%") + b"\0" in data, name
