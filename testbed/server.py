"""A real BOINC project server for Sondrel on this machine, loopback only: the server parts of
BOINC built from source, a private MariaDB, a private Apache (CGI and PHP), a private PostgreSQL
for the journals (and, when asked, a hot standby that streams from it), a project made by BOINC's
make_project with Sondrel deployed into it from the release layout, the project's daemons
(feeder, transitioner, file deleter, script_validator checking each journal and one or more
script_assimilator importing them, both through sondrel-journal), and BOINC's `bin/start --cron`
run periodically as a project's crontab runs it, which redraws the report page in the project's
web tree.

    python3 -m testbed.server build
    python3 -m testbed.server start DIR PORT [--release OUT] [--journal BINARY]
                              [--limit SECONDS] [--standby] [--assimilators N]
                              [--report-period SECONDS]
    python3 -m testbed.server submit DIR NAME COMMAND_LINE
    python3 -m testbed.server stop DIR

scripts/boinc-server.sh runs this module with the same arguments.
"""
import argparse
import fcntl
import grp
import os
import pwd
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from . import process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")

PROJECT = "sondrel"
APP = "sondrel"
VERSION = "1.00"
# What the server build, the services and make_project need from Debian.
SERVER_PACKAGES = [
    "build-essential", "autoconf", "automake", "libtool", "pkg-config", "m4", "make",
    "libssl-dev", "libcurl4-openssl-dev", "default-libmysqlclient-dev",
    "mariadb-server", "mariadb-client",
    "apache2", "libapache2-mod-php", "php-cli", "php-mysql", "php-xml",
    "python3", "python3-mysqldb",
    "postgresql",
    # The demo and the server test fetch the page the project's web server serves.
    "curl",
]
DB_USER = "boincadm"
DB_PASSWORD = "boincadm"
JOURNAL_DB_NAME = "journals"
VALIDATOR_SCRIPT = "sondrel_validate files"
ASSIMILATOR_SCRIPT = "sondrel_assimilate wu_id files"
# The page the project's periodic task draws, under the project's public web tree.
REPORT_DIR = "report"
REPORT_OUTPUT = "sondrel_report.out"
# How often a project's crontab runs `bin/start --cron` (BOINC suggests every five minutes).
CRON_SECONDS = 300


class ServerError(Exception):
    """A step of the server failed; the message says which and where its log is."""


def log(message):
    print("boinc-server: " + message, flush=True)


def run_logged(argv, logfile, what, cwd=None, env=None, input_text=None, seconds=None):
    """Runs a command to its end, its output appended to `logfile`; raises ServerError naming
    `what` and the log when it fails."""
    with open(logfile, "ab") as out:
        try:
            result = subprocess.run(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                    input=None if input_text is None else input_text.encode(),
                                    stdin=subprocess.DEVNULL if input_text is None else None,
                                    timeout=seconds, check=False)
        except subprocess.TimeoutExpired:
            raise ServerError("%s took more than %d s; see %s" % (what, seconds, logfile))
    if result.returncode != 0:
        raise ServerError("%s failed; see %s" % (what, logfile))


# ---- building BOINC's server parts ----

def source_dir():
    """BOINC 7.20.5's tree: BOINC_SOURCE_DIR, else the verified checkout that
    scripts/fetch-third-party.sh keeps or fetches."""
    result = subprocess.run([os.path.join(SCRIPTS, "fetch-third-party.sh"), "boinc"],
                            stdout=subprocess.PIPE, check=False)
    lines = result.stdout.decode().split()
    if result.returncode != 0 or not lines:
        raise ServerError("no BOINC 7.20.5 source (see scripts/fetch-third-party.sh)")
    src = lines[-1]
    if not os.path.isfile(os.path.join(src, "configure.ac")):
        raise ServerError("no BOINC build system in %s (configure.ac)" % src)
    return src


def build_dir():
    path = os.environ.get("BOINC_SERVER_BUILD") or os.path.join(ROOT, "build-boinc-server")
    os.makedirs(path, exist_ok=True)
    return os.path.abspath(path)


def python_shim(build):
    """BOINC's Python tools (make_project, bin/start) call "python"; Debian has only python3. It
    is Debian's own interpreter, whatever else the PATH offers first, as python3-mysqldb is
    installed for it."""
    shim = os.path.join(build, "shim")
    os.makedirs(shim, exist_ok=True)
    link = os.path.join(shim, "python")
    if os.path.realpath(link) != "/usr/bin/python3":
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink("/usr/bin/python3", link)
    return shim


def boinc_env(build):
    env = dict(os.environ)
    env["PATH"] = python_shim(build) + ":" + env.get("PATH", "/usr/bin:/bin")
    env.setdefault("USER", pwd.getpwuid(os.getuid()).pw_name)
    return env


def install_packages():
    subprocess.run([os.path.join(SCRIPTS, "install-deps.sh")] + SERVER_PACKAGES, check=True)


