"""The hooks among the user's own shell set-up: strict modes, the user's own hooks and
prompt commands, loading twice, a binary not on PATH, vi key maps, and the line that
loads the hook. Driven in real shells through the harness of test_shells.py."""
import os
import shlex
import shutil
import time

import pytest

from conftest import BIN
from test_shells import FISH_SETUP, ROW_TIMEOUT, bin_dir, shell, wait_picker  # noqa: F401 (fixtures)

# (shell, lines typed before the hook (fish has it from the start), lines after it,
# commands run, the rows (text, exit status) expected, the lines the user's own hooks
# leave in `marks` while those commands run).
USER_SETUP = [
    ("bash", ["set -u", "trap 'echo \"debug $BASH_COMMAND\" >> marks' DEBUG"], [],
     ["false", "echo one"], [("false", 1), ("echo one", 0)],
     ["debug false", "debug echo one"]),
    # The shared-history recipe, after the hook line: `history -r` reads what other shells
    # wrote, and its status would hide the command's.
    ("bash", ["PROMPT_COMMAND='echo prompt >> marks'"],
     ['PROMPT_COMMAND="history -a; history -c; history -r; $PROMPT_COMMAND"'],
     ["", "false", "", "echo one"], [("false", 1), ("echo one", 0)],
     ["prompt"] * 4),
    ("zsh", ["setopt nounset", "precmd() { echo precmd >> marks }", "preexec() { echo \"preexec $1\" >> marks }"],
     ["late() { echo late >> marks }; precmd_functions+=(late)"],
     ["false", "", "echo one"], [("false", 1), ("echo one", 0)],
     ["preexec false", "precmd", "late", "precmd", "late", "preexec echo one", "precmd", "late"]),
    ("fish", ["function mine --on-event fish_postexec; echo \"mine $argv\" >> marks; end"], [],
     ["false", "", "echo one"], [("false", 1), ("echo one", 0)],
     ["mine false", "mine echo one"]),
]


@pytest.mark.parametrize("name, before, after, commands, rows, marks", USER_SETUP,
                         ids=["bash-strict-debug-trap", "bash-shared-history", "zsh-nounset-hooks", "fish-handler"])
def test_the_users_own_set_up_keeps_working_and_rows_keep_their_status(
        shell, tarvik, tmp_path, name, before, after, commands, rows, marks):
    work = tmp_path / "work"
    work.mkdir()
    sh = shell(name)
    sh.run(f"cd {work}")
    for line in before:
        sh.run(line)
    sh.hook()
    for line in after:
        sh.run(line)
    setup_rows = 1 + len(before) + len(after) if name == "fish" else len(after)
    sh.wait_rows(setup_rows)
    sh.wait_prompt()
    (work / "marks").write_text("")
    if name == "bash" and after:
        # Another shell's command, as its `history -a` leaves it in the shared file.
        with open(tarvik.home / ".bash_history", "a") as history:
            history.write("echo from-another-shell\n")
    for line in commands:
        sh.run(line)
    recorded = sh.wait_rows(setup_rows + len(rows), "command, exit_code")[setup_rows:]
    assert recorded == [(text.encode(), status) for text, status in rows]
    sh.wait_prompt()
    # The user's DEBUG trap sees the prompt commands too, the hook's among them.
    seen = [line for line in (work / "marks").read_text().splitlines() if "__tarvik" not in line]
    assert seen == marks
    assert "unbound" not in sh.term.text() and "parameter not set" not in sh.term.text()


@pytest.mark.parametrize("name", ["bash", "zsh", "fish"])
def test_loading_twice_changes_nothing(shell, name):
    reload = "tarvik init fish | source" if name == "fish" else f'eval "$(tarvik init {name})"'
    sh = shell(name)
    sh.hook()
    sh.run("echo one")
    sh.wait_rows(1)
    sh.run(reload)
    sh.wait_rows(2)
    # Time at the prompt is no part of the next command.
    sh.wait_prompt()
    idle = time.monotonic()
    time.sleep(1.0)
    sh.run("echo two")
    rows = sh.wait_rows(3, "command, duration, session")
    assert [row[0] for row in rows] == [b"echo one", reload.encode(), b"echo two"]
    assert rows[2][1] < (time.monotonic() - idle) * 1000 - 1000, rows
    assert len({row[2] for row in rows}) == 1


