"""A BOINC client on a private data directory and a loopback port, with nothing leaving the
machine: the host's own (Debian's boinc-client) or another release's, in a Debian root of its
own (scripts/debian-root.sh) entered through chroot with the data directory bound in at the
same path. Optionally with the demo projects, and with Sondrel itself as the task of a project
of its own.

    python3 -m testbed.client start DIR PORT [--release R] [--demo-tasks] [--short-tasks BINARY]
                             [--sondrel BINARY] [--cycles N] [--cycle-length SECONDS]
                             [--sondrel-tasks N] [--password PW] [--ncpus N] [--limit SECONDS]
                             [--accelerator] [--odd-names] [--gzip-when-done]
    python3 -m testbed.client resume-short-tasks DIR
    python3 -m testbed.client restart DIR | stop-client DIR | start-client DIR
    python3 -m testbed.client stop DIR
    (scripts/demo-client.sh takes the same arguments.)

start writes the client's PID to DIR/boinc.pid and returns at once; the client lives at most
--limit seconds (default 3600). stop ends it by that PID (TERM, bounded wait, KILL) and also ends
the task processes working under DIR/slots and the upload handler.

--release picks the client: 7.20.5 (the default) is the host's; 7.16.16, 8.0.4 and 8.2.15 run in
their roots, made on first use.
--sondrel BINARY adds a non-CPU-intensive project whose application is BINARY, with one task
that runs it as "-p PORT -c SECONDS -n CYCLES" (defaults 5 and 10), and a loopback upload
handler (testbed/upload.py) that keeps the uploaded journal in DIR/uploads. --sondrel-tasks N
gives that project N such tasks (work units sondrel_wu, sondrel_wu2, ...), which the client runs
at once, as it runs every non-CPU-intensive task. restart stops the client as a user would (it
asks its tasks to quit and waits for them) and starts it again on the same directory and port,
leaving the upload handler running; stop-client and start-client are its two halves.
--short-tasks BINARY adds to the demo project (implies --demo-tasks) a second application,
BINARY (tests/fakes/science_app: a real BOINC API program that computes part of each second),
with three tasks that work 6, 18 and 24 seconds. They wait suspended until resume-short-tasks,
so that whoever watches the client can let them run while it looks; each brings a CPU of its own
(the client believes it has four more CPUs: the long demo tasks take at most three), so they
start at once and side by side.
--password PW sets the GUI RPC password (default: none, so everything is allowed).
--accelerator declares one coprocessor of a made-up type, so that the client reports a
coprocessor besides the CPU on a host without GPUs.
--odd-names adds two projects whose words hold XML's special characters, named "A<B" and
"Tom & Jerry <Lab>", each with one long task of an application whose user-friendly name and work
unit command line hold "<" and "&"; the second one's application and work unit are named
"amp<app&" and "amp<wu&" too. They are written escaped; the client, which holds them unescaped,
writes them back into client_state.xml and its GUI RPC replies raw.
--gzip-when-done has the client gzip Sondrel's journal in place before it uploads it, as the
release's output template asks.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from . import demo, process, xmlfiles

HERE = os.path.dirname(os.path.abspath(__file__))
CLONE = os.path.dirname(HERE)
HOST_RELEASE = "7.20.5"
# Each release other than the host's runs in the Debian root of this name.
ROOTS = {"7.16.16": "client-7.16.16", "8.0.4": "client-8.0.4", "8.2.15": "client-8.2.15"}
RELEASES = ("7.16.16", HOST_RELEASE, "8.0.4", "8.2.15")


class Failure(Exception):
    """Ends the command with this message on stderr and status 1."""


def files_of(data_dir):
    return {name: os.path.join(data_dir, name) for name in (
        "boinc.pid", "boinc.guard.pid", "boinc.port", "boinc.limit", "boinc.release",
        "boinc.root",
        "boinc.log", "upload.pid", "upload.port", "upload.log", "gui_rpc_auth.cfg")}


def read_text(path, default=None):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def root_of(release):
    """The root a release runs in (made on first use), or None for the host's client."""
    if release == HOST_RELEASE:
        return None
    if release not in ROOTS:
        raise Failure("no client release %s (known: %s)" % (release, ", ".join(RELEASES)))
    made = subprocess.run([os.path.join(CLONE, "scripts", "debian-root.sh"), ROOTS[release],
                           "path"], stdout=subprocess.PIPE, universal_newlines=True)
    if made.returncode != 0:
        raise Failure("the root of client %s could not be made" % release)
    return made.stdout.strip()


def client_command(release, data_dir, port):
    boinc = ["boinc", "--dir", data_dir, "--gui_rpc_port", str(port), "--no_priority_change",
             "--skip_cpu_benchmarks"]
    if ROOTS.get(release) is None:
        if shutil.which("boinc") is None:
            raise Failure("boinc not found: install boinc-client")
        return boinc
    root_of(release)
    return [os.path.join(CLONE, "scripts", "debian-root.sh"), ROOTS[release], "run", "--bind",
            data_dir, "--"] + boinc


