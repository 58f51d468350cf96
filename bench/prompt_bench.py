#!/usr/bin/python3
"""Runs one interactive shell on a terminal of its own and types COMMANDS lines at it
(`true`, as fast as it reads them), then `exit`; returns when the shell has exited.

bench/run.py times this with and without the hook, alternately, so that the difference
divided by the number of commands is what the hook costs each prompt, background records
included (they keep running after the shell is gone, as they would beside a user).

    prompt_bench.py SHELL hook|plain TARVIK COMMANDS [slow-sync]
    prompt_bench.py settle

`settle` returns once no tarvik process of this HOME runs (the records of bash and zsh,
fish's watcher): run before each timed run, it keeps the records of one run from going on
beside the next (a user types slower than this script, and a backlog of hundreds of records
is no prompt's state). Other users of the machine's tarvik processes are not waited for.

With slow-sync the shell and everything it starts run under strace, which makes each
fsync and fdatasync take 200 ms more (only those calls stop in the tracer). The tracer runs
beside the shell (-D) and holds the terminal until the last record is done, so the run
ends when the shell has exited, not when the terminal closes.
"""
import os
import pty
import select
import sys
import time

# How each shell starts without start-up files, and loads (or only prints) the hook.
START = {
    "bash": ["bash", "--norc", "--noprofile", "-i"],
    "zsh": ["zsh", "-f", "-i"],
    "fish": ["fish", "-i"],
}
LOAD = {
    "bash": ('eval "$({tarvik} init bash)"', '{tarvik} init bash >/dev/null'),
    "zsh": ('eval "$({tarvik} init zsh)"', '{tarvik} init zsh >/dev/null'),
    "fish": ('{tarvik} init fish | source', '{tarvik} init fish >/dev/null'),
}
SLOW_SYNC = ["strace", "-D", "--seccomp-bpf", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync,fdatasync",
             "-e", "inject=fsync,fdatasync:delay_exit=200000"]
FISH_QUIET = "set -g fish_greeting; function fish_prompt; echo -n '$ '; end; set -g fish_autosuggestion_enabled 0"


def settle():
    home = b"HOME=" + os.environb.get(b"HOME", b"") + b"\0"
    while True:
        running = False
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read()
                name = fields[fields.find("(") + 1:fields.rfind(")")]
                state = fields[fields.rfind(")") + 2:][:1]
                if name != "tarvik" or state == "Z":
                    continue
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if home not in environ.read():
                        continue
            except (OSError, ValueError):
                continue
            running = True
            break
        if not running:
            return
        time.sleep(0.01)


def main():
    if sys.argv[1:] == ["settle"]:
        settle()
        return
    shell, variant, tarvik, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    argv = (SLOW_SYNC if sys.argv[5:] == ["slow-sync"] else []) + START[shell]
    hooked, plain = LOAD[shell]
    lines = [(hooked if variant == "hook" else plain).format(tarvik=tarvik)]
    if shell == "fish":
        lines.insert(0, FISH_QUIET)
    lines += ["true"] * count + ["exit"]
    typed = ("\n".join(lines) + "\n").encode()

    env = dict(os.environ, TERM="xterm", PS1="$ ")
    # The terminal is the shell's controlling one, so that it runs with job control.
    pid, main_fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    os.set_blocking(main_fd, False)
    idle = 0.0
    while True:
        wanted = [main_fd] if typed else []
        readable, writable, _ = select.select([main_fd], wanted, [], 0.005)
        if not readable and not writable:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                sys.exit(os.waitstatus_to_exitcode(status))
            idle += 0.005
            if idle > 60:
                os.kill(pid, 9)
                sys.exit("the shell stopped reading")
            continue
        idle = 0.0
        if writable:
            try:
                typed = typed[os.write(main_fd, typed[:1024]):]
            except BlockingIOError:
                pass
        if readable:
            try:
                if not os.read(main_fd, 65536):
                    break
            except OSError:  # the terminal is gone with the shell
                break
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))


if __name__ == "__main__":
    main()
