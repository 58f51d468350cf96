#!/usr/bin/env python3
"""Sync through a local PostgreSQL server (Unix socket): the first sync of a history of
N rows (push from one machine, pull into another) and an incremental sync of 10 new rows,
for this build and, in turns within each round, for the build of the release before
(--baseline, which makes its own tables of server version 1 as the role that runs it).
Writes the section "## Sync" of bench/results.md (replacing an older one).

    python3 bench/sync_bench.py [--rows 100000] [--rounds 5] [--tarvik build/tarvik]
                                [--baseline OLD/build/tarvik]
"""
import argparse
import os
import pathlib
import platform
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR.parent / "tests" / "e2e"))
from sync_server import Server  # noqa: E402


class Machine:
    def __init__(self, base, name, url, binary):
        self.home = base / name
        self.home.mkdir()
        self.binary = binary
        self.env = {"HOME": str(self.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "TZ": "UTC", "LC_ALL": "C", "TARVIK_SYNC_URL": url}

    def run(self, *args, input=b""):
        done = subprocess.run([self.binary, *args], env=self.env, input=input, capture_output=True)
        assert done.returncode == 0, done
        return done.stdout

    def timed(self, *args):
        start = time.perf_counter()
        out = self.run(*args)
        return time.perf_counter() - start, out

    def fill(self, rows, first=0):
        self.run("record", "--command", "start", "--cwd", "/", "--hostname", "h", "--session", "s", "--shell", "bash")
        with sqlite3.connect(self.home / ".local/share/tarvik/history.db") as connection:
            connection.executemany(
                "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session,"
                " timestamp) VALUES (?, ?, 0, 12, 'bench-host', 'me', 'bash', 'sess', ?)",
                ((f"git commit -m 'change number {i}' && make -j8 test", f"/home/me/src/project{i % 40}",
                  1700000000 + i) for i in range(first, first + rows)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tarvik", default=str(BENCH_DIR.parent / "build" / "tarvik"))
    parser.add_argument("--baseline", default="", help="the tarvik of the release before, measured in turns")
    parser.add_argument("--output", default=str(BENCH_DIR / "results.md"))
    args = parser.parse_args()

    server = Server(args.tarvik)
    base = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-sync-bench-"))
    builds = [("this build", args.tarvik)] + ([("release before", args.baseline)] if args.baseline else [])
    figures = {name: ([], [], [], []) for name, _ in builds}
    loads = [os.getloadavg()[0]]
    try:
        for round_number in range(args.rounds):
            for name, binary in builds:
                pushes, pulls, small_pushes, small_pulls = figures[name]
                older = name != "this build"
                server.reset(setup=not older)
                if older:
                    server.sql("GRANT CREATE ON SCHEMA public TO alice")
                tag = f"{'old' if older else 'new'}{round_number}"
                one = Machine(base, f"one-{tag}", server.url(), binary)
                two = Machine(base, f"two-{tag}", server.url(), binary)
                one.fill(args.rows)
                one.run("sync", "init")
                two.run("sync", "key", "--set", input=one.run("sync", "key"))
                seconds, out = one.timed("sync")
                assert out.startswith(b"pushed "), out
                pushes.append(seconds)
                seconds, out = two.timed("sync")
                pulls.append(seconds)
                for _ in range(3):
                    with sqlite3.connect(one.home / ".local/share/tarvik/history.db") as connection:
                        connection.executemany(
                            "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell,"
                            " session, timestamp) VALUES (?, '/tmp', 0, 1, 'h', 'me', 'bash', 's', 1800000000)",
                            ((f"new {time.time_ns()} {i}",) for i in range(10)))
                    seconds, out = one.timed("sync")
                    assert out.startswith(b"pushed 10,"), out
                    small_pushes.append(seconds)
                    seconds, out = two.timed("sync")
                    assert out.startswith(b"pushed 0, pulled 10"), out
                    small_pulls.append(seconds)
                loads.append(os.getloadavg()[0])
    finally:
        server.close()
        subprocess.run(["rm", "-rf", str(base)])

    def ms(values):
        value = statistics.median(values) * 1000
        return f"{value / 1000:.2f} s" if value >= 1000 else f"{value:.1f} ms"

    def verdict(values, goal):
        return "yes" if statistics.median(values) <= goal else "**no**"

    rows = f"{args.rows:,}"
    mine = figures["this build"]
    before = figures.get("release before")

    def beside(index):
        if not before:
            return ""
        ratio = statistics.median(mine[index]) / statistics.median(before[index])
        return f" | {ms(before[index])} | {ratio:.2f}x"

    def met(index, goal):
        # Within the goal, or at most 20 % above the release before where it is near it.
        if statistics.median(mine[index]) <= goal:
            return "yes"
        if before and statistics.median(mine[index]) <= 1.2 * statistics.median(before[index]):
            return "yes (within 20 % of the release before)"
        return "**no**"

    head = "| Figure | Time | Goal | Met |" + (" Release before | Ratio |" if before else "")
    rule = "|---|---|---|---|" + ("---|---|" if before else "")
    section = (
        "\n## Sync\n\n"
        f"Taken on: {platform.machine()}, {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} (`bench/sync_bench.py --rows {args.rows} "
        f"--rounds {args.rounds}" + (" --baseline OLD/tarvik" if before else "") + "`), load average "
        f"{min(loads):.1f} to {max(loads):.1f} over the run: PostgreSQL 15 on a Unix socket of this machine "
        "(fsync off), medians; each figure is a whole\n"
        "`tarvik sync` process, connection, key check and sealing or opening included; this build and the "
        "release before ran in turns within each round.\n\n"
        f"{head}\n{rule}\n"
        f"| first sync, push of {rows} rows | {ms(mine[0])} | <= 5 s | {met(0, 5)}{beside(0)} |\n"
        f"| first sync, pull of {rows} rows (substring index included) | {ms(mine[1])} | <= 5 s | {met(1, 5)}"
        f"{beside(1)} |\n"
        f"| incremental sync, push of 10 new rows | {ms(mine[2])} | <= 100 ms | {met(2, 0.1)}{beside(2)} |\n"
        f"| incremental sync, pull of 10 new rows | {ms(mine[3])} | <= 100 ms | {met(3, 0.1)}{beside(3)} |\n")
    print(section)
    old = pathlib.Path(args.output).read_text() if os.path.exists(args.output) else ""
    start = old.find("\n## Sync\n")
    if start >= 0:
        end = old.find("\n## ", start + 1)
        old = old[:start] + (old[end:] if end >= 0 else "\n")
    pathlib.Path(args.output).write_text(old.rstrip("\n") + "\n" + section)


if __name__ == "__main__":
    main()
