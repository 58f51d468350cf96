#!/usr/bin/python3
"""Times tarvik against the simplest alternatives on the same synthetic histories and
prints one markdown table (also written to bench/results.md).

Every whole-process figure is a median over several rounds in which the work and its
baseline run alternately (hyperfine), so that a change in the machine's load between
them shows in both. Peak memory is the maximum resident set of one run (wait4).
The generated histories and their databases are cached in bench/cache/.
"""
import argparse
import json
import os
import platform
import pwd
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
CACHE_DIR = os.path.join(BENCH_DIR, "cache")
SIZES = [10_000, 100_000, 1_000_000]
LARGEST = SIZES[-1]
USER = pwd.getpwuid(os.getuid()).pw_name
STATS_QUERY = "SELECT command, COUNT(*) as c FROM history GROUP BY command ORDER BY c DESC LIMIT ?;"
STATS_VIEWS_QUERY = (STATS_QUERY.replace("?", "10") +
                     "SELECT timestamp / 900, COUNT(*) FROM history WHERE timestamp > 0 GROUP BY 1;"
                     "SELECT cwd, COUNT(*) AS c FROM history WHERE cwd <> 'unknown' GROUP BY cwd ORDER BY c DESC LIMIT 10;"
                     "SELECT hostname, COUNT(*) AS c FROM history GROUP BY hostname ORDER BY c DESC LIMIT 10;"
                     "SELECT command, COUNT(*) AS runs, SUM(exit_code <> 0) AS failed FROM history GROUP BY command"
                     " HAVING failed > 0 ORDER BY failed DESC LIMIT 10;")

# (label, query, grep arguments doing the same case-insensitive substring match)
QUERIES = [
    ("common word", "git", ["-iF", "git"]),
    ("rare text", "fsck", ["-iF", "fsck"]),
    ("one character", "z", ["-iF", "z"]),
    ("with _", "run_test", ["-i", "run.test"]),
]
# Extra queries for the picker, besides the classes above: a rare pair of letters, a rare
# path, single characters around a wildcard, a long phrase of common trigrams, a letter
# beyond ASCII, digits around wildcards (thousands of candidates and fewer matches than a
# page, so that all of them are read), single letters between "%" (narrowed by each
# other's trigrams), and the slowest one found: common single digits between "%", which
# no index narrows, so the plain walk reads deep into the history.
PICKER_EXTRA = ["qj", "~/backup/4", "api-0", "e_3", "docker compose logs", "\u00fc", "0_0_0", "z%q", "k%z%x",
                "1%9%8%7"]
RECORD_ARGS = ["record", "--command", "git commit -m 'speed up the search'", "--cwd", "/home/user/src/tarvik",
               "--exit-code", "0", "--duration", "1234", "--hostname", "laptop",
               "--session", "0f3c2a9e-5b1d-4c7a-9e2f-8a6b4c3d2e1f", "--shell", "bash"]


def log(message):
    print(message, file=sys.stderr, flush=True)


def data_dir(size):
    return os.path.join(CACHE_DIR, "h%d" % size)


def home_dir(size):
    return os.path.join(data_dir(size), "home")


def db_path(home):
    return os.path.join(home, ".local", "share", "tarvik", "history.db")


def tarvik_env(home):
    env = dict(os.environ, HOME=home, TZ="UTC", LC_ALL="C")
    env.pop("TERM", None)
    return env


def make_empty_db(tarvik, home):
    """A database with exactly the structure tarvik itself creates."""
    os.makedirs(home, exist_ok=True)
    subprocess.run([tarvik, "stats"], env=tarvik_env(home), stdout=subprocess.DEVNULL, check=True)
    return db_path(home)


