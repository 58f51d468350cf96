"""What the hooks store: the line as each shell keeps it, whole, once for every run, and
nothing that the user asked the shell to keep out of its history. Driven in real shells
through the harness of test_shells.py."""
import pytest

from test_shells import FISH_SETUP, ROW_TIMEOUT, bin_dir, shell, wait_picker  # noqa: F401 (fixtures)

# (shell, lines typed as one command, the text stored, what it leaves in the file `out`).
# Lines start with digits and spaces; bash keeps a here-document's lines and joins a loop
# with cmdhist; zsh keeps the newlines preexec sees; fish keeps a quoted string's lines.
MULTILINE = [
    ("bash", ["cat > out <<EOF", "42 is the answer", "    indented", "EOF"],
     "cat > out <<EOF\n42 is the answer\n    indented\nEOF", b"42 is the answer\n    indented\n"),
    ("bash", ["for i in 1 2; do", "echo \"7 $i\"; done > out"],
     "for i in 1 2; do echo \"7 $i\"; done > out", b"7 1\n7 2\n"),
    ("zsh", ["cat > out <<EOF", "42 is the answer", "    indented", "EOF"],
     "cat > out <<EOF\n42 is the answer\n    indented\nEOF", b"42 is the answer\n    indented\n"),
    ("zsh", ["for i in 1 2; do", "echo \"7 $i\"; done > out"],
     "for i in 1 2; do\necho \"7 $i\"; done > out", b"7 1\n7 2\n"),
    ("fish", ["printf '%s\\n' 'first", "42 is the answer", "    indented' > out"],
     "printf '%s\\n' 'first\n42 is the answer\n    indented' > out", b"first\n42 is the answer\n    indented\n"),
]


@pytest.mark.parametrize("name, lines, stored, written", MULTILINE,
                         ids=["bash-heredoc", "bash-loop", "zsh-heredoc", "zsh-loop", "fish-string"])
def test_a_command_over_lines_is_stored_as_the_shell_keeps_it_and_comes_back_whole(
        shell, tmp_path, name, lines, stored, written):
    work = tmp_path / "work"
    work.mkdir()
    sh = shell(name)
    sh.hook()
    sh.run(f"cd {work}")
    sh.run_lines(lines)
    assert sh.wait_rows(2, "command")[1] == (stored.encode(),)
    assert (work / "out").read_bytes() == written
    (work / "out").unlink()

    # Picked with Ctrl+R, it runs as it ran the first time, and is stored the same again.
    sh.wait_prompt()
    sh.term.send_keys("C-r")
    wait_picker(sh, "")
    sh.term.type_text("answer" if "answer" in stored else "7 $i")
    sh.term.wait_for(lambda rows: f"cd {work}" not in "\n".join(rows[:-1]), timeout=ROW_TIMEOUT)
    sh.term.send_keys("Enter")
    # fish draws the lines after the first one below the first, past the prompt.
    first, *rest = stored.split("\n")
    edit_line = ["$ " + first] + [("  " if name == "fish" else "") + line for line in rest]
    sh.term.wait_for(lambda rows: [row for row in rows if row.strip()][-len(edit_line):] == edit_line,
                     timeout=ROW_TIMEOUT)
    sh.term.send_keys("Enter")
    assert sh.wait_rows(3, "command")[2] == (stored.encode(),)
    assert (work / "out").read_bytes() == written


# A key (C-x) that fills the edit line with a command of over 128 KiB, which no argument
# vector could hold, so that the hook must hand it over on standard input. fish also runs
# it at once: it takes seconds to draw so long a line.
LONG_TEXT = ": " + "0" * 140_000
LONG_LINE_KEY = {
    "bash": "bind -x '\"\\C-x\": READLINE_LINE=\": $(printf %0140000d 0)\"'",
    "zsh": "fill() { BUFFER=\": ${(l:140000::0:)}\" }; zle -N fill; bindkey '^X' fill",
    "fish": "bind \\cx 'commandline -r \": \"(string repeat -n 140000 0); commandline -f execute'",
}


