#!/usr/bin/env bash
# Runs sondrel.exe as the task of the real BOINC Windows console client under wine, of each
# release given (7.20.5, 8.2.15; both when none is given), one after the other.
#
#   scripts/test-windows-client.sh [7.20.5|8.2.15]...
#
# Builds each client (boinc.exe) with mingw-w64 from the pinned BOINC sources of its release, with
# a static, http-only libcurl from Debian's curl source package, both kept in a cache outside the
# clone and keyed by their inputs; starts it under wine, in a wine prefix of its own, on a free
# loopback port, with a loopback project of its own (a hand-written client_state.xml, the
# project's upload handler): Sondrel's windows_x86_64 release as a non-CPU-intensive task and a
# filler Windows application beside it. The client is quit and started again while Sondrel
# runs; Sondrel's uploaded journal must pass `sondrel-journal check`, hold the filler tasks'
# records, and show the Windows client's own paths.
#
# Sources: the trees that scripts/fetch-third-party.sh boinc and boinc-8.2.15 print (which take
# BOINC_SOURCE_DIR and BOINC_8_SOURCE_DIR, whole BOINC trees with client/, when they are set).
# Cache: SONDREL_CACHE_DIR, else ${XDG_CACHE_HOME:-~/.cache}/sondrel. KEEP_WINDOWS_CLIENT_DIR=1
# keeps the run's files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
recipe=$root/scripts/windows-client

usage() {
  echo "usage: $0 [7.20.5|8.2.15]..." >&2
  exit 2
}
releases=("$@")
((${#releases[@]})) || releases=(7.20.5 8.2.15)
for release in "${releases[@]}"; do
  case "$release" in
    7.20.5 | 8.2.15) ;;
    *) usage ;;
  esac
done

scripts/install-deps.sh cmake make ccache g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 dpkg-dev patch boinc-client python3

work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-windows-client-XXXXXX")
# Each step's time, also those of the releases' runs, which are subshells.
step() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "$name: $((SECONDS - start)) s" >> "$work/times"
}

cache=${SONDREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sondrel}/windows-client
mkdir -p "$cache"
compiler=$(x86_64-w64-mingw32-g++-posix --version | head -n 1)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

export WINEDEBUG=-all
# Wine would load its own OpenCL.dll in place of a fake one.
export WINEDLLOVERRIDES=opencl=n
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
finish() {
  local status=$?
  [ -f "$work/times" ] && cat "$work/times"
  if [ "${KEEP_WINDOWS_CLIENT_DIR:-0}" = 1 ] || [ "$status" != 0 ]; then
    echo "files kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap finish EXIT

key_of() { sha256sum | cut -c1-20; }

# ---- libcurl: Debian's curl source package, fetched through an apt configuration of this run
# only (a deb-src list for bookworm), built static with http alone, zlib from libz-mingw-w64-dev.
build_curl() {  # source dir, build dir, install dir
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_INSTALL_PREFIX="$3" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none > "$2.log"
  cmake --build "$2" -j2 >> "$2.log"
  cmake --install "$2" >> "$2.log"
}

apt_dir=$work/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial}
echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt_dir/sources.list"
cat > "$apt_dir/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt_dir/sources.list";
Dir::Etc::sourceparts "/nonexistent";
Dir::State::lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "$(id -un)";
EOF
apt_private() { APT_CONFIG=$apt_dir/apt.conf "$@"; }
step "curl source index" apt_private apt-get -qq update
curl_version=$(apt_private apt-cache showsrc curl | awk '/^Version:/ { print $2; exit }')
[ -n "$curl_version" ] || { echo "no curl source package in bookworm's index" >&2; exit 1; }
curl_key=$( { echo "$curl_version"; echo "$compiler"; declare -f build_curl; } | key_of)
curl_dir=$cache/curl-$curl_key
make_curl() {
  # One build per entry; whoever waited finds the other's result.
  exec 8> "$cache/.curl-$curl_key.lock"
  flock 8
  [ -f "$curl_dir/lib/libcurl.a" ] && return 0
  (cd "$work" && apt_private apt-get -qq source --download-only "curl=$curl_version")
  dpkg-source -x "$work"/curl_*.dsc "$work/curl-source" > /dev/null
  rm -rf "$curl_dir.part"
  build_curl "$work/curl-source" "$work/curl-build" "$curl_dir.part"
  mv "$curl_dir.part" "$curl_dir"
}
[ -f "$curl_dir/lib/libcurl.a" ] || step "libcurl $curl_version (build)" make_curl
echo "libcurl $curl_version: $curl_dir"

