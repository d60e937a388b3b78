#!/usr/bin/env bash
# The shipped Linux program as the task of each real BOINC client a volunteer runs on Linux:
# 7.16.16 (Debian 11), 7.20.5 (Debian 12, this machine's), 8.0.4 (Debian 13) and 8.2.15
# (Debian unstable), the three others each in a Debian root of its own (scripts/debian-root.sh,
# made once and cached) entered through chroot on this machine's loopback. Each client runs the
# demo tasks, the projects with odd names ("A<B", "Tom & Jerry <Lab>") and a coprocessor it
# believes it has, so that the program's GPU block runs; Sondrel's task runs a few short cycles
# and uploads its journal. Checks, for each client: the task ends in time with status 0 and its
# journal is uploaded; the journal passes `sondrel-journal check`; and it equals the 7.20.5
# client's journal record for record once the fields that differ from run to run and from
# release to release are masked (scripts/compare-runs.py --between-clients).
#
#   scripts/test-clients.sh [7.16.16|7.20.5|8.0.4|8.2.15]...     (all when none is given)
#
# The 7.20.5 client always runs, first: it is the reference. The shipped program is the one
# scripts/release.sh builds (its build directory and ccache are kept between runs), or
# SONDREL_PROGRAM when set (a program every client's root can run: a shipped one). Everything
# it starts is stopped at the end and its directory removed (KEEP_CLIENTS_DIR=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."

all=(7.20.5 7.16.16 8.0.4 8.2.15)
cycles=3 length=4
# Enough CPUs for every demo task at once (five CPUs' worth) and one more: the 8.x clients count
# Sondrel's non-CPU-intensive task against the CPUs and would otherwise hold a demo task back,
# so that which tasks run, and so the journal, would depend on the release.
ncpus=6
# The task's cycles, its start-up and its upload, with room for a loaded machine; the time it may
# run past the start of its last cycle (its start-up and the last cycle's reading).
task_time_limit=$((cycles * length + 60))
ran_slack=20

releases=(7.20.5)
for r in "$@"; do
  [[ " ${all[*]} " == *" $r "* ]] || { echo "usage: $0 [7.16.16|7.20.5|8.0.4|8.2.15]..." >&2; exit 2; }
  [ "$r" = 7.20.5 ] || releases+=("$r")
