import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from testbed import process

CLONE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class UploadHandlerTest(unittest.TestCase):
    """The handler as the client meets it: a real server on loopback, spoken to over HTTP."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="testbed-upload-")
        cls.store = os.path.join(cls.dir, "store")
        port_file = os.path.join(cls.dir, "port")
        cls.server = subprocess.Popen(
            [sys.executable, os.path.join(CLONE, "scripts", "upload-handler.py"), cls.store,
             port_file, "60"], stderr=subprocess.DEVNULL)
        found = process.wait_until(lambda: os.path.exists(port_file), 10)
        assert found, "the upload handler did not report its port"
        with open(port_file) as f:
            cls.port = int(f.read())

    @classmethod
    def tearDownClass(cls):
        process.stop_pids([cls.server.pid], 2)
        cls.server.wait(5)
        shutil.rmtree(cls.dir, True)

    def post(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("POST", "/sondrel_cgi/file_upload_handler", body)
        reply = connection.getresponse()
        text = reply.read().decode()
        connection.close()
        return text

    def upload(self, name, offset, data):
        header = ("<data_server_request>\n<file_upload>\n<file_info>\n<name>%s</name>\n"
                  "</file_info>\n<offset>%d</offset>\n</file_upload>\n<data>\n" % (name, offset))
        return self.post(header.encode() + data)

    def test_an_upload_resumed_at_an_offset_keeps_the_first_part(self):
        self.assertIn("<status>0</status>", self.upload("journal_r0_0", 0, b"first;\nsec"))
        size = self.post(b"<data_server_request>\n<get_file_size>journal_r0_0</get_file_size>\n"
                         b"</data_server_request>\n")
        self.assertIn("<file_size>10</file_size>", size)
        self.assertIn("<status>0</status>", self.upload("journal_r0_0", 7, b"second;\n"))
        with open(os.path.join(self.store, "journal_r0_0"), "rb") as f:
            self.assertEqual(f.read(), b"first;\nsecond;\n")

    def test_names_that_could_leave_the_store_are_refused(self):
        for name in ("../escape", "a/b", "", ".."):
            with self.subTest(name=name):
                self.assertIn("<status>-1</status>", self.upload(name, 0, b"x"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escape")))

    def test_the_size_of_a_file_never_uploaded_is_zero(self):
        size = self.post(b"<data_server_request>\n<get_file_size>never_r0_0</get_file_size>\n"
                         b"</data_server_request>\n")
        self.assertIn("<file_size>0</file_size>", size)


if __name__ == "__main__":
    unittest.main()