def ensure_data(tarvik, size):
    directory = data_dir(size)
    if not os.path.exists(os.path.join(directory, "load.sql")):
        log("generating %d entries" % size)
        subprocess.run([sys.executable, os.path.join(BENCH_DIR, "gen_history.py"), str(size), directory, USER],
                       check=True)
    path = db_path(home_dir(size))
    if not os.path.exists(path):
        log("filling the database of %d entries" % size)
        started = time.monotonic()
        make_empty_db(tarvik, home_dir(size) + ".new")
        conn = sqlite3.connect(db_path(home_dir(size) + ".new"))
        with open(os.path.join(directory, "rows.tsv")) as rows:
            def values():
                for line in rows:
                    command, cwd, exit_code, duration, host, shell, session, timestamp = line.rstrip("\n").split("\t")
                    yield (command, cwd, int(exit_code), int(duration), host, USER, shell, session, int(timestamp))
            conn.execute("BEGIN")
            conn.executemany("INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, "
                             "session, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", values())
            conn.commit()
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        conn.close()
        shutil.rmtree(home_dir(size), ignore_errors=True)
        os.rename(home_dir(size) + ".new", home_dir(size))
        log("  filled in %.1f s" % (time.monotonic() - started))
    # A database made by an older tarvik is brought to this one's schema (a command that
    # writes migrates it), and the first search may build structures it lacks; keep both out
    # of the timings.
    subprocess.run([tarvik, "delete", "--dry-run", "--id", "1"], env=tarvik_env(home_dir(size)),
                   stdout=subprocess.DEVNULL, check=True)
    started = time.monotonic()
    subprocess.run([tarvik, "search", "--cmd-only", "fsck"], env=tarvik_env(home_dir(size)),
                   stdout=subprocess.DEVNULL, check=True)
    log("  first search at %d: %.3f s" % (size, time.monotonic() - started))


def hyperfine_pair(work, baseline, env, rounds, runs, shell=False, prepare=None, cwd=None):
    """Median seconds of `work` and of `baseline`, run alternately `rounds` times."""
    times = [[], []]
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "times.json")
        for round_index in range(rounds):
            command = ["hyperfine", "--style", "none", "--ignore-failure", "--output", "pipe", "--runs", str(runs),
                       "--warmup", "1" if round_index == 0 and not prepare else "0", "--export-json", export]
            if not shell:
                command.append("-N")
            for step in prepare or []:
                command += ["--prepare", step]
            command += [work, baseline]
            subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=True, cwd=cwd)
            with open(export) as report:
                results = json.load(report)["results"]
            times[0] += results[0]["times"]
            times[1] += results[1]["times"]
    return statistics.median(times[0]), statistics.median(times[1])