done
(($#)) || releases=("${all[@]}")

scripts/install-deps.sh
scripts/install-deps.sh mmdebstrap
work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-clients-XXXXXX")
current=""
cleanup() {
  [ -n "$current" ] && scripts/demo-client.sh stop "$current" > /dev/null 2>&1
  if [ "${KEEP_CLIENTS_DIR:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
not_ok() { echo "NOT OK: $*"; failed=$((failed + 1)); }

step=$SECONDS
if [ -n "${SONDREL_PROGRAM:-}" ]; then
  shipped=$(realpath "$SONDREL_PROGRAM")
else
  scripts/release.sh --platforms linux 1.00 "$work/release" > "$work/release.log" 2>&1 ||
    { tail -20 "$work/release.log"; echo "scripts/release.sh failed" >&2; exit 1; }
  shipped=$work/release/apps/sondrel/1.00/x86_64-pc-linux-gnu/sondrel_1.00_x86_64-pc-linux-gnu
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target sondrel-journal > /dev/null
journal_tool=build/src/journal/sondrel-journal
echo "the shipped program and the journal tool: $((SECONDS - step)) s"

# The roots side by side: each is mostly waiting for downloads and dpkg (once; then nothing).
step=$SECONDS
root_jobs=()
for r in "${releases[@]}"; do
  [ "$r" = 7.20.5 ] && continue
  scripts/debian-root.sh "client-$r" path > "$work/root-$r.log" 2>&1 &
  root_jobs+=("$!:$r")
done
for job in "${root_jobs[@]}"; do
  wait "${job%%:*}" || { cat "$work/root-${job#*:}.log" >&2; echo "the root of client ${job#*:} could not be made" >&2; exit 1; }
done
echo "the clients' roots: $((SECONDS - step)) s"

# The value of a field of the task's record in boinccmd's list of tasks (read whole: boinccmd
# cut short would end the pipe with SIGPIPE).
task_field() {  # port field
  boinccmd --host "127.0.0.1:$1" --get_tasks 2> /dev/null |
    awk -v field="$2" '/^ *name: /{name=$2}
      name == "sondrel_wu_r0" && !found && $0 ~ "^ *" field ": " {sub("^ *" field ": ", ""); print; found=1}'
}

run_client() {  # release
  local r=$1 dir port started reported status ran elapsed
  dir=$work/client-$r
  current=$dir
  port=$(scripts/free-port.sh)
  started=$SECONDS
  scripts/demo-client.sh start "$dir" "$port" --release "$r" --demo-tasks --odd-names \
    --ncpus "$ncpus" --accelerator --sondrel "$shipped" --cycles "$cycles" --cycle-length "$length" \
    --limit $((task_time_limit + 120)) > /dev/null || { not_ok "client $r did not start"; return; }
  local version
  version=$(boinccmd --host "127.0.0.1:$port" --client_version 2> /dev/null | sed -n 's/^Client version: //p' || true)
  for _ in $(seq 1 50); do
    [ -n "$version" ] && break
    sleep 0.2
    version=$(boinccmd --host "127.0.0.1:$port" --client_version 2> /dev/null | sed -n 's/^Client version: //p' || true)
  done
  if [ "$version" != "$r" ]; then
    not_ok "client $r: the client answers that it is version '${version:-nothing}'"
    scripts/demo-client.sh stop "$dir" > /dev/null 2>&1; current=""
    return
  fi
  reported=""
  while [ $((SECONDS - started)) -lt "$task_time_limit" ]; do
    reported=$(task_field "$port" "ready to report")
    [ "$reported" = yes ] && break
    sleep 1
  done
  status=$(task_field "$port" "exit_status")
  ran=$(task_field "$port" "final elapsed time")
  elapsed=$((SECONDS - started))
  scripts/demo-client.sh stop "$dir" > /dev/null 2>&1
  current=""
  local journal=$dir/uploads/sondrel_wu_r0_0
  if [ "$reported" != yes ]; then
    not_ok "client $r: the task did not end and upload within $task_time_limit s; the client's log:"
    tail -20 "$dir/boinc.log"
    cat "$dir"/slots/*/stderr.txt 2> /dev/null | tail -20
    return
  fi
  if [ "${status:-0}" != 0 ] || [ ! -s "$journal" ]; then
    not_ok "client $r: the task ended with status ${status:-?}, journal of $(stat -c %s "$journal" 2> /dev/null || echo 0) bytes"
    return
  fi
  # Its last cycle begins (cycles - 1) lengths after its start; then it ends at once.
  if ! awk -v ran="${ran:-x}" -v most=$(((cycles - 1) * length + ran_slack)) \
    'BEGIN { exit !(ran ~ /^[0-9.]+$/ && ran + 0 <= most) }'; then
    not_ok "client $r: the task ran ${ran:-?} s, more than its cycles and $ran_slack s"
    return
  fi
  ok "client $r: the task ended after ${ran%%.*} s and uploaded its journal ($elapsed s in all)"
  if "$journal_tool" check "$journal" > "$work/check-$r.log" 2>&1; then
    ok "client $r: the journal passes sondrel-journal check ($(wc -l < "$journal") lines)"
  else
    not_ok "client $r: the journal does not pass sondrel-journal check:"
    tail -20 "$work/check-$r.log"
  fi
  [ "$r" = 7.20.5 ] && return
  if python3 scripts/compare-runs.py --between-clients "$work/client-7.20.5" "$dir" \
    > "$work/compare-$r.log"; then
    ok "client $r: the journal equals the 7.20.5 client's after masking"
  else
    not_ok "client $r: the journal differs from the 7.20.5 client's:"
    head -60 "$work/compare-$r.log"
  fi
}

for r in "${releases[@]}"; do
  step=$SECONDS
  run_client "$r"
  echo "client $r: $((SECONDS - step)) s"
done

echo "clients: $passed passed, $failed failed"
((failed == 0))
