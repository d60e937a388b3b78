#!/usr/bin/env bash
# A real BOINC project server for Sondrel on this machine, loopback only: the server parts of
# BOINC built from source, a private MariaDB, a private Apache (CGI and PHP), a private
# PostgreSQL for the journals, a project made by BOINC's make_project with Sondrel deployed into
# it from the release layout, and the project's daemons (feeder, transitioner, file deleter,
# script_validator checking each journal and script_assimilator importing it into PostgreSQL,
# both through sondrel-journal).
#
#   scripts/boinc-server.sh build
#   scripts/boinc-server.sh start DIR PORT [--release OUT] [--journal BINARY]
#                          [--limit SECONDS]
#   scripts/boinc-server.sh submit DIR NAME COMMAND_LINE
#   scripts/boinc-server.sh stop DIR
#
# build compiles BOINC 7.20.5 (BOINC_SOURCE_DIR, else fetched and verified by
# scripts/fetch-third-party.sh) in a copy under BOINC_SERVER_BUILD (default build-boinc-server/ in the
# repository), since autotools builds in the source tree; a second run reuses it.
# start builds when needed and sets everything up under DIR with Apache on 127.0.0.1:PORT; the
# project's master URL is http://127.0.0.1:PORT/sondrel/. Sondrel comes from the release layout
# OUT, else from one scripts/release.sh writes; the
# daemons run the journal tool BINARY (default build/src/journal/sondrel-journal). Every server
# lives at most --limit seconds (default 3600). DIR/server.env tells the URLs, the ports and the
# journal database.
# submit makes one Sondrel work unit NAME whose task runs with COMMAND_LINE (for example
# "-p 31416 -c 5 -n 4": the GUI RPC port of the client it will run under, the cycle length and
# the cycles).
# stop ends the daemons, Apache, MariaDB and PostgreSQL by their PIDs and removes the feeder's
# shared-memory segment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

PROJECT=sondrel
APP=sondrel
VERSION=1.00
# What the server build, the services and make_project need from Debian.
SERVER_PACKAGES=(
  build-essential autoconf automake libtool pkg-config m4 make
  libssl-dev libcurl4-openssl-dev default-libmysqlclient-dev
  mariadb-server mariadb-client
  apache2 libapache2-mod-php php-cli php-mysql php-xml
  python3 python3-mysqldb
  postgresql
)

usage() {
  echo "usage: $0 build | start DIR PORT [--release OUT]" \
    "[--journal BINARY] [--limit SECONDS]" \
    "| submit DIR NAME COMMAND_LINE | stop DIR" >&2
  exit 2
}

log() { echo "boinc-server: $*"; }
die() { echo "boinc-server: $*" >&2; exit 1; }
alive() { kill -0 "$1" 2> /dev/null; }

# BOINC 7.20.5's tree: BOINC_SOURCE_DIR, else the verified checkout scripts/fetch-third-party.sh
# keeps or fetches.
source_dir() {
  local dir
  dir=$("$here/fetch-third-party.sh" boinc) || die "no BOINC 7.20.5 source (see scripts/fetch-third-party.sh)"
  [ -f "$dir/configure.ac" ] || die "no BOINC build system in $dir (configure.ac)"
  echo "$dir"
}

build_dir() {
  local dir=${BOINC_SERVER_BUILD:-$root/build-boinc-server}
  mkdir -p "$dir"
  (cd "$dir" && pwd)
}

# BOINC's Python tools and py/ call "python"; Debian has only python3. It is Debian's own
# interpreter, whatever else the PATH offers first, as python3-mysqldb is installed for it.
python_shim() {
  local shim="$1/shim"
  mkdir -p "$shim"
  ln -sf /usr/bin/python3 "$shim/python"
  echo "$shim"
}

