#!/usr/bin/python3
"""The longest wait of a record beside a large import, and that no row is lost.

One process imports a generated bash history of 5M lines (2.5M commands, each after its
"#<seconds>" line) in its one transaction, while N shells record in a loop, one
foreground `tarvik record` after another, until the import has ended. Reports the wall
time of every record (the longest and the median), how many kept their row in the spool
because the lock stayed taken beyond their wait, and whether every row arrived: the rows
in the database plus those still in the spool, after one more command has moved the
spool in. The history is cached in bench/cache/; the section of bench/results.md with
this title is replaced.
"""
import argparse
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
CACHE_DIR = os.path.join(BENCH_DIR, "cache")
TITLE = "## Records beside a 5M-line import"
sys.path.insert(0, BENCH_DIR)
import gen_history  # noqa: E402


def log(message):
    print("[record_wait] " + message, file=sys.stderr, flush=True)


def history_file(lines):
    path = os.path.join(CACHE_DIR, "import_%d_lines" % lines, "bash_history")
    if not os.path.exists(path):
        log("generating %d lines" % lines)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "w") as out:
            out.writelines("#%d\n%s\n" % (row[7], row[0]) for row in gen_history.generate(lines // 2))
        os.rename(path + ".new", path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a release build directory with tarvik")
    parser.add_argument("--lines", type=int, default=5_000_000)
    parser.add_argument("--shells", type=int, default=8)
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results.md"))
    args = parser.parse_args()
    tarvik = os.path.join(os.path.abspath(args.build), "tarvik")
    history = history_file(args.lines)

    home = tempfile.mkdtemp(prefix="record-wait-", dir=CACHE_DIR)
    env = dict(os.environ, HOME=home, TZ="UTC", LC_ALL="C")
    env.pop("XDG_STATE_HOME", None)
    os.symlink(history, os.path.join(home, ".bash_history"))
    subprocess.run([tarvik, "stats"], env=env, stdout=subprocess.DEVNULL, check=True)

    done = threading.Event()
    waits, spooled, failed = [], [], []
    made = [0] * args.shells

    def shell(number):
        while not done.is_set() or made[number] < 3:
            command = ["record", "--command", "shell %d command %d" % (number, made[number]), "--cwd", "/tmp",
                       "--exit-code", "0", "--duration", "1", "--hostname", "bench", "--session",
                       "shell-%d" % number, "--shell", "bash"]
            started = time.monotonic()
            result = subprocess.run([tarvik, *command], env=env, capture_output=True)
            waits.append(time.monotonic() - started)
            made[number] += 1
            if result.returncode != 0 or (result.stderr and b"kept in the spool" not in result.stderr):
                failed.append(result.stderr)
            elif result.stderr:
                spooled.append(1)

    shells = [threading.Thread(target=shell, args=(n,)) for n in range(args.shells)]
    log("importing %d lines beside %d recording shells" % (args.lines, args.shells))
    started = time.monotonic()
    importer = subprocess.Popen([tarvik, "import", "bash"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    for thread in shells:
        thread.start()
    importer.wait()
    import_seconds = time.monotonic() - started
    done.set()
    for thread in shells:
        thread.join()

    # One more command that can write moves in what is left in the spool.
    subprocess.run([tarvik, "search", "-l", "1"], env=env, stdout=subprocess.DEVNULL, check=True)
    spool = os.path.join(home, ".local", "state", "tarvik", "spool")
    left = len([n for n in os.listdir(spool) if n.endswith(".row")]) if os.path.isdir(spool) else 0
    connection = sqlite3.connect(os.path.join(home, ".local", "share", "tarvik", "history.db"))
    stored = connection.execute("SELECT count(*) FROM history WHERE hostname = 'bench'").fetchone()[0]
    imported = connection.execute("SELECT count(*) FROM history WHERE session = 'import'").fetchone()[0]
    connection.close()
    shutil.rmtree(home)

    records = sum(made)
    lost = records - stored - left
    lines = [
        TITLE,
        "",
        "Taken on: %s, %d cores, Linux %s, %s (`bench/record_wait.py --lines %d --shells %d`)."
        % (platform.processor() or platform.machine(), os.cpu_count(), platform.release(),
           time.strftime("%Y-%m-%d"), args.lines, args.shells),
        "The import stores its file in one transaction, which holds the write lock throughout; each shell",
        "runs one foreground `tarvik record` after another until it has ended.",
        "",
        "| Figure | Value |",
        "|---|---|",
        "| import of %d lines (%d commands) | %.1f s |" % (args.lines, imported, import_seconds),
        "| records made beside it | %d |" % records,
        "| longest wall time of a record | %.2f s |" % max(waits),
        "| median wall time of a record | %.1f ms |" % (statistics.median(waits) * 1000),
        "| records that kept their row in the spool (lock held beyond the 60 s wait) | %d |" % len(spooled),
        "| records that failed | %d |" % len(failed),
        "| rows in the database + rows left in the spool | %d + %d |" % (stored, left),
        "| rows lost | %d |" % lost,
        "",
    ]
    section = "\n".join(lines)
    print(section)
    text = open(args.output).read() if os.path.exists(args.output) else ""
    if TITLE in text:
        before, _, after = text.partition(TITLE)
        rest = after.find("\n## ")
        text = before + section + (after[rest + 1:] if rest >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.output, "w") as out:
        out.write(text)
    return 0 if lost == 0 and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
