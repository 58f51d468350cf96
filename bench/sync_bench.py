#!/usr/bin/env python3
"""Sync through a local PostgreSQL server (Unix socket): the first sync of a history of
N rows (push from one machine, pull into another) and an incremental sync of 10 new rows.
Writes the section "## Sync" of bench/results.md (replacing an older one).

    python3 bench/sync_bench.py [--rows 100000] [--rounds 5] [--tarvik build/tarvik]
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
    parser.add_argument("--output", default=str(BENCH_DIR / "results.md"))
    args = parser.parse_args()

    server = Server()
    base = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-sync-bench-"))
    try:
        pushes, pulls, small_pushes, small_pulls = [], [], [], []
        for round_number in range(args.rounds):
            server.reset()
            one = Machine(base, f"one{round_number}", server.url(), args.tarvik)
            two = Machine(base, f"two{round_number}", server.url(), args.tarvik)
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
    finally:
        server.close()
        subprocess.run(["rm", "-rf", str(base)])

    def ms(values):
        value = statistics.median(values) * 1000
        return f"{value / 1000:.2f} s" if value >= 1000 else f"{value:.1f} ms"

    def verdict(values, goal):
        return "yes" if statistics.median(values) <= goal else "**no**"

    rows = f"{args.rows:,}"
    section = (
        "\n## Sync\n\n"
        f"Taken on: {platform.machine()}, {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{time.strftime('%Y-%m-%d')} (`bench/sync_bench.py --rows {args.rows} --rounds {args.rounds}`): "
        "PostgreSQL 15 on a Unix socket of this machine (fsync off), medians; each figure is a whole\n"
        "`tarvik sync` process, connection, key check and sealing or opening included.\n\n"
        "| Figure | Time | Goal | Met |\n|---|---|---|---|\n"
        f"| first sync, push of {rows} rows | {ms(pushes)} | <= 5 s | {verdict(pushes, 5)} |\n"
        f"| first sync, pull of {rows} rows (substring index included) | {ms(pulls)} | <= 5 s | {verdict(pulls, 5)} |\n"
        f"| incremental sync, push of 10 new rows | {ms(small_pushes)} | <= 100 ms | {verdict(small_pushes, 0.1)} |\n"
        f"| incremental sync, pull of 10 new rows | {ms(small_pulls)} | <= 100 ms | {verdict(small_pulls, 0.1)} |\n")
    print(section)
    old = pathlib.Path(args.output).read_text() if os.path.exists(args.output) else ""
    start = old.find("\n## Sync\n")
    if start >= 0:
        end = old.find("\n## ", start + 1)
        old = old[:start] + (old[end:] if end >= 0 else "\n")
    pathlib.Path(args.output).write_text(old.rstrip("\n") + "\n" + section)


if __name__ == "__main__":
    main()