# ---- What the clients run: Sondrel's release, the filler program; sondrel-journal checks.
step "Sondrel release (windows)" scripts/release.sh --platforms windows 1.00 "$work/release" \
  > "$work/release.log"
sondrel_exe=$work/release/apps/sondrel/1.00/windows_x86_64/sondrel_1.00_windows_x86_64.exe
x86_64-w64-mingw32-gcc-posix -O2 -static -o "$work/filler.exe" "$recipe/filler.c"
# The fake GPU vendor libraries of the Windows tests, in the build release.sh configured.
windows_build=${SONDREL_WINDOWS_BUILD_DIR:-build-windows}
step "fake GPU libraries (build)" cmake --build "$windows_build" -j2 --target fake_gpu_cuda_full \
  fake_gpu_cal_full fake_gpu_opencl_full > /dev/null
fake_gpu=$windows_build/tests/fakes/gpu/full
linux_build=${SONDREL_BUILD_DIR:-build}
journal_tool=$linux_build/src/journal/sondrel-journal
if [ ! -x "$journal_tool" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  step "sondrel-journal (build)" cmake --build "$linux_build" -j2 --target sondrel-journal
fi
journal_tool=$(realpath "$journal_tool")

# ---- boinc.exe of one release: a copy of its BOINC tree with the release's patch applied, built
# with the source list of BOINC's console client (scripts/windows-client/CMakeLists.txt), cached;
# boinc_exe is set to the cached program.
boinc_parts=(client lib api win_build coprocs version.h project_specific_defines.h)
cached_boinc_exe() {  # release
  local release=$1 source
  case "$release" in
    7.20.5) source=$(scripts/fetch-third-party.sh boinc) ;;
    *) source=$(scripts/fetch-third-party.sh "boinc-$release") ;;
  esac
  if [ ! -f "$source/client/main.cpp" ]; then
    echo "$source holds no BOINC client sources (client/main.cpp): the client needs the" \
      "whole tree, not the library subset" >&2
    return 1
  fi
  local patch=boinc-$release-mingw.patch
  local source_key recipe_key key
  source_key=$(cd "$source" && find "${boinc_parts[@]}" -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | key_of)
  # What goes into this release's build: the recipe less the filler and the other releases' patches.
  recipe_key=$(cd "$recipe" && find . -type f ! -name filler.c ! -name 'boinc-*.patch' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | cat - <(sha256sum "$patch") | key_of)
  key=$( { echo "$release $source_key $recipe_key $curl_key"; echo "$compiler"; } | key_of)
  boinc_exe=$cache/boinc-$release-$key.exe
  if [ ! -f "$boinc_exe" ]; then
    # One build per entry; whoever waited finds the other's result.
    exec 7> "$cache/.boinc-$release-$key.lock"
    flock 7
    [ -f "$boinc_exe" ] || step "boinc.exe $release (build)" make_boinc "$source" \
      "$recipe/$patch" "$work/$release" "$boinc_exe"
    exec 7>&-
  fi
  echo "boinc.exe $release: $boinc_exe"
}
make_boinc() {  # source, patch, work dir, program
  local copy=$3/boinc-source build=$3/boinc-build
  mkdir -p "$copy"
  (cd "$1" && cp -a "${boinc_parts[@]}" "$copy/")
  chmod -R u+w "$copy"
  patch -s -d "$copy" -p1 < "$2"
  cmake -S "$recipe" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DBOINC_DIR="$copy" -DCURL_DIR="$curl_dir" > "$build.log"
  # Paths relative to the release's work directory, so that ccache serves the next cold build.
  CCACHE_BASEDIR=$3 cmake --build "$build" -j2 >> "$build.log" ||
    { tail -n 40 "$build.log" >&2; return 1; }
  x86_64-w64-mingw32-strip -o "$4.part" "$build/boinc.exe"
  mv "$4.part" "$4"
}

