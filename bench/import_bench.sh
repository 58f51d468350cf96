#!/usr/bin/env bash
# Times `tarvik import bash` on a generated history of 1,000,000 lines.
# Usage: bench/import_bench.sh [path/to/tarvik]   (default: build/tarvik)
# The history is made once, deterministically, in bench/cache/; every run imports it
# into a fresh, empty store.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvik=$(realpath "${1:-$here/../build/tarvik}")
lines=1000000
cache="$here/cache/import"
history="$cache/bash_history_$lines"

[[ -x $tarvik ]] || { echo "No tarvik binary at $tarvik (build it first)" >&2; exit 1; }
mkdir -p "$cache"

# Half the commands carry a time-stamp line; texts repeat like real use, with long
# lines now and then.
if [[ ! -s $history ]]; then
    awk -v lines="$lines" 'BEGIN {
        split("ls -la|git status|make -j8|cd ..|vim src/main.cpp|grep -rn TODO src|docker ps", words, "|")
        seed = 12345; written = 0; stamp = 1600000000
        while (written < lines) {
            seed = (seed * 1103515245 + 12345) % 2147483648
            if (seed % 2 == 0 && written < lines - 1) {
                stamp += seed % 600; print "#" stamp; written++
            }
            word = words[1 + int(seed / 7) % 7]
            if (seed % 97 == 0) { long = word; while (length(long) < 5000) long = long " --flag"; print long }
            else print word " " (seed % 1000)
            written++
        }
    }' > "$history.tmp"
    mv "$history.tmp" "$history"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$history" "$work/.bash_history"
run="rm -rf '$work/.local' && HOME='$work' '$tarvik' import bash >/dev/null"

echo "Importing $(wc -l <"$history") lines ($(du -h "$history" | cut -f1)) with $tarvik"
if command -v hyperfine >/dev/null; then
    hyperfine --runs 1 --shell bash "$run"
else
    start=$(date +%s.%N)
    bash -c "$run"
    echo "Time: $(echo "$(date +%s.%N) - $start" | bc) s"
fi
echo "Rows stored: $(sqlite3 "$work/.local/share/tarvik/history.db" 'SELECT COUNT(*) FROM history' 2>/dev/null || echo '?')"
