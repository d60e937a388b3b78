import fcntl
import os
import shlex
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from testbed import process, server

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The shape make_project leaves: its daemons and one of its tasks.
MADE_CONFIG = """<boinc>
  <config>
    <host>h</host>
    <shmem_key>0x1111abcd</shmem_key>
  </config>
  <tasks>
    <task>
      <cmd>update_stats</cmd>
      <period>1 days</period>
      <output>update_stats.out</output>
    </task>
  </tasks>
  <daemons>
    <daemon><cmd>feeder -d 3</cmd></daemon>
    <daemon><cmd>transitioner -d 3</cmd></daemon>
  </daemons>
</boinc>
"""


class MadeProject:
    def setUp(self):
        self.project = tempfile.mkdtemp(prefix="testbed-server-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.project])
        with open(os.path.join(self.project, "config.xml"), "w") as f:
            f.write(MADE_CONFIG)

    def written(self, assimilators, db="postgresql://postgres@127.0.0.1:5433/journals",
                period=3600, times=1):
        for _ in range(times):
            server.write_config_xml(self.project, assimilators, db, period)
        return ET.parse(os.path.join(self.project, "config.xml")).getroot()


class ConfigXmlTest(MadeProject, unittest.TestCase):
    def test_a_second_deployment_doubles_nothing_and_keeps_what_make_project_wrote(self):
        boinc = self.written(2, times=2)
        commands = [d.findtext("cmd") for d in boinc.find("daemons")]
        self.assertEqual(len(commands), len(set(commands)), commands)
        self.assertEqual(commands[:2], ["feeder -d 3", "transitioner -d 3"])
        self.assertEqual(len(boinc.findall("config/debug_send")), 1)
        outputs = [t.findtext("output") for t in boinc.find("tasks")]
        self.assertEqual(outputs, ["update_stats.out", server.REPORT_OUTPUT])

    def test_the_assimilators_split_the_work_units_each_with_files_of_its_own(self):
        for count in (1, 2, 4):
            with self.subTest(count=count):
                with open(os.path.join(self.project, "config.xml"), "w") as f:
                    f.write(MADE_CONFIG)
                daemons = [{c.tag: c.text for c in d} for d in self.written(count).find("daemons")]
                assimilators = [d for d in daemons if d["cmd"].startswith("script_assimilator")]
                self.assertEqual(len(assimilators), count)
                # bin/start names a daemon's log, PID and lock after its program unless told:
                # two of one program must each be told, or they share them.
                for name in ("output", "pid_file"):
                    files = {server.boinc_name(d, name, ".x") for d in assimilators}
                    self.assertEqual(len(files), count, (name, files))
                locks = {server.daemon_lock_name(d) for d in assimilators}
                self.assertEqual(len(locks), count, locks)
                mods = sorted(shlex.split(d["cmd"])[-3:] for d in assimilators)
                if count == 1:
                    self.assertNotIn("--mod", assimilators[0]["cmd"])
                else:
                    self.assertEqual(mods, [["--mod", str(count), str(i)] for i in range(count)])

    def test_the_page_task_is_one_command_that_bin_start_runs_without_a_shell(self):
        # bin/start splits the command with shlex and refuses redirections without <use_shell>.
        self.project = os.path.join(self.project, "a project & <its> dir")
        os.makedirs(self.project)
        with open(os.path.join(self.project, "config.xml"), "w") as f:
            f.write(MADE_CONFIG)
        cases = [(3600, "1 hour"), (20, "20 s"), (120, "2 min"), (90, "90 s")]
        for seconds, period in cases:
            with self.subTest(seconds=seconds):
                task = self.written(1, period=seconds).find("tasks")[-1]
                self.assertEqual(task.findtext("period"), period)
                words = shlex.split(task.findtext("cmd"))
                self.assertEqual(words[:4], ["sondrel-journal", "report", "--db",
                                             "postgresql://postgres@127.0.0.1:5433/journals"])
                self.assertEqual(words[4:], ["--out", os.path.join(
                    self.project, "html", "user", server.REPORT_DIR, "index.html")])
                self.assertFalse({">", ">>", "<", "|"} & set(words))


BOINC_PY = os.path.join(os.environ.get("BOINC_SOURCE_DIR") or
                        os.path.join(ROOT, "third_party", "boinc-7.20.5"), "py")
READ_AS_BIN_START = """
import sys
sys.path.insert(0, sys.argv[1])
from Boinc import configxml
config = configxml.ConfigFile(sys.argv[2]).read()
for d in config.daemons:
    print("daemon|%s|%s" % (d.cmd.strip(), (d.__dict__.get("output") or "").strip()))
for t in config.tasks:
    print("task|%s|%s|%s" % (t.cmd.strip(), t.period.strip(), t.output.strip()))
"""


@unittest.skipUnless(os.path.isdir(os.path.join(BOINC_PY, "Boinc")),
                     "no BOINC source tree (scripts/fetch-third-party.sh boinc)")
class ConfigXmlReadByBoincTest(MadeProject, unittest.TestCase):
    def test_bin_start_reads_the_daemons_and_the_page_task(self):
        self.written(2, period=20)
        run = subprocess.run([sys.executable, "-c", READ_AS_BIN_START, BOINC_PY,
                              os.path.join(self.project, "config.xml")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn("daemon|feeder -d 3|", lines)
        for i in (0, 1):
            self.assertIn('daemon|script_assimilator -d 3 --app sondrel --script '
                          '"sondrel_assimilate wu_id files" --mod 2 %d|script_assimilator_%d.log'
                          % (i, i), lines)
        page = os.path.join(self.project, "html", "user", server.REPORT_DIR, "index.html")
        self.assertIn("task|sondrel-journal report --db postgresql://postgres@127.0.0.1:5433/"
                      "journals --out %s|20 s|%s" % (page, server.REPORT_OUTPUT), lines)


class InputTemplateTest(unittest.TestCase):
    def test_the_work_units_command_line_replaces_the_releases_or_is_added(self):
        cases = [
            ("<input_template><workunit><command_line>-c 60 -n 180</command_line>"
             "<rsc_fpops_est>1</rsc_fpops_est></workunit></input_template>"),
            ("<input_template><workunit><rsc_fpops_est>1</rsc_fpops_est></workunit>"
             "</input_template>"),
        ]
        for text in cases:
            with self.subTest(text=text):
                project = tempfile.mkdtemp(prefix="testbed-server-")
                self.addCleanup(subprocess.run, ["rm", "-rf", project])
                os.makedirs(os.path.join(project, "templates"))
                with open(os.path.join(project, "templates", server.APP + "_in"), "w") as f:
                    f.write(text)
                path = server.write_input_template(project, "wu_1", "-p 3141 -c 5 -n 9")
                self.assertEqual(os.path.basename(path), server.APP + "_in_wu_1")
                workunit = ET.parse(path).getroot().find("workunit")
                self.assertEqual([c.text for c in workunit.findall("command_line")],
                                 ["-p 3141 -c 5 -n 9"])
                self.assertEqual(workunit.findtext("rsc_fpops_est"), "1")


class HeldLockTest(unittest.TestCase):
    """A daemon started by the test bed holds its lock file as bin/start's own do, so that
    bin/start --cron finds it running rather than starting a second one."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="testbed-lock-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.lock = os.path.join(self.dir, "feeder.lock")
        self.env = dict(os.environ, PYTHONPATH=ROOT)

    def locked(self):
        """Whether another process holds the lock, tried the way bin/start tries it."""
        with open(self.lock, "w") as f:
            try:
                fcntl.lockf(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return True
            fcntl.lockf(f.fileno(), fcntl.LOCK_UN)
            return False

    def test_the_daemon_holds_its_lock_under_its_own_pid_until_it_ends(self):
        argv = [sys.executable, "-m", "testbed.server", "hold-lock", self.lock, "sleep", "30"]
        pid, guard = process.start(argv, os.path.join(self.dir, "log"), 60, env=self.env)
        self.addCleanup(process.stop_pids, [pid, guard])
        self.assertTrue(process.wait_until(
            lambda: os.path.exists(self.lock) and self.locked(), 10))
        # The lock is taken before the program is started in the holder's place: its command
        # line reads empty while that exec is under way.
        def command_line():
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[:2]
        self.assertTrue(process.wait_until(lambda: command_line() == [b"sleep", b"30"], 10),
                        command_line())
        second = subprocess.run(argv[:-2] + ["true"], env=self.env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertIn("already running", second.stderr)
        process.stop_pids([pid, guard])
        self.assertFalse(self.locked())


if __name__ == "__main__":
    unittest.main()
