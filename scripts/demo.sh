#!/usr/bin/env bash
# Runs Sondrel for real, the whole way a project runs it: a BOINC project server on this machine
# (scripts/boinc-server.sh: BOINC's server built from source, MariaDB, Apache, the project's
# daemons), and a private BOINC client (Debian's boinc-client, loopback only) with demo tasks
# that attaches to the project, receives Sondrel from the scheduler and runs it. Once Sondrel's
# first cycle is in its journal, three short demo tasks are resumed, which compute and finish
# while it watches. One line per cycle while it runs, read from the journal as it grows; then the
# journal as uploaded through the server's upload handler, the validator's and the assimilator's
# calls of sondrel-journal, and the report page, which the project's periodic task (BOINC's
# bin/start --cron) redraws from the journal database into the project's web tree: looked at
# where the project's Apache serves it, in headless Chromium, with a screenshot
# (demo/report.png), and kept as demo/report.html. Everything it started is stopped at the end,
# whatever happens; its files stay in demo/.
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
cmake --build build -j"$(nproc)" --target sondrel sondrel-journal demo_science_app > /dev/null
tool="$root/build/src/journal/sondrel-journal"
science_app="$root/build/tests/fakes/science_app/demo_science_app"
# The BOINC server is built once, in build-boinc-server/ (a few minutes the first time).
scripts/boinc-server.sh build

demo="$root/demo"
server="$demo/server"
client="$demo/boinc"
cleanup() {
  scripts/demo-client.sh stop "$client" > /dev/null 2>&1 || true
  scripts/boinc-server.sh stop "$server" > /dev/null 2>&1 || true
}
[ -d "$demo" ] && cleanup
rm -rf "$demo"
mkdir -p "$demo"
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The servers and the client end by themselves after this long, should this script die.
limit=$((cycles * length + 900))
echo "== a BOINC project server on loopback"
server_port=$(scripts/free-port.sh)
# The page is redrawn every 20 seconds (a project's is every hour), so that the demo's journal
# is on it soon after the import.
scripts/boinc-server.sh start "$server" "$server_port" --journal "$tool" \
  --limit "$limit" --report-period 20
. "$server/server.env"
port=$(scripts/free-port.sh)
scripts/demo-client.sh start "$client" "$port" --short-tasks "$science_app" --limit "$limit" \
  > /dev/null
boinccmd=(boinccmd --host "127.0.0.1:$port")
sql() {
  mariadb --no-defaults -N -B -h 127.0.0.1 -P "$MARIADB_PORT" -u boincadm -pboincadm sondrel \
    -e "$1"
}

# One work unit for this client: its GUI RPC port, the cycle length and the cycles.
task=sondrel_demo
scripts/boinc-server.sh submit "$server" "$task" "-p $port -c $length -n $cycles" > /dev/null
echo "== a BOINC client (demo tasks running) attaches to $MASTER_URL"
ready=0
for _ in $(seq 1 100); do
  "${boinccmd[@]}" --get_cc_status > /dev/null 2>&1 && { ready=1; break; }
  sleep 0.2
done
[ "$ready" = 1 ] || { echo "the client does not answer; see $client/boinc.log" >&2; exit 1; }
auth=$("${boinccmd[@]}" --create_account "$MASTER_URL" demo@example.invalid demo demo |
  awk '/account key:/ { print $3 }')
[ -n "$auth" ] || { echo "the project did not create an account" >&2; exit 1; }
"${boinccmd[@]}" --project_attach "$MASTER_URL" "$auth" > /dev/null

# Cycle number, tasks seen and records written, from the journal as it is now.
journal_figures() {
  awk -F';' '
    / cycle[0-9]+$/ { n = $0; sub(/.* cycle/, "", n); cycle = n }
    $2 == "resources" && !($3 in seen) { seen[$3] = 1; tasks++ }
    END { printf "%d %d %d\n", cycle, tasks, NR }' "$1" 2> /dev/null || echo "0 0 0"
}

