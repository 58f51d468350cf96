"""Many tarvik processes on one database at once: nothing lost, nothing on stderr."""
import concurrent.futures
import subprocess
import threading
import time

from conftest import BIN, PATIENCE, SANITIZED, Tarvik, check_sanitizers

# The sanitizer build inserts about half as fast; a smaller file keeps its import well
# inside the time a record waits for the lock, which the release build proves with the
# full size.
IMPORT_LINES = 250_000 if SANITIZED else 1_000_000


def record_ok(tarvik, command, session="load"):
    result = tarvik.run("record", "--command", command, "--cwd", "/tmp", "--exit-code", "0",
                        "--duration", "1", "--hostname", "host", "--session", session,
                        "--shell", "bash")
    assert (result.status, result.out, result.err) == (0, b"", b""), (command, result)


def run_parallel(workers, jobs):
    """Runs every callable of `jobs` on its own thread and re-raises the first failure."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return [future.result() for future in [pool.submit(job) for job in jobs]]


def commands_in_store(tarvik, where=""):
    return sorted(row[0].decode() for row in tarvik.rows("command", where))


def test_64_processes_recording_at_once_into_a_new_database(tarvik):
    # No database exists yet: the first processes race to create the file and its schema.
    def worker(w):
        return lambda: [record_ok(tarvik, f"worker {w} command {n}") for n in range(20)]

    run_parallel(64, [worker(w) for w in range(64)])
    expected = sorted(f"worker {w} command {n}" for w in range(64) for n in range(20))
    assert commands_in_store(tarvik) == expected
    with tarvik.connect() as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [(b"ok",)]


def test_recorders_started_together_on_a_new_database_all_store(tmp_path):
    # Processes that open a new file at the same instant can hold each other off while
    # switching it to WAL; each round starts from no database at all.
    for round_number in range(10):
        home = tmp_path / f"home{round_number}"
        home.mkdir()
        store = Tarvik(home)
        processes = [subprocess.Popen(
            [BIN, "record", "--command", f"c{n}", "--cwd", "/tmp", "--exit-code", "0", "--duration", "1",
             "--hostname", "h", "--session", "s", "--shell", "bash"],
            env=store.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for n in range(48)]
        for process in processes:
            out, err = process.communicate(timeout=PATIENCE)
            check_sanitizers(err)
            assert (process.returncode, out, err) == (0, b"", b""), round_number
        assert len(store.rows()) == 48


def test_large_import_while_shells_keep_recording(tarvik):
    with open(tarvik.home / ".bash_history", "w") as history:
        for i in range(IMPORT_LINES):
            if i % 10 == 0:
                history.write(f"#{1700000000 + i}\n")
            history.write(f'git commit -m "change {i}" --all\n')
    record_ok(tarvik, "before the import")

    import_done = threading.Event()
    latencies = []

    def importer():
        started = time.monotonic()
        try:
            result = tarvik.run("import", "bash", timeout=600)
        finally:
            import_done.set()
        assert result.status == 0 and result.err == b"", result
        assert result.out.endswith(f"Imported {IMPORT_LINES} entries from bash history: {IMPORT_LINES} new, 0 already there.\n".encode())
        return time.monotonic() - started

    def recorder(w):
        def run():
            made = []
            # Keep recording until the import has finished, with a few rows after it.
            while not import_done.is_set() or len(made) < 3:
                command = f"shell {w} command {len(made)}"
                started = time.monotonic()
                record_ok(tarvik, command)
                latencies.append(time.monotonic() - started)
                made.append(command)
            return made
        return run

    results = run_parallel(9, [importer] + [recorder(w) for w in range(8)])
    import_seconds, recorded = results[0], [c for made in results[1:] for c in made]
    # The longest record shows how long the import kept the write lock to itself.
    print(f"import of {IMPORT_LINES} lines: {import_seconds:.1f} s; "
          f"{len(recorded)} records, longest {max(latencies):.1f} s")

    assert commands_in_store(tarvik, "WHERE session = 'load'") == sorted(
        ["before the import"] + recorded)
    with tarvik.connect() as connection:
        count, distinct, total = connection.execute(
            "SELECT COUNT(*), COUNT(DISTINCT command), "
            "SUM(CAST(substr(command, 23) AS INTEGER)) FROM history WHERE session = 'import'"
        ).fetchone()
        assert (count, distinct, total) == (
            IMPORT_LINES, IMPORT_LINES, IMPORT_LINES * (IMPORT_LINES - 1) // 2)
        assert connection.execute(
            "SELECT COUNT(*) FROM history WHERE session = 'import' AND timestamp != 0"
        ).fetchone() == ((IMPORT_LINES + 9) // 10,)


def test_searches_and_stats_while_records_are_written(tarvik):
    record_ok(tarvik, "seed")
    writing = threading.Event()
    writing.set()
    known = {f"writer {w} command {n}" for w in range(16) for n in range(15)} | {"seed"}

    def writer(w):
        return lambda: [record_ok(tarvik, f"writer {w} command {n}") for n in range(15)]

    def reader(args):
        def run():
            rounds = 0
            while writing.is_set() or rounds == 0:
                result = tarvik.run(*args)
                assert result.status == 0 and result.err == b"", (args, result)
                if args[0] == "search":
                    assert set(result.out.decode().splitlines()) <= known, result
                else:
                    assert result.out.startswith(b"Top 5000 commands:\n"), result
                rounds += 1
            return rounds
        return run

    readers = [("search", "--cmd-only", "--limit", "5000"), ("search", "--cmd-only", "writer", "--limit", "5000"),
               ("stats", "--top", "5000"), ("search", "--cmd-only", "-r", "--limit", "5000")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(readers)) as pool:
        reading = [pool.submit(reader(args)) for args in readers]
        try:
            run_parallel(16, [writer(w) for w in range(16)])
        finally:
            writing.clear()
        for future in reading:
            future.result()

    result = tarvik.run("search", "--cmd-only", "--limit", "5000")
    assert result.status == 0 and sorted(result.out.decode().splitlines()) == sorted(known)
    stats = tarvik.run("stats", "--top", "5000")
    assert stats.status == 0 and stats.out.count(b"\n1          writer ") == len(known) - 1