# ---- One release's run, in a subshell of its own: its client in a wine prefix of its own, its
# project and upload handler, the checks of the journal it uploaded.
run_release() {  # release
  local release=$1
  local rwork=$work/$release
  mkdir -p "$rwork"
  cached_boinc_exe "$release"

  WINEPREFIX=$rwork/wine
  export WINEPREFIX
  upload_pid=""
  client_pid=""
  end_release() {
    if [ -n "$client_pid" ]; then
      { kill -KILL "$client_pid"; wait "$client_pid"; } 2> /dev/null || true
    fi
    [ -n "$upload_pid" ] && kill -TERM "$upload_pid" 2> /dev/null || true
    # Ends every process of this release's prefix (the client's tasks included), and its server.
    [ -d "$WINEPREFIX" ] && wineserver -k 2> /dev/null || true
  }
  trap end_release EXIT

  # ---- The client's data directory, where the Windows client keeps it.
  step "wine prefix ($release)" "$wine" cmd /c exit < /dev/null > /dev/null 2>&1
  data=$WINEPREFIX/drive_c/ProgramData/BOINC
  data_windows='C:\ProgramData\BOINC'
  mkdir -p "$data" "$rwork/uploads"
  port=$(scripts/free-port.sh)
  limit=900

  python3 scripts/upload-handler.py "$rwork/uploads" "$rwork/upload.port" "$limit" \
    > "$rwork/upload.log" 2>&1 < /dev/null &
  upload_pid=$!
  for _ in $(seq 1 100); do [ -s "$rwork/upload.port" ] && break; sleep 0.1; done
  [ -s "$rwork/upload.port" ] || { echo "the upload handler did not start" >&2; return 1; }
  upload_url="http://127.0.0.1:$(cat "$rwork/upload.port")/sondrel_cgi/file_upload_handler"

  URL="http://127.0.0.1/sondrel/"
  project_dir_name=127.0.0.1_sondrel
  pdir=$data/projects/$project_dir_name
  mkdir -p "$pdir"
  cp "$sondrel_exe" "$pdir/sondrel_1.00_$PLATFORM.exe"
  cp "$work/filler.exe" "$pdir/filler_1.00_$PLATFORM.exe"
  # Beside the program, where Windows looks first for the libraries it loads by name.
  cp "$fake_gpu"/*.dll "$pdir/"
  write_data_dir "$release"

  step "client run with a restart ($release)" run_task
  step "stderr_out in the client's state ($release)" wait_for "the task's stderr_out" 60 \
    stderr_reported
  check_journal "$rwork/uploads/sondrel_wu_r0_0"
}

PLATFORM=windows_x86_64
CYCLES=12
CYCLE_LENGTH=4

# The client's configuration and its state: the project, Sondrel and the filler tasks.
write_data_dir() {  # release
  local major minor patch_level
  IFS=. read -r major minor patch_level <<< "$1"
  # Three CPUs as the client sees them: Sondrel and both filler tasks run at once.
  cat > "$data/cc_config.xml" <<EOF
<cc_config>
  <log_flags><task>1</task><file_xfer>1</file_xfer></log_flags>
  <options>
    <ncpus>3</ncpus>
    <no_gpus>1</no_gpus>
    <dont_contact_ref_site>1</dont_contact_ref_site>
    <no_info_fetch>1</no_info_fetch>
    <coproc><type>test_accelerator</type><count>1</count><peak_flops>1e9</peak_flops></coproc>
  </options>
</cc_config>
EOF
  cat > "$data/global_prefs_override.xml" <<EOF
<global_preferences>
  <run_on_batteries>1</run_on_batteries>
  <run_if_user_active>1</run_if_user_active>
  <suspend_cpu_usage>0</suspend_cpu_usage>
  <max_ncpus_pct>100</max_ncpus_pct>
  <cpu_usage_limit>100</cpu_usage_limit>
</global_preferences>
EOF
  cat > "$data/nvc_config.xml" <<EOF
<nvc_config><network_test_url>http://127.0.0.1:9/</network_test_url></nvc_config>
EOF
  : > "$data/gui_rpc_auth.cfg"
  cat > "$data/account_$project_dir_name.xml" <<EOF
<account><master_url>$URL</master_url><authenticator>test</authenticator></account>
EOF
  # Two filler tasks: a short one that finishes while Sondrel watches, before the client's
  # restart (the Windows client under wine takes about a minute to end, and a program without
  # the BOINC runtime, which it does not stop, may finish meanwhile: then its times are never
  # measured), and a long one that outlives Sondrel.
  printf '8\n' > "$pdir/filler_short_in"
  printf '600\n' > "$pdir/filler_long_in"
  # The client's own release, or it takes itself for just upgraded.
  {
    echo "<client_state>"
    echo "<core_client_major_version>$major</core_client_major_version>"
    echo "<core_client_minor_version>$minor</core_client_minor_version>"
    echo "<core_client_release>$patch_level</core_client_release>"
    cat <<EOF
<project><master_url>$URL</master_url><project_name>Sondrel</project_name>
<scheduler_url>http://127.0.0.1:1/sondrel_cgi/cgi</scheduler_url><hostid>4242</hostid>
<dont_request_more_work/></project>
EOF
    app_xml sondrel 1
    app_xml filler 0
    file_xml filler_short_in
    file_xml filler_long_in
    task_xml filler filler_short "" filler_short_in
    task_xml filler filler_long "" filler_long_in
    task_xml sondrel sondrel_wu "-p $port -c $CYCLE_LENGTH -n $CYCLES" ""
    echo "</client_state>"
  } > "$data/client_state.xml"
}
file_xml() {  # name [extra]
  printf '<file><name>%s</name><nbytes>%s</nbytes><max_nbytes>0</max_nbytes><status>1</status>%s</file>\n' \
    "$1" "$(stat -c %s "$pdir/$1")" "${2:-}"
}
app_xml() {  # app, non-CPU-intensive (0/1)
  cat <<EOF
<app><name>$1</name><user_friendly_name>$1</user_friendly_name>$( (($2)) && echo "<non_cpu_intensive/>")</app>
EOF
  file_xml "$1_1.00_$PLATFORM.exe" "<executable/>"
  cat <<EOF
<app_version><app_name>$1</app_name><version_num>100</version_num><platform>$PLATFORM</platform>
<avg_ncpus>1</avg_ncpus><max_ncpus>1</max_ncpus><flops>1000000000</flops>
<file_ref><file_name>$1_1.00_$PLATFORM.exe</file_name><main_program/></file_ref></app_version>
EOF
}
task_xml() {  # app, work unit, command line, input (file name or empty)
  local in=""
  [ -n "$4" ] && in="<file_ref><file_name>$4</file_name><open_name>in</open_name></file_ref>"
  cat <<EOF
<workunit><name>$2</name><app_name>$1</app_name><version_num>100</version_num>
<command_line>$3</command_line>
<rsc_fpops_est>1e12</rsc_fpops_est><rsc_fpops_bound>1e15</rsc_fpops_bound>
<rsc_memory_bound>100000000</rsc_memory_bound><rsc_disk_bound>100000000</rsc_disk_bound>$in</workunit>
<file><name>$2_r0_0</name><nbytes>0</nbytes><max_nbytes>100000000</max_nbytes><status>0</status>
<upload_when_present/><url>$upload_url</url></file>
<result><name>$2_r0</name><final_cpu_time>0</final_cpu_time><exit_status>0</exit_status>
<state>2</state><platform>$PLATFORM</platform><version_num>100</version_num><wu_name>$2</wu_name>
<report_deadline>$(( $(date +%s) + 7 * 86400 ))</report_deadline><received_time>$(date +%s)</received_time>
<file_ref><file_name>$2_r0_0</file_name><open_name>out</open_name></file_ref></result>
EOF
}
rpc() { boinccmd --host "127.0.0.1:$port" "$@"; }

# The client, and through it its tasks, get the environment given as NAME=VALUE arguments: the
# fake GPU libraries' scenarios.
start_client() {
  (cd "$data" && setsid env "$@" timeout -k 10 "$limit" "$wine" "$boinc_exe" --dir "$data_windows" \
    --gui_rpc_port "$port" --skip_cpu_benchmarks --no_priority_change \
    >> "$rwork/client.log" 2>&1 < /dev/null) &
  client_pid=$!
  for _ in $(seq 1 600); do
    rpc --get_cc_status > /dev/null 2>&1 && return 0
    kill -0 "$client_pid" 2> /dev/null || break
    sleep 0.1
  done
  echo "the Windows client did not answer GUI RPC on port $port; see $rwork/client.log" >&2
  return 1
}

# The client quits as a user quits it: it asks its tasks to quit and waits for them.
quit_client() {
  rpc --quit > /dev/null
  for _ in $(seq 1 600); do
    kill -0 "$client_pid" 2> /dev/null || { client_pid=""; return 0; }
    sleep 0.1
  done
  echo "the Windows client did not quit within 60 s" >&2
  return 1
}

cycles_done() {
  local n
  n=$(grep -c ' cycle[0-9]*$' "$pdir/sondrel_wu_r0_0" 2> /dev/null) || true
  echo "${n:-0}"
}
wait_for() {  # description, seconds, condition...
  local what=$1 limit=$2
  shift 2
  for _ in $(seq 1 $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  echo "timed out waiting for $what" >&2
  tail -n 30 "$rwork/client.log" >&2
  return 1
}
cycles_at_least() { [ "$(cycles_done)" -ge "$1" ]; }
short_filler_seen() { grep -q '^[0-9]*;run;filler_short_r0;' "$pdir/sondrel_wu_r0_0" 2> /dev/null; }
uploaded() { [ -s "$rwork/uploads/sondrel_wu_r0_0" ] && grep -q 'Activetask' "$rwork/uploads/sondrel_wu_r0_0"; }

# The GPU detection child of each process run meets broken vendor libraries: before the restart
# a CUDA library that faults while it loads, a CAL library without devices and an OpenCL library
# that starts a process of its own (rundll32 on itself, for ten minutes) and then aborts; after
# it a CUDA library that hangs until the child is killed.
run_task() {
  start_client SONDREL_FAKE_CUDA=crash_on_load \
    'SONDREL_FAKE_OPENCL=fork_abort=clGetPlatformIDs:\ProgramData\BOINC\opencl-started.pid'
  wait_for "Sondrel's third cycle" 180 cycles_at_least 3
  wait_for "the short filler task's end in the journal" 120 short_filler_seen
  quit_client
  start_client SONDREL_FAKE_CUDA=hang=cuInit
  wait_for "the journal's upload" $((CYCLES * CYCLE_LENGTH + 180)) uploaded
}

# The first line of the task's standard error, as the client keeps it for its report: the
# stderr_out of the finished task in client_state.xml.
first_stderr_line() {
  awk '/<name>sondrel_wu_r0<\/name>/ { task = 1 } task && /<\/result>/ { exit }
       task && seen { sub(/\r$/, ""); print; exit } task && /<stderr_txt>/ { seen = 1 }' \
    "$data/client_state.xml" 2> /dev/null | tr -d '\r'
}
stderr_reported() { [ -n "$(first_stderr_line)" ]; }

# The prefix's processes whose command line matches a pattern. The pattern is written so that it
# does not match itself: grep's own command line, of this prefix's environment too, is among
# those it reads.
of_this_prefix() {  # pattern
  grep -l -a -- "$1" /proc/[0-9]*/cmdline 2> /dev/null |
    while read -r f; do grep -q -a "WINEPREFIX=$WINEPREFIX" "${f%cmdline}environ" 2> /dev/null && echo "$f"; done || true
}

