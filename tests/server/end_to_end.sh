#!/usr/bin/env bash
# The whole chain on a real BOINC project server: Debian's real client attaches through the
# project's create_account.php, receives Sondrel from the scheduler, runs it for a few short
# cycles beside demo tasks, three of which are resumed once it runs and finish while it watches,
# and uploads its journal through the server's file_upload_handler; script_validator passes it
# with `sondrel-journal check`, script_assimilator imports it into PostgreSQL with the server's
# work unit id, with the short tasks' final times and readings, and the report draws their
# elapsed times, CPU efficiencies and readings, as headless Chromium shows (with a screenshot
# of the page, report.png beside the report). A second work unit fails on the client and
# reaches the assimilator as "--error MASK WU_ID" without stopping it.
# The project runs as one that outgrows a machine: two assimilators split the work units with
# --mod 2 0 and --mod 2 1 (each work unit imported once, by the one its id falls to), and the
# journal database has a hot standby streaming from it, from which the project's periodic task
# (BOINC's bin/start --cron) redraws the page in the project's web tree; headless Chromium opens
# it at its URL on the project's Apache.
# Everything runs on loopback, is bounded in time and is stopped by PID at the end.
#
# Sondrel is deployed as a project deploys it: from the layout scripts/release.sh writes.
#
# Usage: tests/server/end_to_end.sh SONDREL_JOURNAL_BINARY DEMO_SCIENCE_APP [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 SONDREL_JOURNAL_BINARY DEMO_SCIENCE_APP [WORK_DIR]" >&2; exit 2; }
tool=$1
science_app=$2
own_work=0
if [ $# -ge 3 ]; then work=$3; else work=$(mktemp -d /tmp/sondrel-server-test-XXXXXX); own_work=1; fi
mkdir -p "$work"
chmod 755 "$work"
work=$(cd "$work" && pwd)
server="$work/server"
logs=""
client="$work/client"
limit=900
# Enough cycles for the short tasks, resumed at the first, to finish and be seen gone (the
# longest, 24 s of work, by the seventh; two more cycles leave room for a slow start).
cycles=9
length=5

fail() {
  echo "FAIL: $*" >&2
  for f in "$logs"/script_validator.log "$logs"/script_assimilator_*.log "$logs"/transitioner.log \
    "$logs"/feeder.log "$logs/sondrel_report.out" "$client"/boinc.log; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -25 "$f" >&2; }
  done
  exit 1
}
pass() { echo "ok: $*"; }

