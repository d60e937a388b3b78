#!/usr/bin/env bash
# The Linux and the Windows program watch the same real BOINC client side by side, in test mode
# (-t), the Windows one under wine: both are killed after a few cycles, one of the client's tasks
# finishes while they are down and another one starts, and both are restarted in the same
# directories and run to their end. Their journals, caches and checkpoints must be equal once the
# fields that must differ are masked (scripts/compare-runs.py names each and why), and both
# journals must pass the project's check. The client changes only while neither program runs,
# so that the two, which cannot read it at the same instants, see the same states.
#
#   scripts/windows-equivalence.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#
# Expects WINEPREFIX (with its server started) as scripts/test-windows.sh sets it up.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
linux_program=$linux_build/sondrel
journal_tool=$linux_build/src/journal/sondrel-journal
windows_program=$windows_build/sondrel.exe
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
for f in "$linux_program" "$journal_tool" "$windows_program"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

CYCLES=8
CYCLE_LENGTH=4
KILL_AFTER=3  # cycles saved before both runs are killed

work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-equivalence-XXXXXX")
client=$work/client
port=$(scripts/free-port.sh)
pids=()
finish() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  scripts/demo-client.sh stop "$client" > /dev/null 2>&1 || true
  if [ "${KEEP_EQUIVALENCE_DIR:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap finish EXIT

scripts/demo-client.sh start "$client" "$port" --demo-tasks --limit 600 > /dev/null
# Both programs run in directories of their own (the client removes unknown slots).
linux_slot=$work/linux
windows_slot=$work/windows
mkdir -p "$linux_slot" "$windows_slot"

executing() {
  boinccmd --host "127.0.0.1:$port" --get_tasks 2>/dev/null |
    awk '/^ *name: /{name=$2} /active_task_state: EXECUTING/{print name}' | sort | tr '\n' ' '
}
# Waits until the client runs these tasks and no other, then a little longer, so that their
# memory readings have settled.
wait_for_executing() {
  for _ in $(seq 1 600); do
    [ "$(executing)" = "$1" ] && sleep 3 && return 0
    sleep 0.2
  done
  echo "the client did not come to run $1 (it runs $(executing))" >&2
  return 1
}
# With two CPUs the first task (40 s) and two half-CPU ones run at once.
wait_for_executing "demo_wu_1_r0 demo_wu_2_r0 demo_wu_5_r0 "

count() {
  local n
  n=$(grep -c "$1" "$2" 2>/dev/null) || true
  echo "${n:-0}"
}

wait_for() {  # description, tenths of seconds, condition...
  local what=$1 limit=$2
  shift 2
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  return 1
}

headers_at_least() { [ "$(count '^Credit_cycle;' "$1/out")" -ge "$2" ]; }
checkpoint_at_least() {
  local n
  n=$(head -n 1 "$1/checkpoint" 2>/dev/null) || true
  [ "${n:-0}" -ge "$2" ] 2>/dev/null
}

# One process run of both programs. Wine takes a while to start a program: the Linux one starts
# once the Windows one has written its header records, so that their cycles read the client at
# nearly the same instants.
start_pair() {  # run number
  (cd "$windows_slot" && exec "$wine" "$windows_program" -t "Z:$client" -p "$port" \
    -c "$CYCLE_LENGTH" -n "$CYCLES" > "run$1.log" 2>&1) &
  windows_pid=$!
  pids+=("$windows_pid")
  wait_for "the Windows header records" 600 headers_at_least "$windows_slot" "$1"
  (cd "$linux_slot" && exec "$linux_program" -t "$client" -p "$port" \
    -c "$CYCLE_LENGTH" -n "$CYCLES" > "run$1.log" 2>&1) &
  linux_pid=$!
  pids+=("$linux_pid")
}

start=$SECONDS
start_pair 1
# Killed together between two cycles, once both have saved the same cycle.
wait_for "cycle $KILL_AFTER" 600 checkpoint_at_least "$windows_slot" "$KILL_AFTER"
wait_for "cycle $KILL_AFTER" 100 checkpoint_at_least "$linux_slot" "$KILL_AFTER"
kill -KILL "$windows_pid" "$linux_pid"
wait "$windows_pid" "$linux_pid" 2>/dev/null || true
echo "killed both after cycle $KILL_AFTER ($((SECONDS - start)) s)"
if grep -q ";run;demo_wu_1_r0;" "$linux_slot/out" "$windows_slot/out"; then
  echo "the first task ended before the kill: the machine is too slow for this test" >&2
  exit 1
fi

# While both are down the first task finishes and two half-CPU tasks take its place.
wait_for_executing "demo_wu_2_r0 demo_wu_3_r0 demo_wu_4_r0 demo_wu_5_r0 "
start_pair 2
status=0
wait "$windows_pid" || status=$?
[ "$status" = 0 ] || { echo "the Windows run ended with status $status" >&2; exit 1; }
wait "$linux_pid" || status=$?
[ "$status" = 0 ] || { echo "the Linux run ended with status $status" >&2; exit 1; }
echo "both runs ended ($((SECONDS - start)) s)"

grep -q ";run;demo_wu_1_r0;" "$linux_slot/out" ||
  { echo "no task finished while the programs watched" >&2; exit 1; }
"$journal_tool" check "$linux_slot/out"
"$journal_tool" check "$windows_slot/out"
python3 scripts/compare-runs.py "$linux_slot" "$windows_slot" "$client"