# Builds the server once per source tree: the stamp names the source it was built from.
build() {
  "$here/install-deps.sh" "${SERVER_PACKAGES[@]}"
  local src build stamp
  src=$(source_dir)
  build=$(build_dir)
  stamp="$build/built-from"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$src" ] && [ -x "$build/src/sched/feeder" ]; then
    return 0
  fi
  log "building the BOINC server from $src in $build/src (a few minutes, once)"
  local started=$SECONDS
  rm -rf "$build/src" "$stamp"
  cp -r --no-preserve=mode "$src" "$build/src"
  chmod +x "$build/src/_autosetup" "$build/src/generate_svn_version.sh" 2> /dev/null || true
  find "$build/src" -name '*.sh' -exec chmod +x {} + 2> /dev/null || true
  chmod +x "$build/src/tools/make_project" "$build/src/tools/update_versions" \
    "$build/src/tools/xadd" "$build/src/sched/start" 2> /dev/null || true
  export PATH="$(python_shim "$build"):$PATH"
  # Through ccache where it is installed, with paths made relative to the directory that holds
  # the clone, so that a fresh clone elsewhere rebuilds from the cache.
  local compilers=()
  if command -v ccache > /dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
    compilers=(CC="ccache gcc" CXX="ccache g++")
  fi
  # Each step says when it fails: inside "( ... ) || die", set -e does not stop the subshell.
  (
    cd "$build/src" || exit 1
    ./_autosetup > "$build/autosetup.log" 2>&1 || exit 1
    # GCC 12 no longer brings <ctime> in through the headers BOINC 7.20 includes.
    ./configure --disable-client --disable-manager --enable-server \
      CXXFLAGS="-O2 -include ctime" "${compilers[@]}" > "$build/configure.log" 2>&1 || exit 1
    # The libraries first: in parallel, two rules of lib/ build libboinc.la at once.
    make -j2 -C lib libboinc.la > "$build/make.log" 2>&1 || exit 1
    make -j2 -C lib >> "$build/make.log" 2>&1 || exit 1
    make -j2 -C api >> "$build/make.log" 2>&1 || exit 1
    # The server's programs link sched/.libs/libsched.a with no rule that waits for it.
    make -j2 -C sched libsched.la libsched_fcgi.la >> "$build/make.log" 2>&1 || exit 1
    # Should another such race stop the parallel build, one serial pass finishes it.
    make -j"$(nproc)" >> "$build/make.log" 2>&1 || {
      echo "== the parallel build stopped; once more, serially" >> "$build/make.log"
      make >> "$build/make.log" 2>&1
    }
  ) || die "the BOINC server build failed; see the logs in $build"
  echo "$src" > "$stamp"
  log "BOINC server built in $((SECONDS - started)) s"
}

# Starts a server program in its own session, bounded by the time limit, its output into LOG;
# records the PID of the program (not that of timeout) in NAME.pid and the guard's in
# NAME.guard.pid, both under DIR/pids.
launch() {
  local dir=$1 name=$2 logfile=$3 limit=$4
  shift 4
  setsid timeout -k 10 "$limit" "$@" >> "$logfile" 2>&1 < /dev/null &
  local guard=$! pid=""
  for _ in $(seq 1 50); do
    pid=$(cat "/proc/$guard/task/$guard/children" 2> /dev/null | awk '{print $1}') || true
    [ -n "$pid" ] && break
    alive "$guard" || break
    sleep 0.1
  done
  [ -n "$pid" ] || die "$name did not start; see $logfile"
  echo "$pid" > "$dir/pids/$name.pid"
  echo "$guard" > "$dir/pids/$name.guard.pid"
}

wait_until() {  # seconds description command...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" > /dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || die "$what did not come up in $seconds s"
    sleep 0.2
  done
}

start_mariadb() {
  local dir=$1 limit=$2 port
  port=$("$here/free-port.sh") || die "no free port found"
  local data="$dir/mariadb"
  mkdir -p "$data"
  mariadb-install-db --no-defaults --datadir="$data/data" --user="$(id -un)" \
    --skip-test-db --auth-root-authentication-method=socket > "$dir/logs/mariadb-install.log" 2>&1 ||
    die "mariadb-install-db failed; see $dir/logs/mariadb-install.log"
  launch "$dir" mariadb "$dir/logs/mariadb.log" "$limit" \
    "$(command -v mariadbd || command -v mysqld)" --no-defaults --datadir="$data/data" \
    --user="$(id -un)" --bind-address=127.0.0.1 --port="$port" --socket="$data/socket" \
    --pid-file="$data/mariadb.pid" --skip-log-bin --innodb-buffer-pool-size=32M \
    --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 --skip-name-resolve
  wait_until 60 "MariaDB" mariadb-admin --no-defaults --socket="$data/socket" ping
  # BOINC's C++, Python and PHP all take the port in db_host as "127.0.0.1:PORT".
  mariadb --no-defaults --socket="$data/socket" -e "
    CREATE USER 'boincadm'@'127.0.0.1' IDENTIFIED BY 'boincadm';
    GRANT ALL PRIVILEGES ON *.* TO 'boincadm'@'127.0.0.1';"
  echo "$port" > "$dir/mariadb.port"
}