def peak_rss_mb(argv, env):
    """Peak resident memory of one run, as GNU time reports it (the child alone)."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "rss")
        with open(os.path.join(scratch, "out"), "wb") as out:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env, stdout=out,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(report) as numbers:
            return int(numbers.read().split()[-1]) / 1024.0


def shell_words(argv):
    return " ".join("'" + word.replace("'", "'\\''") + "'" for word in argv)


def ms(seconds):
    return "%.2f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds


class Table:
    def __init__(self):
        self.rows = []

    def add(self, work, size, value, baseline_name, baseline, target, rss, met):
        # None: a figure looked at, with no target of its own.
        if met is not None:
            met = met and (rss is None or rss <= 16.0)
        ratio = "%.2fx" % (value / baseline) if baseline else ""
        self.rows.append([work, size, ms(value), baseline_name, ms(baseline) if baseline else "",
                          ratio, target, "%.1f MB" % rss if rss is not None else "",
                          "" if met is None else "yes" if met else "**no**"])

    def markdown(self):
        header = ["Work", "Entries", "tarvik", "Baseline", "Baseline time", "Ratio", "Target", "tarvik peak RSS",
                  "Met"]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def bench_record(table, tarvik, empty, floor, rounds):
    # Recording into a copy of a mid-sized history, so the cached one stays as generated:
    # once on the disk of the cache, where every commit waits for the disk's sync, and once
    # in memory (tmpfs), where only the program's own work counts.
    places = [("disk", CACHE_DIR)]
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        places.append(("tmpfs", "/dev/shm"))
    for name, parent in places:
        with tempfile.TemporaryDirectory(dir=parent) as scratch:
            home = os.path.join(scratch, "home")
            os.makedirs(os.path.dirname(db_path(home)))
            shutil.copy(db_path(home_dir(100_000)), db_path(home))
            env = tarvik_env(home)
            work, base = hyperfine_pair(shell_words([tarvik] + RECORD_ARGS), empty, env, rounds, 40)
            rss = peak_rss_mb([tarvik] + RECORD_ARGS, env)
            table.add("record, all seven options (%s)" % name, "100k", work, "empty main", base, "<= 3x", rss,
                      work <= 3 * base)
            # What the disk alone asks of a durable row, for comparison.
            if os.path.exists(floor):
                sync, base = hyperfine_pair(shell_words([floor, os.path.join(scratch, "floor")]), empty, env, rounds,
                                            40)
                table.add("append one commit's pages to a file and sync it (%s)" % name, "", sync, "empty main",
                          base, "", None, None)


def bench_search(table, tarvik, rounds, sizes):
    for size in sizes:
        env = tarvik_env(home_dir(size))
        commands = os.path.join(data_dir(size), "commands.txt")
        for label, query, grep_args in QUERIES:
            argv = [tarvik, "search", "--cmd-only", query]
            work, base = hyperfine_pair(shell_words(argv), shell_words(["grep"] + grep_args + [commands]), env,
                                        rounds, 10)
            rss = peak_rss_mb(argv, env)
            target = "<= 2x" if size == LARGEST else ""
            met = work <= 2 * base if size == LARGEST else True
            table.add("search --cmd-only %s (%s)" % (query, label), "%dk" % (size // 1000), work,
                      "grep " + " ".join(grep_args[:-1]), base, target, rss, met)


def bench_picker(table, picker, queries, targeted):
    """Each query's median; the budget of one frame holds for the `targeted` ones (the
    harness's query classes), the others are looked at for the slowest one."""
    if not picker or not os.path.exists(picker):
        log("picker benchmark not built (libbenchmark-dev missing): skipped")
        return []
    env = dict(os.environ, TARVIK_BENCH_DB=db_path(home_dir(LARGEST)))
    result = subprocess.run([picker, "--benchmark_format=json", "--benchmark_repetitions=5",
                             "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"] + queries,
                            env=env, stdout=subprocess.PIPE, check=True, text=True)
    medians = {}
    for item in json.loads(result.stdout)["benchmarks"]:
        if item.get("aggregate_name") == "median":
            name = item["run_name"].split("/", 1)[1]
            medians[name] = (item["real_time"] / 1000.0, int(item.get("rows", 0)))
    worst = None
    for query in queries:
        seconds, rows = medians[query]
        if worst is None or seconds > worst[1]:
            worst = (query, seconds)
        if query in targeted:
            table.add("picker key: search_perform '%s', limit 100 (%d rows)" % (query, rows), "1000k", seconds,
                      "one frame", 0, "<= 16 ms", None, seconds <= 0.016)
        else:
            table.add("picker key, other query: '%s', limit 100 (%d rows)" % (query, rows), "1000k", seconds,
                      "", 0, "", None, None)
    return worst


# Commands of the largest history the keystroke replay recalls; each setting types about
# five keys for each.
KEYS_COMMANDS = 120


def bench_keys(table, keys, rounds):
    """The keystroke replay (bench/keys.cpp) on the largest history: for every scope, view,
    order and matching, the 95th percentile of opening the picker and of every key, each
    the median over the rounds, with the spread of the rounds; the peak resident memory of
    the replay that drives them all."""
    if not os.path.exists(keys):
        log("keystroke replay not built: skipped")
        return
    env = dict(os.environ, TARVIK_BENCH_DB=db_path(home_dir(LARGEST)))
    runs = {}
    rss = 0.0
    for _ in range(max(1, min(rounds, 3))):
        result = subprocess.run([keys, "--json", "--commands", str(KEYS_COMMANDS)], env=env,
                                stdout=subprocess.PIPE, check=True, text=True)
        for line in result.stdout.splitlines():
            item = json.loads(line)
            if "peak_rss_mb" in item:
                rss = max(rss, item["peak_rss_mb"])
                continue
            runs.setdefault(item["setting"], []).append(item)
    for setting, items in runs.items():
        fuzzy = items[0]["fuzzy"]
        budget = 0.033 if fuzzy else 0.016
        keys_p95 = [item["key_p95"] / 1000.0 for item in items]
        opens_p95 = [item["open_p95"] / 1000.0 for item in items]
        spread = " (rounds %s)" % ", ".join("%.1f" % (k * 1000) for k in keys_p95) if len(items) > 1 else ""
        key = statistics.median(keys_p95)
        table.add("picker key p95 over %d keys, %s%s" % (items[0]["keys"], setting, spread), "1000k", key,
                  "", 0, "<= %d ms" % (budget * 1000), None, key <= budget)
        opened = statistics.median(opens_p95)
        table.add("picker open p95, %s" % setting, "1000k", opened, "", 0, "<= 30 ms", None, opened <= 0.030)
    table.add("picker memory: peak RSS of the replay of every setting", "1000k", 0, "", 0, "<= 64 MB", None, None)
    table.rows[-1][2] = ""
    table.rows[-1][7] = "%.1f MB" % rss
    table.rows[-1][8] = "yes" if rss <= 64 else "**no**"


