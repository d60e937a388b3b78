#!/usr/bin/env bash
# Starts and stops Debian's BOINC client on a private data directory and a loopback port, with
# nothing leaving the machine; optionally with a demo project whose tasks really run, and with
# Sondrel itself as the task of a project of its own.
#
#   scripts/demo-client.sh start DIR PORT [--demo-tasks] [--short-tasks BINARY]
#                          [--sondrel BINARY] [--cycles N] [--cycle-length SECONDS]
#                          [--sondrel-tasks N] [--password PW] [--ncpus N] [--limit SECONDS]
#                          [--accelerator] [--odd-names]
#   scripts/demo-client.sh resume-short-tasks DIR
#   scripts/demo-client.sh restart DIR | stop-client DIR | start-client DIR
#   scripts/demo-client.sh stop DIR
#
# start writes the client's PID to DIR/boinc.pid and returns at once; the client lives at most
# --limit seconds (default 3600). stop ends it by that PID (TERM, bounded wait, KILL) and also
# ends the task processes working under DIR/slots and the upload handler.
#
# --sondrel BINARY adds a non-CPU-intensive project whose application is BINARY, with one task
# that runs it as "-p PORT -c SECONDS -n CYCLES" (defaults 5 and 10), and a loopback upload
# handler (upload-handler.py) that keeps the uploaded journal in DIR/uploads. --sondrel-tasks N
# gives that project N such tasks (work units sondrel_wu, sondrel_wu2, ...), which the client
# runs at once, as it runs every non-CPU-intensive task. restart stops the
# client as a user would (it asks its tasks to quit and waits for them) and starts it again on
# the same directory and port, leaving the upload handler running; stop-client and start-client
# are its two halves.
# --short-tasks BINARY adds to the demo project (implies --demo-tasks) a second application,
# BINARY (tests/fakes/science_app: a real BOINC API program that computes part of each second),
# with three tasks that work 6, 18 and 24 seconds. They wait suspended until resume-short-tasks,
# so that whoever watches the client can let them run while it looks; each brings a CPU of its
# own (the client believes it has four more CPUs: the long demo tasks take at most three), so they
# start at once and side by side. Their output stays on the host (sticky, no upload URL): a task
# is in state 5, ready to report, in the same moment it leaves the client's active list, as
# though its upload had been instant.
# --password PW sets the GUI RPC password (default: none, so everything is allowed).
# --accelerator declares one coprocessor of a made-up type, so that the client reports a
# coprocessor besides the CPU on a host without GPUs.
# --odd-names adds two projects whose words hold XML's special characters, named "A<B" and
# "Tom & Jerry <Lab>", each with one long task of an application whose user-friendly name and
# work unit command line hold "<" and "&"; the second one's application and work unit are
# named "amp<app&" and "amp<wu&" too. They are written escaped here; the client, which
# holds them unescaped, writes them back into client_state.xml and its GUI RPC replies raw.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The demo project. Its directory name follows the client's rule: the text after "://", every
# character other than letters, digits, ".", "-" and "_" turned into "_", one trailing "_" dropped.
DEMO_URL="http://127.0.0.1/sondrel_demo/"
# A second project without files, whose directory the client creates itself (https, a port, "~").
IDLE_URL="https://localhost:8443/~idle/boinc/"
APP=demo_app
VERSION=100
# The short tasks' application, and each task's work: seconds, CPU share of each second, MiB.
SHORT_APP=demo_short
SHORT_TASKS=("6 0.8 24" "18 0.5 48" "24 0.3 32")
# Sondrel's own project. Its task reaches the client's GUI RPC on the port it gets on its
# command line, since the task start-up data does not carry it.
SONDREL_URL="http://127.0.0.1/sondrel/"
SONDREL_APP=sondrel
SONDREL_WU=sondrel_wu
SONDREL_HOSTID=4242