def build():
    """Builds the server once per source tree: the stamp names the source it was built from."""
    install_packages()
    src = source_dir()
    build = build_dir()
    stamp = os.path.join(build, "built-from")
    tree = os.path.join(build, "src")
    try:
        with open(stamp) as f:
            built_from = f.read().strip()
    except OSError:
        built_from = None
    if built_from == src and os.access(os.path.join(tree, "sched", "feeder"), os.X_OK):
        return build
    log("building the BOINC server from %s in %s (a few minutes, once)" % (src, tree))
    started = time.monotonic()
    shutil.rmtree(tree, ignore_errors=True)
    if os.path.exists(stamp):
        os.unlink(stamp)
    # autotools builds in the source tree, so it builds in a copy; the copy's modes are this
    # user's, whatever the checkout's.
    subprocess.run(["cp", "-r", "--no-preserve=mode", src, tree], check=True)
    for folder, _, files in os.walk(tree):
        for name in files:
            if name.endswith(".sh"):
                os.chmod(os.path.join(folder, name), 0o755)
    for name in ("_autosetup", "generate_svn_version.sh", "tools/make_project",
                 "tools/update_versions", "tools/xadd", "sched/start"):
        if os.path.exists(os.path.join(tree, name)):
            os.chmod(os.path.join(tree, name), 0o755)
    env = boinc_env(build)
    compilers = []
    # Through ccache where it is installed, with paths made relative to the directory that
    # holds the clone, so that a fresh clone elsewhere rebuilds from the cache.
    if shutil.which("ccache"):
        env.setdefault("CCACHE_BASEDIR", os.path.dirname(ROOT))
        compilers = ["CC=ccache gcc", "CXX=ccache g++"]
    make_log = os.path.join(build, "make.log")
    if os.path.exists(make_log):
        os.unlink(make_log)

    def step(argv, logfile=make_log, what="the BOINC server build"):
        run_logged(argv, logfile, "%s (%s)" % (what, " ".join(argv)), cwd=tree, env=env)

    try:
        step(["./_autosetup"], os.path.join(build, "autosetup.log"))
        # GCC 12 no longer brings <ctime> in through the headers BOINC 7.20 includes.
        step(["./configure", "--disable-client", "--disable-manager", "--enable-server",
              "CXXFLAGS=-O2 -include ctime"] + compilers, os.path.join(build, "configure.log"))
        # The libraries first: in parallel, two rules of lib/ build libboinc.la at once.
        step(["make", "-j2", "-C", "lib", "libboinc.la"])
        step(["make", "-j2", "-C", "lib"])
        step(["make", "-j2", "-C", "api"])
        # The server's programs link sched/.libs/libsched.a with no rule that waits for it.
        step(["make", "-j2", "-C", "sched", "libsched.la", "libsched_fcgi.la"])
        try:
            step(["make", "-j%d" % (os.cpu_count() or 2)])
        except ServerError:
            # Should another such race stop the parallel build, one serial pass finishes it.
            with open(make_log, "a") as out:
                out.write("== the parallel build stopped; once more, serially\n")
            step(["make"])
    except ServerError as e:
        raise ServerError("the BOINC server build failed; see the logs in %s (%s)" % (build, e))
    process.write_file(stamp, src + "\n")
    log("BOINC server built in %d s" % (time.monotonic() - started))
    return build


# ---- the servers ----

class Server:
    """The files of one server under DIR: logs/, pids/, the project and the databases."""

    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.logs = os.path.join(self.dir, "logs")
        self.pids = os.path.join(self.dir, "pids")
        self.project = os.path.join(self.dir, "project")
        self.host = socket.gethostname().split(".")[0]

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read().strip()

    def launch(self, name, argv, logfile, limit, cwd=None, env=None):
        """A server program bounded by the time limit, its PID and its guard's under pids/."""
        return process.start(argv, logfile, limit,
                             pid_file=os.path.join(self.pids, name + ".pid"),
                             guard_pid_file=os.path.join(self.pids, name + ".guard.pid"),
                             cwd=cwd, env=env)

    def wait_for(self, what, predicate, seconds):
        if not process.wait_until(predicate, seconds, interval=0.2):
            raise ServerError("%s did not come up in %d s" % (what, seconds))

    @property
    def log_dir(self):
        return os.path.join(self.project, "log_" + self.host)


def succeeds(argv):
    return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  check=False).returncode == 0


def free_port():
    port = process.free_port()
    if port is None:
        raise ServerError("no free port found")
    return port


