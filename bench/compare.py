#!/usr/bin/python3
"""Times this build beside an earlier one, in one run: the filters' first pages, the import,
the delete and the keystroke replay on the histories of run.py (bench/cache). Each pair of
whole-process figures runs alternately (hyperfine), so that a change in the machine's load
shows in both; the replay runs both builds' keys_bench in turns. Writes the section
"## This build beside an earlier one" of bench/results.md (replacing an older one).

    python3 bench/compare.py --build build-bench --baseline ../old/build-bench [--rounds 5]

The earlier build's schema may be older than this one's: each build works on its own copy of
the largest history, migrated by it, so that neither reads a file through another's schema.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def own_copy(tarvik, scratch, name):
    """A home holding a copy of the largest history, brought to `tarvik`'s schema by it."""
    home = os.path.join(scratch, name)
    target = run.db_path(home)
    os.makedirs(os.path.dirname(target), mode=0o700)
    os.makedirs(os.path.join(home, ".local", "state"), mode=0o700)
    shutil.copyfile(run.db_path(run.home_dir(run.LARGEST)), target)
    os.chmod(target, 0o600)
    subprocess.run([tarvik, "delete", "--dry-run", "--id", "1"], env=run.tarvik_env(home),
                   stdout=subprocess.DEVNULL, check=True)
    subprocess.run([tarvik, "search", "--cmd-only", "fsck"], env=run.tarvik_env(home),
                   stdout=subprocess.DEVNULL, check=True)
    return home


def quoted(argv):
    return run.shell_words(argv)


def pair(rows, label, work, base, note=""):
    rows.append((label, work, base, note))


def bench_filters(rows, new, old, new_home, old_home, rounds):
    cases = [(label, filters, query) for label, filters in run.filter_cases(run.LARGEST)
             for query in ("", "git")]
    for label, filters, query in cases:
        argv = ["search", "--cmd-only"] + filters + ([query] if query else [])
        work, base = run.hyperfine_pair(
            "HOME=%s %s > /dev/null" % (new_home, quoted([new] + argv)),
            "HOME=%s %s > /dev/null" % (old_home, quoted([old] + argv)),
            run.tarvik_env(new_home), rounds, 5, shell=True)
        pair(rows, "search --cmd-only %s%s, first page" % (label, " " + query if query else ""), work, base)


def bench_import(rows, new, old, rounds):
    directory = run.data_dir(run.LARGEST)
    with tempfile.TemporaryDirectory(dir=run.CACHE_DIR) as scratch:
        homes = {}
        for name in ("new", "old"):
            home = os.path.join(scratch, name)
            os.makedirs(home)
            os.symlink(os.path.join(directory, "bash_history"), os.path.join(home, ".bash_history"))
            homes[name] = home
        clear = " && ".join("rm -f %s %s-wal %s-shm" % ((run.db_path(h),) * 3) for h in homes.values())
        work, base = run.hyperfine_pair(
            "HOME=%s %s > /dev/null" % (homes["new"], quoted([new, "import", "bash"])),
            "HOME=%s %s > /dev/null" % (homes["old"], quoted([old, "import", "bash"])),
            run.tarvik_env(homes["new"]), rounds, 1, shell=True, prepare=[clear, clear])
    pair(rows, "import bash, 1M entries, substring index included", work, base)


def bench_delete(rows, new, old, new_home, old_home, rounds):
    with tempfile.TemporaryDirectory(dir=run.CACHE_DIR) as scratch:
        steps = []
        for tarvik, home in ((new, new_home), (old, old_home)):
            target = run.db_path(home)
            kept = os.path.join(scratch, os.path.basename(home) + ".db")
            shutil.copyfile(target, kept)
            steps.append("cp %s %s && rm -f %s-wal %s-shm && sync" % (kept, target, target, target))
        work, base = run.hyperfine_pair(
            "HOME=%s %s > /dev/null" % (new_home, quoted([new, "delete", "--yes", run.DELETE_TEXT])),
            "HOME=%s %s > /dev/null" % (old_home, quoted([old, "delete", "--yes", run.DELETE_TEXT])),
            run.tarvik_env(new_home), rounds, 1, shell=True, prepare=steps)
    pair(rows, "delete --yes '%s', index rewrite included" % run.DELETE_TEXT, work, base)