# The substring index as the sqlite3 shell builds it after loading the rows: the same
# table tarvik keeps, filled in one statement.
INDEX_SQL = ("INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history;"
             " UPDATE history_fts_state SET indexed_upto = (SELECT max(id) FROM history);")


def bench_import(table, tarvik, rounds):
    directory = data_dir(LARGEST)
    with tempfile.TemporaryDirectory() as scratch:
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        os.symlink(os.path.join(directory, "bash_history"), os.path.join(home, ".bash_history"))
        empty = make_empty_db(tarvik, os.path.join(scratch, "empty"))
        baseline_db = os.path.join(scratch, "baseline.db")
        tarvik_db = db_path(home)
        clear = "rm -f %s %s-wal %s-shm" % (tarvik_db, tarvik_db, tarvik_db)
        fresh = "rm -f %s-wal %s-shm && cp %s %s" % (baseline_db, baseline_db, empty, baseline_db)
        work_argv = [tarvik, "import", "bash"]
        load = os.path.join(directory, "load.sql")
        baseline = "sqlite3 %s < %s && sqlite3 %s '%s'" % (baseline_db, load, baseline_db, INDEX_SQL)
        work, base = hyperfine_pair(shell_words(work_argv), baseline, tarvik_env(home), rounds, 1, shell=True,
                                    prepare=[clear, fresh])
        subprocess.run(clear, shell=True, check=True)
        rss = peak_rss_mb(work_argv, tarvik_env(home))
        table.add("import bash (2 lines per entry), substring index included", "1000k", work,
                  "sqlite3 shell: rows, then the same index", base, "<= 1x", rss, work <= base)
        # The import leaves the index up to date: its first search costs what any other does.
        search_argv = [tarvik, "search", "--cmd-only", "fsck"]
        started = time.monotonic()
        subprocess.run(search_argv, env=tarvik_env(home), stdout=subprocess.DEVNULL, check=True)
        first = time.monotonic() - started
        rss = peak_rss_mb(search_argv, tarvik_env(home))
        later, _ = hyperfine_pair(shell_words(search_argv), shell_words(search_argv), tarvik_env(home), 1, 10)
        table.add("first search after the import", "1000k", first, "the same search again", later, "<= 2x", rss,
                  first <= 2 * later)


# One filter each, then combinations; the values are the generated history's: its
# busiest host, a rare host and a rare exit status, a directory, and the session with the
# most rows in the older half; S in a label stands for that session.
def filter_cases(size):
    sessions = {}
    with open(os.path.join(data_dir(size), "rows.tsv")) as rows:
        for index, line in enumerate(rows):
            if index >= size // 2:
                break
            session = line.rstrip("\n").split("\t")[6]
            sessions[session] = sessions.get(session, 0) + 1
    session = max(sessions, key=sessions.get)
    return [
        ("--exit 0", ["--exit", "0"]),
        ("--exit 130", ["--exit", "130"]),
        ("--host laptop", ["--host", "laptop"]),
        ("--host db-prod-2", ["--host", "db-prod-2"]),
        ("--cwd /tmp", ["--cwd", "/tmp"]),
        ("--session S", ["--session", session]),
        ("--exit 0 --host laptop", ["--exit", "0", "--host", "laptop"]),
        ("--exit 0 --session S", ["--exit", "0", "--session", session]),
        ("--exit 130 --cwd /tmp", ["--exit", "130", "--cwd", "/tmp"]),
        ("--exit 130 --host db-prod-2", ["--exit", "130", "--host", "db-prod-2"]),
        ("--exit 0 --host laptop --cwd /tmp", ["--exit", "0", "--host", "laptop", "--cwd", "/tmp"]),
        ("--exit 0 --host db-prod-2 --cwd /tmp", ["--exit", "0", "--host", "db-prod-2", "--cwd", "/tmp"]),
        ("--exit 130 --host db-prod-2 --cwd /srv/data",
         ["--exit", "130", "--host", "db-prod-2", "--cwd", "/srv/data"]),
    ]