def start_mariadb(server, limit):
    port = free_port()
    data = server.path("mariadb")
    os.makedirs(data, exist_ok=True)
    user = pwd.getpwuid(os.getuid()).pw_name
    run_logged(["mariadb-install-db", "--no-defaults", "--datadir=" + data + "/data",
                "--user=" + user, "--skip-test-db", "--auth-root-authentication-method=socket"],
               os.path.join(server.logs, "mariadb-install.log"), "mariadb-install-db")
    daemon = shutil.which("mariadbd") or shutil.which("mysqld") or "/usr/sbin/mariadbd"
    server.launch("mariadb", [
        daemon, "--no-defaults", "--datadir=" + data + "/data", "--user=" + user,
        "--bind-address=127.0.0.1", "--port=%d" % port, "--socket=" + data + "/socket",
        "--pid-file=" + data + "/mariadb.pid", "--skip-log-bin", "--innodb-buffer-pool-size=32M",
        "--innodb-log-file-size=16M", "--innodb-flush-log-at-trx-commit=2",
        "--skip-name-resolve"], os.path.join(server.logs, "mariadb.log"), limit)
    server.wait_for("MariaDB", succeeds(["mariadb-admin", "--no-defaults",
                                         "--socket=" + data + "/socket", "ping"]), 60)
    # BOINC's C++, Python and PHP all take the port in db_host as "127.0.0.1:PORT".
    run_logged(["mariadb", "--no-defaults", "--socket=" + data + "/socket", "-e",
                "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'; "
                "GRANT ALL PRIVILEGES ON *.* TO '%s'@'127.0.0.1';"
                % (DB_USER, DB_PASSWORD, DB_USER)],
               os.path.join(server.logs, "mariadb.log"), "the project's database user")
    process.write_file(server.path("mariadb.port"), "%d\n" % port)


def project_sql(server, statement):
    run_logged(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", server.read("mariadb.port"),
                "-u", DB_USER, "-p" + DB_PASSWORD, PROJECT, "-e", statement],
               os.path.join(server.logs, "sql.log"), "the project's database")


def postgres_bin():
    found = []
    for version in os.listdir("/usr/lib/postgresql") if os.path.isdir("/usr/lib/postgresql") else []:
        if version.isdigit() and os.access("/usr/lib/postgresql/%s/bin/postgres" % version, os.X_OK):
            found.append(int(version))
    if not found:
        raise ServerError("no PostgreSQL server installed (Debian package postgresql)")
    return "/usr/lib/postgresql/%d/bin" % max(found)


def as_nobody():
    """PostgreSQL refuses to run as root: then it runs as nobody."""
    if os.getuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def postgres_argv(pg, data, port):
    return as_nobody() + [
        os.path.join(postgres_bin(), "postgres"), "-D", data, "-p", str(port), "-k", pg,
        "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
        "-c", "max_connections=40", "-c", "shared_buffers=16MB"]


def pg_ready(port):
    return succeeds([os.path.join(postgres_bin(), "pg_isready"), "-q", "-h", "127.0.0.1",
                     "-p", str(port)])


def start_postgres(server, limit):
    """The journals' PostgreSQL, in a directory of its own under /tmp (nobody may not reach
    DIR), named in DIR/postgres.dir."""
    bin_dir = postgres_bin()
    port = free_port()
    pg = tempfile.mkdtemp(prefix="sondrel-server-pg-")
    process.write_file(server.path("postgres.dir"), pg + "\n")
    if os.getuid() == 0:
        shutil.chown(pg, "nobody")
    os.chmod(pg, 0o700)
    run_logged(as_nobody() + [os.path.join(bin_dir, "initdb"), "-D", pg + "/data", "-A", "trust",
                              "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"],
               os.path.join(server.logs, "postgres-init.log"), "initdb")
    server.launch("postgres", postgres_argv(pg, pg + "/data", port),
                  os.path.join(server.logs, "postgres.log"), limit)
    server.wait_for("PostgreSQL", pg_ready(port), 60)
    run_logged(as_nobody() + [os.path.join(bin_dir, "psql"), "-X", "-q", "-h", "127.0.0.1",
                              "-p", str(port), "-U", "postgres", "-c",
                              "CREATE DATABASE " + JOURNAL_DB_NAME],
               os.path.join(server.logs, "postgres.log"), "the journal database")
    process.write_file(server.path("postgres.port"), "%d\n" % port)


def start_standby(server, limit):
    """A hot standby of the journals' PostgreSQL, streaming from it, as a project that outgrows
    one machine reads its report from: pg_basebackup -R copies the primary and writes the
    connection the standby streams from."""
    bin_dir = postgres_bin()
    port = free_port()
    pg = server.read("postgres.dir")
    data = os.path.join(pg, "standby")
    run_logged(as_nobody() + [os.path.join(bin_dir, "pg_basebackup"), "-h", "127.0.0.1",
                              "-p", server.read("postgres.port"), "-U", "postgres", "-D", data,
                              "-R", "-X", "stream", "-c", "fast", "--no-sync"],
               os.path.join(server.logs, "pg_basebackup.log"), "pg_basebackup", seconds=120)
    server.launch("postgres-standby", postgres_argv(pg, data, port),
                  os.path.join(server.logs, "postgres-standby.log"), limit)
    server.wait_for("the PostgreSQL standby", pg_ready(port), 60)
    process.write_file(server.path("standby.port"), "%d\n" % port)


def journal_db(server, port_file="postgres.port"):
    return "postgresql://postgres@127.0.0.1:%s/%s" % (server.read(port_file), JOURNAL_DB_NAME)