usage() {
  echo "usage: $0 start DIR PORT [--demo-tasks] [--short-tasks BINARY] [--sondrel BINARY]" \
    "[--cycles N] [--cycle-length SECONDS] [--sondrel-tasks N] [--password PW] [--ncpus N]" \
    "[--limit SECONDS] [--accelerator] [--odd-names] [--gzip-when-done]" \
    "| resume-short-tasks DIR | restart DIR | stop-client DIR | start-client DIR | stop DIR" >&2
  exit 2
}

escape_url() {
  local rest=${1#*://}
  rest=$(printf '%s' "$rest" | LC_ALL=C sed 's/[^A-Za-z0-9._-]/_/g')
  printf '%s' "${rest%_}"
}

platform_name() {
  case "$(uname -m)" in
    x86_64) echo x86_64-pc-linux-gnu ;;
    aarch64) echo aarch64-unknown-linux-gnu ;;
    i?86) echo i686-pc-linux-gnu ;;
    *) echo "$(uname -m)-unknown-linux-gnu" ;;
  esac
}

write_config() {
  local dir=$1 ncpus=$2 password=$3 accelerator=${4:-0} coproc=""
  if [ "$accelerator" = 1 ]; then
    coproc="
    <coproc>
      <type>test_accelerator</type>
      <count>1</count>
      <peak_flops>1e9</peak_flops>
    </coproc>"
  fi
  cat > "$dir/cc_config.xml" <<EOF
<cc_config>
  <log_flags>
    <task>1</task>
    <file_xfer>0</file_xfer>
    <sched_ops>0</sched_ops>
  </log_flags>
  <options>
    <ncpus>$ncpus</ncpus>
    <no_gpus>1</no_gpus>
    <dont_contact_ref_site>1</dont_contact_ref_site>
    <no_info_fetch>1</no_info_fetch>$coproc
  </options>
</cc_config>
EOF
  # Tasks suspended through the GUI stay in memory, as many volunteers set it; by default the
  # client would make them quit and restart them from their checkpoint on resume.
  cat > "$dir/global_prefs_override.xml" <<EOF
<global_preferences>
  <leave_apps_in_memory>1</leave_apps_in_memory>
  <run_on_batteries>1</run_on_batteries>
  <run_if_user_active>1</run_if_user_active>
  <run_gpu_if_user_active>1</run_gpu_if_user_active>
  <suspend_cpu_usage>0</suspend_cpu_usage>
  <max_ncpus_pct>100</max_ncpus_pct>
  <cpu_usage_limit>100</cpu_usage_limit>
</global_preferences>
EOF
  cat > "$dir/nvc_config.xml" <<EOF
<nvc_config>
  <network_test_url>http://127.0.0.1:9/</network_test_url>
</nvc_config>
EOF
  printf '%s' "$password" > "$dir/gui_rpc_auth.cfg"
}

# The demo task: reads its duration from its input file, wakes once a second until the time is
# up, writes its output where the soft-link file points, and
# tells the client it has finished.
write_app() {
  cat > "$1" <<'EOF'
#!/bin/sh
resolve() { sed -n 's:.*<soft_link>\(.*\)</soft_link>.*:\1:p' "$1"; }
input=$(resolve in)
seconds=$(cat "${input:-in}" 2>/dev/null || echo 60)
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  sleep 1
  elapsed=$((elapsed + 1))
  echo "<fraction_done>$elapsed</fraction_done>" > progress.txt
done
output=$(resolve out)
echo "demo task done after $seconds s" > "${output:-out.txt}"
echo 0 > boinc_finish_called
exit 0
EOF
  chmod 755 "$1"
}

# One task of work unit $1 that has not run yet: platform $2, plan class $3 (may be empty),
# deadline $4 and received time $5; its one output file is the work unit's "_r0_0". $6, when
# given, is added as it stands (a flag such as <suspended_via_gui/>).
result_xml() {
  local wu=$1 platform=$2 plan=$3 deadline=$4 received=$5 extra=${6:-}
  cat <<EOF
<result>
  <name>${wu}_r0</name>
  <final_cpu_time>0</final_cpu_time>
  <exit_status>0</exit_status>
  <state>2</state>
  <platform>$platform</platform>
  <version_num>$VERSION</version_num>
EOF
  [ -n "$plan" ] && echo "  <plan_class>$plan</plan_class>"
  cat <<EOF
  <wu_name>$wu</wu_name>
  <report_deadline>$deadline</report_deadline>
  <received_time>$received</received_time>${extra:+
  $extra}
  <file_ref>
    <file_name>${wu}_r0_0</file_name>
    <open_name>out</open_name>
  </file_ref>
</result>
EOF
}