def fish_quote(word):
    return "'" + word.replace("\\", "\\\\").replace("'", "\\'") + "'"


@pytest.mark.parametrize("name", ["bash", "zsh", "fish"])
def test_the_hook_calls_the_binary_that_printed_it_wherever_it_is(shell, tmp_path, name):
    # Not on PATH, in a directory whose name needs quoting in every shell.
    place = tmp_path / "it's a $HOME \\ dir"
    place.mkdir()
    binary = place / "tarvik"
    shutil.copy(os.path.realpath(BIN), binary)
    line = {"bash": f'eval "$({shlex.quote(str(binary))} init bash)"',
            "zsh": f'eval "$({shlex.quote(str(binary))} init zsh)"',
            "fish": f"{fish_quote(str(binary))} init fish | source"}[name]
    argv = ["fish", "-i", "-C", FISH_SETUP] if name == "fish" else None
    sh = shell(name, argv=argv, env={"PATH": "/usr/bin:/bin"})
    sh.run(line)
    sh.run("echo one")
    assert sh.wait_commands(1) == ["echo one"]
    sh.wait_prompt()
    sh.term.send_keys("C-r")
    wait_picker(sh, "")
    sh.term.send_keys("Enter")
    sh.wait_prompt("echo one")


# (shell, lines that switch the key map after the hook line, and for a vi command map the
# text that the prompt shows once Escape has switched to it).
KEYMAPS = [
    ("bash", [], None),
    ("bash", ["set -o vi", "bind 'set show-mode-in-prompt on'"], None),
    ("bash", ["set -o vi", "bind 'set show-mode-in-prompt on'"], "(cmd)"),
    ("zsh", ["bindkey -e"], None),
    ("zsh", ["bindkey -v"], None),
    ("zsh", ["bindkey -v; zle-keymap-select() { PS1=\"$KEYMAP\\$ \"; zle reset-prompt }; zle -N zle-keymap-select"],
     "vicmd$"),
    ("fish", [], None),
    ("fish", ["fish_vi_key_bindings"], None),
    ("fish", ["fish_vi_key_bindings"], "[N]"),
]


def editing(rows):
    """True when the last used row is an empty prompt, with the key map shown or not."""
    last = [row for row in rows if row.strip()][-1]
    return last.replace("(ins)", "").replace("[I]", "").split() == ["$"]


@pytest.mark.parametrize("name, switch, normal", KEYMAPS,
                         ids=["bash-emacs", "bash-vi-insert", "bash-vi-command", "zsh-emacs", "zsh-viins",
                              "zsh-vicmd", "fish-default", "fish-vi-insert", "fish-vi-default"])
def test_ctrl_r_opens_the_picker_in_every_key_map(shell, name, switch, normal):
    sh = shell(name)
    sh.hook()
    sh.run("echo picked-one")
    sh.wait_rows(1)
    # The prompt may show the key map, so each line is typed once the one before is stored.
    for count, line in enumerate(switch, 2):
        sh.term.type_text(line)
        sh.term.send_keys("Enter")
        sh.wait_rows(count)
    if normal:
        # An Escape typed before the line editor starts may be taken with the next key.
        sh.term.wait_for(lambda rows: editing(rows), timeout=ROW_TIMEOUT)
        sh.term.send_keys("Escape")
        sh.term.wait_for(normal, timeout=ROW_TIMEOUT)
    sh.term.send_keys("C-r")
    wait_picker(sh, "")
    sh.term.type_text("picked")
    wait_picker(sh, "picked")
    sh.term.send_keys("Enter")
    sh.term.wait_for(lambda rows: "echo picked-one" in [row for row in rows if row.strip()][-1],
                     timeout=ROW_TIMEOUT)
    sh.term.send_keys("Enter")
    assert sh.wait_commands(2 + len(switch))[-1] == "echo picked-one"


def test_fish_does_not_record_the_line_that_loads_the_hook(shell):
    sh = shell("fish", argv=["fish", "-i", "-C", FISH_SETUP])
    sh.run("tarvik init fish | source")
    sh.run("echo one")
    assert sh.wait_commands(1) == ["echo one"]
