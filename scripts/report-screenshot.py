#!/usr/bin/env python3
"""Looks at a report page as a person would: loads it in Debian's headless Chromium, reads what
the page's script recorded on each chart's canvas (its non-zero data values and its painted
pixels), and takes a screenshot of the whole page, which it reads back to be sure it is a PNG of
the window's size that shows something other than a white page.

Usage: scripts/report-screenshot.py REPORT.html|URL SCREENSHOT.png [--expect ID,ID,...]

The page is a file, or a URL (http://, https://, file://) such as the page a project's web
server serves.

First what the page says about when it was drawn and the days it covers, then one line per
section: a table's rows, a chart's points and painted pixels, or why it is empty. With
--expect, exit status 1 unless each named chart has points and painted pixels (a named table,
rows), the page ran without a script error and the screenshot is sound; the screenshot is checked in every case. Exit status
2 when the browser is missing or the page could not be loaded. Every browser run is bounded in
time and works in a profile directory of its own, with every network feature off.
"""
import argparse
import html
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

WIDTH = 1200
BROWSER_SECONDS = 120
# A pixel whose three channels are all at least this bright counts as page background.
WHITE = 245


def browser():
    for candidate in ("/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def run_browser(program, profile, arguments, output=None):
    command = ["timeout", str(BROWSER_SECONDS), program, "--headless", "--no-sandbox",
               "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--hide-scrollbars", "--force-device-scale-factor=1",
               "--enable-logging=stderr", "--user-data-dir=" + profile,
               "--virtual-time-budget=10000"] + arguments
    with tempfile.TemporaryFile() as log:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=log, check=False)
        log.seek(0)
        return result.returncode, result.stdout, log.read().decode("utf-8", "replace")


def page_url(page):
    """The URL the browser opens: a URL as given, a file by its absolute path."""
    if re.match(r"(https?|file)://", page, re.I):
        return page
    return "file://" + os.path.abspath(page)


def attribute(tag, name):
    m = re.search(r'\b' + re.escape(name) + r'="([^"]*)"', tag)
    return m.group(1) if m else None


def sections(dom):
    """Each section of the page in order: (title, canvas tag or None, empty text or None,
    rows of its table or None)."""
    found = []
    for m in re.finditer(r'<h2>(.*?)</h2>(.*?)(?=<h2>|<script|$)', dom, re.S):
        body = m.group(2)
        canvas = re.search(r'<canvas[^>]*>', body)
        empty = re.search(r'<p class="empty">(.*?)</p>', body, re.S)
        table = re.search(r'<table id="([^"]*)".*?<tbody>(.*?)</tbody>', body, re.S)
        found.append((html.unescape(m.group(1)), canvas.group(0) if canvas else None,
                      html.unescape(empty.group(1)) if empty else None,
                      (table.group(1), len(re.findall(r'<tr[ >]', table.group(2))))
                      if table else None))
    return found


def drawn_line(dom):
    """What the page says about when it was drawn and the days it covers."""
    m = re.search(r'<p class="drawn">(.*?)</p>', dom, re.S)
    return html.unescape(m.group(1)) if m else None


def page_height(dom):
    """The page's height when drawn WIDTH wide, a little over rather than under."""
    height = 260 + 60 * len(re.findall(r"<tr[ >]", dom)) + 70 * dom.count("<h2>")
    for m in re.finditer(r'<canvas[^>]*\bheight="(\d+)"', dom):
        height += int(m.group(1)) + 10
    return height