def apache_user():
    """Apache runs as www-data when started by root, else as the user who starts it."""
    if os.getuid() == 0:
        try:
            return pwd.getpwnam("www-data")
        except KeyError:
            pass
    return pwd.getpwuid(os.getuid())


def web_user_reaches(path):
    """Whether the web server's user may enter `path` (the CGI programs and PHP pages run as
    that user and must reach the project's files)."""
    user = apache_user()
    if user.pw_uid == os.getuid():
        return True
    return succeeds(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                     "--clear-groups", "test", "-x", path])()


def write_apache_config(server, port, project):
    modules = "/usr/lib/apache2/modules"
    php = sorted(n for n in os.listdir(modules) if re.match(r"libphp.*\.so$", n)) \
        if os.path.isdir(modules) else []
    if not php:
        raise ServerError("no PHP module for Apache (Debian package libapache2-mod-php)")
    user = apache_user()
    group = grp.getgrgid(user.pw_gid).gr_name
    apache = server.path("apache")
    logs = server.logs
    os.makedirs(apache, exist_ok=True)
    text = """ServerRoot "{apache}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{apache}/httpd.pid"
ErrorLog "{logs}/apache-error.log"
LogFormat "%h %t \\"%r\\" %>s %b" common
CustomLog "{logs}/apache-access.log" common
LogLevel warn
Mutex file:{apache}
DefaultRuntimeDir "{apache}"
LoadModule mpm_prefork_module {modules}/mod_mpm_prefork.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule authz_host_module {modules}/mod_authz_host.so
LoadModule alias_module {modules}/mod_alias.so
LoadModule dir_module {modules}/mod_dir.so
LoadModule mime_module {modules}/mod_mime.so
LoadModule cgi_module {modules}/mod_cgi.so
LoadModule php_module {modules}/{php}
User {user}
Group {group}
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 16
TypesConfig /etc/mime.types
AddDefaultCharset utf-8
DirectoryIndex index.php index.html
<FilesMatch "\\.php$">
    SetHandler application/x-httpd-php
</FilesMatch>
# BOINC 7.20's PHP prints deprecation notices under PHP 8; inside the XML replies they would
# break the client's parsing.
php_admin_flag display_errors off
php_admin_value error_log "{logs}/php-error.log"
<Directory />
    Require all denied
    AllowOverride None
</Directory>
Alias /{name}/download "{project}/download"
Alias /{name}/stats "{project}/html/stats"
Alias /{name} "{project}/html/user"
Alias /{name}_ops "{project}/html/ops"
ScriptAlias /{name}_cgi "{project}/cgi-bin"
<Directory "{project}/download">
    Require all granted
</Directory>
<Directory "{project}/html">
    Options FollowSymLinks
    Require all granted
</Directory>
<Directory "{project}/cgi-bin">
    Options ExecCGI
    Require all granted
</Directory>
""".format(apache=apache, port=port, logs=logs, modules=modules, php=php[0],
           user=user.pw_name, group=group, name=PROJECT, project=project)
    process.write_file(os.path.join(apache, "httpd.conf"), text)


def start_apache(server, port, limit):
    apache = shutil.which("apache2") or "/usr/sbin/apache2"
    server.launch("apache", [apache, "-f", server.path("apache", "httpd.conf"), "-DFOREGROUND"],
                  os.path.join(server.logs, "apache.log"), limit)
    server.wait_for("Apache", lambda: process.port_listens(port), 30)


# ---- the project ----

def make_project(server, build, port):
    """make_project, then what it leaves to do by hand: its schedulers.txt is malformed, the web
    server's user writes into upload/ and the web directories, and the project's bin/ needs the
    journal tool."""
    url = "http://127.0.0.1:%d/" % port
    project = server.project
    os.chmod(server.dir, os.stat(server.dir).st_mode | 0o001)
    if not web_user_reaches(server.dir):
        # Where the web server's user cannot reach DIR, the tree lives under /tmp, linked from
        # DIR/project.
        home = tempfile.mkdtemp(prefix="sondrel-boinc-")
        os.chmod(home, 0o755)
        process.write_file(server.path("project.home"), home + "\n")
        project = os.path.join(home, "project")
        os.symlink(project, server.project)
    run_logged(["./make_project", "--srcdir", "..", "--url_base", url, "--project_root", project,
                "--db_host", "127.0.0.1:" + server.read("mariadb.port"), "--db_user", DB_USER,
                "--db_passwd", DB_PASSWORD, "--db_name", PROJECT, "--project_host", server.host,
                "--no_query", "--delete_prev_inst", "--drop_db_first", PROJECT, "Sondrel"],
               os.path.join(server.logs, "make_project.log"), "make_project",
               cwd=os.path.join(build, "src", "tools"), env=boinc_env(build))
    write_schedulers(project, url)
    give_to_web_server(project)
    return project