postgres_bin() {
  local best
  best=$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -t/ -k4 -n | tail -1)
  [ -x "$best/postgres" ] || die "no PostgreSQL server installed (Debian package postgresql)"
  echo "$best"
}

# PostgreSQL refuses to run as root: then it runs as nobody, in a directory of its own under
# /tmp (nobody may not reach DIR), named in DIR/postgres.dir.
start_postgres() {
  local dir=$1 limit=$2 bin port pg as=()
  bin=$(postgres_bin)
  port=$("$here/free-port.sh") || die "no free port found"
  pg=$(mktemp -d /tmp/sondrel-server-pg-XXXXXX)
  echo "$pg" > "$dir/postgres.dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody: "$pg"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  chmod 700 "$pg"
  "${as[@]}" "$bin/initdb" -D "$pg/data" -A trust -U postgres -E UTF8 --locale=C --no-sync \
    > "$dir/logs/postgres-init.log" 2>&1 || die "initdb failed; see $dir/logs/postgres-init.log"
  launch "$dir" postgres "$dir/logs/postgres.log" "$limit" "${as[@]}" "$bin/postgres" \
    -D "$pg/data" -p "$port" -k "$pg" -c listen_addresses=127.0.0.1 -c fsync=off \
    -c synchronous_commit=off -c max_connections=40 -c shared_buffers=16MB
  wait_until 60 "PostgreSQL" "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"
  "${as[@]}" "$bin/psql" -q -h 127.0.0.1 -p "$port" -U postgres -c "CREATE DATABASE journals" \
    > /dev/null
  echo "$port" > "$dir/postgres.port"
}

# Apache runs as www-data when started by root, else as the user who starts it.
apache_user() {
  if [ "$(id -u)" -eq 0 ] && id -un www-data > /dev/null 2>&1; then echo www-data; else id -un; fi
}

as_web_user() {
  local user
  user=$(apache_user)
  if [ "$user" = "$(id -un)" ]; then
    "$@"
  else
    setpriv --reuid="$user" --regid="$(id -gn "$user")" --clear-groups "$@"
  fi
}

write_apache_config() {
  local dir=$1 port=$2 project=$3 modules=/usr/lib/apache2/modules user group php
  user=$(apache_user)
  group=$(id -gn "$user")
  php=$(ls "$modules"/libphp*.so 2> /dev/null | head -1)
  [ -n "$php" ] || die "no PHP module for Apache (Debian package libapache2-mod-php)"
  mkdir -p "$dir/apache"
  cat > "$dir/apache/httpd.conf" <<EOF
ServerRoot "$dir/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$dir/apache/httpd.pid"
ErrorLog "$dir/logs/apache-error.log"
LogFormat "%h %t \"%r\" %>s %b" common
CustomLog "$dir/logs/apache-access.log" common
LogLevel warn
Mutex file:$dir/apache
DefaultRuntimeDir "$dir/apache"
LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule authz_host_module $modules/mod_authz_host.so
LoadModule alias_module $modules/mod_alias.so
LoadModule dir_module $modules/mod_dir.so
LoadModule mime_module $modules/mod_mime.so
LoadModule cgi_module $modules/mod_cgi.so
LoadModule php_module $php
User $user
Group $group
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 16
TypesConfig /etc/mime.types
DirectoryIndex index.php index.html
<FilesMatch "\.php\$">
    SetHandler application/x-httpd-php
</FilesMatch>
# BOINC 7.20's PHP prints deprecation notices under PHP 8; inside the XML replies they would
# break the client's parsing.
php_admin_flag display_errors off
php_admin_value error_log "$dir/logs/php-error.log"
<Directory />
    Require all denied
    AllowOverride None
</Directory>
Alias /$PROJECT/download "$project/download"
Alias /$PROJECT/stats "$project/html/stats"
Alias /$PROJECT "$project/html/user"
Alias /${PROJECT}_ops "$project/html/ops"
ScriptAlias /${PROJECT}_cgi "$project/cgi-bin"
<Directory "$project/download">
    Require all granted
</Directory>
<Directory "$project/html">
    Options FollowSymLinks
    Require all granted
</Directory>
<Directory "$project/cgi-bin">
    Options ExecCGI
    Require all granted
</Directory>
EOF
}

start_apache() {
  local dir=$1 port=$2 limit=$3
  launch "$dir" apache "$dir/logs/apache.log" "$limit" \
    "$(command -v apache2 || echo /usr/sbin/apache2)" -f "$dir/apache/httpd.conf" -DFOREGROUND
  wait_until 30 "Apache" bash -c "exec 3<> /dev/tcp/127.0.0.1/$port"
}