def launch_client(data_dir, port, limit, release):
    """Starts the client on data_dir in its own session, bounded in time, and records its PID
    (the client's, not the guard's). The port, limit and release stay in data_dir for a restart."""
    f = files_of(data_dir)
    command = client_command(release, data_dir, port)
    process.write_file(f["boinc.port"], "%d\n" % port)
    process.write_file(f["boinc.limit"], "%d\n" % limit)
    process.write_file(f["boinc.release"], release + "\n")
    process.write_file(f["boinc.root"], (root_of(release) or "") + "\n")
    try:
        pid, _ = process.start(command, f["boinc.log"], limit, f["boinc.pid"],
                               f["boinc.guard.pid"], cwd=data_dir)
    except process.StartError:
        raise Failure("boinc did not start; see %s" % f["boinc.log"])
    print("boinc started: PID %d, data directory %s, GUI RPC port %d" % (pid, data_dir, port))
    return pid


def launch_upload_handler(data_dir, limit):
    """The upload handler, bounded by the same limit as the client; it picks a free port itself
    and reports it once it listens."""
    f = files_of(data_dir)
    try:
        os.unlink(f["upload.port"])
    except FileNotFoundError:
        pass
    with open(f["upload.log"], "w"):
        pass
    pid = process.spawn([sys.executable, "-m", "testbed.upload",
                         os.path.join(data_dir, "uploads"), f["upload.port"], str(limit)],
                        f["upload.log"], f["upload.pid"], cwd=CLONE,
                        env=dict(os.environ, PYTHONPATH=CLONE))
    port = process.wait_until(
        lambda: read_text(f["upload.port"]) or not process.alive(pid), 10)
    if not port or port is True:
        raise Failure("the upload handler did not start; see %s" % f["upload.log"])
    print("upload handler started: PID %d, port %s, files in %s/uploads" % (pid, port, data_dir))
    return int(port)


def write_data_dir(data_dir, ncpus, password, accelerator, projects):
    xmlfiles.write_atomically(os.path.join(data_dir, "cc_config.xml"),
                              xmlfiles.cc_config_xml(ncpus, accelerator))
    xmlfiles.write_atomically(os.path.join(data_dir, "global_prefs_override.xml"),
                              xmlfiles.global_prefs_override_xml())
    xmlfiles.write_atomically(os.path.join(data_dir, "nvc_config.xml"), xmlfiles.nvc_config_xml())
    with open(os.path.join(data_dir, "gui_rpc_auth.cfg"), "w") as out:
        out.write(password)
    if not projects:
        return
    platform = demo.platform_name()
    sizes = demo.place_files(data_dir, projects)
    xmlfiles.write_atomically(os.path.join(data_dir, "client_state.xml"),
                              xmlfiles.client_state_xml(projects, platform, int(time.time()),
                                                        sizes))
    # Without its account file a project is dropped.
    for project in projects:
        xmlfiles.write_atomically(
            os.path.join(data_dir, "account_%s.xml" % demo.escape_url(project.url)),
            xmlfiles.account_xml(project.url))


def existing_dir(path, missing_ok=False):
    if not os.path.isdir(path):
        if missing_ok:
            return None
        raise Failure("no directory %s" % path)
    return os.path.realpath(path)


def refuse_running(data_dir):
    pid = process.read_pid(files_of(data_dir)["boinc.pid"])
    if pid and process.alive(pid):
        raise Failure("a client already runs on %s (PID %d)" % (data_dir, pid))


def start(args):
    if args.short_tasks:
        args.demo_tasks = True
        if not os.access(args.short_tasks, os.X_OK):
            raise Failure("no program %s" % args.short_tasks)
        args.ncpus += 4
    if args.sondrel:
        if not os.access(args.sondrel, os.X_OK):
            raise Failure("no program %s" % args.sondrel)
        args.sondrel = os.path.realpath(args.sondrel)
    os.makedirs(args.dir, exist_ok=True)
    data_dir = os.path.realpath(args.dir)
    refuse_running(data_dir)
    if args.release != HOST_RELEASE:
        root_of(args.release)
    platform = demo.platform_name()
    upload_port = None
    if args.sondrel:
        upload_port = launch_upload_handler(data_dir, args.limit)
    projects = []
    if args.demo_tasks:
        projects.append(demo.demo_project(platform, args.short_tasks))
    if args.odd_names:
        projects += demo.odd_projects(platform)
    if args.sondrel:
        projects.append(demo.sondrel_project(
            platform, args.sondrel, args.port, args.cycles, args.cycle_length,
            demo.upload_url_of(upload_port, "sondrel_cgi"), args.sondrel_tasks,
            args.gzip_when_done))
    if projects:
        projects.append(demo.idle_project())
    write_data_dir(data_dir, args.ncpus, args.password, args.accelerator, projects)
    with open(files_of(data_dir)["boinc.log"], "w"):
        pass
    launch_client(data_dir, args.port, args.limit, args.release)


