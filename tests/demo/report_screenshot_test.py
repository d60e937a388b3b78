#!/usr/bin/env python3
"""scripts/report-screenshot.py: its PNG reader gives back the pixels whatever the row filters
and refuses broken files, and on real pages in headless Chromium it passes a report whose charts
are drawn, fails one whose expected chart is missing or a blank page, counts a screenshot's
pixels exactly, and looks at a page a web server serves by its URL (and says so when the URL
serves no page).

Usage: report_screenshot_test.py SONDREL_JOURNAL_BINARY JOURNAL_WITH_FINISHED_TASKS
"""
import functools
import http.server
import importlib.util
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "report-screenshot.py")
script_module = importlib.util.spec_from_file_location("report_screenshot", SCRIPT)
shot = importlib.util.module_from_spec(script_module)
script_module.loader.exec_module(shot)

TOOL = JOURNAL = None


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(
        ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def filtered(kind, row, previous, channels):
    """The row as PNG filter `kind` stores it."""
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - channels] if i >= channels else 0
        b = previous[i]
        c = previous[i - channels] if i >= channels else 0
        if kind == 0:
            predicted = 0
        elif kind == 1:
            predicted = a
        elif kind == 2:
            predicted = b
        elif kind == 3:
            predicted = (a + b) >> 1
        else:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            predicted = a if pa <= pb and pa <= pc else b if pb <= pc else c
        out[i] = (x - predicted) & 0xFF
    return bytes(out)


def png(width, height, colour, rows, filters, depth=8, interlace=0, data=None):
    channels = 3 if colour == 2 else 4
    if data is None:
        raw, previous = b"", bytes(width * channels)
        for y, row in enumerate(rows):
            kind = filters[y % len(filters)]
            raw += bytes([kind]) + filtered(kind, row, previous, channels)
            previous = row
        data = zlib.compress(raw)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) +
            chunk(b"IEND", b""))


class PngReader(unittest.TestCase):
    def test_every_row_filter_gives_back_the_pixels(self):
        generator = random.Random(7)
        for colour, channels in ((2, 3), (6, 4)):
            for filters in ([0], [1], [2], [3], [4], [4, 3, 2, 1, 0]):
                with self.subTest(colour=colour, filters=filters):
                    width, height = 9, 6
                    rows = [bytes(generator.randrange(256) for _ in range(width * channels))
                            for _ in range(height)]
                    decoded = shot.decode_png(png(width, height, colour, rows, filters))
                    self.assertEqual(decoded[:3], (width, height, channels))
                    self.assertEqual([bytes(r) for r in decoded[3]], rows)

    def test_broken_or_unsupported_files_are_refused(self):
        white = [b"\xff" * 6] * 2
        good = png(2, 2, 2, white, [0])
        cases = {
            "not a PNG": b"GIF89a" + good[6:],
            "a chunk cut short": good[:40],
            "16 bits a channel": png(2, 2, 2, white, [0], depth=16),
            "interlaced": png(2, 2, 2, white, [0], interlace=1),
            "palette colours": png(2, 2, 3, white, [0], data=zlib.compress(b"\0\0\0" * 2)),
            "data that does not inflate": png(2, 2, 2, white, [0], data=b"not zlib"),
            "a row missing": png(2, 2, 2, white, [0], data=zlib.compress(b"\0" + b"\xff" * 6)),
            "an unknown filter": png(2, 2, 2, white, [0],
                                     data=zlib.compress((b"\x05" + b"\xff" * 6) * 2)),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    shot.decode_png(data)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipIf(shot.browser() is None, "no chromium (Debian package chromium)")
class PageInChromium(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def look(self, page, *arguments):
        return subprocess.run([sys.executable, SCRIPT, page, self.path("page.png")] +
                              list(arguments), capture_output=True, text=True, timeout=600)

    def report(self, *journals):
        db = self.path("journals.db")
        subprocess.run([TOOL, "import", "--db", db] + list(journals), check=True,
                       capture_output=True)
        subprocess.run([TOOL, "report", "--db", db, "--out", self.path("report.html")],
                       check=True, capture_output=True)
        return self.path("report.html")

    def test_a_report_with_finished_tasks_draws_the_expected_charts(self):
        run = self.look(self.report(JOURNAL), "--expect",
                        "applications,trend_counts,trend_efficiency,elapsed,efficiency,readings")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"^Drawn \d{4}-\d\d-\d\d \d\d:\d\d UTC\. The journals span ")
        # One row for all applications, one for each of the journal's.
        self.assertRegex(run.stdout, r"\nApplications \[applications\]: [2-9] rows\n")
        for ident in ("trend_counts", "trend_efficiency", "elapsed", "efficiency", "readings"):
            m = re.search(r"\[%s\]: (\d+) points, (\d+) pixels painted" % ident, run.stdout)
            self.assertTrue(m and int(m.group(1)) > 0 and int(m.group(2)) > 0, run.stdout)
        width, height, coloured = shot.read_png(self.path("page.png"))
        self.assertEqual(width, shot.WIDTH)
        self.assertGreater(coloured, width * height // 100)

    def test_a_report_without_the_expected_chart_fails_naming_it(self):
        # An empty journal, refused: the database holds no task.
        open(self.path("empty"), "w").close()
        run = self.look(self.report(self.path("empty")), "--expect", "elapsed,readings")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("the chart elapsed is not on the page", run.stderr)
        self.assertIn("the chart readings is not on the page", run.stderr)
        self.assertIn("No journal in the window.", run.stdout)
        # Each empty section still says so.
        self.assertIn("Elapsed time of finished tasks: No journal imported yet.", run.stdout)

    def serve(self):
        """The test's directory over HTTP on a loopback port; the base URL."""
        handler = functools.partial(QuietHandler, directory=self.dir.name)
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(httpd.shutdown)
        self.addCleanup(httpd.server_close)
        return "http://127.0.0.1:%d/" % httpd.server_address[1]

    def test_a_served_page_is_looked_at_by_its_url(self):
        self.report(JOURNAL)
        base = self.serve()
        cases = [("the report", "report.html", 0), ("no page there", "missing.html", 2)]
        for name, page, status in cases:
            with self.subTest(name):
                run = self.look(base + page, "--expect", "elapsed,efficiency,readings")
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if status == 0:
                    self.assertRegex(run.stdout, r"\[elapsed\]: [1-9]\d* points")
                else:
                    self.assertIn("the page was not drawn", run.stderr)

    def test_the_screenshot_is_read_back_pixel_for_pixel(self):
        # A page whose script has run, with a box of 100 x 50 black pixels or nothing at all.
        cases = [("box", '<div style="position:absolute;left:30px;top:40px;width:100px;'
                  'height:50px;background:#000"></div>', 0, 5000),
                 ("blank", "", 1, 0)]
        for name, body, status, coloured in cases:
            with self.subTest(name):
                page = self.path(name + ".html")
                with open(page, "w") as f:
                    f.write('<!DOCTYPE html><html><body data-ready="yes" style="margin:0;'
                            'background:#fff">%s</body></html>' % body)
                run = self.look(page)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn("%d pixels not white" % coloured, run.stdout)
                if status:
                    self.assertIn("almost blank", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    TOOL, JOURNAL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