def bench_filters(table, tarvik, rounds):
    env = tarvik_env(home_dir(LARGEST))
    cases = filter_cases(LARGEST)
    for label, filters in cases:
        for query in [None] + [q for _, q, _ in QUERIES]:
            argv = [tarvik, "search", "--cmd-only"] + filters + ([query] if query else [])
            work, base = hyperfine_pair(shell_words(argv), shell_words([tarvik, "version"]), env, rounds, 10)
            rss = peak_rss_mb(argv, env) if query is None else None
            table.add("search --cmd-only %s%s, first page" % (label, " " + query if query else ""), "1000k",
                      work, "tarvik version", base, "<= 10 ms", rss, work <= 0.010)


def scope_cases(size):
    """Scopes and one row per command, each with the directory it runs in (one of the
    generator's that exists on every machine) and the session it runs from."""
    session = [filters for label, filters in filter_cases(size) if label == "--session S"][0][1]
    return [
        ("--scope directory (in /tmp)", ["--scope", "directory"], "/tmp"),
        ("--scope tree (in /var: /var/log)", ["--scope", "tree"], "/var"),
        ("--scope tree (in /: every row)", ["--scope", "tree"], "/"),
        ("--scope session", ["--scope", "session"], "/tmp"),
        ("--scope host (no row of this host)", ["--scope", "host"], "/tmp"),
        ("--unique", ["--unique"], "/tmp"),
        ("--unique --scope session", ["--unique", "--scope", "session"], "/tmp"),
        ("--unique --scope directory (in /tmp)", ["--unique", "--scope", "directory"], "/tmp"),
    ], session


def bench_scopes(table, tarvik, rounds):
    cases, session = scope_cases(LARGEST)
    for label, options, directory in cases:
        env = dict(tarvik_env(home_dir(LARGEST)), PWD=directory, __tarvik_session=session)
        for query in [None] + [q for _, q, _ in QUERIES]:
            argv = [tarvik, "search", "--cmd-only"] + options + ([query] if query else [])
            work, base = hyperfine_pair(shell_words(argv), shell_words([tarvik, "version"]), env, rounds, 10,
                                        cwd=directory)
            table.add("search --cmd-only %s%s, first page" % (label, " " + query if query else ""), "1000k",
                      work, "tarvik version", base, "<= 10 ms", None, work <= 0.010)


def bench_stats(table, tarvik, rounds):
    env = tarvik_env(home_dir(LARGEST))
    path = db_path(home_dir(LARGEST))
    sql = STATS_QUERY.replace("?", "10")
    work, base = hyperfine_pair(shell_words([tarvik, "stats"]), shell_words(["sqlite3", path, sql]), env,
                                rounds, 3)
    rss = peak_rss_mb([tarvik, "stats"], env)
    table.add("stats", "1000k", work, "sqlite3 shell, same query", base, "<= 1.1x", rss, work <= 1.1 * base)
    # Every view, as JSON: against the engine's own GROUP BY of each view's rows.
    every = [tarvik, "stats", "--view", "all", "--json"]
    work, base = hyperfine_pair(shell_words(every), shell_words(["sqlite3", path, STATS_VIEWS_QUERY]), env,
                                rounds, 3)
    rss = peak_rss_mb(every, env)
    table.add("stats, every view (--json)", "1000k", work, "sqlite3 shell, each view's GROUP BY", base, "<= 1.1x",
              rss, work <= 1.1 * base)


# A text that about 10,000 of the million rows hold ("docker ps -a": 9,997 of them).
DELETE_TEXT = "docker ps -a"


