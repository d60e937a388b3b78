import os
import shutil
import subprocess
import tempfile
import unittest

from testbed import client, process


def made_root(release):
    """The root of a release's client when it is made already (test-clients.sh makes them)."""
    done = subprocess.run([os.path.join(client.CLONE, "scripts", "debian-root.sh"),
                           client.ROOTS[release], "made"], stdout=subprocess.PIPE,
                          universal_newlines=True)
    return done.stdout.strip() if done.returncode == 0 else None


def working_in(data_dir):
    """Processes whose working directory names data_dir's slots however it is seen, on this
    machine or through a root."""
    slots = os.path.realpath(data_dir) + "/slots/"
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and slots in os.readlink("/proc/%s/cwd" % entry) + "/":
                found.append(int(entry))
        except OSError:
            pass
    return found


class ClientLifeTest(unittest.TestCase):
    """Each client a release names, started with the demo tasks and stopped: the client and every
    task it started are gone, whether the client runs on this machine or in a root."""

    def releases(self):
        found = []
        if shutil.which("boinc"):
            found.append(client.HOST_RELEASE)
        found += [r for r in client.ROOTS if made_root(r)]
        return found

    def test_stop_leaves_no_client_and_no_task(self):
        releases = self.releases()
        if not releases:
            self.skipTest("no BOINC client here")
        for release in releases:
            with self.subTest(release=release):
                data_dir = tempfile.mkdtemp(prefix="testbed-client-")
                self.addCleanup(shutil.rmtree, data_dir, True)
                port = process.free_port()
                self.assertEqual(client.main(["start", data_dir, str(port), "--release", release,
                                              "--demo-tasks", "--limit", "120"]), 0)
                pid = process.read_pid(os.path.join(data_dir, "boinc.pid"))
                try:
                    running = process.wait_until(lambda: working_in(data_dir), 60)
                    self.assertTrue(running, "client %s started no task" % release)
                    with open("/proc/%d/comm" % pid) as comm:
                        # By now the client runs tasks: the guard's child has long been boinc.
                        self.assertEqual(comm.read().strip(), "boinc")
                finally:
                    self.assertEqual(client.main(["stop", data_dir]), 0)
                self.assertFalse(process.alive(pid))
                self.assertEqual(working_in(data_dir), [])
                self.assertFalse(os.path.exists(os.path.join(data_dir, "boinc.pid")))

    def test_commands_on_a_directory_without_a_client_fail_plainly(self):
        empty = tempfile.mkdtemp(prefix="testbed-client-")
        self.addCleanup(shutil.rmtree, empty, True)
        for command in ("start-client", "resume-short-tasks"):
            with self.subTest(command=command):
                self.assertEqual(client.main([command, empty]), 1)
        self.assertEqual(client.main(["stop-client", os.path.join(empty, "missing")]), 1)


if __name__ == "__main__":
    unittest.main()
