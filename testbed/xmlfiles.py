"""One writer for each file the BOINC client reads from its data directory: cc_config.xml,
global_prefs_override.xml, nvc_config.xml, gui_rpc_auth.cfg, client_state.xml and the account
files.

Texts are given as they are meant (unescaped). Written for the client to read, they are escaped,
and the client, which holds them unescaped, writes them back into client_state.xml and its GUI
RPC replies raw where its own writers do. With raw=True the state file is written as the real
client writes it: those same texts raw, every other text escaped, so a test can hand a reader
exactly what a client leaves on disk.
"""
import os
import xml.sax.saxutils

# The texts the client's own writers put into client_state.xml with a plain %s: a project's
# name, an application's names, a work unit's name and command line, a result's name.
CLIENT_RAW_TAGS = frozenset({"project_name", "user_friendly_name", "app_name", "name",
                             "wu_name", "command_line"})


def escape(text):
    return xml.sax.saxutils.escape(str(text))


def write_atomically(path, text):
    """The client may read a file the moment it appears: it is written beside and renamed."""
    with open(path + ".new", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(path + ".new", path)


class Writer:
    """Builds an XML text element by element, indented two spaces a level."""

    def __init__(self, raw=False):
        self.lines = []
        self.depth = 0
        self.raw = raw

    def text(self, tag, value):
        if value is None:
            return
        shown = str(value) if self.raw and tag in CLIENT_RAW_TAGS else escape(value)
        self.lines.append("%s<%s>%s</%s>" % ("  " * self.depth, tag, shown, tag))

    def flag(self, tag, on=True):
        if on:
            self.lines.append("%s<%s/>" % ("  " * self.depth, tag))

    def open(self, tag):
        self.lines.append("%s<%s>" % ("  " * self.depth, tag))
        self.depth += 1

    def close(self, tag):
        self.depth -= 1
        self.lines.append("%s</%s>" % ("  " * self.depth, tag))

    def result(self):
        return "\n".join(self.lines) + "\n"


def cc_config_xml(ncpus, accelerator=False):
    """The client's options: no GPU detection and nothing fetched from outside; with
    `accelerator`, one coprocessor of a made-up type, so that the client reports a coprocessor
    besides the CPU on a host without GPUs."""
    w = Writer()
    w.open("cc_config")
    w.open("log_flags")
    w.text("task", 1)
    w.text("file_xfer", 0)
    w.text("sched_ops", 0)
    w.close("log_flags")
    w.open("options")
    w.text("ncpus", ncpus)
    w.text("no_gpus", 1)
    w.text("dont_contact_ref_site", 1)
    w.text("no_info_fetch", 1)
    if accelerator:
        w.open("coproc")
        w.text("type", "test_accelerator")
        w.text("count", 1)
        w.text("peak_flops", "1e9")
        w.close("coproc")
    w.close("options")
    w.close("cc_config")
    return w.result()


def global_prefs_override_xml():
    """Tasks suspended through the GUI stay in memory, as many volunteers set it (by default the
    client would make them quit and restart them from their checkpoint on resume), and nothing
    holds the tasks back."""
    w = Writer()
    w.open("global_preferences")
    for tag, value in (("leave_apps_in_memory", 1), ("run_on_batteries", 1),
                       ("run_if_user_active", 1), ("run_gpu_if_user_active", 1),
                       ("suspend_cpu_usage", 0), ("max_ncpus_pct", 100),
                       ("cpu_usage_limit", 100)):
        w.text(tag, value)
    w.close("global_preferences")
    return w.result()


def nvc_config_xml():
    """The network test the client makes after a failed transfer goes to a closed local port."""
    w = Writer()
    w.open("nvc_config")
    w.text("network_test_url", "http://127.0.0.1:9/")
    w.close("nvc_config")
    return w.result()


def account_xml(url, authenticator="demo_authenticator"):
    w = Writer()
    w.open("account")
    w.text("master_url", url)
    w.text("authenticator", authenticator)
    w.close("account")
    return w.result()


def file_xml(w, name, nbytes, max_nbytes=0, status=1, executable=False, upload_url=None,
             sticky=False, gzip_when_done=False):
    w.open("file")
    w.text("name", name)
    w.text("nbytes", nbytes)
    w.text("max_nbytes", max_nbytes)
    w.text("status", status)
    w.flag("executable", executable)
    w.flag("sticky", sticky)
    if upload_url:
        w.flag("upload_when_present")
        w.flag("gzip_when_done", gzip_when_done)
        w.text("url", upload_url)
    w.close("file")


def project_xml(w, project):
    w.open("project")
    w.text("master_url", project.url)
    w.text("project_name", project.name)
    w.text("scheduler_url", project.scheduler_url)
    w.text("hostid", project.hostid)
    w.flag("dont_request_more_work")
    w.flag("non_cpu_intensive", project.non_cpu_intensive)
    w.flag("suspended_via_gui", project.suspended)
    w.close("project")


def app_xml(w, app, version_num, platform, sizes):
    w.open("app")
    w.text("name", app.name)
    w.text("user_friendly_name", app.friendly_name)
    w.close("app")
    file_xml(w, app.file_name, sizes[app.file_name], executable=True)
    for name in app.input_files:
        file_xml(w, name, sizes[name])
    for plan_class, ncpus in app.versions:
        w.open("app_version")
        w.text("app_name", app.name)
        w.text("version_num", version_num)
        w.text("platform", platform)
        w.text("plan_class", plan_class)
        w.text("avg_ncpus", ncpus)
        w.text("max_ncpus", ncpus)
        w.text("flops", 1000000000)
        w.text("api_version", app.api_version)
        w.open("file_ref")
        w.text("file_name", app.file_name)
        w.flag("main_program")
        w.close("file_ref")
        w.close("app_version")


def task_xml(w, task, version_num, platform, deadline, received, input_size):
    """A task that has not run yet: its input file (opened as "in"), its work unit, its one
    output file (the work unit's "_r0_0", uploaded or kept on the host) and its result."""
    if task.input_file and not task.input_with_app:
        file_xml(w, task.input_file, input_size)
    w.open("workunit")
    w.text("name", task.wu)
    w.text("app_name", task.app)
    w.text("version_num", version_num)
    w.text("command_line", task.command_line)
    w.text("rsc_fpops_est", task.fpops_est)
    w.text("rsc_fpops_bound", 1000000000000000)
    w.text("rsc_memory_bound", task.memory_bound)
    w.text("rsc_disk_bound", 100000000)
    if task.input_file:
        w.open("file_ref")
        w.text("file_name", task.input_file)
        w.text("open_name", "in")
        w.close("file_ref")
    w.close("workunit")
    output = task.wu + "_r0_0"
    file_xml(w, output, 0, max_nbytes=task.max_output, status=0, upload_url=task.upload_url,
             sticky=task.upload_url is None, gzip_when_done=task.gzip_when_done)
    w.open("result")
    w.text("name", task.wu + "_r0")
    w.text("final_cpu_time", 0)
    w.text("exit_status", 0)
    w.text("state", 2)
    w.text("platform", platform)
    w.text("version_num", version_num)
    w.text("plan_class", task.plan_class)
    w.text("wu_name", task.wu)
    w.text("report_deadline", deadline)
    w.text("received_time", received)
    w.flag("suspended_via_gui", task.suspended)
    w.open("file_ref")
    w.text("file_name", output)
    w.text("open_name", "out")
    w.close("file_ref")
    w.close("result")


def client_state_xml(projects, platform, now, sizes, version=(7, 20, 5), version_num=100,
                     raw=False):
    """client_state.xml for `projects`, each project's applications and tasks after its own
    <project> element; `sizes` maps (project, file name) to the size of a file in the project's
    folder (the client deletes a present file whose size differs from nbytes)."""
    w = Writer(raw)
    deadline = now + 7 * 86400
    w.open("client_state")
    w.depth = 0
    w.text("core_client_major_version", version[0])
    w.text("core_client_minor_version", version[1])
    w.text("core_client_release", version[2])
    for project in projects:
        project_xml(w, project)
        files = {name: size for (url, name), size in sizes.items() if url == project.url}
        for entry in project.entries:
            if hasattr(entry, "wu"):
                task_xml(w, entry, version_num, platform, deadline, now,
                         files.get(entry.input_file))
            else:
                app_xml(w, entry, version_num, platform, files)
    w.depth = 1
    w.close("client_state")
    return w.result()
