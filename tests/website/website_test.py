#!/usr/bin/env python3
"""The reference web site's own rules, without a browser or a server: what
it refuses, how it compares names and holds a name it sent, how it appends
a request, what its HTTP side answers and logs, and how it stays up under
slow, many and hostile clients.

usage: website_test.py SOURCE_DIR [unittest options]
"""

import http.client
import importlib.util
import io
import os
import random
import re
import resource
import select
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
SITE = os.path.join(SOURCE, "examples", "website", "website.py")
spec = importlib.util.spec_from_file_location("website", SITE)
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

    def test_a_new_name_shows_as_what_it_is(self):
        cases = [
            (b" lead", "space"),
            (b"trail ", "space"),
            ("\u3000wide".encode(), "space"),
            (b"\xa0nbsp", "space"),  # Latin-1, not UTF-8
            (b"tab\there", "control byte"),
            (b"esc\x1b[2J", "control byte"),
            (b"del\x7f", "control byte"),
            ("rlo\u202egnp.exe".encode(), "U+202E"),
            ("zero\u200bwidth".encode(), "U+200B"),
            ("next\u0085line".encode(), "U+0085"),
            (b"csi\x9bm", "U+009B"),  # Latin-1 C1
            (b"a:b", "':'"),  # and what the store refuses
            (b"", "empty"),
            (b"mid dle", None),
            (b"salt & pepper", None),
            ("Ünïcödé".encode(), None),
            (b"\xe9lan", None),
        ]
        for name, why in cases:
            with self.subTest(name=name):
                got = website.name_refusal(name)
                if why is None:
                    self.assertIsNone(got)
                else:
                    self.assertIn(why, got or "")


def taken(path, name):
    return website.TakenNames(path).taken(name)


class NamesTest(Scratch):
    def test_names_compare_as_the_store_folds_them(self):
        self.write("names.txt", "aldric\r\nmira\nsalt & pepper\nélan".encode())
        cases = [(b"aldric", True), (b"ALDRIC", True), (b"Mira", True),
                 (b"Salt & Pepper", True), ("élan".encode(), True),
                 # Only A to Z fold, in the store and here.
                 ("ÉLAN".encode(), False), (b"mir", False), (b"aldric\r", False)]
        for name, is_taken in cases:
            with self.subTest(name=name):
                self.assertIs(taken(self.path("names.txt"), name), is_taken)

    def test_a_name_across_read_pieces(self):
        names = b"x" * ((1 << 16) - 3) + b"\nlongname\nlast"
        self.write("names.txt", names)
        for name in (b"longname", b"last"):
            self.assertTrue(taken(self.path("names.txt"), name))

    def test_what_is_not_a_names_file_is_never_read(self):
        self.write("target", b"aldric")
        os.symlink(self.path("target"), self.path("link"))
        os.mkfifo(self.path("fifo"))
        for name in ("link", "fifo", "missing"):
            with self.subTest(name=name):
                self.assertIsNone(taken(self.path(name), b"aldric"))

    def test_names_are_read_again_only_when_the_file_changed(self):
        path = self.path("names.txt")
        self.write("names.txt", b"aldric\nmira")
        names = website.TakenNames(path)
        self.assertTrue(names.taken(b"mira"))
        st = os.stat(path)

        def keep_times():
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        # Written in place with its size and time kept: not read again.
        with open(path, "r+b") as f:
            f.write(b"zzzzzz")
        keep_times()
        with mock.patch.object(website.os, "read", wraps=os.read) as read:
            self.assertTrue(names.taken(b"aldric"))
            self.assertFalse(names.taken(b"zzzzzz"))
        self.assertEqual(read.call_count, 0)

        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        self.assertTrue(names.taken(b"zzzzzz"), "a new modification time")
        self.write("names.txt", b"zzzzzz\nmira\nnew")
        keep_times()
        self.assertTrue(names.taken(b"new"), "a new size")
        self.write("replacement", b"zzzzzz\nmira\nwen")
        os.utime(self.path("replacement"), ns=(st.st_atime_ns, st.st_mtime_ns))
        os.rename(self.path("replacement"), path)
        self.assertTrue(names.taken(b"wen"), "a new inode of the same size and time")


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


# Seconds after which a test that waits on the site gives up: a hang guard.
GUARD = 30


