#!/usr/bin/env bash
# The shipped Linux programs inside the Debian 11 root (scripts/bullseye-root.sh) that built
# them, in test mode (-t, -p) against a real BOINC client on this machine (Debian's boinc-client,
# private data directory, loopback port, demo tasks running): the x86-64 program natively, the
# ARM ones under qemu-user. All run side by side while the client runs a steady set of tasks.
# Every journal must pass the project's check, and each other program's journal, cache and
# checkpoint must equal the x86-64 program's once the fields that must differ are masked
# (scripts/compare-runs.py).
#
#   scripts/linux-equivalence.sh JOURNAL_TOOL X86_64_PROGRAM [OTHER_PROGRAM...]
#
# The ARM programs' GPU detection child is a second start of the program, so the kernel must
# run ARM executables itself: qemu-user-static's binfmt entries are enabled first (binfmt_misc
# mounted when it is not; root only). Where that is refused, the programs are started through
# qemu explicitly and it says so: their detection child then cannot start, and the comparison
# shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -ge 2 ] || { echo "usage: $0 JOURNAL_TOOL X86_64_PROGRAM [OTHER_PROGRAM...]" >&2; exit 2; }
journal_tool=$(realpath "$1")
shift
programs=()
for p in "$@"; do
  [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }
  programs+=("$(realpath "$p")")
done

CYCLES=3
CYCLE_LENGTH=3

# The qemu-user interpreter of a program, when it is not an x86-64 one.
qemu_of() {
  case "$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')" in
    AArch64) echo aarch64 ;;
    ARM) echo arm ;;
    *) echo "" ;;
  esac
}

binfmt_ready() {  # qemu name
  [ "$(head -n 1 "/proc/sys/fs/binfmt_misc/qemu-$1" 2> /dev/null)" = enabled ]
}
explicit_qemu=0
need=()
for p in "${programs[@]}"; do
  q=$(qemu_of "$p")
  [ -n "$q" ] && [[ " ${need[*]} " != *" $q "* ]] && need+=("$q")
done
if ((${#need[@]})); then
  scripts/install-deps.sh qemu-user-static binfmt-support
  for q in "${need[@]}"; do
    binfmt_ready "$q" && continue
    [ -f /proc/sys/fs/binfmt_misc/register ] ||
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2> /dev/null || true
    update-binfmts --enable "qemu-$q" > /dev/null 2>&1 || true
    if ! binfmt_ready "$q"; then
      echo "NOTE: qemu-$q could not be registered with binfmt_misc here; the programs are" \
        "started through qemu-$q-static, and their GPU detection child cannot start" >&2
      explicit_qemu=1
    fi
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-linux-equivalence-XXXXXX")
client=$work/client
port=$(scripts/free-port.sh)
pids=()
finish() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  scripts/demo-client.sh stop "$client" > /dev/null 2>&1 || true
  if [ "${KEEP_EQUIVALENCE_DIR:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap finish EXIT

scripts/bullseye-root.sh path > /dev/null
scripts/demo-client.sh start "$client" "$port" --demo-tasks --limit 600 > /dev/null

executing() {
  boinccmd --host "127.0.0.1:$port" --get_tasks 2> /dev/null |
    awk '/^ *name: /{name=$2} /active_task_state: EXECUTING/{print name}' | sort | tr '\n' ' '
}
# With two CPUs the first task (40 s) and two half-CPU ones run at once, long enough for the
# runs below; once they run, their memory readings settle for a few seconds.
steady="demo_wu_1_r0 demo_wu_2_r0 demo_wu_5_r0 "
for _ in $(seq 1 600); do
  [ "$(executing)" = "$steady" ] && break
  sleep 0.2
done
[ "$(executing)" = "$steady" ] ||
  { echo "the client did not come to run $steady (it runs $(executing))" >&2; exit 1; }
sleep 3

# Each program in a directory of its own, in the root, all at once.
slots=()
start=$SECONDS
for i in "${!programs[@]}"; do
  program=${programs[$i]}
  slot=$work/slot$i
  mkdir -p "$slot"
  slots+=("$slot")
  run=("$program")
  q=$(qemu_of "$program")
  if [ -n "$q" ] && ((explicit_qemu)); then
    cp "/usr/bin/qemu-$q-static" "$slot/qemu"
    run=("$slot/qemu" "$program")
  fi
  (cd "$slot" && exec timeout -k 5 120 "$root/scripts/bullseye-root.sh" run --bind "$work" \
    --bind "$(dirname "$program")" -- \
    "${run[@]}" -t "$client" -p "$port" -c "$CYCLE_LENGTH" -n "$CYCLES" > run.log 2>&1 < /dev/null) &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" != 0 ]; then
    echo "${programs[$i]} ended with status $status:" >&2
    tail -5 "${slots[$i]}/run.log" >&2
    failed=1
  fi
done
echo "runs ended ($((SECONDS - start)) s)"
((failed == 0)) || exit 1
if [ "$(executing)" != "$steady" ]; then
  echo "the client's tasks changed during the runs (it runs $(executing)): too slow a machine" >&2
  exit 1
fi

for i in "${!programs[@]}"; do
  name=$(basename "${programs[$i]}")
  "$journal_tool" check "${slots[$i]}/out" > /dev/null ||
    { echo "$name: its journal does not pass sondrel-journal check" >&2; exit 1; }
  echo "$name: journal passes check ($(wc -l < "${slots[$i]}/out") lines)"
  ((i == 0)) && continue
  echo "$name against $(basename "${programs[0]}"):"
  python3 scripts/compare-runs.py "${slots[0]}" "${slots[$i]}" "$client" ||
    { echo "$name: its journal differs from the x86-64 program's" >&2; exit 1; }
done
