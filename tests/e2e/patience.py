"""How long a wait for an event (a row, a file, a prompt, a process's end) may last before
a test fails. It is only a safety net against a hang: on a machine busy with other work
every step may take many times as long as on an idle one, and the sanitizers' runs more.
Its own module, so that the sync server's helper (which the benchmarks use too) needs no
pytest."""
import os

PATIENCE = 300.0 if os.environ.get("TARVIK_SANITIZE") == "1" else 120.0
