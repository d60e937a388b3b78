import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from testbed import process


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return None


class WaitUntilTest(unittest.TestCase):
    def test_returns_the_first_true_value_or_the_last_false_one_at_the_deadline(self):
        cases = [
            # values the predicate returns in turn, seconds allowed, expected result, time spent
            ([None, None, "ready"], 5, "ready", 0.2),
            ([0] * 100, 1, 0, 1.0),
            (["at once"], 0, "at once", 0.0),
        ]
        for values, seconds, expected, spent in cases:
            with self.subTest(values=values[:3], seconds=seconds):
                clock = FakeClock()
                answers = iter(values)
                got = process.wait_until(lambda: next(answers), seconds, 0.1, clock, clock.sleep)
                self.assertEqual(got, expected)
                self.assertAlmostEqual(clock.now, spent, places=6)


class SupervisionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="testbed-process-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.pids = []

    def tearDown(self):
        process.stop_pids(self.pids, 1)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_start_records_the_programs_pid_and_its_life_is_bounded(self):
        pid, guard = process.start(["sleep", "60"], self.path("log"), 1, self.path("p.pid"),
                                   self.path("g.pid"))
        self.pids += [pid, guard]
        self.assertEqual(process.read_pid(self.path("p.pid")), pid)
        self.assertEqual(process.read_pid(self.path("g.pid")), guard)
        # The PID is taken as soon as the guard forks; the exec follows within moments.
        self.assertTrue(process.wait_until(lambda: comm_of(pid) == "sleep", 5), comm_of(pid))
        # Its own session: a terminal's signals to the caller's group do not reach it.
        self.assertEqual(os.getsid(pid), guard)
        self.assertTrue(process.wait_gone(pid, 15), "the program outlived its limit")

    def test_start_of_a_missing_program_is_an_error_naming_its_log(self):
        with self.assertRaisesRegex(process.StartError, "no-such-program.*log"):
            process.start([self.path("no-such-program")], self.path("log"), 5)

    def test_stop_kills_what_ignores_term_and_removes_the_pid_files(self):
        stubborn = subprocess.Popen(
            [sys.executable, "-c",
             "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
             "print('ready', flush=True); time.sleep(60)"], stdout=subprocess.PIPE)
        self.pids.append(stubborn.pid)
        stubborn.stdout.readline()
        process.write_pid(self.path("s.pid"), stubborn.pid)
        process.stop_pid_files([self.path("s.pid"), self.path("missing.pid")], wait=0.5)
        self.assertEqual(stubborn.wait(5), -signal.SIGKILL)
        self.assertFalse(os.path.exists(self.path("s.pid")))

    def test_only_processes_working_under_the_folder_are_found(self):
        slots = self.path("slots")
        for folder in ("slots/0", "slots-other", "slots/1/deep"):
            os.makedirs(self.path(folder))
        inside = [subprocess.Popen(["sleep", "30"], cwd=self.path(f))
                  for f in ("slots/0", "slots/1/deep")]
        outside = subprocess.Popen(["sleep", "30"], cwd=self.path("slots-other"))
        self.pids += [p.pid for p in inside + [outside]]
        found = process.pids_working_under(slots)
        self.assertEqual(sorted(found), sorted(p.pid for p in inside))
        process.end_pids_working_under(slots, wait=2)
        for p in inside:
            self.assertEqual(p.wait(5), -signal.SIGTERM)
        self.assertIsNone(outside.poll())

    def test_read_pid_of_missing_or_bad_files(self):
        for text, expected in (("123\n", 123), ("", None), ("x1", None), (None, None)):
            with self.subTest(text=text):
                path = self.path("t.pid")
                if os.path.exists(path):
                    os.unlink(path)
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                self.assertEqual(process.read_pid(path), expected)

    def test_a_zombie_is_not_alive(self):
        child = subprocess.Popen(["true"])
        process.wait_until(lambda: open("/proc/%d/stat" % child.pid).read().split()[2] == "Z", 5)
        self.assertFalse(process.alive(child.pid))
        child.wait()
        self.assertFalse(process.alive(child.pid))
        self.assertTrue(process.alive(os.getpid()))


class FreePortTest(unittest.TestCase):
    def test_the_port_is_below_the_ephemeral_range_and_nothing_listens_on_it(self):
        port = process.free_port()
        self.assertTrue(20000 <= port < 32000)
        self.assertTrue(process.port_is_free(port))


if __name__ == "__main__":
    unittest.main()
