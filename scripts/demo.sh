#!/usr/bin/env bash
# Runs Sondrel for real: a private BOINC client (Debian's boinc-client, loopback only) with demo
# tasks and Sondrel as one of its tasks, in a non-CPU-intensive project of its own. One line per
# cycle while it runs, read from the journal as it grows; then the journal as the client
# uploaded it. Everything it started is stopped at the end, whatever happens.
# Usage: scripts/demo.sh [cycles] [cycle seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${1:-10}
length=${2:-5}
case "$cycles$length" in *[!0-9]*) echo "usage: $0 [cycles] [cycle seconds]" >&2; exit 2 ;; esac
[ "$cycles" -gt 0 ] && [ "$length" -gt 0 ] || { echo "cycles and seconds must be above 0" >&2; exit 2; }

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target sondrel > /dev/null

demo="$root/demo"
client="$demo/boinc"
rm -rf "$demo"
mkdir -p "$demo"
port=""
for _ in $(seq 1 50); do
  candidate=$((40000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }

cleanup() { scripts/demo-client.sh stop "$client" > /dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The client and the upload handler end by themselves after this long, should this script die.
limit=$((cycles * length + 600))
scripts/demo-client.sh start "$client" "$port" --demo-tasks --sondrel build/sondrel \
  --cycles "$cycles" --cycle-length "$length" --limit "$limit"

# What demo-client.sh names Sondrel's project directory, task and output file.
project="$client/projects/127.0.0.1_sondrel"
task=sondrel_wu_r0
running="$project/${task}_0"
uploaded="$client/uploads/${task}_0"

# The client's view of Sondrel's task: its state line ("downloaded", "uploaded", ...).
task_state() {
  boinccmd --host "127.0.0.1:$port" --get_tasks 2> /dev/null |
    awk -v t="$task" '$1 == "name:" { mine = ($2 == t) } mine && $1 == "state:" { print $2; exit }'
}

# Cycle number, tasks seen and records written, from the journal as it is now.
journal_figures() {
  awk -F';' '
    / cycle[0-9]+$/ { n = $0; sub(/.* cycle/, "", n); cycle = n }
    $2 == "resources" && !($3 in seen) { seen[$3] = 1; tasks++ }
    END { printf "%d %d %d\n", cycle, tasks, NR }' "$1" 2> /dev/null || echo "0 0 0"
}

echo "== Sondrel runs as a task of the client: $cycles cycles of $length s"
deadline=$((SECONDS + cycles * length + 120))
shown=0
pending=0
while [ ! -s "$uploaded" ]; do
  if [ "$SECONDS" -gt "$deadline" ]; then
    echo "the task did not finish in time; the client's log:" >&2
    tail -20 "$client/boinc.log" >&2
    exit 1
  fi
  read -r cycle tasks records < <(journal_figures "$running")
  # A cycle's records follow its cycle record within a second: it is shown one look later.
  if [ "$pending" -gt "$shown" ]; then
    echo "cycle $pending of $cycles: $tasks tasks seen, $records records so far"
    shown=$pending
  fi
  pending=$cycle
  sleep 1
done
if [ "$pending" -gt "$shown" ]; then
  read -r cycle tasks records < <(journal_figures "$uploaded")
  echo "cycle $cycle of $cycles: $tasks tasks seen, $records records so far"
fi
for _ in $(seq 1 30); do [ "$(task_state)" = uploaded ] && break; sleep 1; done
echo "== the client reports the task as $(task_state); its journal, as uploaded ($uploaded):"
cat "$uploaded"

echo "== cache: $(grep -c . "$project/cache" 2> /dev/null || echo 0) entries in $project/cache"

# Further reports on the uploaded journal ("$uploaded") go here.

# The project's side: check the uploaded journal, import it and write the report.
cmake --build build -j"$(nproc)" --target sondrel-journal > /dev/null
tool="$root/build/src/journal/sondrel-journal"
echo "== sondrel-journal check $uploaded"
"$tool" check "$uploaded" && echo "valid"
echo "== sondrel-journal import --db $demo/journals.db $uploaded"
"$tool" import --db "$demo/journals.db" "$uploaded"
echo "== sondrel-journal report --db $demo/journals.db --out $demo/report.html"
"$tool" report --db "$demo/journals.db" --out "$demo/report.html"
echo "report: $demo/report.html (open it in a browser; it needs no network)"