def write_schedulers(project, url):
    scheduler = "%s%s_cgi/cgi" % (url, PROJECT)
    process.write_file(os.path.join(project, "html", "user", "schedulers.txt"),
                       "<scheduler>%s</scheduler>\n<link rel=\"boinc_scheduler\" href=\"%s\">\n"
                       % (scheduler, scheduler))


def give_to_web_server(project):
    """The tree to the web server's group, its directories passing the group on; the places the
    web server writes into (uploads, PHP's caches, logs) writable by it."""
    gid = apache_user().pw_gid
    for folder, dirs, files in os.walk(project):
        os.chown(folder, -1, gid)
        os.chmod(folder, os.stat(folder).st_mode | 0o2050)
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chown(path, -1, gid)
    writable = ["upload", "html/cache", "html/inc", "html/languages", "html/user_profile"]
    writable += [n for n in os.listdir(project) if n.startswith("log_")]
    for name in writable:
        for folder, dirs, files in os.walk(os.path.join(project, name)):
            os.chmod(folder, os.stat(folder).st_mode | 0o060)
            for f in files:
                path = os.path.join(folder, f)
                if not os.path.islink(path):
                    os.chmod(path, os.stat(path).st_mode | 0o060)
    for name in ("config.xml", "keys/upload_private"):
        path = os.path.join(project, name)
        os.chmod(path, os.stat(path).st_mode | 0o040)


def built_journal_tool():
    """The repository's build of the journal tool, built when missing."""
    tool = os.path.join(ROOT, "build", "src", "journal", "sondrel-journal")
    if not os.access(tool, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build"),
                        "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL, check=True)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"),
                        "-j%d" % (os.cpu_count() or 2), "--target", "sondrel-journal"],
                       stdout=subprocess.DEVNULL, check=True)
    return tool


# The programs the validator and the assimilator run, in the project's bin/. The daemons run
# "../bin/NAME" followed only by the values of the macros they know (the literal words of
# --init_script and --script are dropped), and the assimilator runs a failed work unit as
# "NAME --error MASK WU_ID"; sondrel-journal takes those forms when called by these names and
# finds its database in the project's sondrel-journal.conf. Each name first writes the call, as
# the daemon made it, into the daemon's log, then runs the program under the name it was called by.
DAEMON_PROGRAM = """#!/bin/bash
echo "$(date -u '+%F %T') called as: $0 $*" >&2
exec -a "$0" "$(dirname "$0")/sondrel-journal" "$@"
"""


def install_journal_programs(project, tool, db):
    bin_dir = os.path.join(project, "bin")
    shutil.copyfile(tool, os.path.join(bin_dir, "sondrel-journal"))
    os.chmod(os.path.join(bin_dir, "sondrel-journal"), 0o755)
    for name in ("sondrel_validate", "sondrel_assimilate"):
        process.write_file(os.path.join(bin_dir, name), DAEMON_PROGRAM)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    process.write_file(os.path.join(project, "sondrel-journal.conf"), "db = %s\n" % db)


def write_project_xml(project):
    """The application in project.xml, where xadd takes it from."""
    path = os.path.join(project, "project.xml")
    tree = ET.parse(path)
    boinc = tree.getroot()
    if not any(a.findtext("name") == APP for a in boinc.findall("app")):
        app = ET.SubElement(boinc, "app")
        ET.SubElement(app, "name").text = APP
        ET.SubElement(app, "user_friendly_name").text = "Sondrel"
    tree.write(path)


def assimilator_daemons(count):
    """The assimilators' <daemon> entries: one, or `count` that split the work units by their
    id with --mod, each with its own log, PID and lock file, as two daemons of one program need
    under bin/start."""
    command = 'script_assimilator -d 3 --app %s --script "%s"' % (APP, ASSIMILATOR_SCRIPT)
    if count == 1:
        return [{"cmd": command}]
    return [{"cmd": "%s --mod %d %d" % (command, count, i),
             "output": "script_assimilator_%d.log" % i,
             "pid_file": "script_assimilator_%d.pid" % i} for i in range(count)]