def bench_delete(table, tarvik, rounds):
    """`delete --yes` of the rows that hold one text, each run on a fresh copy of the largest
    history (the copy is made before the run and not timed): the rows, the rewrite of the
    substring index, the overwritten free space and the emptied log, beside the sqlite3
    shell's plain DELETE of the same rows (none of the rest)."""
    source = db_path(home_dir(LARGEST))
    connection = sqlite3.connect(source)
    matching = connection.execute("SELECT count(*) FROM history WHERE instr(command, ?) > 0",
                                  (DELETE_TEXT,)).fetchone()[0]
    connection.close()
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
        home = os.path.join(scratch, "home")
        target = db_path(home)
        os.makedirs(os.path.dirname(target), mode=0o700)
        os.makedirs(os.path.join(home, ".local", "state"), mode=0o700)
        # The copy is written out before the timed run, which would otherwise pay for its 500 MB.
        copy = "cp %s %s && rm -f %s-wal %s-shm && sync" % (shell_words([source]), shell_words([target]),
                                                              shell_words([target]), shell_words([target]))
        work = shell_words([tarvik, "delete", "--yes", DELETE_TEXT]) + " > /dev/null"
        plain = shell_words(["sqlite3", target, "DELETE FROM history WHERE instr(command, '%s') > 0;" % DELETE_TEXT])
        work_time, base_time = hyperfine_pair(work, plain, tarvik_env(home), rounds, 1, shell=True,
                                              prepare=[copy, copy])
    table.add("delete --yes '%s' (%d rows), index rewrite included" % (DELETE_TEXT, matching), "1000k",
              work_time, "sqlite3 shell: plain DELETE of the rows", base_time, "<= 3 s", None, work_time <= 3.0)


# The columns of list's lines, in its order (the order key's index), as the sqlite3 shell
# prints them: its list mode separates them with "|" too.
LIST_QUERY = ("SELECT id, datetime(timestamp, 'unixepoch'), hostname, cwd, duration || 'ms', command FROM history"
              " ORDER BY timestamp, order_in_second, id;")


def bench_list(table, tarvik, rounds):
    env = tarvik_env(home_dir(LARGEST))
    path = db_path(home_dir(LARGEST))
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
        out = os.path.join(scratch, "out")
        work, base = hyperfine_pair(shell_words([tarvik, "list"]) + " > " + out,
                                    shell_words(["sqlite3", path, LIST_QUERY]) + " > " + out, env, rounds, 2,
                                    shell=True)
    rss = peak_rss_mb([tarvik, "list"], env)
    table.add("list, every row to a file", "1000k", work, "sqlite3 shell, same columns", base, "<= 2x", rss,
              work <= 2 * base)


PROMPT_COMMANDS = 300
PROMPT_SHELLS = ["bash", "zsh", "fish"]
# While another process holds the write lock, the records wait for it (up to the store's
# busy time-out): fewer of them, so that all are done waiting well before.
LOCKED_COMMANDS = 50
# Each record syncs a few times, 200 ms each, one record at a time: the records of a run
# are done some seconds after it.
SLOW_SYNC_COMMANDS = 20
LOCK_HOLDER = """\
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
"""


def bench_prompt(table, tarvik, rounds):
    """What the hook adds to each prompt: a whole interactive shell on a terminal of its
    own, typed the same commands with the hook and without it, alternately; the difference
    over the number of commands. The records it starts in the background go on beside the
    runs that follow, as they would beside a user. Then the same while another process
    holds the write lock, so that every record waits, and while every sync of the shell's
    processes takes 200 ms more (with strace, where it is installed)."""
    driver = os.path.join(BENCH_DIR, "prompt_bench.py")
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        env = tarvik_env(home)
        make_empty_db(tarvik, home)
        for shell in PROMPT_SHELLS:
            if not shutil.which(shell):
                log("%s is not installed: its prompt is not measured" % shell)
                continue
            cases = [(PROMPT_COMMANDS, False, False), (LOCKED_COMMANDS, True, False)]
            if shutil.which("strace"):
                cases.append((SLOW_SYNC_COMMANDS, False, True))
            for count, locked, slow in cases:
                def variant(name):
                    return shell_words([sys.executable, driver, shell, name, tarvik, str(count)] +
                                       (["slow-sync"] if slow else []))
                holder = None
                if locked:
                    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, db_path(home)],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    holder.stdout.readline()
                # Each run starts once the records of the one before are done, except
                # while the lock is held: they wait for it until the end.
                settle = None if locked else [shell_words([sys.executable, driver, "settle"])] * 2
                try:
                    work, base = hyperfine_pair(variant("hook"), variant("plain"), env,
                                                rounds if count == PROMPT_COMMANDS else 1, 3, prepare=settle)
                finally:
                    if holder:
                        holder.communicate("\n")
                added = (work - base) / count
                label = "prompt: what the hook adds, %s (%d commands typed)" % (shell, count)
                if locked:
                    label += ", while another process holds the write lock"
                if slow:
                    label += ", while each sync takes 200 ms more"
                # Under the tracer each process the shell starts is stopped and followed:
                # a figure looked at, not held to the target.
                table.add(label, "", added, "%s's own prompt" % shell, base / count, "" if slow else "<= 1 ms",
                          None, None if slow else added <= 0.001)


