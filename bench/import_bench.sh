#!/usr/bin/env bash
# Times `tarvik import bash` on a generated history of 1,000,000 lines, the substring
# index included, the first search after it, and the same file imported again (every
# entry found already there, nothing stored); beside them, the sqlite3 shell loading
# the same rows into the same empty store in one transaction and then building the same
# index (the store's own trigram table, filled by one INSERT ... SELECT).
# Usage: bench/import_bench.sh [path/to/tarvik]   (default: build/tarvik; ROUNDS=n for
# the median of n rounds, default 1)
# The history and the rows as SQL are made once, deterministically, in bench/cache/;
# every round imports into a fresh, empty store.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvik=$(realpath "${1:-$here/../build/tarvik}")
rounds=${ROUNDS:-1}
lines=1000000
user=$(id -un)
cache="$here/cache/import"
history="$cache/bash_history_$lines"
rows_sql="$cache/bash_history_$lines.$user.sql"

[[ -x $tarvik ]] || { echo "No tarvik binary at $tarvik (build it first)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "The sqlite3 shell is needed for the baseline" >&2; exit 1; }
mkdir -p "$cache"

# Half the commands carry a time-stamp line; texts repeat like real use, with long
# lines now and then. The SQL holds the rows an import of the file stores.
if [[ ! -s $history || ! -s $rows_sql ]]; then
    awk -v lines="$lines" -v user="$user" -v sql="$rows_sql.tmp" 'BEGIN {
        split("ls -la|git status|make -j8|cd ..|vim src/main.cpp|grep -rn TODO src|docker ps", words, "|")
        seed = 12345; written = 0; stamp = 1600000000
        gsub("\047", "\047\047", user)
        print "BEGIN TRANSACTION;" > sql
        while (written < lines) {
            seed = (seed * 1103515245 + 12345) % 2147483648
            when = 0
            if (seed % 2 == 0 && written < lines - 1) {
                stamp += seed % 600; print "#" stamp; written++; when = stamp
            }
            word = words[1 + int(seed / 7) % 7]
            if (seed % 97 == 0) { text = word; while (length(text) < 5000) text = text " --flag" }
            else text = word " " (seed % 1000)
            print text
            written++
            quoted = text; gsub("\047", "\047\047", quoted)
            printf "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, timestamp) VALUES (\047%s\047, \047unknown\047, 0, 0, \047localhost\047, \047%s\047, \047bash\047, \047import\047, %d);\n", quoted, user, when > sql
        }
        print "COMMIT;" > sql
    }' > "$history.tmp"
    mv "$history.tmp" "$history"
    mv "$rows_sql.tmp" "$rows_sql"
fi

# The index as the store keeps it, built in one statement once the rows are in.
index_sql="INSERT INTO history_fts(rowid, command) SELECT id, command || char(1, 1) FROM history;
UPDATE history_fts_state SET indexed_upto = (SELECT max(id) FROM history);"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
store="$home/.local/share/tarvik/history.db"
mkdir -p "$home" "$work/empty"
cp "$history" "$home/.bash_history"
# An empty store made by the binary itself: the baseline gets the same tables and indexes.
HOME="$work/empty" "$tarvik" stats >/dev/null
empty="$work/empty/.local/share/tarvik/history.db"

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Importing $(wc -l <"$history") lines ($(du -h "$history" | cut -f1)) with $tarvik, $rounds round(s)"
: >"$work/import" >"$work/search" >"$work/again" >"$work/baseline"
for ((round = 1; round <= rounds; round++)); do
    rm -rf "$home/.local"
    start=$(now)
    HOME="$home" "$tarvik" import bash >/dev/null
    since "$start" >>"$work/import"
    marked=$(sqlite3 "$store" 'SELECT indexed_upto FROM history_fts_state')
    # A rare text: the search cannot stop early, so any row left unindexed is paid for here.
    start=$(now)
    HOME="$home" "$tarvik" search --cmd-only fsck >/dev/null
    since "$start" >>"$work/search"
    start=$(now)
    HOME="$home" "$tarvik" import bash >/dev/null
    since "$start" >>"$work/again"
    again_rows=$(sqlite3 "$store" 'SELECT count(*) FROM history')

    rm -f "$work/baseline.db" "$work/baseline.db-wal" "$work/baseline.db-shm"
    cp "$empty" "$work/baseline.db"
    start=$(now)
    { cat "$rows_sql"; echo "$index_sql"; } | sqlite3 "$work/baseline.db"
    since "$start" >>"$work/baseline"
done

printf 'tarvik import bash:                          %8.2f s\n' "$(median <"$work/import")"
printf 'first search after it (search --cmd-only):   %8.2f s\n' "$(median <"$work/search")"
printf 'the same file imported again:                %8.2f s\n' "$(median <"$work/again")"
printf 'sqlite3 shell: same rows, then same index:   %8.2f s\n' "$(median <"$work/baseline")"
echo "Rows stored: $again_rows after the second import, indexed when the first ended: $marked;" \
     "by the shell: $(sqlite3 "$work/baseline.db" 'SELECT (SELECT count(*) FROM history), (SELECT indexed_upto FROM history_fts_state)' | tr '|' ' ')"