def decode_png(data):
    """(width, height, channels, rows) of an 8-bit, non-interlaced RGB or RGBA PNG's bytes, each
    row a bytearray of width * channels values. Raises ValueError."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, header, idat = 8, None, []
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length:
            raise ValueError("a chunk runs past the end of the file")
        if kind == b"IHDR":
            if length != 13:
                raise ValueError("an image header of %d bytes" % length)
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None or not idat:
        raise ValueError("no image header or no image data")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("not an 8-bit, non-interlaced RGB or RGBA image")
    channels = 3 if colour == 2 else 4
    try:
        raw = zlib.decompress(b"".join(idat))
    except zlib.error as e:
        raise ValueError("image data that does not inflate: %s" % e) from e
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError("image data of %d bytes, not %d" % (len(raw), height * (stride + 1)))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                row[i] = (row[i] + row[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                row[i] = (row[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                row[i] = (row[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = row[i - channels] if i >= channels else 0
                b, c = previous[i], previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        elif kind != 0:
            raise ValueError("unknown row filter %d" % kind)
        rows.append(row)
        previous = row
    return width, height, channels, rows


def read_png(path):
    """(width, height, pixels that are not white) of a PNG file. Raises OSError, ValueError."""
    with open(path, "rb") as f:
        width, height, channels, rows = decode_png(f.read())
    coloured = 0
    for row in rows:
        for i in range(0, len(row), channels):
            if row[i] < WHITE or row[i + 1] < WHITE or row[i + 2] < WHITE:
                coloured += 1
    return width, height, coloured


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", help="the page: a file or a URL")
    parser.add_argument("screenshot")
    parser.add_argument("--expect", default="",
                        help="comma-separated chart ids that must be drawn")
    options = parser.parse_args()
    expected = [name for name in options.expect.split(",") if name]

    program = browser()
    if program is None:
        print("no chromium (Debian package chromium): the page was not looked at",
              file=sys.stderr)
        return 2
    report = page_url(options.report)
    profile = tempfile.mkdtemp(prefix="report-screenshot-")
    try:
        status, dom, log = run_browser(program, os.path.join(profile, "dom"),
                                       ["--dump-dom", report])
        dom = dom.decode("utf-8", "replace")
        if status != 0 or 'data-ready="yes"' not in dom:
            print("the page was not drawn (browser status %d):\n%s" % (status, log[-2000:]),
                  file=sys.stderr)
            return 2
        height = page_height(dom)
        shot = os.path.abspath(options.screenshot)
        if os.path.exists(shot):
            os.remove(shot)
        status, _, shot_log = run_browser(
            program, os.path.join(profile, "shot"),
            ["--screenshot=" + shot, "--window-size=%d,%d" % (WIDTH, height),
             report])
    finally:
        shutil.rmtree(profile, ignore_errors=True)

    problems = []
    errors = re.search(r'<body[^>]*\bdata-errors="(\d+)"', dom)
    if errors and errors.group(1) != "0":
        problems.append("the page's script reported %s errors" % errors.group(1))
    if "Uncaught" in log:
        problems.append("the page threw an error the page did not catch")
    drawn = {}
    print(drawn_line(dom) or "the page does not say when it was drawn")
    for title, canvas, empty, table in sections(dom):
        if table is not None:
            ident, rows = table
            drawn[ident] = rows > 0
            print("%s [%s]: %d rows" % (title, ident, rows))
            continue
        if canvas is None:
            print("%s: %s" % (title, empty or "no chart"))
            continue
        ident = attribute(canvas, "id")
        points = int(attribute(canvas, "data-points") or 0)
        painted = int(attribute(canvas, "data-painted") or 0)
        drawn[ident] = points > 0 and painted > 0
        print("%s [%s]: %d points, %d pixels painted" % (title, ident, points, painted))
    for ident in expected:
        if not drawn.get(ident):
            problems.append("the chart %s is %s" % (
                ident, "not drawn" if ident in drawn else "not on the page"))

    try:
        width, shot_height, coloured = read_png(shot)
        print("screenshot %s: %dx%d, %d pixels not white" % (shot, width, shot_height, coloured))
        if (width, shot_height) != (WIDTH, height):
            problems.append("the screenshot is %dx%d, not the window's %dx%d" %
                            (width, shot_height, WIDTH, height))
        # The charts alone cover far more than this when any is drawn.
        if coloured < width * shot_height // 100:
            problems.append("the screenshot is almost blank (%d pixels not white)" % coloured)
    except (OSError, ValueError) as e:
        problems.append("no sound screenshot (browser status %d): %s\n%s" %
                        (status, e, shot_log[-2000:]))
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