def period_text(seconds):
    """A period in the words of config.xml's <task> (BOINC's bin/start reads "1 hour", "5 min",
    "20 s")."""
    for unit, size in (("hour", 3600), ("min", 60)):
        if seconds % size == 0:
            return "%d %s" % (seconds // size, unit)
    return "%d s" % seconds


def write_config_xml(project, assimilators, report_db, report_period):
    """Sondrel's settings, daemons and periodic task in the project's config.xml."""
    path = os.path.join(project, "config.xml")
    tree = ET.parse(path)
    boinc = tree.getroot()
    config = boinc.find("config")

    def setting(name, value):
        node = config.find(name)
        if node is None:
            node = ET.SubElement(config, name)
        node.text = value

    # One Sondrel task per host comes from the scheduler's path for non-CPU-intensive
    # applications. No <max_jobs_in_progress> here: the scheduler reads it from config_aux.xml
    # only, and BOINC's Python tools (bin/start) cannot read a nested setting in <config>.
    # The scheduler's log says what it sends each host, and why not.
    setting("debug_send", "1")

    daemons = boinc.find("daemons")
    wanted = [{"cmd": 'script_validator -d 3 --app %s --init_script "%s"'
               % (APP, VALIDATOR_SCRIPT)}] + assimilator_daemons(assimilators)
    for entry in wanted:
        if not any(d.findtext("cmd") == entry["cmd"] for d in daemons.findall("daemon")):
            daemon = ET.SubElement(daemons, "daemon")
            for name, value in entry.items():
                ET.SubElement(daemon, name).text = value

    # The report page, redrawn in the public web tree (sondrel-journal writes it beside and
    # renames it over the page, so the web server never serves half a page).
    tasks = boinc.find("tasks")
    if tasks is None:
        tasks = ET.SubElement(boinc, "tasks")
    for old in [t for t in tasks.findall("task") if t.findtext("output") == REPORT_OUTPUT]:
        tasks.remove(old)
    task = ET.SubElement(tasks, "task")
    page = os.path.join(project, "html", "user", REPORT_DIR, "index.html")
    ET.SubElement(task, "cmd").text = "sondrel-journal report --db %s --out %s" % (
        shlex.quote(report_db), shlex.quote(page))
    ET.SubElement(task, "period").text = period_text(report_period)
    ET.SubElement(task, "output").text = REPORT_OUTPUT
    ET.SubElement(task, "disabled").text = "0"
    ET.indent(tree, "    ")
    tree.write(path)


def configured_daemons(project):
    """The enabled <daemon> entries of config.xml, each as a dict of its elements."""
    found = []
    for daemon in ET.parse(os.path.join(project, "config.xml")).getroot().find("daemons"):
        entry = {child.tag: (child.text or "").strip() for child in daemon}
        if entry.get("disabled", "0") not in ("1", "true") and entry.get("cmd"):
            found.append(entry)
    return found


def deploy(server, release, tool, assimilators, report_period):
    """Sondrel into the project as a project's staff deploys it: the application, its version
    and templates from the release layout, marked non-CPU-intensive; one task per host; the
    daemons; the report page's periodic task."""
    project = server.project
    shutil.copytree(os.path.join(release, "apps"), os.path.join(project, "apps"),
                    dirs_exist_ok=True)
    shutil.copytree(os.path.join(release, "templates"), os.path.join(project, "templates"),
                    dirs_exist_ok=True)
    write_project_xml(project)
    run_logged(["bin/xadd"], os.path.join(server.logs, "xadd.log"), "xadd", cwd=project)
    versions_log = os.path.join(server.logs, "update_versions.log")
    # update_versions asks to confirm each version and then the whole: yes to each.
    run_logged(["bin/update_versions"], versions_log, "update_versions", cwd=project,
               input_text="y\n" * 50, seconds=300)
    with open(versions_log) as f:
        if "App version added successfully" not in f.read():
            raise ServerError("update_versions added no version; see %s" % versions_log)
    # xadd cannot mark an application non-CPU-intensive.
    project_sql(server, "UPDATE app SET non_cpu_intensive = 1 WHERE name = '%s'" % APP)
    install_journal_programs(project, tool, journal_db(server))
    page_dir = os.path.join(project, "html", "user", REPORT_DIR)
    os.makedirs(page_dir, exist_ok=True)
    os.chown(page_dir, -1, apache_user().pw_gid)
    os.chmod(page_dir, 0o2775)
    report_db = journal_db(server, "standby.port" if os.path.exists(server.path("standby.port"))
                           else "postgres.port")
    write_config_xml(project, assimilators, report_db, report_period)


# ---- the daemons and the project's cron ----

def boinc_name(entry, key, suffix):
    """The file name bin/start gives a daemon's log, PID or lock file: the element of that name,
    else the command's program followed by the suffix."""
    words = entry["cmd"].split()
    program = words[1] if words[0] == "run_in_ops" and len(words) > 1 else words[0]
    return entry.get(key) or os.path.basename(program) + suffix


def daemon_lock_name(entry):
    if entry.get("lock_file"):
        return entry["lock_file"]
    output = entry.get("output")
    if output and not output.startswith("/dev/"):
        return output + ".lock"
    return boinc_name(entry, "", ".lock")


def start_daemons(server, build, limit):
    """The daemons of config.xml, each started as BOINC's bin/start starts it (in tmp_HOST, its
    output into log_HOST, its PID into pid_HOST, holding its lock file there, so bin/start
    --cron sees it running), but bounded by the time limit and recorded by PID like the servers."""
    project = server.project
    tmp = os.path.join(project, "tmp_" + server.host)
    pid_dir = os.path.join(project, "pid_" + server.host)
    for folder in (tmp, pid_dir, server.log_dir):
        os.makedirs(folder, exist_ok=True)
    env = boinc_env(build)
    env["PATH"] = os.path.join(project, "bin") + ":" + env["PATH"]
    env["PYTHONPATH"] = ROOT
    for entry in configured_daemons(project):
        output = boinc_name(entry, "output", ".log")
        name = os.path.splitext(output)[0]
        pid_file = os.path.join(pid_dir, boinc_name(entry, "pid_file", ".pid"))
        pid, _ = server.launch("daemon-" + name, [
            sys.executable, "-m", "testbed.server", "hold-lock",
            os.path.join(pid_dir, daemon_lock_name(entry))] + shlex.split(entry["cmd"]),
            os.path.join(server.log_dir, output), limit, cwd=tmp, env=env)
        process.write_pid(pid_file, pid)


def hold_lock(lock, argv):
    """Takes the daemon's lock file as bin/start does (lockf, kept across exec) and becomes the
    daemon."""
    os.umask(0o002)
    held = open(lock, "w")
    os.set_inheritable(held.fileno(), True)
    try:
        fcntl.lockf(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        print("already running: %s (%s is locked)" % (" ".join(argv), lock), file=sys.stderr)
        return 1
    os.execvp(argv[0], argv)


def bin_start(server, build, *options):
    """BOINC's bin/start with the given options, as the project's owner runs it."""
    run_logged([os.path.join(server.project, "bin", "start"), "--verbose"] + list(options),
               os.path.join(server.logs, "start.log"), "bin/start " + " ".join(options),
               cwd=server.project, env=boinc_env(build), seconds=120)


def cron_loop(project, seconds):
    """What a project's crontab does: `bin/start --cron` every so often, which restarts a daemon
    that ended and runs the periodic tasks that are due."""
    start = os.path.join(project, "bin", "start")
    while True:
        subprocess.run(["timeout", "600", start, "--cron", "--verbose"], cwd=project, check=False)
        time.sleep(seconds)


def start_cron(server, build, limit, report_period):
    env = boinc_env(build)
    env["PYTHONPATH"] = ROOT
    every = max(1, min(CRON_SECONDS, report_period // 4))
    server.launch("cron", [sys.executable, "-m", "testbed.server", "cron", server.project,
                           str(every)], os.path.join(server.logs, "cron.log"), limit,
                  cwd=server.project, env=env)


def write_env(server, port, standby):
    values = [
        ("MASTER_URL", "http://127.0.0.1:%d/%s/" % (port, PROJECT)),
        ("PROJECT_DIR", server.project),
        ("LOG_DIR", server.log_dir),
        ("JOURNAL_DB", journal_db(server)),
        ("MARIADB_PORT", server.read("mariadb.port")),
        ("POSTGRES_PORT", server.read("postgres.port")),
        ("APACHE_PORT", str(port)),
        ("REPORT_URL", "http://127.0.0.1:%d/%s/%s/" % (port, PROJECT, REPORT_DIR)),
        ("REPORT_FILE", os.path.join(server.project, "html", "user", REPORT_DIR, "index.html")),
    ]
    if standby:
        values += [("STANDBY_PORT", server.read("standby.port")),
                   ("STANDBY_DB", journal_db(server, "standby.port"))]
    process.write_file(server.path("server.env"),
                       "".join("%s=%s\n" % (k, shlex.quote(v)) for k, v in values))


def start(directory, port, release=None, tool=None, limit=3600, standby=False, assimilators=1,
          report_period=3600):
    build_path = build()
    os.makedirs(directory, exist_ok=True)
    server = Server(directory)
    if os.path.exists(server.path("server.env")):
        raise ServerError("a server was set up in %s already: stop it first" % server.dir)
    for name in ("project", "mariadb", "apache", "logs", "pids", "project.home", "standby.port"):
        path = server.path(name)
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
    os.makedirs(server.logs)
    os.makedirs(server.pids)
    if release:
        release = os.path.abspath(release)
    else:
        release = server.path("release")
        shutil.rmtree(release, ignore_errors=True)
        run_logged([os.path.join(SCRIPTS, "release.sh"), "--platforms", "linux", VERSION, release],
                   os.path.join(server.logs, "release.log"), "scripts/release.sh")
    tool = os.path.abspath(tool) if tool else built_journal_tool()
    started = time.monotonic()
    try:
        start_mariadb(server, limit)
        start_postgres(server, limit)
        if standby:
            start_standby(server, limit)
        project = make_project(server, build_path, port)
        write_apache_config(server, port, os.path.realpath(project))
        start_apache(server, port, limit)
        deploy(server, release, tool, assimilators, report_period)
        start_daemons(server, build_path, limit)
        # The project enabled as its staff enables it; bin/start finds each daemon running.
        bin_start(server, build_path, "--enable")
        start_cron(server, build_path, limit, report_period)
    except BaseException:
        stop_all(server)
        raise
    write_env(server, port, standby)
    log("project %s at http://127.0.0.1:%d/%s/ (set up in %d s)"
        % (PROJECT, port, PROJECT, time.monotonic() - started))


def write_input_template(project, name, command_line):
    """The release's input template with the work unit's command line, as templates/APP_in_NAME."""
    tree = ET.parse(os.path.join(project, "templates", APP + "_in"))
    workunit = tree.getroot().find("workunit")
    line = workunit.find("command_line")
    if line is None:
        line = ET.Element("command_line")
        workunit.insert(0, line)
    line.text = command_line
    target = os.path.join(project, "templates", "%s_in_%s" % (APP, name))
    tree.write(target)
    return target


def submit(directory, name, command_line):
    """One work unit of Sondrel whose task runs with the given command line."""
    server = Server(directory)
    if not os.path.exists(server.path("server.env")):
        raise ServerError("no server in %s" % server.dir)
    template = write_input_template(server.project, name, command_line)
    result = subprocess.run(["bin/create_work", "--appname", APP, "--wu_name", name,
                             "--wu_template", os.path.relpath(template, server.project),
                             "--result_template", "templates/%s_out" % APP],
                            cwd=server.project, check=False)
    if result.returncode != 0:
        raise ServerError("create_work failed for %s" % name)


def stop_all(server):
    """The project's cron and daemons and the web server, then the databases; then the feeder's
    shared memory, which outlives it."""
    pid_files = lambda names: [f for n in names for f in (
        os.path.join(server.pids, n + ".pid"), os.path.join(server.pids, n + ".guard.pid"))]
    daemons = []
    if os.path.isdir(server.pids):
        daemons = [n[:-4] for n in os.listdir(server.pids)
                   if n.startswith("daemon-") and n.endswith(".pid") and not n.endswith(".guard.pid")]
    ours = {process.read_pid(f) for f in pid_files(daemons)}
    process.stop_pid_files(pid_files(["cron"] + daemons + ["apache"]), wait=15)
    # A daemon that bin/start --cron restarted is known by BOINC's own PID file only; such a
    # PID is ended only while its process still works in the project's tmp_HOST.
    pid_dir = os.path.join(server.project, "pid_" + server.host)
    if os.path.isdir(pid_dir):
        tmp = os.path.join(server.project, "tmp_" + server.host)
        working = set(process.pids_working_under(tmp)) if os.path.isdir(tmp) else set()
        restarted = [p for p in (process.read_pid(os.path.join(pid_dir, n))
                                 for n in os.listdir(pid_dir) if n.endswith(".pid"))
                     if p and p not in ours and p in working]
        process.stop_pids(restarted, wait=15)
    process.stop_pid_files(pid_files(["postgres-standby", "mariadb", "postgres"]), wait=15)
    config = os.path.join(server.project, "config.xml")
    if os.path.exists(config):
        key = ET.parse(config).getroot().findtext("config/shmem_key")
        if key:
            subprocess.run(["ipcrm", "-M", key.strip()], stderr=subprocess.DEVNULL, check=False)
    for name in ("project.home", "postgres.dir"):
        if os.path.exists(server.path(name)):
            shutil.rmtree(server.read(name), ignore_errors=True)
            os.unlink(server.path(name))
    if os.path.islink(server.project) and not os.path.exists(server.project):
        os.unlink(server.project)
    for name in ("server.env", "standby.port"):
        if os.path.exists(server.path(name)):
            os.unlink(server.path(name))


def stop(directory):
    if not os.path.isdir(directory):
        print("no directory %s" % directory, file=sys.stderr)
        return
    stop_all(Server(directory))


def positive(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("not above 0: %s" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="boinc-server", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("build")
    s = commands.add_parser("start")
    s.add_argument("dir")
    s.add_argument("port", type=positive)
    s.add_argument("--release")
    s.add_argument("--journal")
    s.add_argument("--limit", type=positive, default=3600)
    s.add_argument("--standby", action="store_true",
                   help="a streaming hot standby of the journal database; the page drawn from it")
    s.add_argument("--assimilators", type=positive, default=1,
                   help="script_assimilator instances, splitting the work units with --mod")
    s.add_argument("--report-period", type=positive, default=3600,
                   help="seconds between the report page's redrawings (default an hour)")
    u = commands.add_parser("submit")
    u.add_argument("dir")
    u.add_argument("name")
    u.add_argument("command_line")
    t = commands.add_parser("stop")
    t.add_argument("dir")
    # Internal: the project's crontab, and a daemon holding its lock file as bin/start does.
    c = commands.add_parser("cron")
    c.add_argument("project")
    c.add_argument("seconds", type=positive)
    h = commands.add_parser("hold-lock")
    h.add_argument("lock")
    h.add_argument("program", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    try:
        if options.command == "build":
            build()
        elif options.command == "start":
            start(options.dir, options.port, options.release, options.journal, options.limit,
                  options.standby, options.assimilators, options.report_period)
        elif options.command == "submit":
            submit(options.dir, options.name, options.command_line)
        elif options.command == "stop":
            stop(options.dir)
        elif options.command == "cron":
            cron_loop(options.project, options.seconds)
        elif options.command == "hold-lock":
            return hold_lock(options.lock, options.program)
    except (ServerError, process.StartError) as e:
        print("boinc-server: %s" % e, file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print("boinc-server: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
