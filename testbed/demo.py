"""The demo projects and their tasks: what the test bed's clients run.

- the demo project: one application in two versions (a whole CPU, and half a CPU with the plan
  class "half") and five tasks of it, a shell program that wakes once a second for as long as its
  input says; optionally a second application (a real BOINC API program) with three short tasks
  that wait suspended until resumed;
- an idle project without files, suspended, whose folder the client makes itself;
- with odd names, two projects whose texts hold XML's special characters ("A<B" and
  "Tom & Jerry <Lab>");
- Sondrel's own project: the program as a non-CPU-intensive application whose tasks reach the
  client's GUI RPC on the port on their command line, their journal uploaded to a loopback
  handler.
"""
import os
import platform as platform_module
import re
import shutil
from dataclasses import dataclass, field

DEMO_URL = "http://127.0.0.1/sondrel_demo/"
# Without files: the client creates its folder itself (https, a port, "~").
IDLE_URL = "https://localhost:8443/~idle/boinc/"
ODD_LT_URL = "http://127.0.0.1/a_lt_b/"
ODD_AMP_URL = "http://127.0.0.1/tom_and_jerry/"
# Sondrel's task reaches the client's GUI RPC on the port it gets on its command line, since
# the task start-up data does not carry it.
SONDREL_URL = "http://127.0.0.1/sondrel/"
SONDREL_APP = "sondrel"
SONDREL_WU = "sondrel_wu"
SONDREL_HOSTID = 4242
APP = "demo_app"
SHORT_APP = "demo_short"
VERSION = 100
# The long demo tasks: work unit number, seconds, plan class. With two CPUs the first three run
# at once (the half-CPU ones show a resources text), the last two wait; the first ends soon.
DEMO_TASKS = ((1, 40, None), (2, 900, "half"), (3, 900, "half"), (4, 900, "half"),
              (5, 900, "half"))
# The short tasks: seconds, CPU share of each second, MiB.
SHORT_TASKS = ("6 0.8 24", "18 0.5 48", "24 0.3 32")

# Reads its duration from its input file, wakes once a second until the time is up, writes its
# output where the soft-link file points, and tells the client it has finished.
DEMO_APP_SCRIPT = r"""#!/bin/sh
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
"""


@dataclass
class App:
    name: str
    friendly_name: str
    file_name: str
    # The program: a script's text, or the path of a program copied in.
    script: str = None
    program: str = None
    # (plan class or None, CPUs) of each version.
    versions: tuple = ((None, 1),)
    api_version: str = None
    # Input files declared between the program's file and its versions, as the odd projects'
    # state files have them.
    input_files: tuple = ()


@dataclass
class Task:
    wu: str
    app: str
    input_file: str = None
    input_text: str = None
    command_line: str = None
    plan_class: str = None
    upload_url: str = None
    max_output: int = 100000
    fpops_est: int = 1000000000000
    memory_bound: int = 100000000
    suspended: bool = False
    # The client gzips the output in place before it uploads it, as the release's template asks.
    gzip_when_done: bool = False
    # Its input file is declared with its application (App.input_files).
    input_with_app: bool = False


@dataclass
class Project:
    url: str
    name: str
    hostid: int
    cgi: str
    # Applications and tasks in the order their elements follow the project's.
    entries: list = field(default_factory=list)
    non_cpu_intensive: bool = False
    suspended: bool = False

    @property
    def apps(self):
        return [e for e in self.entries if isinstance(e, App)]

    @property
    def tasks(self):
        return [e for e in self.entries if isinstance(e, Task)]

    @property
    def scheduler_url(self):
        return "http://127.0.0.1:1/%s/cgi" % self.cgi


def escape_url(url):
    """The folder the client names after a project: the text after "://", every character other
    than letters, digits, ".", "-" and "_" turned into "_", one trailing "_" dropped."""
    rest = url.split("://", 1)[-1]
    rest = re.sub(r"[^A-Za-z0-9._-]", "_", rest)
    return rest[:-1] if rest.endswith("_") else rest


def platform_name(machine=None):
    machine = machine or platform_module.machine()
    if machine == "x86_64":
        return "x86_64-pc-linux-gnu"
    if machine == "aarch64":
        return "aarch64-unknown-linux-gnu"
    if re.fullmatch(r"i.86", machine):
        return "i686-pc-linux-gnu"
    return machine + "-unknown-linux-gnu"


def upload_url_of(port, cgi):
    return "http://127.0.0.1:%d/%s/file_upload_handler" % (port, cgi)