def until_closed(sock):
    """What the site sent on the connection before it closed it."""
    data = b""
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def status(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/") else None


class Served(Scratch):
    """The site of a scratch server directory, served from a thread."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("cgi-bin"))
        os.mkdir(self.path("pages"))
        self.write("cgi-bin/names.txt", b"aldric\nmira")
        self.write("pages/Kills.html", b"<p>ranking</p>")
        self.write("cgi-bin/secret.txt", b"not to be served")
        httpd = website.make_server(self.dir, self.path("pages"), "127.0.0.1", 0)
        thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        self.httpd = httpd
        self.port = httpd.server_address[1]

    def connect(self, source="127.0.0.1"):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=GUARD,
                                        source_address=(source, 0))
        self.addCleanup(sock.close)
        return sock

    def raw(self, request, source="127.0.0.1"):
        """The site's whole answer to the request's bytes."""
        sock = self.connect(source)
        sock.sendall(request)
        return until_closed(sock)

    def ask(self, method, path, body=None, headers=None, source="127.0.0.1"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD,
                                                source_address=(source, 0))
        connection.request(method, path, body, headers or {})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def post(self, path, body, headers=None, source="127.0.0.1"):
        return self.ask("POST", path, body,
                        {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})},
                        source)

    def requests(self, name):
        try:
            with open(self.path("cgi-bin/" + name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


class HttpTest(Served):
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

    def test_content_length_is_digits_alone(self):
        cases = [
            ([b"20"], 200),
            ([b"020"], 200),
            ([b"2_0"], 400),  # int() takes it
            ([b"+20"], 400),
            ([b"20.0"], 400),
            ([b"0x14"], 400),
            ([b"20, 20"], 400),
            ([b"20", b"20"], 400),
            ([b"0000020"], 400),  # more digits than any body here needs
            ([b""], 400),
            ([], 400),
        ]
        for number, (lengths, code) in enumerate(cases):
            with self.subTest(lengths=lengths):
                before = self.requests("newaccounts.txt")
                body = b"name=cl%d&password=pw" % number  # 20 bytes
                headers = b"".join(b"Content-Length: " + n + b"\r\n" for n in lengths)
                answer = self.raw(b"POST /register HTTP/1.0\r\n" + headers + b"\r\n" + body)
                self.assertEqual(status(answer), code)
                self.assertEqual(self.requests("newaccounts.txt"),
                                 before + (b"cl%d:pw\n" % number if code == 200 else b""))
        before = self.requests("newaccounts.txt")
        answer = self.raw(b"POST /register HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"14\r\nname=te&password=pw\r\n0\r\n\r\n")
        self.assertEqual(status(answer), 400)
        self.assertEqual(self.requests("newaccounts.txt"), before)


    def test_forms_from_another_site_are_refused(self):
        own = f"http://127.0.0.1:{self.port}"
        cases = [
            ({}, 200),  # not a browser, or one that sends no Origin
            ({"Origin": own}, 200),
            ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 200),
            ({"Sec-Fetch-Site": "none"}, 200),
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": f"http://127.0.0.1:{self.port + 1}"}, 403),
            ({"Origin": "null"}, 403),  # a sandboxed frame or a data: page
            ({"Sec-Fetch-Site": "cross-site"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "same-site"}, 403),
        ]
        for number, (headers, code) in enumerate(cases):
            for path in ("/register", "/account"):
                with self.subTest(headers=headers, path=path):
                    before = self.requests("newaccounts.txt") + self.requests("warpaccounts.txt")
                    response, data = self.post(path, f"name=o{number}&password=pw&action=2",
                                               headers)
                    self.assertEqual(response.status, code)
                    after = self.requests("newaccounts.txt") + self.requests("warpaccounts.txt")
                    self.assertEqual(after != before, code == 200)
                    if code == 403:
                        self.assertIn(b"another site", data)
        # Behind a proxy that changes Host, the origin browsers see is named.
        self.httpd.origin = "https://game.example.org"
        for origin, code in (("https://game.example.org", 200), (own, 403)):
            with self.subTest(origin=origin):
                self.assertEqual(self.post("/account", "name=p&password=pw&action=2",
                                           {"Origin": origin})[0].status, code)

    def test_registrations_and_warps_are_limited_per_address(self):
        now = [1000.0]
        self.httpd.clock = lambda: now[0]
        self.httpd.registrations.count = 2
        self.httpd.attempts.count = 3
        # A refused registration is none.
        for _ in range(3):
            self.assertEqual(self.post("/register", "name=mira&password=pw")[0].status, 400)
        for name in ("r1", "r2"):
            self.assertEqual(self.post("/register", f"name={name}&password=pw")[0].status, 200)
        response, data = self.post("/register", "name=r3&password=pw")
        self.assertEqual(response.status, 429)
        self.assertIn(b"Too many registrations from your address; try again in 60 minutes.",
                      data)
        self.assertEqual(response.getheader("Retry-After"), "3600")
        self.assertEqual(self.post("/register", "name=r4&password=pw", source="127.0.0.2")[0]
                         .status, 200)
        now[0] += 3599
        self.assertIn(b"try again in 1 minute.", self.post("/register", "name=r3&password=pw")[1])
        now[0] += 1
        self.assertEqual(self.post("/register", "name=r3&password=pw")[0].status, 200)
        self.assertEqual(self.requests("newaccounts.txt"), b"r1:pw\nr2:pw\nr4:pw\nr3:pw\n")

        for action in "1212":
            response, data = self.post("/account", f"name=r1&password=guess&action={action}")
        self.assertEqual(response.status, 429)
        self.assertIn(b"Too many warp and reset requests from your address", data)
        self.assertEqual(self.requests("warpaccounts.txt").count(b"\n"), 3)

        # Behind the proxy named, each forwarded address has its own count.
        self.httpd.proxy = "127.0.0.1"
        for client, code in (("198.51.100.7", 200), ("198.51.100.7", 200),
                             ("198.51.100.7", 429), ("203.0.113.9, 198.51.100.8", 200)):
            with self.subTest(client=client):
                self.assertEqual(self.post("/register", f"name=x{now[0]}&password=pw",
                                           {"X-Forwarded-For": client})[0].status, code)
                now[0] += 1

    def test_log_lines_are_escaped_with_address_and_time(self):
        self.httpd.log = io.StringIO()
        self.assertEqual(status(self.raw(b"GET /\x1b[2J\x07\x7f\\\xc2\x9b HTTP/1.0\r\n\r\n",
                                         "127.0.0.5")), 404)
        self.httpd.proxy = "127.0.0.1"
        self.assertEqual(status(self.raw(b"GET / HTTP/1.0\r\nX-Forwarded-For: 198.51.100.7\r\n"
                                         b"\r\n")), 200)
        lines = self.httpd.log.getvalue().split("\n")
        self.assertEqual(lines.pop(), "")
        self.assertEqual(len(lines), 2, lines)
        stamp = r"site: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
        self.assertRegex(lines[0], "^" + stamp + re.escape(
            '127.0.0.5 "GET /\\x1b[2J\\x07\\x7f\\\\\\xc2\\x9b HTTP/1.0" 404 -') + "$")
        self.assertRegex(lines[1], "^" + stamp + re.escape(
            '198.51.100.7 via 127.0.0.1 "GET / HTTP/1.0" 200 -') + "$")


class SameNameTest(Served):
    def test_one_of_fifty_concurrent_registrations_of_a_name_is_sent(self):
        clients = 50
        rng = random.Random(32)
        names = ["".join(c.upper() if rng.random() < 0.5 else c for c in "contested")
                 for _ in range(clients)]
        start = threading.Barrier(clients)
        answers = [None] * clients

        def register(i):
            start.wait()
            try:
                response, data = self.post("/register", f"name={names[i]}&password=pw{i}",
                                           source=f"127.0.0.{10 + i}")
                answers[i] = (response.status, data)
            except OSError as error:
                answers[i] = (repr(error), b"")

        threads = [threading.Thread(target=register, args=(i,)) for i in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        codes = [code for code, _ in answers]
        self.assertEqual((codes.count(200), codes.count(400)), (1, clients - 1), codes)
        told = [codes.index(200)]
        self.assertIn(b"is requested; it will be checked by the game server.", answers[told[0]][1])
        for i, (code, data) in enumerate(answers):
            if i not in told:
                self.assertEqual(code, 400)
                self.assertIn(b"has been requested already", data)
        self.assertEqual(self.requests("newaccounts.txt"),
                         f"{names[told[0]]}:pw{told[0]}\n".encode())

    def test_a_sent_name_waits_for_names_txt_or_the_grace_time(self):
        now = [1000.0]
        self.httpd.clock = lambda: now[0]

        def register(name):
            response, data = self.post("/register", f"name={name}&password=pw")
            return response.status, data

        self.assertEqual(register("Pending")[0], 200)
        now[0] += website.NAME_GRACE_SECONDS - 1
        code, data = register("pENDING")
        self.assertEqual(code, 400)
        self.assertIn(b"requested already", data)
        # The server may have dropped it: past the grace it can be sent again.
        now[0] += 1
        self.assertEqual(register("PENDING")[0], 200)
        self.write("cgi-bin/names.txt", b"aldric\nmira\npending")
        code, data = register("Pending")
        self.assertEqual(code, 400)
        self.assertIn(b"is taken", data)
        # A request that could not be written holds no name.
        os.rename(self.path("cgi-bin/newaccounts.txt"), self.path("sent"))
        os.mkdir(self.path("cgi-bin/newaccounts.txt"))
        self.assertEqual(register("Unlucky")[0], 400)
        os.rmdir(self.path("cgi-bin/newaccounts.txt"))
        os.rename(self.path("sent"), self.path("cgi-bin/newaccounts.txt"))
        self.assertEqual(register("Unlucky")[0], 200)
        self.assertEqual(self.requests("newaccounts.txt"),
                         b"Pending:pw\nPENDING:pw\nUnlucky:pw\n")


class SlowClientTest(Served):
    def test_a_request_has_a_deadline_however_it_trickles(self):
        self.httpd.request_seconds = 0.5
        half = self.connect()
        half.sendall(b"POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        short = self.connect()
        short.sendall(b"POST /register HTTP/1.0\r\nContent-Length: 100\r\n\r\nname=a&pa")
        # A byte every 50 ms: never idle for long, never done.
        trickle = self.connect()
        for byte in b"GET / HTTP/1.0\r\nX-Pad: " + b"a" * int(GUARD / 0.05):
            if select.select([trickle], [], [], 0.05)[0]:
                break
            try:
                trickle.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
        else:
            self.fail("the site kept a trickling request open")
        self.assertEqual(until_closed(trickle), b"")
        self.assertEqual(until_closed(half), b"")
        self.assertEqual(status(until_closed(short)), 408)
        self.assertEqual(self.requests("newaccounts.txt"), b"")

    def test_connections_beyond_the_caps_are_answered_503(self):
        self.httpd.connections_max = 3
        self.httpd.address_connections_max = 2
        # A connection the site took waits for its request; the site takes
        # them in the order they came.
        held = [self.connect("127.0.0.1"), self.connect("127.0.0.1")]
        self.assertEqual(status(until_closed(self.connect("127.0.0.1"))), 503)
        held.append(self.connect("127.0.0.2"))
        self.assertEqual(status(until_closed(self.connect("127.0.0.3"))), 503)
        # A held connection is served, and its place is free once it closes.
        held[0].sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(status(until_closed(held[0])), 200)
        self.assertEqual(status(self.raw(b"GET / HTTP/1.0\r\n\r\n", "127.0.0.3")), 200)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DescriptorLimitTest(Scratch):
    ATTACKERS = 1020

    def test_idle_half_sent_requests_at_1024_descriptors(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.ATTACKERS + 64
        if soft < need:
            if hard != resource.RLIM_INFINITY and hard < need:
                self.skipTest(f"this test needs {need} descriptors; the hard limit is {hard}")
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        os.mkdir(self.path("cgi-bin"))
        os.mkdir(self.path("pages"))
        log = open(self.path("site.log"), "wb")
        self.addCleanup(log.close)
        site = subprocess.Popen(
            [sys.executable, SITE, "--server", self.dir, "--pages", self.path("pages"),
             "--port", "0", "--request-seconds", "3"],
            stdout=subprocess.PIPE, stderr=log,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.addCleanup(site.wait)
        self.addCleanup(site.kill)
        self.addCleanup(site.stdout.close)
        port = int(re.match(rb"site: http://127\.0\.0\.1:(\d+)/", site.stdout.readline())[1])

        attackers = []
        for _ in range(self.ATTACKERS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
            self.addCleanup(sock.close)
            sock.sendall(b"POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30\r\n")
            attackers.append(sock)
        normal = socket.create_connection(("127.0.0.1", port), timeout=GUARD,
                                          source_address=("127.0.0.2", 0))
        self.addCleanup(normal.close)
        normal.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(status(until_closed(normal)), 200)

        # Until the last held request's deadline the site has nothing to do.
        cpu, wall = cpu_seconds(site.pid), time.monotonic()
        answers = [until_closed(sock) for sock in attackers]
        cpu, wall = cpu_seconds(site.pid) - cpu, time.monotonic() - wall
        self.assertLess(cpu, wall / 2 + 2 / os.sysconf("SC_CLK_TCK"),
                        f"the site used {cpu:.2f} s of CPU in {wall:.2f} s idle")
        self.assertTrue(all(status(a) in (503, None) for a in answers))
        self.assertIn(503, [status(a) for a in answers])


if __name__ == "__main__":
    unittest.main()