# make_project, then what it leaves to do by hand: its schedulers.txt is malformed, the web
# server's user writes into upload/ and the web directories, and the project's bin/ needs the
# journal tool.
make_project() {
  local dir=$1 port=$2 build project="$1/project" mport
  build=$(build_dir)
  mport=$(cat "$dir/mariadb.port")
  local url="http://127.0.0.1:$port/"
  # The CGI programs and PHP pages run as the web server's user and must reach the project's
  # files; where it cannot reach DIR the tree lives under /tmp, linked from DIR/project.
  chmod o+x "$dir"
  if ! as_web_user test -x "$dir"; then
    local home
    home=$(mktemp -d /tmp/sondrel-boinc-XXXXXX)
    chmod 755 "$home"
    echo "$home" > "$dir/project.home"
    ln -sfn "$home/project" "$dir/project"
    project="$home/project"
  fi
  (
    cd "$build/src/tools"
    export PATH="$build/shim:$PATH" USER=${USER:-$(id -un)}
    ./make_project --srcdir .. --url_base "$url" --project_root "$project" \
      --db_host "127.0.0.1:$mport" --db_user boincadm --db_passwd boincadm --db_name "$PROJECT" \
      --project_host "$(hostname -s)" --no_query --delete_prev_inst --drop_db_first \
      "$PROJECT" "Sondrel" > "$dir/logs/make_project.log" 2>&1
  ) || die "make_project failed; see $dir/logs/make_project.log"
  cat > "$project/html/user/schedulers.txt" <<EOF
<scheduler>${url}${PROJECT}_cgi/cgi</scheduler>
<link rel="boinc_scheduler" href="${url}${PROJECT}_cgi/cgi">
EOF
  local user group
  user=$(apache_user)
  group=$(id -gn "$user")
  chgrp -R "$group" "$project"
  find "$project" -type d -exec chmod g+rxs {} +
  chmod -R g+rw "$project/upload" "$project/html/cache" "$project/html/inc" \
    "$project/html/languages" "$project/html/user_profile" "$project"/log_*
  chmod g+r "$project/config.xml" "$project/keys/upload_private"
}

# The repository's build of the journal tool, built when missing.
built() {
  [ -x "$root/build/$1" ] && return 0
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/build" -j"$(nproc)" --target sondrel-journal > /dev/null
}

journal_db() { echo "postgresql://postgres@127.0.0.1:$(cat "$1/postgres.port")/journals"; }

# The programs the validator and the assimilator run, in the project's bin/. The daemons run
# "../bin/NAME" followed only by the values of the macros they know (the literal words of
# --init_script and --script are dropped), and the assimilator runs a failed work unit as
# "NAME --error MASK WU_ID"; sondrel-journal takes those forms when called by these names and
# finds its database in the project's sondrel-journal.conf. Each name is a two-line script that
# first writes the call, as the daemon made it, into the daemon's log, then runs the program
# under the name it was called by.
install_journal_programs() {
  local dir=$1 tool=$2 project="$1/project" name
  install -m 755 "$tool" "$project/bin/sondrel-journal"
  for name in sondrel_validate sondrel_assimilate; do
    cat > "$project/bin/$name" <<'EOF2'
#!/bin/bash
echo "$(date -u '+%F %T') called as: $0 $*" >&2
exec -a "$0" "$(dirname "$0")/sondrel-journal" "$@"
EOF2
    chmod 755 "$project/bin/$name"
  done
  echo "db = $(journal_db "$dir")" > "$project/sondrel-journal.conf"
}

VALIDATOR_SCRIPT="sondrel_validate files"
ASSIMILATOR_SCRIPT="sondrel_assimilate wu_id files"