def replay(keys, home):
    env = dict(os.environ, TARVIK_BENCH_DB=run.db_path(home))
    done = subprocess.run([keys, "--json", "--commands", str(run.KEYS_COMMANDS)], env=env,
                          stdout=subprocess.PIPE, check=True, text=True)
    out = {}
    for line in done.stdout.splitlines():
        item = json.loads(line)
        if "setting" in item:
            out[item["setting"]] = (item["key_p95"] / 1000.0, item["open_p95"] / 1000.0)
    return out


def bench_keys(rows, new_keys, old_keys, new_home, old_home, rounds):
    if not (os.path.exists(new_keys) and os.path.exists(old_keys)):
        run.log("keystroke replay not built in both: skipped")
        return
    new_runs, old_runs = {}, {}
    for _ in range(max(1, min(rounds, 3))):
        for setting, value in replay(new_keys, new_home).items():
            new_runs.setdefault(setting, []).append(value)
        for setting, value in replay(old_keys, old_home).items():
            old_runs.setdefault(setting, []).append(value)
    for setting in new_runs:
        if setting not in old_runs:
            continue
        for index, what in ((0, "key p95"), (1, "open p95")):
            work = statistics.median(v[index] for v in new_runs[setting])
            base = statistics.median(v[index] for v in old_runs[setting])
            pair(rows, "picker %s, %s" % (what, setting), work, base)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="this build's directory (tarvik, bench/keys_bench)")
    parser.add_argument("--baseline", required=True, help="the earlier build's directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="filters,import,delete,keys")
    parser.add_argument("--output", default=os.path.join(run.BENCH_DIR, "results.md"))
    args = parser.parse_args()
    new = os.path.abspath(os.path.join(args.build, "tarvik"))
    old = os.path.abspath(os.path.join(args.baseline, "tarvik"))
    parts = args.only.split(",")
    os.makedirs(run.CACHE_DIR, exist_ok=True)
    run.ensure_data(old, run.LARGEST)
    load_before = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory(dir=run.CACHE_DIR) as scratch:
        new_home = own_copy(new, scratch, "new")
        old_home = own_copy(old, scratch, "old")
        if "filters" in parts:
            run.log("filters")
            bench_filters(rows, new, old, new_home, old_home, args.rounds)
        if "keys" in parts:
            run.log("keys")
            bench_keys(rows, os.path.join(args.build, "bench", "keys_bench"),
                       os.path.join(args.baseline, "bench", "keys_bench"), new_home, old_home, args.rounds)
        if "delete" in parts:
            run.log("delete")
            bench_delete(rows, new, old, new_home, old_home, args.rounds)
    if "import" in parts:
        run.log("import")
        bench_import(rows, new, old, args.rounds)
    load_after = os.getloadavg()[0]

    lines = ["| Figure | This build | Earlier build | Ratio |", "|---|---|---|---|"]
    for label, work, base, _ in rows:
        lines.append("| %s | %s | %s | %.2f |" % (label, run.ms(work), run.ms(base), work / base if base else 0))
    groups = {}
    for label, work, base, _ in rows:
        kind = "filters" if label.startswith("search") else "picker keys" if "key p95" in label else \
            "picker opens" if "open p95" in label else label.split(" ")[0]
        if base:
            groups.setdefault(kind, []).append(work / base)
    summary = "; ".join("%s %.2f (%.2f to %.2f, %d figures)" % (
        kind, math.exp(sum(math.log(r) for r in ratios) / len(ratios)), min(ratios), max(ratios), len(ratios))
        for kind, ratios in groups.items())
    section = ("\n## This build beside an earlier one\n\nTaken on: %s, %s; load average %.1f before, %.1f after "
               "(`bench/compare.py --rounds %d`). Medians over the rounds, the two builds in turns; a ratio "
               "above 1 is slower.\n\n%s\n\nThe ratios' geometric means: %s.\n" % (
                   run.machine(), time.strftime("%Y-%m-%d"), load_before, load_after, args.rounds, "\n".join(lines),
                   summary))
    print(section)
    old_text = open(args.output).read() if os.path.exists(args.output) else ""
    start = old_text.find("\n## This build beside an earlier one\n")
    if start >= 0:
        end = old_text.find("\n## ", start + 1)
        old_text = old_text[:start] + (old_text[end:] if end >= 0 else "\n")
    with open(args.output, "w") as out:
        out.write(old_text.rstrip("\n") + "\n" + section)


if __name__ == "__main__":
    main()
