#!/usr/bin/env python3
"""The reference web site's own rules, without a browser or a server: what
it refuses, how it compares names, how it appends a request, and what its
HTTP side answers.

usage: website_test.py SOURCE_DIR [unittest options]
"""

import http.client
import importlib.util
import os
import re
import stat
import sys
import tempfile
import threading
import unittest
from unittest import mock

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
spec = importlib.util.spec_from_file_location(
    "website", os.path.join(SOURCE, "examples", "website", "website.py"))
website = importlib.util.module_from_spec(spec)
spec.loader.exec_module(website)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="website-test.")
        self.dir = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


class LimitsTest(unittest.TestCase):
    def test_field_limit_is_the_stores(self):
        with open(os.path.join(SOURCE, "accountstore", "coding.h")) as f:
            found = re.search(r"PACKED_STRING_MAX = (\d+);", f.read())
        self.assertIsNotNone(found)
        self.assertEqual(website.FIELD_MAX, int(found[1]))

    def test_refusals(self):
        cases = [
            (b"", "empty"),
            (b"a" * 223, None),
            (b"a" * 224, "224 bytes"),
            ("é".encode() * 112, "224 bytes"),  # bytes, not characters
            (b"a\rb", "carriage return"),
            (b"a\nb", "line feed"),
            (b"a\0b", "zero byte"),
            (b"a:b", "':'"),
            (b" spaced out ", None),
            ("Ünïcödé".encode(), None),
        ]
        for value, why in cases:
            for field in ("name", "password"):
                with self.subTest(field=field, value=value):
                    got = website.refusal(field, value)
                    if why is None:
                        self.assertIsNone(got)
                    else:
                        self.assertIn(why, got or "")


class NamesTest(Scratch):
    def test_names_compare_as_the_store_folds_them(self):
        self.write("names.txt", "aldric\r\nmira\nsalt & pepper\nélan".encode())
        cases = [(b"aldric", True), (b"ALDRIC", True), (b"Mira", True),
                 (b"Salt & Pepper", True), ("élan".encode(), True),
                 # Only A to Z fold, in the store and here.
                 ("ÉLAN".encode(), False), (b"mir", False), (b"aldric\r", False)]
        for name, taken in cases:
            with self.subTest(name=name):
                self.assertIs(website.name_taken(self.path("names.txt"), name), taken)

    def test_a_name_across_read_pieces(self):
        names = b"x" * ((1 << 16) - 3) + b"\nlongname\nlast"
        self.write("names.txt", names)
        for name in (b"longname", b"last"):
            self.assertTrue(website.name_taken(self.path("names.txt"), name))

    def test_what_is_not_a_names_file_is_never_read(self):
        self.write("target", b"aldric")
        os.symlink(self.path("target"), self.path("link"))
        os.mkfifo(self.path("fifo"))
        for name in ("link", "fifo", "missing"):
            with self.subTest(name=name):
                self.assertIsNone(website.name_taken(self.path(name), b"aldric"))


class AppendTest(Scratch):
    def test_a_new_request_file_is_0660_and_holds_the_line(self):
        old = os.umask(0o007)
        try:
            self.assertIsNone(website.append_request(self.path("req"), b"a:b\n"))
            self.assertIsNone(website.append_request(self.path("req"), b"c:d\n"))
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("req")).st_mode), 0o660)
        with open(self.path("req"), "rb") as f:
            self.assertEqual(f.read(), b"a:b\nc:d\n")

    def test_one_write_of_the_whole_line_with_its_count_checked(self):
        writes = []
        real = os.write

        def short(fd, data):
            writes.append(data)
            return real(fd, data[:2])

        with mock.patch.object(website.os, "write", short):
            why = website.append_request(self.path("req"), b"name:pw\n")
        self.assertEqual(writes, [b"name:pw\n"])
        self.assertIn("cut short", why)

    def test_no_symlink_or_fifo_is_written_through(self):
        self.write("target", b"")
        os.symlink(self.path("target"), self.path("link"))
        os.mkfifo(self.path("fifo"))
        for name in ("link", "fifo"):
            with self.subTest(name=name):
                self.assertIsNotNone(website.append_request(self.path(name), b"a:b\n"))
        self.assertEqual(os.path.getsize(self.path("target")), 0)


class HttpTest(Scratch):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("cgi-bin"))
        os.mkdir(self.path("pages"))
        self.write("cgi-bin/names.txt", b"aldric\nmira")
        self.write("pages/Kills.html", b"<p>ranking</p>")
        self.write("cgi-bin/secret.txt", b"not to be served")
        httpd = website.make_server(self.dir, self.path("pages"), "127.0.0.1", 0)
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        self.port = httpd.server_address[1]

    def ask(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request(method, path, body, headers or {})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def post(self, path, body):
        return self.ask("POST", path, body,
                        {"Content-Type": "application/x-www-form-urlencoded"})

    def requests(self, name):
        try:
            with open(self.path("cgi-bin/" + name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_register_appends_one_line_and_refuses_a_taken_name(self):
        response, _ = self.post("/register", "name=Newb%C3%A9e&password=p+w")
        self.assertEqual(response.status, 200)
        self.assertEqual(self.requests("newaccounts.txt"), "Newbée:p w\n".encode())
        response, data = self.post("/register", "name=MIRA&password=x")
        self.assertEqual(response.status, 400)
        self.assertIn(b"taken", data)
        self.assertEqual(self.requests("newaccounts.txt"), "Newbée:p w\n".encode())

    def test_what_is_shown_is_escaped(self):
        response, data = self.post("/account", "name=%3Cb%3E&password=pw&action=2")
        self.assertEqual(response.status, 200)
        self.assertIn(b"&lt;b&gt;", data)
        self.assertNotIn(b"<b>", data)
        self.assertEqual(self.requests("warpaccounts.txt"), b"<b>:pw:2\n")

    def test_only_the_offered_actions_by_post(self):
        for body in ("name=a&password=b&action=3", "name=a&password=b&action=",
                     "name=a&password=b"):
            with self.subTest(body=body):
                self.assertEqual(self.post("/account", body)[0].status, 400)
        response, _ = self.ask("GET", "/register?name=a&password=b")
        self.assertEqual(response.status, 405)
        self.assertEqual(response.getheader("Allow"), "POST")
        self.assertEqual(self.requests("warpaccounts.txt") + self.requests("newaccounts.txt"), b"")

    def test_a_body_too_large_or_malformed_is_refused(self):
        self.assertEqual(self.post("/register", "name=" + "a" * 5000 + "&password=b")[0].status,
                         400)
        self.assertEqual(self.ask("POST", "/register", None, {"Content-Length": "x"})[0].status,
                         400)
        self.assertEqual(self.requests("newaccounts.txt"), b"")

    def test_only_ranking_pages_are_served(self):
        response, data = self.ask("GET", "/rankings/Kills.html")
        self.assertEqual((response.status, data), (200, b"<p>ranking</p>"))
        for path in ("/rankings/../cgi-bin/secret.txt", "/rankings/%2e%2e/cgi-bin/names.txt",
                     "/cgi-bin/names.txt", "/rankings/Kills.txt", "/rankings/Nope.html"):
            with self.subTest(path=path):
                response, data = self.ask("GET", path)
                self.assertEqual(response.status, 404)
                self.assertNotIn(b"not to be served", data)
                self.assertNotIn(b"aldric", data)


if __name__ == "__main__":
    unittest.main()