# ---- Checks of the uploaded journal, the client's state and the prefix's processes.
check_journal() {  # journal
  local journal=$1 failures=0
  fail() { echo "FAIL ($release): $*" >&2; failures=$((failures + 1)); }
  "$journal_tool" check "$journal" || fail "the journal does not pass check"
  LC_ALL=C grep -q $'\r' "$journal" && fail "the journal holds a CR byte"
  grep -q 'filler_short' "$journal" || fail "no record of the short filler task"
  grep -q 'filler_long' "$journal" || fail "no record of the long filler task"
  grep -Eq '^[0-9]+;occupation;.*filler' "$journal" || fail "no slot reading of a filler task"
  grep -Eq '^[0-9]+;check\|filler_short;' "$journal" || fail "no CPU readings of the short filler task"
  grep -Eq '^[0-9]+;run;filler_short_r0;' "$journal" || fail "the short filler task was not closed"
  # Final times come only when Sondrel finds the task uploaded as it closes it, and the client
  # uploads a few seconds after the end: when they are there, the elapsed time must be the client's
  # measure of the 8 s the task works (the client under wine reads no CPU time of a program
  # without the BOINC runtime: 0).
  elapsed=$(awk -F';' '/^[0-9]+;duree\|filler_short;/ { print $(NF - 1) }' "$journal")
  if [ -n "$elapsed" ]; then
    awk -v t="$elapsed" 'BEGIN { exit !(t >= 7) }' ||
      fail "the short filler task's final elapsed time is $elapsed, not the 8 s it worked"
  fi
  grep -Eq '^[0-9]+;download;Sondrel;filler\|filler;[1-9]' "$journal" ||
    fail "no input size of a filler task"
  # The GPU lines, each after the header of the process run that met the fault.
  local second_header fault timeout_line elapsed leftovers headers first_line
  line_of() { grep -n -m1 -- "$1" "$journal" | cut -d: -f1 || true; }
  second_header=$(grep -n '^Credit_cycle;' "$journal" | sed -n 2p | cut -d: -f1) || true
  fault=$(line_of '^Caught SIGSEGV in NVIDIA GPU detection$')
  timeout_line=$(line_of '^NVIDIA GPU detection timed out after 30 seconds$')
  if [ -z "$fault" ]; then
    fail "no line for the CUDA library that faults while it loads"
  else
    [ "$(sed -n "$((fault + 1)),$((fault + 2))p" "$journal")" = $'No usable CAL devices found\nOpenCL detection ended by signal 6' ] ||
      fail "the lines after the CUDA fault are not those of the CAL library and the aborting OpenCL library"
  fi
  [ -n "$timeout_line" ] && [ -n "$second_header" ] && [ "$timeout_line" -gt "$second_header" ] ||
    fail "no timeout line of the hanging CUDA library after the restart"
  # Nothing of the task is left: no detection child, nor the process the OpenCL library started.
  leftovers=$(of_this_prefix '--gpu-detection-chil[d]')
  [ -z "$leftovers" ] || fail "GPU detection children still run: $leftovers"
  grep -Eq '^[1-9][0-9]*$' "$data/opencl-started.pid" 2> /dev/null ||
    fail "the OpenCL library started no process (no pid in $data/opencl-started.pid)"
  leftovers=$(of_this_prefix 'fake_gpu_linge[r]')
  [ -z "$leftovers" ] || fail "the process the OpenCL library started still runs: $leftovers"
  headers=$(grep -c '^Credit_cycle;' "$journal") || true
  [ "${headers:-0}" -ge 2 ] || fail "one header only: the task did not start again after the client's restart"
  first_line=$(first_stderr_line)
  [[ "$first_line" == *" initialisation" ]] ||
    fail "the task's stderr_out begins with '$first_line', not the initialisation line"
  if ((failures)); then
    echo "$failures check(s) failed under the $release client; journal: $journal" >&2
    return 1
  fi
  echo "Windows client test passed ($release)"
}

# ---- Each release in a subshell of its own (set -e holds in it: its status is not tested by an
# operator), so that one release's failure leaves the others' runs.
failed=()
for release in "${releases[@]}"; do
  set +e
  (
    set -e
    run_release "$release"
  )
  status=$?
  set -e
  ((status == 0)) || failed+=("$release")
done
if ((${#failed[@]})); then
  echo "Windows client test failed under: ${failed[*]}" >&2
  exit 1
fi