# The journal grows in the client's project directory while the task runs; once uploaded it is
# in the server's upload directory until the project's file deleter removes it after import.
# (With <copy_file/> in the output template it grows in the task's slot as "out" instead.)
running() {
  local file slot
  file=$(ls "$client"/projects/*_sondrel/"${task}"_0_r*_0 2> /dev/null | head -1)
  if [ -z "$file" ]; then
    slot=$(grep -l "<result_name>${task}_0</result_name>" "$client"/slots/*/init_data.xml \
      2> /dev/null | head -1)
    [ -n "$slot" ] && ! grep -q "<soft_link>" "${slot%/*}/out" 2> /dev/null && file=${slot%/*}/out
  fi
  echo "${file:-/nonexistent}"
}
uploaded() { find "$PROJECT_DIR/upload" -type f -name "${task}_0_r*_0" 2> /dev/null | head -1; }
journal="$demo/journal"

echo "== Sondrel comes from the project's scheduler and runs: $cycles cycles of $length s"
deadline=$((SECONDS + cycles * length + 180))
shown=0
pending=0
resumed=0
while [ ! -s "$journal" ]; do
  if [ "$SECONDS" -gt "$deadline" ]; then
    echo "the task did not come back in time; the client's log:" >&2
    tail -20 "$client/boinc.log" >&2
    exit 1
  fi
  file=$(uploaded)
  if [ -n "$file" ]; then
    # As uploaded: gzip'd by the client (the output template's <gzip_when_done/>).
    cp "$file" "$journal.uploaded.part" && mv "$journal.uploaded.part" "$journal.uploaded"
    if [ "$(od -An -N2 -tx1 "$journal.uploaded" | tr -d ' ')" = 1f8b ]; then
      gzip -dc < "$journal.uploaded" > "$journal.part"
    else
      cp "$journal.uploaded" "$journal.part"
    fi
    mv "$journal.part" "$journal"
    break
  fi
  read -r cycle tasks records < <(journal_figures "$(running)")
  # The short tasks run while Sondrel watches: from its first cycle on.
  if [ "$resumed" = 0 ] && [ "$cycle" -ge 1 ]; then
    scripts/demo-client.sh resume-short-tasks "$client" > /dev/null
    echo "three short demo tasks resumed: they compute for 6, 18 and 24 s and finish"
    resumed=1
  fi
  # A cycle's records follow its cycle record within a second: it is shown one look later.
  if [ "$pending" -gt "$shown" ]; then
    echo "cycle $pending of $cycles: $tasks tasks seen, $records records so far"
    shown=$pending
  fi
  pending=$cycle
  sleep 0.5
done
read -r cycle tasks records < <(journal_figures "$journal")
[ "$cycle" -gt "$shown" ] && echo "cycle $cycle of $cycles: $tasks tasks seen, $records records"
echo "== the journal, as uploaded through the server's file_upload_handler: $(stat -c %s \
  "$journal.uploaded") bytes uploaded ($journal.uploaded), $(stat -c %s "$journal") bytes of \
journal ($journal):"
cat "$journal"

# The client reports the task; the validator checks the journal, the assimilator imports it.
"${boinccmd[@]}" --project "$MASTER_URL" update > /dev/null
wu=$(sql "SELECT id FROM workunit WHERE name = '$task'")
for i in $(seq 1 90); do
  [ "$(sql "SELECT assimilate_state FROM workunit WHERE id = $wu")" = 2 ] && break
  [ $((i % 15)) = 0 ] && "${boinccmd[@]}" --project "$MASTER_URL" update > /dev/null
  sleep 1
done
[ "$(sql "SELECT assimilate_state FROM workunit WHERE id = $wu")" = 2 ] ||
  { echo "the journal was not assimilated in time; see $LOG_DIR" >&2; exit 1; }
echo "== the client reported the task; the project's daemons called sondrel-journal:"
grep -h "called as" "$LOG_DIR/script_validator.log" "$LOG_DIR/script_assimilator.log" || true
case "$(sql "SELECT validate_state FROM result WHERE workunitid = $wu")" in
  1) echo "the validator found the journal valid" ;;
  *) echo "the validator found the journal invalid" ;;
esac
grep -h "imported\|refused" "$LOG_DIR/script_assimilator.log" || true

echo "== the project's periodic task redraws the page: $REPORT_URL"
drawn=0
for _ in $(seq 1 90); do
  curl -fsS --max-time 10 -o "$demo/report.html" "$REPORT_URL" 2> /dev/null &&
    grep -q "demo_app" "$demo/report.html" && { drawn=1; break; }
  sleep 1
done
[ "$drawn" = 1 ] ||
  { echo "the page was not redrawn with the journal in time; see $LOG_DIR/sondrel_report.out" >&2; exit 1; }
echo "== the page at $REPORT_URL in headless Chromium: each chart, and a screenshot"
scripts/report-screenshot.py "$REPORT_URL" "$demo/report.png" ||
  echo "(the page was not drawn as it should be; see above)"
echo "report: $demo/report.html as served (open it in a browser; it needs no network)"
if [ -s "$demo/report.png" ]; then echo "screenshot: $demo/report.png"; fi
