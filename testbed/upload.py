#!/usr/bin/env python3
"""A BOINC file upload handler on loopback that keeps what clients upload.

    python3 -m testbed.upload STORE_DIR PORT_FILE LIFETIME_SECONDS [PORT]
    scripts/upload-handler.py STORE_DIR PORT_FILE LIFETIME_SECONDS [PORT]

Listens on 127.0.0.1 (PORT, or a free port when none is given), writes the port it got to
PORT_FILE once it listens, stores each uploaded file as STORE_DIR/<file name> and ends by itself
after LIFETIME_SECONDS. It answers the two requests the client sends: the size query that comes
before a resumed or large upload, and the upload itself (the request's XML header, then the raw
bytes after "<data>" and its line feed, written from the offset the client gives).
"""
import http.server
import os
import re
import sys
import time

REPLY = "<data_server_reply>\n    <status>%d</status>\n%s</data_server_reply>\n"
# Longer than any header the client sends; the data follows it.
HEADER_LIMIT = 64 * 1024
SAFE_NAME = re.compile(r"^[A-Za-z0-9._-]+$")


def tag(text, name):
    found = re.search(r"<%s>\s*([^<]*?)\s*</%s>" % (name, name), text)
    return found.group(1) if found else None


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 so that the client's "Expect: 100-continue" is answered at once.
    protocol_version = "HTTP/1.1"
    # A client that stalls mid-request is dropped rather than holding the server.
    timeout = 30
    store = "."

    def reply(self, status, extra="", code=200):
        body = (REPLY % (status, extra)).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        # One request per connection keeps the single-threaded server free for the next one.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "-1"))
        if length < 0:
            self.reply(-1, "    <message>no Content-Length</message>\n", 411)
            return
        body = self.rfile.read(length)
        marker = body.find(b"<data>\n", 0, HEADER_LIMIT)
        header = body[: marker if marker >= 0 else HEADER_LIMIT].decode("latin-1")

        asked = tag(header, "get_file_size")
        if asked is not None:
            path = self.path_of(asked)
            size = os.path.getsize(path) if path and os.path.isfile(path) else 0
            self.log("size of %s: %d" % (asked, size))
            self.reply(0, "    <file_size>%d</file_size>\n" % size)
            return

        name = tag(header, "name")
        path = self.path_of(name)
        if "<file_upload>" not in header or marker < 0 or not path:
            self.log("refused: %r" % header[:200])
            self.reply(-1, "    <message>bad upload request</message>\n")
            return
        offset = int(float(tag(header, "offset") or "0"))
        data = body[marker + len(b"<data>\n") :]
        with open(path, "r+b" if os.path.exists(path) else "wb") as out:
            out.truncate(offset)
            out.seek(offset)
            out.write(data)
        self.log("stored %s: %d bytes from offset %d" % (name, len(data), offset))
        self.reply(0)

    def path_of(self, name):
        # "." and ".." pass the pattern but name the store or its parent.
        if not name or not SAFE_NAME.match(name) or name in (".", ".."):
            return None
        return os.path.join(self.store, name)

    def log(self, text):
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
        sys.stderr.flush()

    def log_message(self, format, *args):
        pass


def main():
    if len(sys.argv) not in (4, 5):
        sys.stderr.write(__doc__)
        return 2
    store, port_file, lifetime = sys.argv[1], sys.argv[2], float(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) == 5 else 0
    os.makedirs(store, exist_ok=True)
    Handler.store = store
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    server.timeout = 1
    # Written under another name and renamed, so a reader never sees half a number.
    with open(port_file + ".new", "w") as out:
        out.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".new", port_file)
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        server.handle_request()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
