#!/usr/bin/env python3
"""docs_check.py on a small tree of its own: a tree whose pages agree with it passes, and each
way a page goes stale (a renamed or non-executable script, a program the build no longer makes,
a link to a moved page or heading) is named with its page and line."""
import importlib.util
import os
import stat
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec_of_module = importlib.util.spec_from_file_location("docs_check", os.path.join(HERE, "docs_check.py"))
docs_check = importlib.util.module_from_spec(spec_of_module)
spec_of_module.loader.exec_module(docs_check)

README = """# Tool

Run it:

    scripts/run.sh [cycles]   # the whole job
    build/bin/tool --help

```
scripts/other.sh --fast
```

    scripts/data/     what it reads

It also reads `scripts/data/` and `scripts/run.sh ARGS`. See [the guide](docs/guide.md#the-setup-step)
and [its top](docs/guide.md), never `[a code span](nowhere.md)`, or [the web](https://example.org/x).
"""

GUIDE = """# Guide

## The setup step

    build/bin/tool --db x.db
    not a command: scripts/missing.sh

[Back](../README.md#tool) and [here](#the-setup-step).
"""


class DocsCheckTest(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.temporary.name, "source")
        self.build = os.path.join(self.temporary.name, "build")
        os.makedirs(os.path.join(self.source, "docs"))
        os.makedirs(os.path.join(self.source, "scripts", "data"))
        self.write("README.md", README)
        self.write("docs/guide.md", GUIDE)
        for script in ("scripts/run.sh", "scripts/other.sh"):
            self.write(script, "#!/bin/sh\n")
            path = os.path.join(self.source, script)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.built = [os.path.join(self.build, "bin", "tool")]

    def tearDown(self):
        self.temporary.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.source, name), "w", encoding="utf-8") as f:
            f.write(text)

    def problems(self):
        return docs_check.check(self.source, self.build, self.built)

    def test_pages_that_agree_with_the_tree_pass(self):
        self.assertEqual(self.problems(), [])

    def test_each_stale_page_is_named_where_it_goes_wrong(self):
        def rename_script():
            os.rename(os.path.join(self.source, "scripts/run.sh"), os.path.join(self.source, "scripts/go.sh"))

        def drop_execute_bit():
            os.chmod(os.path.join(self.source, "scripts/other.sh"), 0o644)

        def stop_building_the_program():
            self.built.clear()

        def move_the_guide():
            os.rename(os.path.join(self.source, "docs/guide.md"), os.path.join(self.source, "docs/manual.md"))

        def rename_the_heading():
            self.write("docs/guide.md", GUIDE.replace("## The setup step", "## Setting up"))

        def remove_a_named_folder():
            os.rmdir(os.path.join(self.source, "scripts/data"))

        cases = [
            (rename_script, ["README.md:5: scripts/run.sh: no such script",
                             "README.md:14: scripts/run.sh: no such file in the tree"]),
            (drop_execute_bit, ["README.md:9: scripts/other.sh: the script is not executable"]),
            (stop_building_the_program, ["README.md:6: build/bin/tool: the build makes no such program",
                                         "docs/guide.md:5: build/bin/tool: the build makes no such program"]),
            (move_the_guide, ["README.md:14: docs/guide.md#the-setup-step: the link leads to no file",
                              "README.md:15: docs/guide.md: the link leads to no file"]),
            (rename_the_heading, ["README.md:14: docs/guide.md#the-setup-step: the page has no such heading",
                                  "docs/guide.md:8: #the-setup-step: the page has no such heading"]),
            (remove_a_named_folder, ["README.md:12: scripts/data/: no such folder in the tree",
                                     "README.md:14: scripts/data/: no such file in the tree"]),
        ]
        for fault, expected in cases:
            with self.subTest(fault.__name__):
                self.tearDown()
                self.setUp()
                fault()
                self.assertEqual(self.problems(), expected)

    def test_headings_take_the_anchors_a_renderer_gives_them(self):
        cases = [
            ("## The release: Sondrel on volunteers' hosts", "the-release-sondrel-on-volunteers-hosts"),
            ("### `sondrel.exe` under the Windows BOINC client", "sondrelexe-under-the-windows-boinc-client"),
            ("## Tests and CI", "tests-and-ci"),
            ("## Two commands (fresh Debian machine)", "two-commands-fresh-debian-machine"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading):
                self.assertIn(anchor, docs_check.heading_anchors(heading + "\n"))
        self.assertEqual(docs_check.heading_anchors("## A\n\n## A\n"), {"a", "a-1"})
        self.assertEqual(docs_check.heading_anchors("    ## not a heading\n"), set())


if __name__ == "__main__":
    unittest.main()