file_xml() {  # name nbytes [extra]
  printf '<file>\n  <name>%s</name>\n  <nbytes>%s</nbytes>\n  <max_nbytes>0</max_nbytes>\n  <status>1</status>\n%s</file>\n' "$1" "$2" "${3:-}"
}

# A work unit of one input file (opened as "in") and its result's output file, uploaded to the
# project's handler under the CGI folder $4; $5, when given, is its command line.
# An application and its one version, whose main program is app_file in the project's folder;
# extra lines, if any, go into the version before its file reference.
app_xml() {  # project-dir name user-friendly-name app-file platform [extra]
  cat <<EOF
<app>
  <name>$2</name>
  <user_friendly_name>$3</user_friendly_name>
</app>
EOF
  file_xml "$4" "$(stat -c %s "$1/$4")" "  <executable/>
"
  cat <<EOF
<app_version>
  <app_name>$2</app_name>
  <version_num>$VERSION</version_num>
  <platform>$5</platform>
  <avg_ncpus>1</avg_ncpus>
  <max_ncpus>1</max_ncpus>
  <flops>1000000000</flops>
${6:-}  <file_ref>
    <file_name>$4</file_name>
    <main_program/>
  </file_ref>
</app_version>
EOF
}

workunit_xml() {  # name app input-file cgi-folder [command line]
  local command_line=""
  (($# >= 5)) && command_line="
  <command_line>$5</command_line>"
  cat <<EOF
<workunit>
  <name>$1</name>
  <app_name>$2</app_name>
  <version_num>$VERSION</version_num>$command_line
  <rsc_fpops_est>1000000000000</rsc_fpops_est>
  <rsc_fpops_bound>1000000000000000</rsc_fpops_bound>
  <rsc_memory_bound>100000000</rsc_memory_bound>
  <rsc_disk_bound>100000000</rsc_disk_bound>
  <file_ref>
    <file_name>$3</file_name>
    <open_name>in</open_name>
  </file_ref>
</workunit>
<file>
  <name>$1_r0_0</name>
  <nbytes>0</nbytes>
  <max_nbytes>100000</max_nbytes>
  <status>0</status>
  <upload_when_present/>
  <url>http://127.0.0.1:1/$4/file_upload_handler</url>
</file>
EOF
}

# The demo project's part of client_state.xml, its files written into its project directory.
demo_project_xml() {
  local dir=$1 short=${2:-}
  local pdir="$dir/projects/$(escape_url "$DEMO_URL")"
  local platform now deadline app_file
  platform=$(platform_name)
  now=$(date +%s)
  deadline=$((now + 7 * 86400))
  app_file="${APP}_1.00_${platform}.sh"
  mkdir -p "$pdir"
  write_app "$pdir/$app_file"

  {
    cat <<EOF
<project>
  <master_url>$DEMO_URL</master_url>
  <project_name>Sondrel demo</project_name>
  <scheduler_url>http://127.0.0.1:1/sondrel_demo_cgi/cgi</scheduler_url>
  <hostid>1</hostid>
  <dont_request_more_work/>
</project>
<app>
  <name>$APP</name>
  <user_friendly_name>Demo application</user_friendly_name>
</app>
EOF
    file_xml "$app_file" "$(stat -c %s "$pdir/$app_file")" "  <executable/>
"
    # Two versions of the same application: one whole CPU, one half a CPU (with a plan class).
    for plan in "" half; do
      local ncpus=1 plan_xml=""
      if [ -n "$plan" ]; then ncpus=0.5; plan_xml="  <plan_class>$plan</plan_class>
"; fi
      cat <<EOF
<app_version>
  <app_name>$APP</app_name>
  <version_num>$VERSION</version_num>
  <platform>$platform</platform>
$plan_xml  <avg_ncpus>$ncpus</avg_ncpus>
  <max_ncpus>$ncpus</max_ncpus>
  <flops>1000000000</flops>
  <file_ref>
    <file_name>$app_file</file_name>
    <main_program/>
  </file_ref>
</app_version>
EOF
    done
    # Tasks: number, duration in seconds, plan class. With two CPUs the first three run at once
    # (the half-CPU ones show a resources text), the last two wait; the first finishes soon.
    local task seconds plan wu
    for task in "1 40" "2 900 half" "3 900 half" "4 900 half" "5 900 half"; do
      set -- $task
      wu="demo_wu_$1"; seconds=$2; plan=${3:-}
      printf '%s\n' "$seconds" > "$pdir/${wu}_in"
      file_xml "${wu}_in" "$(stat -c %s "$pdir/${wu}_in")"
      workunit_xml "$wu" "$APP" "${wu}_in" sondrel_demo_cgi
      result_xml "$wu" "$platform" "$plan" "$deadline" "$now"
    done
    if [ -n "$short" ]; then short_tasks_xml "$pdir" "$short" "$platform" "$deadline" "$now"; fi
  }
}

# The short tasks' application (the program $2 copied in) and its tasks, suspended; their
# output file is kept on the host rather than uploaded.
short_tasks_xml() {
  local pdir=$1 binary=$2 platform=$3 deadline=$4 now=$5
  local app_file="${SHORT_APP}_1.00_${platform}" i wu
  cp "$binary" "$pdir/$app_file"
  chmod 755 "$pdir/$app_file"
  app_xml "$pdir" "$SHORT_APP" "Short demo application" "$app_file" "$platform" \
    "  <api_version>7.20.5</api_version>
"
  for i in "${!SHORT_TASKS[@]}"; do
    wu="demo_short_$((i + 1))"
    printf '%s\n' "${SHORT_TASKS[$i]}" > "$pdir/${wu}_in"
    file_xml "${wu}_in" "$(stat -c %s "$pdir/${wu}_in")"
    cat <<EOF
<workunit>
  <name>$wu</name>
  <app_name>$SHORT_APP</app_name>
  <version_num>$VERSION</version_num>
  <rsc_fpops_est>20000000000</rsc_fpops_est>
  <rsc_fpops_bound>1000000000000000</rsc_fpops_bound>
  <rsc_memory_bound>300000000</rsc_memory_bound>
  <rsc_disk_bound>100000000</rsc_disk_bound>
  <file_ref>
    <file_name>${wu}_in</file_name>
    <open_name>in</open_name>
  </file_ref>
</workunit>
<file>
  <name>${wu}_r0_0</name>
  <nbytes>0</nbytes>
  <max_nbytes>1000000</max_nbytes>
  <status>0</status>
  <sticky/>
</file>
EOF
    result_xml "$wu" "$platform" "" "$deadline" "$now" "<suspended_via_gui/>"
  done
}

# A project of one long task whose texts hold "<" and "&": URL $2, name $3, application $4 and
# its user-friendly name $5, command line $6, and optionally the application's name $7 and the
# work unit's $8 in place of $4 and "$4_wu" (each given escaped, as XML wants it). The files on
# disk are named after $4.
odd_project_xml() {
  local dir=$1 url=$2 name=$3 stem=$4 friendly=$5 cmdline=$6
  local app=${7:-$4} wu=${8:-${4}_wu}
  local pdir="$dir/projects/$(escape_url "$url")"
  local platform now deadline app_file
  platform=$(platform_name)
  now=$(date +%s)
  deadline=$((now + 7 * 86400))
  app_file="${stem}_1.00_${platform}.sh"
  mkdir -p "$pdir"
  write_app "$pdir/$app_file"
  echo 900 > "$pdir/${stem}_wu_in"
  cat <<EOF
<project>
  <master_url>$url</master_url>
  <project_name>$name</project_name>
  <scheduler_url>http://127.0.0.1:1/odd_cgi/cgi</scheduler_url>
  <hostid>3</hostid>
  <dont_request_more_work/>
</project>
<app>
  <name>$app</name>
  <user_friendly_name>$friendly</user_friendly_name>
</app>
EOF
  file_xml "$app_file" "$(stat -c %s "$pdir/$app_file")" "  <executable/>
"
  file_xml "${stem}_wu_in" "$(stat -c %s "$pdir/${stem}_wu_in")"
  cat <<EOF
<app_version>
  <app_name>$app</app_name>
  <version_num>$VERSION</version_num>
  <platform>$platform</platform>
  <avg_ncpus>1</avg_ncpus>
  <max_ncpus>1</max_ncpus>
  <flops>1000000000</flops>
  <file_ref>
    <file_name>$app_file</file_name>
    <main_program/>
  </file_ref>
</app_version>
EOF
  workunit_xml "$wu" "$app" "${stem}_wu_in" odd_cgi "$cmdline"
  result_xml "$wu" "$platform" "" "$deadline" "$now"
}

ODD_LT_URL="http://127.0.0.1/a_lt_b/"
ODD_AMP_URL="http://127.0.0.1/tom_and_jerry/"

# Sondrel's project: the binary copied in as the application's main program (the client deletes
# a present file whose size differs from nbytes, so nbytes is the copy's size), one work unit
# whose command line points the task at this client, and one result whose output, the journal,
# goes to the upload handler.
sondrel_project_xml() {
  local dir=$1 binary=$2 port=$3 cycles=$4 length=$5 upload_url=$6 tasks=${7:-1}
  local pdir="$dir/projects/$(escape_url "$SONDREL_URL")"
  local platform now deadline app_file
  platform=$(platform_name)
  now=$(date +%s)
  deadline=$((now + 7 * 86400))
  app_file="${SONDREL_APP}_1.00_${platform}"
  mkdir -p "$pdir"
  cp "$binary" "$pdir/$app_file"
  chmod 755 "$pdir/$app_file"
  cat <<EOF
<project>
  <master_url>$SONDREL_URL</master_url>
  <project_name>Sondrel</project_name>
  <scheduler_url>http://127.0.0.1:1/sondrel_cgi/cgi</scheduler_url>
  <hostid>$SONDREL_HOSTID</hostid>
  <dont_request_more_work/>
  <non_cpu_intensive/>
</project>
EOF
  app_xml "$pdir" "$SONDREL_APP" "Sondrel" "$app_file" "$platform"
  # The first task's work unit is sondrel_wu, the next ones' sondrel_wu2, sondrel_wu3...
  local i wu
  for i in $(seq 1 "$tasks"); do
    wu=$SONDREL_WU
    [ "$i" -gt 1 ] && wu=$SONDREL_WU$i
    cat <<EOF
<workunit>
  <name>$wu</name>
  <app_name>$SONDREL_APP</app_name>
  <version_num>$VERSION</version_num>
  <command_line>-p $port -c $length -n $cycles</command_line>
  <rsc_fpops_est>1000000000000</rsc_fpops_est>
  <rsc_fpops_bound>1000000000000000</rsc_fpops_bound>
  <rsc_memory_bound>100000000</rsc_memory_bound>
  <rsc_disk_bound>100000000</rsc_disk_bound>
</workunit>
<file>
  <name>${wu}_r0_0</name>
  <nbytes>0</nbytes>
  <max_nbytes>100000000</max_nbytes>
  <status>0</status>
  <upload_when_present/>${GZIP_WHEN_DONE:+
  <gzip_when_done/>}
  <url>$upload_url</url>
</file>
EOF
    result_xml "$wu" "$platform" "" "$deadline" "$now"
  done
}

# client_state.xml and the account files (without its account file a project is dropped). Each
# project's apps, files and tasks follow its own <project> element.
write_client_state() {
  local dir=$1 demo=$2 sondrel=$3 port=$4 cycles=$5 length=$6 upload_url=$7 tasks=${8:-1}
  local odd=${9:-0} short=${10:-}
  local urls=("$IDLE_URL")
  [ "$demo" = 1 ] && urls+=("$DEMO_URL")
  [ "$odd" = 1 ] && urls+=("$ODD_LT_URL" "$ODD_AMP_URL")
  [ -n "$sondrel" ] && urls+=("$SONDREL_URL")
  {
    echo "<client_state>"
    echo "<core_client_major_version>7</core_client_major_version>"
    echo "<core_client_minor_version>20</core_client_minor_version>"
    echo "<core_client_release>5</core_client_release>"
    [ "$demo" = 1 ] && demo_project_xml "$dir" "$short"
    if [ "$odd" = 1 ]; then
      odd_project_xml "$dir" "$ODD_LT_URL" "A&lt;B" lt_app "Search &lt;beta&gt;" "--x &lt;1 &amp; y"
      odd_project_xml "$dir" "$ODD_AMP_URL" "Tom &amp; Jerry &lt;Lab&gt;" amp_app \
        "Cat &amp; Mouse &lt;2&gt;" "a&amp;b &lt;c&gt; &amp;amp;" "amp&lt;app&amp;" "amp&lt;wu&amp;"
    fi
    [ -n "$sondrel" ] && sondrel_project_xml "$dir" "$sondrel" "$port" "$cycles" "$length" "$upload_url" "$tasks"
    cat <<EOF
<project>
  <master_url>$IDLE_URL</master_url>
  <project_name>Idle project</project_name>
  <scheduler_url>http://127.0.0.1:1/idle_cgi/cgi</scheduler_url>
  <hostid>2</hostid>
  <dont_request_more_work/>
  <suspended_via_gui/>
</project>
EOF
    echo "</client_state>"
  } > "$dir/client_state.xml"

  local url
  for url in "${urls[@]}"; do
    cat > "$dir/account_$(escape_url "$url").xml" <<EOF
<account>
  <master_url>$url</master_url>
  <authenticator>demo_authenticator</authenticator>
</account>
EOF
  done
}

# Starts the client on DIR in its own session, bounded in time, and records its PID (the
# client's, not that of timeout). The port and the time limit stay in DIR for a restart.
launch_client() {
  local dir=$1 port=$2 limit=$3
  echo "$port" > "$dir/boinc.port"
  echo "$limit" > "$dir/boinc.limit"
  setsid timeout -k 10 "$limit" boinc --dir "$dir" --gui_rpc_port "$port" \
    --no_priority_change --skip_cpu_benchmarks >> "$dir/boinc.log" 2>&1 < /dev/null &
  local guard=$! pid=""
  for _ in $(seq 1 50); do
    pid=$(cat "/proc/$guard/task/$guard/children" 2> /dev/null | awk '{print $1}') || true
    [ -n "$pid" ] && break
    kill -0 "$guard" 2> /dev/null || break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "boinc did not start; see $dir/boinc.log" >&2; exit 1; }
  echo "$pid" > "$dir/boinc.pid"
  echo "$guard" > "$dir/boinc.guard.pid"
  echo "boinc started: PID $pid, data directory $dir, GUI RPC port $port"
}

# The upload handler, bounded by the same limit as the client; it picks a free port itself and
# reports it once it listens.
launch_upload_handler() {
  local dir=$1 limit=$2 port=""
  rm -f "$dir/upload.port"
  python3 "$here/upload-handler.py" "$dir/uploads" "$dir/upload.port" "$limit" \
    > "$dir/upload.log" 2>&1 < /dev/null &
  echo $! > "$dir/upload.pid"
  for _ in $(seq 1 100); do
    [ -s "$dir/upload.port" ] && port=$(cat "$dir/upload.port") && break
    alive "$(cat "$dir/upload.pid")" || break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the upload handler did not start; see $dir/upload.log" >&2; exit 1; }
  echo "upload handler started: PID $(cat "$dir/upload.pid"), port $port, files in $dir/uploads"
}

start() {
  [ $# -ge 2 ] || usage
  local dir=$1 port=$2 demo=0 ncpus=2 limit=3600 sondrel="" cycles=10 length=5 password=""
  local accelerator=0 tasks=1 odd=0 short=""
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --demo-tasks) demo=1 ;;
      --short-tasks) short=$2; demo=1; shift ;;
      --sondrel) sondrel=$2; shift ;;
      --cycles) cycles=$2; shift ;;
      --cycle-length) length=$2; shift ;;
      --sondrel-tasks) tasks=$2; shift ;;
      --password) password=$2; shift ;;
      --ncpus) ncpus=$2; shift ;;
      --limit) limit=$2; shift ;;
      --accelerator) accelerator=1 ;;
      --odd-names) odd=1 ;;
      # The journal gzip'd by the client before it is uploaded, as the release's template asks.
      --gzip-when-done) GZIP_WHEN_DONE=1 ;;
      *) usage ;;
    esac
    shift
  done
  command -v boinc > /dev/null || { echo "boinc not found: install boinc-client" >&2; exit 1; }
  if [ -n "$short" ]; then
    [ -x "$short" ] || { echo "no program $short" >&2; exit 1; }
    ncpus=$((ncpus + 4))
  fi
  if [ -n "$sondrel" ]; then
    [ -x "$sondrel" ] || { echo "no program $sondrel" >&2; exit 1; }
    command -v python3 > /dev/null || { echo "python3 not found: install python3" >&2; exit 1; }
    sondrel=$(cd "$(dirname "$sondrel")" && pwd)/$(basename "$sondrel")
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/boinc.pid" ] && alive "$(cat "$dir/boinc.pid")"; then
    echo "a client already runs on $dir (PID $(cat "$dir/boinc.pid"))" >&2
    exit 1
  fi
  write_config "$dir" "$ncpus" "$password" "$accelerator"
  local upload_url=""
  if [ -n "$sondrel" ]; then
    launch_upload_handler "$dir" "$limit"
    upload_url="http://127.0.0.1:$(cat "$dir/upload.port")/sondrel_cgi/file_upload_handler"
  fi
  if [ "$demo" = 1 ] || [ -n "$sondrel" ] || [ "$odd" = 1 ]; then
    write_client_state "$dir" "$demo" "$sondrel" "$port" "$cycles" "$length" "$upload_url" \
      "$tasks" "$odd" "$short"
  fi
  : > "$dir/boinc.log"
  launch_client "$dir" "$port" "$limit"
}

