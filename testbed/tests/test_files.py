import os
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

from testbed import demo, xmlfiles


class EscapeUrlTest(unittest.TestCase):
    def test_the_clients_folder_names(self):
        for url, folder in (
            ("http://127.0.0.1/sondrel_demo/", "127.0.0.1_sondrel_demo"),
            ("https://localhost:8443/~idle/boinc/", "localhost_8443__idle_boinc"),
            ("http://127.0.0.1/a_lt_b", "127.0.0.1_a_lt_b"),
            # Only one trailing "_" is dropped.
            ("http://h/x//", "h_x_"),
            ("no-scheme.example/", "no-scheme.example"),
        ):
            with self.subTest(url=url):
                self.assertEqual(demo.escape_url(url), folder)


class ClientStateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="testbed-files-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.platform = demo.platform_name("x86_64")
        self.projects = ([demo.demo_project(self.platform)] + demo.odd_projects(self.platform)
                         + [demo.sondrel_project(self.platform, "/bin/true", 31416, 3, 4,
                                                 demo.upload_url_of(2718, "sondrel_cgi"), 2),
                            demo.idle_project()])
        self.sizes = demo.place_files(self.dir, self.projects)

    def state(self, raw=False):
        return xmlfiles.client_state_xml(self.projects, self.platform, 1700000000, self.sizes,
                                         raw=raw)

    def test_odd_texts_reach_the_client_as_meant(self):
        root = ET.fromstring(self.state())
        self.assertEqual([p.findtext("project_name") for p in root.iter("project")],
                         ["Sondrel demo", "A<B", "Tom & Jerry <Lab>", "Sondrel", "Idle project"])
        apps = {a.findtext("name"): a.findtext("user_friendly_name") for a in root.iter("app")}
        self.assertEqual(apps["amp<app&"], "Cat & Mouse <2>")
        self.assertEqual(apps["lt_app"], "Search <beta>")
        lines = {w.findtext("name"): w.findtext("command_line") for w in root.iter("workunit")}
        self.assertEqual(lines["amp<wu&"], "a&b <c> &amp;")
        self.assertEqual(lines["lt_app_wu"], "--x <1 & y")
        self.assertEqual(lines["sondrel_wu2"], "-p 31416 -c 4 -n 3")

    def test_raw_writes_the_clients_raw_texts_raw_and_escapes_the_rest(self):
        text = self.state(raw=True)
        self.assertIn("<project_name>Tom & Jerry <Lab></project_name>", text)
        self.assertIn("<command_line>a&b <c> &amp;</command_line>", text)
        self.assertIn("<name>amp<wu&_r0</name>", text)
        self.assertIn("<master_url>http://127.0.0.1/tom_and_jerry/</master_url>", text)
        with self.assertRaises(ET.ParseError):
            ET.fromstring(text)

    def test_every_file_a_task_or_version_names_is_declared_with_the_size_on_disk(self):
        root = ET.fromstring(self.state())
        declared = {f.findtext("name"): f for f in root.iter("file")}
        for ref in root.iter("file_ref"):
            self.assertIn(ref.findtext("file_name"), declared)
        for project in self.projects:
            folder = os.path.join(self.dir, "projects", demo.escape_url(project.url))
            for app in project.apps:
                self.assertEqual(int(declared[app.file_name].findtext("nbytes")),
                                 os.path.getsize(os.path.join(folder, app.file_name)))
                self.assertTrue(os.access(os.path.join(folder, app.file_name), os.X_OK))

    def test_tasks_by_project(self):
        root = ET.fromstring(self.state())
        results = {r.findtext("name"): r for r in root.iter("result")}
        for name, plan, suspended in (("demo_wu_1_r0", None, False),
                                      ("demo_wu_2_r0", "half", False),
                                      ("sondrel_wu_r0", None, False)):
            with self.subTest(result=name):
                self.assertEqual(results[name].findtext("plan_class"), plan)
                self.assertEqual(results[name].find("suspended_via_gui") is not None, suspended)
                self.assertEqual(results[name].findtext("report_deadline"),
                                 str(1700000000 + 7 * 86400))
        uploads = {f.findtext("name"): f.findtext("url") for f in root.iter("file")
                   if f.find("upload_when_present") is not None}
        self.assertEqual(uploads["sondrel_wu2_r0_0"],
                         "http://127.0.0.1:2718/sondrel_cgi/file_upload_handler")

    def test_short_tasks_are_suspended_and_keep_their_output(self):
        project = demo.demo_project(self.platform, short_program="/bin/true")
        sizes = demo.place_files(self.dir, [project])
        root = ET.fromstring(xmlfiles.client_state_xml([project], self.platform, 0, sizes))
        files = {f.findtext("name"): f for f in root.iter("file")}
        for i in (1, 2, 3):
            result = [r for r in root.iter("result")
                      if r.findtext("name") == "demo_short_%d_r0" % i][0]
            self.assertIsNotNone(result.find("suspended_via_gui"))
            output = files["demo_short_%d_r0_0" % i]
            self.assertIsNotNone(output.find("sticky"))
            self.assertIsNone(output.find("url"))

    def test_config_files_parse_and_say_what_they_must(self):
        plain = ET.fromstring(xmlfiles.cc_config_xml(3))
        self.assertEqual(plain.findtext("options/ncpus"), "3")
        self.assertIsNone(plain.find("options/coproc"))
        accelerated = ET.fromstring(xmlfiles.cc_config_xml(2, accelerator=True))
        self.assertEqual(accelerated.findtext("options/coproc/type"), "test_accelerator")
        prefs = ET.fromstring(xmlfiles.global_prefs_override_xml())
        self.assertEqual(prefs.findtext("leave_apps_in_memory"), "1")
        account = ET.fromstring(xmlfiles.account_xml("http://x/?a&b"))
        self.assertEqual(account.findtext("master_url"), "http://x/?a&b")


if __name__ == "__main__":
    unittest.main()