# Sondrel into the project as a project's staff deploys it: the application, its version and
# templates from the release layout, marked non-CPU-intensive; one task per host; the daemons.
deploy() {
  local dir=$1 release=$2 tool=$3 project="$1/project" mport
  mport=$(cat "$dir/mariadb.port")
  cp -r "$release/apps/." "$project/apps/"
  cp -r "$release/templates/." "$project/templates/"
  python3 - "$project/project.xml" <<EOF
import sys, xml.etree.ElementTree as ET
path = sys.argv[1]
tree = ET.parse(path)
boinc = tree.getroot()
if not any(a.findtext("name") == "$APP" for a in boinc.findall("app")):
    app = ET.SubElement(boinc, "app")
    ET.SubElement(app, "name").text = "$APP"
    ET.SubElement(app, "user_friendly_name").text = "Sondrel"
tree.write(path)
EOF
  (
    cd "$project"
    bin/xadd > "$dir/logs/xadd.log" 2>&1
    # update_versions asks to confirm each version and then the whole: yes to each.
    (yes y || true) | bin/update_versions > "$dir/logs/update_versions.log" 2>&1
  ) || die "deploying Sondrel failed; see $dir/logs/xadd.log and update_versions.log"
  grep -q "App version added successfully" "$dir/logs/update_versions.log" ||
    die "update_versions added no version; see $dir/logs/update_versions.log"
  # xadd cannot mark an application non-CPU-intensive.
  mariadb --no-defaults -h 127.0.0.1 -P "$mport" -u boincadm -pboincadm "$PROJECT" \
    -e "UPDATE app SET non_cpu_intensive = 1 WHERE name = '$APP'"
  install_journal_programs "$dir" "$tool"
  python3 - "$project/config.xml" "$APP" "$VALIDATOR_SCRIPT" "$ASSIMILATOR_SCRIPT" <<'EOF'
import sys, xml.etree.ElementTree as ET
path, app, validator, assimilator = sys.argv[1:5]
tree = ET.parse(path)
config = tree.getroot().find("config")
def setting(name, value):
    node = config.find(name)
    if node is None:
        node = ET.SubElement(config, name)
    node.text = value
# One Sondrel task per host at a time, whatever its CPU count.
max_jobs = config.find("max_jobs_in_progress")
if max_jobs is not None:
    config.remove(max_jobs)
limits = ET.SubElement(config, "max_jobs_in_progress")
ET.SubElement(ET.SubElement(ET.SubElement(limits, "project"), "total_limit"), "jobs").text = "1"
# The scheduler's log says what it sends each host, and why not.
setting("debug_send", "1")
daemons = tree.getroot().find("daemons")
for cmd in ("script_validator -d 3 --app %s --init_script \"%s\"" % (app, validator),
            "script_assimilator -d 3 --app %s --script \"%s\"" % (app, assimilator)):
    if not any(d.findtext("cmd") == cmd for d in daemons.findall("daemon")):
        ET.SubElement(ET.SubElement(daemons, "daemon"), "cmd").text = cmd
tree.write(path)
EOF
}

# The daemons of config.xml, each started as BOINC's bin/start starts it (in bin/, its output
# into log_HOST/NAME.log) but bounded by the time limit and recorded by PID like the servers.
start_daemons() {
  local dir=$1 limit=$2 project="$1/project" logdir cmd name
  logdir="$project/log_$(hostname -s)"
  mkdir -p "$logdir"
  while IFS= read -r cmd; do
    eval "set -- $cmd"
    name=$1
    shift
    (cd "$project/bin" && launch "$dir" "daemon-$name" "$logdir/$name.log" "$limit" \
      "./$name" "$@")
  done < <(python3 - "$project/config.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
for d in ET.parse(sys.argv[1]).getroot().find("daemons").findall("daemon"):
    if d.findtext("disabled", "0").strip() not in ("1", "true"):
        print(d.findtext("cmd").strip())
PY
)
}

start() {
  [ $# -ge 2 ] || usage
  local dir=$1 port=$2 release="" tool="" limit=3600
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --release) release=$2; shift ;;
      --journal) tool=$2; shift ;;
      --limit) limit=$2; shift ;;
      *) usage ;;
    esac
    shift
  done
  case "$port$limit" in *[!0-9]*) usage ;; esac
  build
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ ! -f "$dir/server.env" ] || die "a server was set up in $dir already: stop it first"
  rm -rf "$dir/project" "$dir/mariadb" "$dir/apache" "$dir/logs" "$dir/pids" "$dir/project.home"
  mkdir -p "$dir/logs" "$dir/pids"
  if [ -n "$release" ]; then
    release=$(cd "$release" && pwd)
  else
    release="$dir/release"
    rm -rf "$release"
    "$here/release.sh" --platforms linux "$VERSION" "$release" > "$dir/logs/release.log" 2>&1 ||
      die "scripts/release.sh failed; see $dir/logs/release.log"
  fi
  if [ -z "$tool" ]; then
    built src/journal/sondrel-journal
    tool="$root/build/src/journal/sondrel-journal"
  fi
  local started=$SECONDS
  # From here on whatever was started is stopped again should a step fail.
  trap 'stop_all "$dir" > /dev/null 2>&1' EXIT
  start_mariadb "$dir" "$limit"
  start_postgres "$dir" "$limit"
  make_project "$dir" "$port"
  write_apache_config "$dir" "$port" "$(readlink -f "$dir/project")"
  start_apache "$dir" "$port" "$limit"
  deploy "$dir" "$release" "$tool"
  start_daemons "$dir" "$limit"
  trap - EXIT
  cat > "$dir/server.env" <<EOF
