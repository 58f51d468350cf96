/*
 * Picks a hook script by shell name and prints it for that shell to evaluate. Once loaded, a
 * script makes one random session id, notes a start time before a command runs, and afterwards
 * hands the command, directory, exit code and duration in milliseconds to "tarvik record". The
 * start time lives in a shell variable that links the two hooks, so it is cleared after recording
 * and cannot leak into the next prompt. Ctrl+R runs "tarvik search -i" and puts its output on the
 * command line for editing; empty output leaves the typed line as it was.
 */
#include "hookweave.h"

#include <cstdio>
#include <cstring>

namespace {

// Each text is the format of one printf call, so every percent sign is doubled.

const char kBashScript[] =
    "# tarvik bash integration\n"
    "if [ -n \"$BASH_VERSION\" ]; then\n"
    "    export __tarvik_session=\"$(head -c 16 /dev/urandom | base64 | tr -d '/+')\"\n"
    "\n"
    "    __tarvik_preexec() {\n"
    "        # The DEBUG trap runs before every simple command, those of the prompt command and\n"
    "        # of key bindings too: only the first command read after the prompt starts the clock.\n"
    "        if [ -n \"${__tarvik_prompt_entry+set}\" ] && [ -z \"$__tarvik_start_time\" ]; then\n"
    "            __tarvik_start_time=${EPOCHREALTIME//[!0-9]/}000\n"
    "            [ -n \"$EPOCHREALTIME\" ] || __tarvik_start_time=$(date +%%s%%N)\n"
    "        fi\n"
    "    }\n"
    "\n"
    "    __tarvik_precmd() {\n"
    "        local exit_code=$?\n"
    "        # A line went into the history since the prompt only if the last entry, number and\n"
    "        # text, changed: not for an empty line, a line kept out of the history or the line\n"
    "        # that loaded this script. The text is read without the time stamp of HISTTIMEFORMAT.\n"
    "        local entry=$(HISTTIMEFORMAT= history 1)\n"
    "        if [ -z \"${__tarvik_prompt_entry+set}\" ] || [ \"$entry\" = \"$__tarvik_prompt_entry\" ]; then\n"
    "            unset __tarvik_start_time __tarvik_prompt_entry\n"
    "            return 0\n"
    "        fi\n"
    "        local duration=0\n"
    "        if [ -n \"$__tarvik_start_time\" ]; then\n"
    "            local now=${EPOCHREALTIME//[!0-9]/}000\n"
    "            [ -n \"$EPOCHREALTIME\" ] || now=$(date +%%s%%N)\n"
    "            duration=$(( (now - __tarvik_start_time) / 1000000 ))\n"
    "        fi\n"
    "        \n"
    "        local cmd=$(sed -e 's/^[ ]*[0-9]*[ ]*//' <<< \"$entry\")\n"
    "        \n"
    "        tarvik record \\\n"
    "            --command \"$cmd\" \\\n"
    "            --cwd \"$PWD\" \\\n"
    "            --exit-code $exit_code \\\n"
    "            --duration $duration \\\n"
    "            --hostname \"$HOSTNAME\" \\\n"
    "            --session \"$__tarvik_session\" \\\n"
    "            --shell \"bash\"\n"
    "            \n"
    "        unset __tarvik_start_time __tarvik_prompt_entry\n"
    "    }\n"
    "\n"
    "    if [[ -z \"$PROMPT_COMMAND\" ]]; then\n"
    "        PROMPT_COMMAND=\"__tarvik_precmd\"\n"
    "    else\n"
    "        PROMPT_COMMAND=\"__tarvik_precmd; $PROMPT_COMMAND\"\n"
    "    fi\n"
    "    # Last, after any earlier prompt commands: the history as the next line will find it.\n"
    "    PROMPT_COMMAND+=$'\\n__tarvik_prompt_entry=$(HISTTIMEFORMAT= history 1)'\n"
    "    \n"
    "    trap '__tarvik_preexec' DEBUG\n"
    "\n"
    "    # Interactive Search Binding (Ctrl+R)\n"
    "    __tarvik_search() {\n"
    "        local output\n"
    "        output=$(tarvik search -i)\n"
    "        if [ -n \"$output\" ]; then\n"
    "            READLINE_LINE=\"$output\"\n"
    "            READLINE_POINT=${#output}\n"
    "        fi\n"
    "        # The binding passed through the DEBUG trap; the command run next starts the clock.\n"
    "        unset __tarvik_start_time\n"
    "    }\n"
    "    bind -x '\"\\C-r\": __tarvik_search'\n"
    "fi\n";

// The exit code is saved first, because any later command in the hook would overwrite $?. Both
// times are cut to milliseconds before they are subtracted: a start of 5000900000 ns and an end of
// 5002100000 ns become 5000 and 5002, so the duration is 2. The unset at the end is what lets the
// early return recognise an empty line; without it, pressing Enter alone would record the last
// command again.
const char kZshScript[] =
    "# tarvik zsh integration\n"
    "export __tarvik_session=\"$(head -c 16 /dev/urandom | base64 | tr -d '/+')\"\n"
    "\n"
    "__tarvik_preexec() {\n"
    "    __tarvik_start_time=$(($(date +%%s%%N)/1000000))\n"
    "}\n"
    "\n"
    "__tarvik_precmd() {\n"
    "    local exit_code=$?\n"
    "    # No preexec since the last prompt: nothing ran (an empty line, or the first prompt).\n"
    "    [ -n \"$__tarvik_start_time\" ] || return 0\n"
    "    local now=$(($(date +%%s%%N)/1000000))\n"
    "    local duration=$((now - __tarvik_start_time))\n"
    "\n"
    "    local cmd=$(fc -ln -1)\n"
    "\n"
    "    tarvik record \\\n"
    "        --command \"$cmd\" \\\n"
    "        --cwd \"$PWD\" \\\n"
    "        --exit-code $exit_code \\\n"
    "        --duration $duration \\\n"
    "        --hostname \"$HOST\" \\\n"
    "        --session \"$__tarvik_session\" \\\n"
    "        --shell \"zsh\"\n"
    "        \n"
    "    unset __tarvik_start_time\n"
    "}\n"
    "\n"
    "autoload -Uz add-zsh-hook\n"
    "add-zsh-hook preexec __tarvik_preexec\n"
    "add-zsh-hook precmd __tarvik_precmd\n"
    "\n"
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
    "bindkey '^R' __tarvik_search_widget\n";

// Here the start time stays in nanoseconds and is divided only after the subtraction. Inside the
// if block, duration is set without -l so that it changes the variable declared above; with -l the
// new value would vanish at the block's end and 0 would be recorded. With no start time the
// command is still recorded, with duration 0. The repaint redraws the prompt after the search has
// used the terminal.
const char kFishScript[] =
    "# tarvik fish integration\n"
    "set -gx __tarvik_session (head -c 16 /dev/urandom | base64 | tr -d '/+')\n"
    "\n"
    "function __tarvik_preexec --on-event fish_preexec\n"
    "    set -gx __tarvik_start_time (date +%%s%%N)\n"
    "end\n"
    "\n"
    "function __tarvik_postexec --on-event fish_postexec\n"
    "    set -l exit_code $status\n"
    "    set -l duration 0\n"
    "    if set -q __tarvik_start_time\n"
    "        set -l now (date +%%s%%N)\n"
    "        set duration (math \"($now - $__tarvik_start_time) / 1000000\")\n"
    "    end\n"
    "\n"
    "    tarvik record \\\n"
    "        --command \"$argv\" \\\n"
    "        --cwd \"$PWD\" \\\n"
    "        --exit-code $exit_code \\\n"
    "        --duration $duration \\\n"
    "        --hostname \"$hostname\" \\\n"
    "        --session \"$__tarvik_session\" \\\n"
    "        --shell \"fish\"\n"
    "        \n"
    "    set -e __tarvik_start_time\n"
    "end\n"
    "\n"
    "function __tarvik_search\n"
    "    set cmd (tarvik search -i)\n"
    "    if test -n \"$cmd\"\n"
    "        commandline -r \"$cmd\"\n"
    "    end\n"
    "    commandline -f repaint\n"
    "end\n"
    "bind \\cr __tarvik_search\n";

}  // namespace

// The name is settled before anything is printed, so a false result leaves stdout untouched. The
// name must not be null, since strcmp reads it at once.
bool hookweave_init(const char* shell) {
    const char* script = nullptr;
    if (strcmp(shell, "bash") == 0) {
        // The order inside PROMPT_COMMAND matters: the precmd hook goes first to see the user's
        // $?, and the history snapshot last. Between them the snapshot variable is unset, which
        // keeps the DEBUG trap from starting the clock on other prompt commands. An EPOCHREALTIME
        // of 1700000000.250000 loses its point and gains three zeros, giving 1700000000250000000,
        // the same nanosecond scale as the date fallback.
        script = kBashScript;
    } else if (strcmp(shell, "zsh") == 0) {
        // Passing through printf turns "+%%s%%N" into "+%s%N"; a single percent sign in a script
        // would start a conversion that has no argument.
        script = kZshScript;
    } else if (strcmp(shell, "fish") == 0) {
        script = kFishScript;
    } else {
        return false;
    }
    // The script is its own format: it is one of the constant texts above, never input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    printf(script);
#pragma GCC diagnostic pop
    // True means that the name was known; the result of printf is not looked at.
    return true;
}
