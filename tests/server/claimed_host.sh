#!/usr/bin/env bash
# On a real BOINC project server (scripts/boinc-server.sh), the assimilator keys each journal by
# the host BOINC's database gives its canonical result, not by the host id the journal claims:
# two hosts of the project each return a work unit's journal, the second's claiming the first
# host's id; script_assimilator imports both through sondrel_assimilate, which reads the
# project's MariaDB as config.xml names it. The first host keeps its figures, the second
# journal is counted under its own host with the claim beside it, and the page counts the
# mismatch. The hosts are rows of the project's database and the results are marked returned
# there (the whole chain with a real client is tests/server/end_to_end.sh); the server, its
# daemons and both databases are real. Everything runs on loopback, bounded in time, and is
# stopped by PID at the end.
#
# Usage: tests/server/claimed_host.sh SONDREL_JOURNAL_BINARY [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 SONDREL_JOURNAL_BINARY [WORK_DIR]" >&2; exit 2; }
tool=$1
own_work=0
if [ $# -ge 2 ]; then work=$2; else work=$(mktemp -d /tmp/sondrel-claim-test-XXXXXX); own_work=1; fi
mkdir -p "$work"
chmod 755 "$work"
work=$(cd "$work" && pwd)
server="$work/server"
logs=""
# Two journals of other bytes: a journal's identity is its bytes, so a copy would be the same
# journal, imported once.
own_journal="$root/fuzz/corpus/journal/demo_run"
claiming_journal="$root/fuzz/corpus/journal/two_tasks_finished_gpu"

fail() {
  echo "FAIL: $*" >&2
  for f in "$logs"/script_assimilator.log "$logs"/transitioner.log; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -25 "$f" >&2; }
  done
  exit 1
}
pass() { echo "ok: $*"; }

passed=0
cleanup() {
  "$root/scripts/boinc-server.sh" stop "$server" > /dev/null 2>&1 || true
  if [ "$passed" = 1 ] && [ "$own_work" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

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
"$root/scripts/boinc-server.sh" start "$server" "$web_port" --journal "$tool" --limit 600
# shellcheck disable=SC1091
. "$server/server.env"
logs=$LOG_DIR
sql() {
  mariadb --no-defaults -N -B -h 127.0.0.1 -P "$MARIADB_PORT" -u boincadm -pboincadm sondrel \
    -e "$1"
}
journals() {
  psql -X -q -A -t -h 127.0.0.1 -p "$POSTGRES_PORT" -U postgres -d journals -c "$1"
}
answers() {
  local value
  value=$(sql "$1")
  [ "$value" = "$2" ] || { echo "$1: $value, not $2"; return 1; }
}

# One user with two hosts.
user=$(sql "SET SESSION sql_mode = ''; INSERT INTO user (create_time, email_addr, name,
  authenticator) VALUES (UNIX_TIMESTAMP(), 'owner@example.invalid', 'owner', 'owner_key');
  SELECT LAST_INSERT_ID()")
host_a=$(sql "SET SESSION sql_mode = ''; INSERT INTO host (create_time, userid, domain_name)
  VALUES (UNIX_TIMESTAMP(), $user, 'host-a'); SELECT LAST_INSERT_ID()")
host_b=$(sql "SET SESSION sql_mode = ''; INSERT INTO host (create_time, userid, domain_name)
  VALUES (UNIX_TIMESTAMP(), $user, 'host-b'); SELECT LAST_INSERT_ID()")
pass "hosts $host_a and $host_b of user $user"

# Host HOST returns the work unit NAME, whose journal (JOURNAL with its host id replaced)
# claims host CLAIM: the journal lands in
# the upload directory where BOINC's daemons look for the result's output file, and the work
# unit's canonical result is marked returned by HOST and ready to assimilate.
returns() {
  local name=$1 host=$2 claim=$3 journal=$4 wu result file path
  "$root/scripts/boinc-server.sh" submit "$server" "$name" "-p 31416 -c 5 -n 1"
  wu=$(sql "SELECT id FROM workunit WHERE name = '$name'")
  wait_for 60 "the transitioner makes the result of $name" \
    answers "SELECT count(*) FROM result WHERE workunitid = $wu" 1
  result=$(sql "SELECT id FROM result WHERE workunitid = $wu")
  file=$(sql "SELECT xml_doc_in FROM result WHERE id = $result" |
    sed -n 's:.*<file_name>\([^<]*\)</file_name>.*:\1:p' | head -1)
  [ -n "$file" ] || fail "result $result names no output file"
  # The upload hierarchy has the download hierarchy's fan-out directories.
  path=$(cd "$PROJECT_DIR" && bin/dir_hier_path "$file")
  path="$PROJECT_DIR/upload/$(basename "$(dirname "$path")")/$file"
  mkdir -p "$(dirname "$path")"
  sed "s/^hostid;.*/hostid;$claim/" "$journal" > "$path"
  chmod 664 "$path"
  sql "UPDATE result SET server_state = 5, outcome = 1, validate_state = 1, hostid = $host,
    userid = $user, received_time = UNIX_TIMESTAMP() WHERE id = $result;
    UPDATE workunit SET canonical_resultid = $result, need_validate = 0, assimilate_state = 1,
    transition_time = 2147483647 WHERE id = $wu"
  wait_for 60 "the assimilator takes $name" \
    answers "SELECT assimilate_state FROM workunit WHERE id = $wu" 2
  echo "$wu"
}

wu_a=$(returns claim_a "$host_a" "$host_a" "$own_journal" | tail -1)
[ "$(journals "SELECT host_id, claimed_host_id, user_id, host_source FROM journals
  WHERE wu_id = $wu_a")" = "$host_a|$host_a|$user|boinc" ] ||
  fail "host $host_a's journal is not keyed by its BOINC host: $(journals "SELECT * FROM journals")"
pass "host $host_a's own journal is keyed by BOINC's host $host_a"
figures_of_a="SELECT count(*), sum(t.run_count), count(DISTINCT j.id) FROM tasks t JOIN journals j
  ON j.id = t.journal_id WHERE j.host_id = $host_a"
before=$(journals "$figures_of_a")

wu_b=$(returns claim_b "$host_b" "$host_a" "$claiming_journal" | tail -1)
[ "$(journals "SELECT host_id, claimed_host_id, host_source FROM journals WHERE wu_id = $wu_b")" = \
  "$host_b|$host_a|boinc" ] || fail "the claiming journal is not keyed by its BOINC host"
[ "$(journals "$figures_of_a")" = "$before" ] ||
  fail "host $host_a's figures changed: $before, now $(journals "$figures_of_a")"
[ "$(journals "SELECT count(*) FROM hosts WHERE host_id = $host_a")" = 1 ] ||
  fail "host $host_a has more than its own journal's host row"
grep -qE "called as: \.\./bin/sondrel_assimilate $wu_b /[^ ]*/upload/" \
  "$logs/script_assimilator.log" || fail "the assimilator's call is not in its log"
pass "host $host_b's journal claiming host $host_a is counted under host $host_b"

"$tool" report --db "$JOURNAL_DB" --out "$work/report.html" || fail "the report failed"
grep -q "1 journals claimed another host than the one BOINC received them from" \
  "$work/report.html" || fail "the page does not count the mismatched claim"
! grep -q "imported without BOINC's database" "$work/report.html" ||
  fail "the page counts a journal as imported without BOINC's database"
pass "the page counts one mismatched claim"
passed=1
echo "PASS"
