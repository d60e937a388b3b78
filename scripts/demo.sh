#!/usr/bin/env bash
# Runs Sondrel on an embedded default: a private real BOINC client with demo tasks, Sondrel
# watching it for a few short cycles in test mode, then the journal is shown.
# Usage: scripts/demo.sh [cycles] [cycle seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${1:-4}
length=${2:-3}

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target sondrel > /dev/null

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/run"
port=""
for _ in $(seq 1 50); do
  candidate=$((40000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }

cleanup() { scripts/demo-client.sh stop "$demo/boinc" || true; }
trap cleanup EXIT
scripts/demo-client.sh start "$demo/boinc" "$port" --demo-tasks
sleep 5  # let the client start its tasks

echo "== sondrel -t $demo/boinc -p $port -c $length -n $cycles"
(cd "$demo/run" && "$root/build/sondrel" -t "$demo/boinc" -p "$port" -c "$length" -n "$cycles") || true
echo "== journal ($demo/run/out)"
cat "$demo/run/out"
echo "== messages ($demo/run/stderr.txt)"
cat "$demo/run/stderr.txt" 2>/dev/null || true
echo "== cache ($demo/run/cache)"
cat "$demo/run/cache" 2>/dev/null || true
