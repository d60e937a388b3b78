#!/usr/bin/env bash
# Runs Sondrel on an embedded default: a private real BOINC client with demo tasks, Sondrel
# watching it for a few short cycles in test mode, then the journal is shown.
# Usage: scripts/demo.sh [cycles] [cycle seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${1:-10}
length=${2:-5}

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target sondrel > /dev/null

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo"
port=""
for _ in $(seq 1 50); do
  candidate=$((40000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }

cleanup() { scripts/demo-client.sh stop "$demo/boinc" || true; }
trap cleanup EXIT
scripts/demo-client.sh start "$demo/boinc" "$port" --demo-tasks --limit 600
sleep 5  # let the client start its tasks
# Sondrel runs in a slot directory of its own beside the client's task slots, as under a client,
# so that it finds the other tasks' slots one level up.
run="$demo/boinc/slots/sondrel"
mkdir -p "$run"

echo "== sondrel -t $demo/boinc -p $port -c $length -n $cycles"
(cd "$run" && "$root/build/sondrel" -t "$demo/boinc" -p "$port" -c "$length" -n "$cycles") || true
echo "== journal ($run/out)"
cat "$run/out"
echo "== messages ($run/stderr.txt)"
cat "$run/stderr.txt" 2>/dev/null || true
echo "== cache ($run/cache)"
cat "$run/cache" 2>/dev/null || true