def slot_folders(data_dir):
    """DIR/slots as this machine sees it and, for a client in a root, as its tasks' working
    directories show from here."""
    slots = os.path.join(data_dir, "slots")
    root = read_text(files_of(data_dir)["boinc.root"])
    return [slots] + ([root + slots] if root else [])


def api_task_pids(slots):
    """The task processes that run the BOINC API, which leaves its lock file in the slot; these
    listen to the client's quit request."""
    found = []
    for pid in process.pids_working_under(*slots):
        # Through /proc, which sees the slot as the task does, in a root too.
        if os.path.exists("/proc/%d/cwd/boinc_lockfile" % pid):
            found.append(pid)
    return found


def stop_client(data_dir):
    """Ends the client by its PID as a user's stop does: TERM, upon which it asks its tasks to
    quit and waits for them. Tasks that run the BOINC API (Sondrel) quit within several seconds
    and are waited for; the demo tasks do not listen, so whatever else still works under
    DIR/slots is ended here, the client finishes its exit, and only then, if it still has not,
    it is killed."""
    f = files_of(data_dir)
    slots = slot_folders(data_dir)
    pid = process.read_pid(f["boinc.pid"])
    guard = process.read_pid(f["boinc.guard.pid"])
    if pid and process.alive(pid):
        process.signal_pid(pid, signal.SIGTERM)
        process.wait_until(lambda: not process.alive(pid) or not api_task_pids(slots), 30)
    process.end_pids_working_under(*slots)
    if pid and not process.wait_gone(pid, 15):
        process.signal_pid(pid, signal.SIGKILL)
        process.wait_gone(pid, 2)
    process.end_pids_working_under(*slots)
    if guard and not process.wait_gone(guard, 2):
        process.signal_pid(guard, signal.SIGKILL)
    for name in ("boinc.pid", "boinc.guard.pid"):
        try:
            os.unlink(f[name])
        except FileNotFoundError:
            pass


def stop(args):
    data_dir = existing_dir(args.dir, missing_ok=True)
    if data_dir is None:
        sys.stderr.write("no directory %s\n" % args.dir)
        return
    stop_client(data_dir)
    process.stop_pid_files([files_of(data_dir)["upload.pid"]])


def start_client(args):
    data_dir = existing_dir(args.dir)
    f = files_of(data_dir)
    port, limit = read_text(f["boinc.port"]), read_text(f["boinc.limit"])
    if not port or not limit:
        raise Failure("no client on %s" % data_dir)
    refuse_running(data_dir)
    launch_client(data_dir, int(port), int(limit), read_text(f["boinc.release"], HOST_RELEASE))


def stop_client_command(args):
    stop_client(existing_dir(args.dir))


def restart(args):
    stop_client_command(args)
    start_client(args)


def resume_short_tasks(args):
    """Lets the short demo tasks run: each is resumed through the client's GUI RPC, as a user
    would."""
    data_dir = existing_dir(args.dir)
    f = files_of(data_dir)
    port = read_text(f["boinc.port"])
    if not port:
        raise Failure("no client on %s" % data_dir)
    password = read_text(f["gui_rpc_auth.cfg"], "")
    for i in range(len(demo.SHORT_TASKS)):
        command = ["boinccmd", "--host", "127.0.0.1:" + port]
        if password:
            command += ["--passwd", password]
        command += ["--task", demo.DEMO_URL, "demo_short_%d_r0" % (i + 1), "resume"]
        if subprocess.run(command).returncode != 0:
            raise Failure("boinccmd could not resume demo_short_%d_r0" % (i + 1))


def parser():
    p = argparse.ArgumentParser(prog="demo-client.sh", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("start")
    s.add_argument("dir")
    s.add_argument("port", type=int)
    s.add_argument("--release", default=HOST_RELEASE, choices=RELEASES)
    s.add_argument("--demo-tasks", action="store_true")
    s.add_argument("--short-tasks", metavar="BINARY")
    s.add_argument("--sondrel", metavar="BINARY")
    s.add_argument("--cycles", type=int, default=10)
    s.add_argument("--cycle-length", type=int, default=5)
    s.add_argument("--sondrel-tasks", type=int, default=1)
    s.add_argument("--password", default="")
    s.add_argument("--ncpus", type=int, default=2)
    s.add_argument("--limit", type=int, default=3600)
    s.add_argument("--accelerator", action="store_true")
    s.add_argument("--odd-names", action="store_true")
    s.add_argument("--gzip-when-done", action="store_true")
    s.set_defaults(run=start)
    for name, run in (("resume-short-tasks", resume_short_tasks), ("restart", restart),
                      ("stop-client", stop_client_command), ("start-client", start_client),
                      ("stop", stop)):
        one = sub.add_parser(name)
        one.add_argument("dir")
        one.set_defaults(run=run)
    return p


def main(argv):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except Failure as failure:
        sys.stderr.write("%s\n" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