# PIDs of the processes whose working directory lies under DIR/slots.
task_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$1/*" 2> /dev/null | cut -d/ -f3
}

# Those of them that run the BOINC API, which leaves its lock file in the slot; these listen
# to the client's quit request.
api_task_pids() {
  local t
  for t in $(task_pids "$1"); do
    [ -e "$(readlink "/proc/$t/cwd" 2> /dev/null)/boinc_lockfile" ] && echo "$t"
  done
  return 0
}

alive() { kill -0 "$1" 2> /dev/null; }

wait_gone() {  # pid tenths-of-seconds
  local i
  for i in $(seq 1 "$2"); do alive "$1" || return 0; sleep 0.1; done
  ! alive "$1"
}

end_tasks() {
  local slots=$1 t
  for t in $(task_pids "$slots"); do kill -TERM "$t" 2> /dev/null || true; done
  for _ in $(seq 1 30); do [ -z "$(task_pids "$slots")" ] && break; sleep 0.1; done
  for t in $(task_pids "$slots"); do kill -KILL "$t" 2> /dev/null || true; done
}

# Ends the client by its PID as a user's stop does: TERM, upon which it asks its tasks to quit
# and waits for them. Tasks that run the BOINC API (Sondrel) quit within several seconds and are
# waited for; the demo tasks do not listen, so whatever else still works under DIR/slots is ended
# here, the client finishes its exit, and only then, if it still has not, it is killed.
stop_client() {
  local dir=$1 pid="" guard=""
  [ -f "$dir/boinc.pid" ] && pid=$(cat "$dir/boinc.pid")
  [ -f "$dir/boinc.guard.pid" ] && guard=$(cat "$dir/boinc.guard.pid")
  if [ -n "$pid" ] && alive "$pid"; then
    kill -TERM "$pid" 2> /dev/null || true
    for _ in $(seq 1 300); do
      alive "$pid" && [ -n "$(api_task_pids "$dir/slots")" ] || break
      sleep 0.1
    done
  fi
  end_tasks "$dir/slots"
  if [ -n "$pid" ] && ! wait_gone "$pid" 150; then
    kill -KILL "$pid" 2> /dev/null || true
    wait_gone "$pid" 20 || true
  fi
  end_tasks "$dir/slots"
  if [ -n "$guard" ] && ! wait_gone "$guard" 20; then
    kill -KILL "$guard" 2> /dev/null || true
  fi
  rm -f "$dir/boinc.pid" "$dir/boinc.guard.pid"
}

stop_upload_handler() {
  local dir=$1 pid=""
  [ -f "$dir/upload.pid" ] && pid=$(cat "$dir/upload.pid")
  if [ -n "$pid" ] && alive "$pid"; then
    kill -TERM "$pid" 2> /dev/null || true
    wait_gone "$pid" 20 || kill -KILL "$pid" 2> /dev/null || true
  fi
  rm -f "$dir/upload.pid"
}

stop() {
  [ $# -eq 1 ] || usage
  local dir
  dir=$(cd "$1" 2> /dev/null && pwd) || { echo "no directory $1" >&2; exit 0; }
  stop_client "$dir"
  stop_upload_handler "$dir"
  return 0
}

# The client alone, stopped as a user or a reboot stops it and started again on the same
# directory and port; the upload handler stays. restart is the two in a row.
stop_client_only() {
  [ $# -eq 1 ] || usage
  local dir
  dir=$(cd "$1" 2> /dev/null && pwd) || { echo "no directory $1" >&2; exit 1; }
  stop_client "$dir"
}

start_client_only() {
  [ $# -eq 1 ] || usage
  local dir
  dir=$(cd "$1" 2> /dev/null && pwd) || { echo "no directory $1" >&2; exit 1; }
  [ -f "$dir/boinc.port" ] && [ -f "$dir/boinc.limit" ] || { echo "no client on $dir" >&2; exit 1; }
  if [ -f "$dir/boinc.pid" ] && alive "$(cat "$dir/boinc.pid")"; then
    echo "a client already runs on $dir (PID $(cat "$dir/boinc.pid"))" >&2
    exit 1
  fi
  launch_client "$dir" "$(cat "$dir/boinc.port")" "$(cat "$dir/boinc.limit")"
}

# Lets the short demo tasks run: each is resumed through the client's GUI RPC, as a user would.
resume_short_tasks() {
  [ $# -eq 1 ] || usage
  local dir i password
  dir=$(cd "$1" 2> /dev/null && pwd) || { echo "no directory $1" >&2; exit 1; }
  [ -f "$dir/boinc.port" ] || { echo "no client on $dir" >&2; exit 1; }
  password=$(cat "$dir/gui_rpc_auth.cfg" 2> /dev/null || true)
  for i in "${!SHORT_TASKS[@]}"; do
    boinccmd --host "127.0.0.1:$(cat "$dir/boinc.port")" ${password:+--passwd "$password"} \
      --task "$DEMO_URL" "demo_short_$((i + 1))_r0" resume
  done
}

case "${1:-}" in
  start) shift; start "$@" ;;
  resume-short-tasks) shift; resume_short_tasks "$@" ;;
  stop-client) shift; stop_client_only "$@" ;;
  start-client) shift; start_client_only "$@" ;;
  restart) shift; stop_client_only "$@"; start_client_only "$@" ;;
  stop) shift; stop "$@" ;;
  *) usage ;;
esac