passed=0
cleanup() {
  "$root/scripts/demo-client.sh" stop "$client" > /dev/null 2>&1 || true
  "$root/scripts/boinc-server.sh" stop "$server" > /dev/null 2>&1 || true
  # A directory of the test's own goes once the test has passed; a failed run's stays.
  if [ "$passed" = 1 ] && [ "$own_work" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Waits up to SECONDS for a command to succeed.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" > /dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      "$@" >&2 || true
      fail "$what: not within $seconds s"
    fi
    sleep 1
  done
}

web_port=$("$root/scripts/free-port.sh")
# The page is redrawn every 20 seconds here, so that the test sees a redrawing after the import.
"$root/scripts/boinc-server.sh" start "$server" "$web_port" --journal "$tool" \
  --limit "$limit" --standby --assimilators 2 --report-period 20
# shellcheck disable=SC1091
. "$server/server.env"
logs=$LOG_DIR
APP_NAME=sondrel
sql() {
  mariadb --no-defaults -N -B -h 127.0.0.1 -P "$MARIADB_PORT" -u boincadm -pboincadm sondrel \
    -e "$1"
}
journals() {
  psql -X -q -A -t -h 127.0.0.1 -p "$POSTGRES_PORT" -U postgres -d journals -c "$1"
}
standby() {
  psql -X -q -A -t -h 127.0.0.1 -p "$STANDBY_PORT" -U postgres -d journals -c "$1"
}
# The log of the assimilator that work unit ID falls to (--mod 2 ID%2).
assimilator_log() { echo "$logs/script_assimilator_$(($1 % 2)).log"; }
# Whether a query of the project's database answers VALUE now.
answers() {
  local value
  value=$(sql "$1")
  [ "$value" = "$2" ] || { echo "$1: $value, not $2"; return 1; }
}

rpc_port=$("$root/scripts/free-port.sh")
"$root/scripts/demo-client.sh" start "$client" "$rpc_port" --short-tasks "$science_app" \
  --limit "$limit"
boinccmd=(boinccmd --host "127.0.0.1:$rpc_port")

"$root/scripts/boinc-server.sh" submit "$server" sondrel_good "-p $rpc_port -c $length -n $cycles"

# An account made through the project's own create_account.php, then the attach.
wait_for 30 "the client's GUI RPC" "${boinccmd[@]}" --get_cc_status
account=$("${boinccmd[@]}" --create_account "$MASTER_URL" test@example.invalid secret tester)
auth=$(printf '%s\n' "$account" | awk '/account key:/ { print $3 }')
[ -n "$auth" ] || fail "create_account.php gave no account key: $account"
pass "account created through create_account.php"
"${boinccmd[@]}" --project_attach "$MASTER_URL" "$auth"

good_wu=$(sql "SELECT id FROM workunit WHERE name = 'sondrel_good'")
wait_for 60 "the transitioner makes the work unit's result" \
  answers "SELECT count(*) FROM result WHERE workunitid = $good_wu" 1
good_result=$(sql "SELECT id FROM result WHERE workunitid = $good_wu")

# The scheduler hands Sondrel out; the task runs under the client beside the demo tasks.
wait_for 90 "the scheduler sends Sondrel" \
  answers "SELECT server_state >= 4 FROM result WHERE id = $good_result" 1
pass "the scheduler sent result $good_result of work unit $good_wu"

# Once Sondrel's first cycle is in its journal (in the project directory, or in its slot), the
# short demo tasks run: they finish while it watches.
first_cycle() {
  grep -qs " cycle1\$" "$client"/projects/*/sondrel_good_* "$client"/slots/*/out
}
wait_for 60 "Sondrel's first cycle" first_cycle
"$root/scripts/demo-client.sh" resume-short-tasks "$client" > /dev/null
pass "Sondrel runs; the short demo tasks were resumed"

# One Sondrel task per host: while it runs, the host asks for work and gets no second one.
"$root/scripts/boinc-server.sh" submit "$server" sondrel_bad "-p $rpc_port -c 99999999999 -n 1"
bad_wu=$(sql "SELECT id FROM workunit WHERE name = 'sondrel_bad'")
wait_for 30 "the transitioner makes the second work unit's result" \
  answers "SELECT count(*) FROM result WHERE workunitid = $bad_wu" 1
"${boinccmd[@]}" --project "$MASTER_URL" update
wait_for 30 "the scheduler sees the host's Sondrel task" \
  grep -q "Already have job for $APP_NAME" "$logs/scheduler.log"
answers "SELECT server_state FROM result WHERE workunitid = $bad_wu" 2 ||
  fail "the host got a second Sondrel task while one was in progress"
pass "no second Sondrel task while one is in progress"

# Its journal comes back through the server's upload handler, the client reports it.
wait_for 120 "the journal is uploaded" \
  grep -q "POST /sondrel_cgi/file_upload_handler HTTP/1.1\" 200" "$server/logs/apache-access.log"
pass "the journal was uploaded through file_upload_handler"
# The output template asks for <gzip_when_done/>: the client gzipped the journal before it sent it.
uploaded=$(find "$PROJECT_DIR/upload" -type f -name 'sondrel_good_0_*' | head -1)
[ -n "$uploaded" ] || fail "the uploaded journal is not in the project's upload directory"
[ "$(od -An -N2 -tx1 "$uploaded" | tr -d ' ')" = 1f8b ] || fail "the uploaded journal is not gzip'd"
# The file deleter may remove it once it is assimilated: its inflated bytes' digest is taken now.
inflated_sha=$(gzip -dc < "$uploaded" | sha256sum | cut -d' ' -f1)
inflated_bytes=$(gzip -dc < "$uploaded" | wc -c)
pass "the journal arrived gzip'd ($(stat -c %s "$uploaded") bytes, $inflated_bytes inflated)"
"${boinccmd[@]}" --project "$MASTER_URL" update
wait_for 90 "the result is reported as a success" \
  answers "SELECT concat(server_state, ' ', outcome) FROM result WHERE id = $good_result" "5 1"

# The validator ran the journal check on it and found it valid (validate_state 1).
wait_for 60 "the validator passes the result" \
  answers "SELECT validate_state FROM result WHERE id = $good_result" 1
grep -qE "called as: \.\./bin/sondrel_validate /[^ ]*/upload/[^ ]*/sondrel_good_0_[^ ]*\$" \
  "$logs/script_validator.log" || fail "the validator's call of the check is not in its log"
pass "the validator passed the journal"

# The assimilator of its id imported it (assimilate_state 2, the journal in PostgreSQL).
wait_for 60 "the assimilator imports the journal" \
  answers "SELECT assimilate_state FROM workunit WHERE id = $good_wu" 2
grep -qE "called as: \.\./bin/sondrel_assimilate $good_wu /[^ ]*/upload/[^ ]*/sondrel_good_0_[^ ]*\$" \
  "$(assimilator_log "$good_wu")" || fail "the assimilator's call of the import is not in its log"
imported=$(journals "SELECT wu_id, status, cycles FROM journals")
[ "$imported" = "$good_wu|imported|$cycles" ] ||
  fail "the journal database holds \"$imported\", not the journal of work unit $good_wu"
pass "the assimilator imported the journal of work unit $good_wu ($cycles cycles)"
# Named by its journal's bytes, not by the archive's.
[ "$(journals "SELECT identity FROM journals WHERE wu_id = $good_wu")" = "$inflated_sha" ] ||
  fail "the imported journal's identity is not the SHA-256 of its inflated bytes"
pass "the journal's identity is the SHA-256 of its inflated bytes"

# The second work unit goes to the host now, and fails on the client.
sent=0
for _ in $(seq 1 12); do
  "${boinccmd[@]}" --project "$MASTER_URL" update > /dev/null 2>&1 || true
  sleep 10
  if [ "$(sql "SELECT error_mask FROM workunit WHERE id = $bad_wu")" != 0 ]; then sent=1; break; fi
done
[ "$sent" = 1 ] || fail "the failing work unit was never reported as failed"
mask=$(sql "SELECT error_mask FROM workunit WHERE id = $bad_wu")
# Outcome 3: a client error (the task ended at once on its out-of-range cycle length).
answers "SELECT outcome FROM result WHERE workunitid = $bad_wu" 3 ||
  fail "the second work unit did not fail on the client"
pass "work unit $bad_wu failed on the client (error mask $mask)"
wait_for 60 "the assimilator takes the failed work unit" \
  answers "SELECT assimilate_state FROM workunit WHERE id = $bad_wu" 2
grep -qE "called as: \.\./bin/sondrel_assimilate --error $mask $bad_wu\$" \
  "$(assimilator_log "$bad_wu")" || fail "the assimilator's --error call is not in its log"
[ "$(journals "SELECT wu_id, error_mask FROM failed_work_units")" = "$bad_wu|$mask" ] ||
  fail "the failed work unit is not recorded in the journal database"
sleep 3
assimilator=$(cat "$server/pids/daemon-script_assimilator_$((bad_wu % 2)).pid")
kill -0 "$assimilator" 2> /dev/null || fail "the assimilator stopped after the failed work unit"
! grep -q "exiting" "$(assimilator_log "$bad_wu")" || fail "the assimilator logged its exit"
pass "the assimilator (PID $assimilator) still runs after the failed work unit"

# Nothing doubled: each assimilator was called only for the work units of its --mod class, and
# each work unit once in all.
called_for() {  # the work unit ids of an assimilator's logged calls
  sed -nE 's/.*called as: [^ ]*sondrel_assimilate (--error [0-9]+ )?([0-9]+)( .*)?$/\2/p' "$1"
}
for i in 0 1; do
  for id in $(called_for "$logs/script_assimilator_$i.log"); do
    [ $((id % 2)) = "$i" ] || fail "the assimilator of --mod 2 $i was called for work unit $id"
  done
done
for id in "$good_wu" "$bad_wu"; do
  calls=$(cat "$logs"/script_assimilator_[01].log | called_for /dev/stdin | grep -cx "$id" || true)
  [ "$calls" = 1 ] || fail "work unit $id was assimilated $calls times, not once"
done
for i in 0 1; do
  [ -n "$(called_for "$logs/script_assimilator_$i.log")" ] ||
    fail "the assimilator of --mod 2 $i took no work unit (work units $good_wu and $bad_wu)"
done
[ "$(journals "SELECT count(*) FROM journals")" = 1 ] ||
  fail "the journal database holds $(journals "SELECT count(*) FROM journals") journals, not 1"
pass "the assimilators of --mod 2 0 and --mod 2 1 took each work unit once, by its id"

# Each short task finished while Sondrel watched: imported with its final CPU and elapsed
# times, the size of its output and its readings.
finished=$(journals "SELECT t.name, t.final_cpu > 0 AND t.final_elapsed > t.final_cpu,
  t.output_bytes > 0, t.reading_count > 0 FROM tasks t JOIN journals j ON j.id = t.journal_id
  WHERE j.wu_id = $good_wu AND t.app = 'demo_short' AND t.finished_at IS NOT NULL
  ORDER BY t.name")
expected=$(printf 'demo_short_%s_r0|t|t|t\n' 1 2 3)
[ "$finished" = "$expected" ] ||
  fail "the short tasks' ends in the journal database: \"$finished\", not \"$expected\""
pass "the three short tasks finished with their final times, output size and readings"

# The standby, a read-only copy in recovery, streamed the journal from the primary.
[ "$(standby "SELECT pg_is_in_recovery()")" = t ] || fail "the standby is not in recovery"
wait_for 30 "the standby holds the journal" \
  test "$(standby "SELECT wu_id FROM journals WHERE status = 'imported'")" = "$good_wu"
pass "the hot standby on port $STANDBY_PORT holds the journal of work unit $good_wu"

# The project's periodic task draws the page from the standby into the web tree, and the
# project's Apache serves it: redrawn after the import, it shows the watched tasks.
grep -q "<cmd>sondrel-journal report --db postgresql://postgres@127.0.0.1:$STANDBY_PORT/journals " \
  "$PROJECT_DIR/config.xml" || fail "the page's periodic task does not read the standby"
served() {
  curl -fsS --max-time 10 -o "$work/report.html" "$REPORT_URL" && grep -q "demo_app" "$work/report.html"
}
wait_for 90 "the periodic task redraws the page with the journal" served
pass "bin/start --cron redrew the page; it is served at $REPORT_URL"
# In headless Chromium at its URL, its charts of elapsed time, CPU efficiency and readings are
# drawn, and a screenshot of the page is a PNG of the window's size that is not blank.
"$root/scripts/report-screenshot.py" "$REPORT_URL" "$work/report.png" \
  --expect elapsed,efficiency,readings || fail "the report's charts are not drawn as they should be"
pass "the served page draws the finished tasks ($work/report.html, screenshot $work/report.png)"

echo "== the daemons' calls of sondrel-journal, from their logs"
grep -H "called as" "$logs/script_validator.log" "$logs"/script_assimilator_[01].log
passed=1
echo "PASS"