@pytest.mark.parametrize("name", ["bash", "zsh", "fish"])
def test_a_command_over_128_kib_is_stored_whole(shell, name):
    sh = shell(name)
    sh.hook()
    sh.run(LONG_LINE_KEY[name])
    sh.wait_rows(1)
    sh.wait_prompt()
    sh.term.send_keys("C-x")
    if name != "fish":
        sh.term.wait_for(lambda rows: "0" * 90 in "\n".join(rows), timeout=ROW_TIMEOUT)
        sh.term.send_keys("Enter")
    assert sh.wait_rows(2, "command")[1] == (LONG_TEXT.encode(),)


# (shell, environment, lines typed before the hook, lines typed after it, commands stored).
# A repeat is a run of its own; a line kept out of the history on purpose is not stored.
# Each list ends with a command that is stored, so that nothing is waited for in vain.
KEPT_OUT = [
    ("bash", {"HISTCONTROL": "ignoredups"}, [], ["true", "true", "false", "false"],
     ["true", "true", "false", "false"]),
    ("bash", {"HISTCONTROL": "erasedups"}, [], ["true", "false", "true", "true"],
     ["true", "false", "true", "true"]),
    ("bash", {"HISTCONTROL": "ignorespace"}, [], [" echo hidden", "true", " true", "echo end"],
     ["true", "echo end"]),
    ("bash", {"HISTIGNORE": "echo secret*:true"}, [], ["echo secret-1", "true", "true", "echo end"],
     ["echo end"]),
    # With both, bash leaves no trace that tells a repeat from a hidden line: privacy wins.
    ("bash", {"HISTCONTROL": "ignoreboth"}, [], ["true", "true", " true", " echo hidden", "echo end"],
     ["true", "echo end"]),
    ("zsh", {}, ["setopt hist_ignore_dups hist_ignore_all_dups"], ["true", "true", "false", "true"],
     ["true", "true", "false", "true"]),
    ("zsh", {}, ["setopt hist_ignore_space"], [" echo hidden", "true", " true", "echo end"],
     ["true", "echo end"]),
    ("zsh", {}, ["zshaddhistory() { [[ $1 != *secret* ]] }"], ["echo secret-1", "true", "echo end"],
     ["true", "echo end"]),
    ("zsh", {}, [], ["autoload -Uz add-zsh-hook; no2() { [[ $1 != *secret* ]] }",
                     "add-zsh-hook zshaddhistory no2", "echo secret-2", "echo end"],
     ["autoload -Uz add-zsh-hook; no2() { [[ $1 != *secret* ]] }", "add-zsh-hook zshaddhistory no2",
      "echo end"]),
    ("fish", {}, [], ["true", "true", " echo hidden", "echo end"], ["true", "true", "echo end"]),
    ("fish", {}, [], ["set -g fish_private_mode 1", "echo private", "set -e fish_private_mode", "echo end"],
     ["set -g fish_private_mode 1", "echo end"]),
]


@pytest.mark.parametrize("name, env, before, after, stored", KEPT_OUT,
                         ids=["bash-ignoredups", "bash-erasedups", "bash-ignorespace", "bash-histignore",
                              "bash-ignoreboth", "zsh-ignore-dups", "zsh-ignore-space", "zsh-addhistory",
                              "zsh-addhistory-hook", "fish-space", "fish-private"])
def test_every_run_is_stored_but_no_line_kept_out_of_the_history(shell, name, env, before, after, stored):
    sh = shell(name, env=env)
    for line in before:
        sh.run(line)
    sh.hook()
    for line in after:
        sh.run(line)
    assert sh.wait_commands(len(stored)) == stored


def test_fish_in_private_mode_stores_nothing(shell):
    sh = shell("fish", argv=["fish", "--private", "-i", "-C", FISH_SETUP + "; tarvik init fish | source"])
    for line in ["echo private", "true", "set -e fish_private_mode", "echo end"]:
        sh.run(line)
    assert sh.wait_commands(1) == ["echo end"]