def machine():
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) // (1024 * 1024)
    fs = subprocess.run(["df", "-T", CACHE_DIR], stdout=subprocess.PIPE, text=True).stdout.splitlines()[-1].split()[1]
    sqlite_version = subprocess.run(["sqlite3", "--version"], stdout=subprocess.PIPE, text=True).stdout.split()[0]
    return "%s, %d cores, %d GiB, Linux %s, %s file system, SQLite shell %s" % (
        model, os.cpu_count(), memory, platform.release(), fs, sqlite_version)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with tarvik and the bench programs")
    parser.add_argument("--tarvik", help="tarvik binary to time (default: the build directory's)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--output", default=os.path.join(BENCH_DIR, "results.md"))
    parser.add_argument("--only", default="record,search,filters,scopes,picker,keys,import,stats,list,delete,prompt")
    parser.add_argument("--baseline", default="", help="with --only sync: the tarvik of the release before")
    args = parser.parse_args()
    tarvik = os.path.abspath(args.tarvik or os.path.join(args.build, "tarvik"))
    empty = os.path.join(args.build, "bench", "empty_main")
    picker = os.path.join(args.build, "bench", "picker_bench")
    keys = os.path.join(args.build, "bench", "keys_bench")
    parts = args.only.split(",")
    if "sync" in parts:
        # Sync has its own section, written by its own script (a PostgreSQL server of its own).
        log("sync")
        subprocess.run([sys.executable, os.path.join(BENCH_DIR, "sync_bench.py"), "--tarvik", tarvik,
                        "--rounds", str(args.rounds), "--output", args.output] +
                       (["--baseline", args.baseline] if args.baseline else []), check=True)
        parts = [part for part in parts if part != "sync"]
        if not parts:
            return

    os.makedirs(CACHE_DIR, exist_ok=True)
    if set(parts) - {"prompt"}:
        for size in SIZES:
            ensure_data(tarvik, size)

    table = Table()
    worst = None
    if "record" in parts:
        log("record")
        bench_record(table, tarvik, empty, os.path.join(args.build, "bench", "sync_floor"), args.rounds)
    if "search" in parts:
        log("search")
        bench_search(table, tarvik, args.rounds, SIZES)
    if "filters" in parts:
        log("filters")
        bench_filters(table, tarvik, args.rounds)
    if "scopes" in parts:
        log("scopes")
        bench_scopes(table, tarvik, args.rounds)
    if "picker" in parts:
        log("picker")
        classes = [q for _, q, _ in QUERIES]
        worst = bench_picker(table, picker, classes + PICKER_EXTRA, classes)
    if "keys" in parts:
        log("keys")
        bench_keys(table, keys, args.rounds)
    if "import" in parts:
        log("import")
        bench_import(table, tarvik, args.rounds)
    if "stats" in parts:
        log("stats")
        bench_stats(table, tarvik, args.rounds)
    if "list" in parts:
        log("list")
        bench_list(table, tarvik, args.rounds)
    if "delete" in parts:
        log("delete")
        bench_delete(table, tarvik, args.rounds)
    if "prompt" in parts:
        log("prompt")
        bench_prompt(table, tarvik, args.rounds)

    text = "Taken on: %s, %s.\n\n%s\n" % (machine(), time.strftime("%Y-%m-%d"), table.markdown())
    if worst:
        text += "\nSlowest picker key measured: '%s', %s.\n" % (worst[0], ms(worst[1]))
    print(text)
    # The sections other benchmarks write ("## ..."), after this one's table, stay as they are.
    kept = ""
    if os.path.exists(args.output):
        with open(args.output) as previous:
            old = previous.read()
        at = old.find("\n## ")
        if at >= 0:
            kept = old[at:]
    with open(args.output, "w") as out:
        out.write(text + kept)


if __name__ == "__main__":
    main()