def demo_project(platform, short_program=None):
    app_file = "%s_1.00_%s.sh" % (APP, platform)
    project = Project(DEMO_URL, "Sondrel demo", 1, "sondrel_demo_cgi")
    project.entries.append(App(APP, "Demo application", app_file, script=DEMO_APP_SCRIPT,
                            versions=((None, 1), ("half", 0.5))))
    for number, seconds, plan in DEMO_TASKS:
        wu = "demo_wu_%d" % number
        project.entries.append(Task(wu, APP, wu + "_in", "%d\n" % seconds, plan_class=plan,
                                    upload_url=upload_url_of(1, project.cgi)))
    if short_program:
        # Their output stays on the host (sticky, no upload URL): a task is ready to report in
        # the same moment it leaves the client's active list, as though its upload were instant.
        project.entries.append(App(SHORT_APP, "Short demo application",
                                "%s_1.00_%s" % (SHORT_APP, platform), program=short_program,
                                api_version="7.20.5"))
        for i, work in enumerate(SHORT_TASKS):
            wu = "demo_short_%d" % (i + 1)
            project.entries.append(Task(wu, SHORT_APP, wu + "_in", work + "\n", upload_url=None,
                                      max_output=1000000, fpops_est=20000000000,
                                      memory_bound=300000000, suspended=True))
    return project


def odd_project(platform, url, name, stem, friendly, command_line, app=None, wu=None):
    """A project of one long task whose texts hold "<" and "&"; its files are named after stem."""
    app = app or stem
    project = Project(url, name, 3, "odd_cgi")
    project.entries.append(App(app, friendly, "%s_1.00_%s.sh" % (stem, platform),
                               script=DEMO_APP_SCRIPT, input_files=(stem + "_wu_in",)))
    project.entries.append(Task(wu or stem + "_wu", app, stem + "_wu_in", "900\n",
                                command_line=command_line, input_with_app=True,
                                upload_url=upload_url_of(1, project.cgi)))
    return project


def odd_projects(platform):
    return [
        odd_project(platform, ODD_LT_URL, "A<B", "lt_app", "Search <beta>", "--x <1 & y"),
        odd_project(platform, ODD_AMP_URL, "Tom & Jerry <Lab>", "amp_app", "Cat & Mouse <2>",
                    "a&b <c> &amp;", app="amp<app&", wu="amp<wu&"),
    ]


def sondrel_project(platform, program, port, cycles, length, upload_url, tasks=1,
                    gzip_when_done=False):
    """Sondrel's project: the program as its application, and `tasks` work units (sondrel_wu,
    sondrel_wu2, ...) whose command line points the task at this client and whose output, the
    journal, goes to the upload handler."""
    project = Project(SONDREL_URL, "Sondrel", SONDREL_HOSTID, "sondrel_cgi",
                      non_cpu_intensive=True)
    project.entries.append(App(SONDREL_APP, "Sondrel", "%s_1.00_%s" % (SONDREL_APP, platform),
                            program=program))
    for i in range(1, tasks + 1):
        wu = SONDREL_WU if i == 1 else "%s%d" % (SONDREL_WU, i)
        project.entries.append(Task(wu, SONDREL_APP,
                                  command_line="-p %d -c %s -n %s" % (port, length, cycles),
                                  upload_url=upload_url, max_output=100000000,
                                  gzip_when_done=gzip_when_done))
    return project


def idle_project():
    return Project(IDLE_URL, "Idle project", 2, "idle_cgi", suspended=True)


def place_files(data_dir, projects):
    """Writes each project's programs and input files into its folder; returns the size of each
    as (project URL, file name) -> bytes."""
    sizes = {}
    for project in projects:
        if not project.apps and not project.tasks:
            continue
        folder = os.path.join(data_dir, "projects", escape_url(project.url))
        os.makedirs(folder, exist_ok=True)
        for app in project.apps:
            path = os.path.join(folder, app.file_name)
            if app.program:
                shutil.copyfile(app.program, path)
            else:
                with open(path, "w") as out:
                    out.write(app.script)
            os.chmod(path, 0o755)
            sizes[(project.url, app.file_name)] = os.path.getsize(path)
        for task in project.tasks:
            if task.input_file:
                path = os.path.join(folder, task.input_file)
                with open(path, "w") as out:
                    out.write(task.input_text)
                sizes[(project.url, task.input_file)] = os.path.getsize(path)
    return sizes