MASTER_URL=http://127.0.0.1:$port/$PROJECT/
PROJECT_DIR=$dir/project
LOG_DIR=$dir/project/log_$(hostname -s)
JOURNAL_DB=$(journal_db "$dir")
MARIADB_PORT=$(cat "$dir/mariadb.port")
POSTGRES_PORT=$(cat "$dir/postgres.port")
APACHE_PORT=$port
EOF
  log "project $PROJECT at http://127.0.0.1:$port/$PROJECT/ (set up in $((SECONDS - started)) s)"
}

# One work unit of Sondrel: the release's input template with the given command line.
submit() {
  [ $# -eq 3 ] || usage
  local dir project name=$2 command_line=$3
  dir=$(cd "$1" && pwd)
  project="$dir/project"
  [ -f "$dir/server.env" ] || die "no server in $dir"
  python3 - "$project/templates/${APP}_in" "$project/templates/${APP}_in_$name" "$command_line" <<'EOF'
import re, sys
source, target, command_line = sys.argv[1:4]
text = open(source).read()
line = "<command_line>%s</command_line>" % command_line
text, n = re.subn(r"<command_line>.*?</command_line>", line, text, flags=re.S)
if n == 0:
    text = text.replace("<workunit>", "<workunit>\n        " + line, 1)
open(target, "w").write(text)
EOF
  (cd "$project" && bin/create_work --appname "$APP" --wu_name "$name" \
    --wu_template "templates/${APP}_in_$name" --result_template "templates/${APP}_out") ||
    die "create_work failed for $name"
}

# Ends the named programs together, by the PIDs under DIR/pids: TERM, a bounded wait, KILL;
# then their time-limit guards, which end with them.
stop_pids() {
  local dir=$1 name pid pids=()
  shift
  for name in "$@"; do
    for pid in $(cat "$dir/pids/$name.pid" "$dir/pids/$name.guard.pid" 2> /dev/null); do
      alive "$pid" && pids+=("$pid") && kill -TERM "$pid" 2> /dev/null || true
    done
  done
  for _ in $(seq 1 150); do
    local left=0
    for pid in "${pids[@]}"; do alive "$pid" && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2> /dev/null || true; done
  for name in "$@"; do rm -f "$dir/pids/$name.pid" "$dir/pids/$name.guard.pid"; done
}

# The project's daemons and the web server, then the databases; then the feeder's shared
# memory, which outlives it.
stop_all() {
  local dir=$1 project="$1/project" daemons=() pidfile name key
  for pidfile in "$dir"/pids/daemon-*.pid; do
    [ -f "$pidfile" ] || continue
    name=$(basename "$pidfile" .pid)
    case "$name" in *.guard) ;; *) daemons+=("$name") ;; esac
  done
  stop_pids "$dir" "${daemons[@]}" apache
  stop_pids "$dir" mariadb postgres
  if [ -f "$project/config.xml" ]; then
    key=$(sed -n 's:.*<shmem_key>\(.*\)</shmem_key>.*:\1:p' "$project/config.xml" | head -1)
    [ -n "$key" ] && ipcrm -M "$key" 2> /dev/null || true
  fi
  if [ -f "$dir/project.home" ]; then
    rm -rf "$(cat "$dir/project.home")"
    rm -f "$dir/project.home" "$dir/project"
  fi
  if [ -f "$dir/postgres.dir" ]; then
    rm -rf "$(cat "$dir/postgres.dir")"
    rm -f "$dir/postgres.dir"
  fi
  rm -f "$dir/server.env"
}

stop() {
  [ $# -eq 1 ] || usage
  local dir
  dir=$(cd "$1" 2> /dev/null && pwd) || { echo "no directory $1" >&2; exit 0; }
  stop_all "$dir"
}

case "${1:-}" in
  build) build ;;
  start) shift; start "$@" ;;
  submit) shift; submit "$@" ;;
  stop) shift; stop "$@" ;;
  *) usage ;;
esac
