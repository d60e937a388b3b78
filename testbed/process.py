"""Process supervision: programs started in a session of their own with a bounded life, their
PIDs kept in files, and stopped by PID (TERM, a bounded wait, KILL).

A program started here runs under coreutils' `timeout`, so it ends by itself even when nobody
stops it; the PID recorded is the program's own (what the client's tasks see as their parent),
the guard's is kept beside it so both are ended.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

# timeout's grace between its TERM and its KILL when the life runs out.
KILL_AFTER = 10


class StartError(Exception):
    """A program did not start; the message says which and where its log is."""


def wait_until(predicate, seconds, interval=0.1, clock=time.monotonic, sleep=time.sleep):
    """Calls predicate until it returns a true value or `seconds` pass; returns its last value.

    The one wait of the test bed: every bounded wait for a file, a port or a process goes here.
    """
    deadline = clock() + seconds
    while True:
        value = predicate()
        left = deadline - clock()
        if value or left <= 0:
            return value
        sleep(min(interval, left))


def alive(pid):
    """Whether a process of this PID exists and is not a zombie waiting for its parent."""
    if not pid or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as stat:
            # The state follows the command name, which is in parentheses and may hold spaces.
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def wait_gone(pid, seconds):
    """Waits at most `seconds` for the process to end; whether it has."""
    return wait_until(lambda: not alive(pid), seconds)


def read_pid(path):
    """The PID written in a PID file, or None when the file is missing or holds no number."""
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def write_file(path, text):
    """Writes a small file under another name and renames it, so a reader never sees half of it."""
    with open(path + ".new", "w") as out:
        out.write(text)
    os.replace(path + ".new", path)


def write_pid(path, pid):
    write_file(path, "%d\n" % pid)


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return []


def start(argv, log, limit, pid_file=None, guard_pid_file=None, cwd=None, env=None):
    """Starts argv in a session of its own, its output appended to `log`, ended by itself after
    `limit` seconds; returns (pid, guard pid) and writes them to the PID files given.

    The program's PID is that of the guard's child: programs that exec into another (unshare,
    chroot) keep it, so it is the PID of the last program of the chain.
    """
    # timeout would start, and report, a program it cannot run only after its own start.
    if shutil.which(argv[0]) is None:
        raise StartError("%s did not start (no such program); see %s" % (argv[0], log))
    with open(log, "ab") as out, open(os.devnull, "rb") as null:
        guard = subprocess.Popen(
            ["timeout", "-k", str(KILL_AFTER), str(int(limit))] + list(argv),
            stdin=null, stdout=out, stderr=subprocess.STDOUT, cwd=cwd, env=env,
            start_new_session=True)
    # Reaped by nobody else: without a wait the guard would stay a zombie of this process.
    pid = wait_until(lambda: (_children(guard.pid) or [None])[0] or guard.poll() is not None, 5)
    if not pid or pid is True:
        guard.poll()
        raise StartError("%s did not start; see %s" % (os.path.basename(argv[0]), log))
    if pid_file:
        write_pid(pid_file, pid)
    if guard_pid_file:
        write_pid(guard_pid_file, guard.pid)
    return pid, guard.pid


def spawn(argv, log, pid_file=None, cwd=None, env=None):
    """Starts a program that bounds its own life (it is given its lifetime), in a session of its
    own; returns its PID."""
    with open(log, "ab") as out, open(os.devnull, "rb") as null:
        child = subprocess.Popen(list(argv), stdin=null, stdout=out, stderr=subprocess.STDOUT,
                                 cwd=cwd, env=env, start_new_session=True)
    if pid_file:
        write_pid(pid_file, child.pid)
    return child.pid


def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def stop_pids(pids, wait=2.0):
    """Ends the processes together: TERM, at most `wait` seconds, then KILL those left."""
    pids = [p for p in pids if alive(p)]
    for pid in pids:
        signal_pid(pid, signal.SIGTERM)
    if not wait_until(lambda: not any(alive(p) for p in pids), wait):
        for pid in pids:
            if alive(pid):
                signal_pid(pid, signal.SIGKILL)
        wait_until(lambda: not any(alive(p) for p in pids), 2)


def stop_pid_files(pid_files, wait=2.0):
    """Ends the processes the PID files name (TERM, bounded wait, KILL); removes the files."""
    stop_pids([p for p in (read_pid(f) for f in pid_files) if p], wait)
    for f in pid_files:
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass


def _under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def pids_working_under(*folders):
    """PIDs of the processes whose working directory lies under one of `folders` (a task's
    slot). A process in another mount namespace shows its directory as that namespace sees it:
    a client's in a root is found under the root's path joined with the folder's."""
    folders = [os.path.realpath(f) for f in folders]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
        except OSError:
            continue
        if any(_under(cwd, folder) for folder in folders):
            found.append(int(entry))
    return found


def end_pids_working_under(*folders, wait=3.0):
    """Ends every process that works under one of `folders`: TERM, a bounded wait, KILL."""
    stop_pids(pids_working_under(*folders), wait)


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) != 0


def free_port(tries=100, low=20000, high=32000):
    """A loopback TCP port nothing listens on, below the kernel's range of ephemeral ports (32768
    and up), which outgoing connections on loopback take from at any moment; None when none is
    found."""
    for _ in range(tries):
        candidate = random.randrange(low, high)
        if port_is_free(candidate):
            return candidate
    return None


def port_listens(port):
    return not port_is_free(port)


def main(argv):
    if argv == ["free-port"]:
        port = free_port()
        if port is None:
            sys.stderr.write("no free port found\n")
            return 1
        print(port)
        return 0
    sys.stderr.write("usage: python3 -m testbed.process free-port\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
