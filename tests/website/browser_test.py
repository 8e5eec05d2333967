#!/usr/bin/env python3
"""The reference web site beside a serving game loop, driven by a real
headless Chromium over its DevTools pipe: a player registers, is refused a
taken name, warps, and finds the new row on the ranking page. As root, the
server and the site run as two users in the operating guide's layout, so a
request file the server cannot read stalls the registration.

usage: browser_test.py --gameloop BIN --stats BIN --site SITE.PY --example DIR
Exit 0 when it passed, 77 when it was skipped (no browser, not under CI),
1 when it failed.
"""

import argparse
import html
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
TIMEOUT = 60


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)
    print(f"ok: {what}", flush=True)


def find_chromium():
    for var in ("CHROMIUM_BIN", "CHROME_BIN"):
        path = os.environ.get(var)
        if path and os.access(path, os.X_OK):
            return path
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    """One page of a headless Chromium, spoken to over --remote-debugging-pipe:
    NUL-terminated JSON messages, commands on its fd 3, answers on its fd 4."""

    def __init__(self, chromium, profile):
        commands_r, self.commands = os.pipe()
        self.answers, answers_w = os.pipe()

        def child_fds():
            # dup2 onto another number clears close-on-exec.
            inn, out = os.dup(commands_r), os.dup(answers_w)
            os.dup2(inn, 3)
            os.dup2(out, 4)

        argv = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        self.process = subprocess.Popen(argv + ["about:blank"], close_fds=False,
                                        preexec_fn=child_fds, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_r)
        os.close(answers_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")

    def message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise Failure("the browser did not answer in time")
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                raise Failure("the browser went away")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, until_event=None):
        """Sends a command; returns its result, after the event named
        until_event when one is named."""
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            command["sessionId"] = self.session
        os.write(self.commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        result, seen = None, until_event is None
        while result is None or not seen:
            m = self.message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise Failure(f"{method}: {m['error']}")
                result = m["result"]
            elif m.get("method") == until_event:
                seen = True
        return result

    def evaluate(self, expression, until_event=None):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                      until_event)
        if "exceptionDetails" in r:
            raise Failure(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", {"url": url}, "Page.loadEventFired")

    def submit(self, fields, button):
        """Types the fields into the page's form and clicks the button, as a
        player does; returns once the answer page has loaded."""
        for element, value in fields.items():
            self.evaluate(f"document.getElementById({json.dumps(element)}).value = "
                          f"{json.dumps(value)}")
        self.evaluate(f"setTimeout(() => document.getElementById({json.dumps(button)}).click())",
                      "Page.loadEventFired")

    def outcome(self):
        return self.evaluate("(e => e ? [e.className, e.textContent, e.innerHTML] : null)"
                             "(document.getElementById('outcome'))")

    def close(self):
        try:
            os.write(self.commands, json.dumps({"id": 0, "method": "Browser.close"}).encode()
                     + b"\0")
            self.process.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)


class Lines:
    """A child's standard output, read as lines without blocking."""

    def __init__(self, process):
        self.process = process
        self.rest = b""

    def wait_for(self, pattern, what):
        deadline = time.monotonic() + TIMEOUT
        regex = re.compile(pattern)
        while True:
            while b"\n" in self.rest:
                line, self.rest = self.rest.split(b"\n", 1)
                found = regex.search(line.decode("utf-8", "replace"))
                if found:
                    return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no {what} in time")
            if select.select([self.process.stdout], [], [], left)[0]:
                chunk = os.read(self.process.stdout.fileno(), 1 << 16)
                if not chunk:
                    raise Failure(f"the process ended before {what}")
                self.rest += chunk


def wait_until(test, what):
    deadline = time.monotonic() + TIMEOUT
    while not test():
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {TIMEOUT} s")
        time.sleep(0.1)


def file_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def foreign_site(target):
    """Another origin (another port) serving a page whose form registers
    through the site at target: what a hostile page would send."""
    form = (f"<!DOCTYPE html><form method=\"post\" action=\"{html.escape(target)}register\">"
            "<input id=\"name\" name=\"name\"><input id=\"password\" name=\"password\">"
            "<button id=\"register\" type=\"submit\">Go</button></form>").encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(form)))
            self.end_headers()
            self.wfile.write(form)

        def log_message(self, format, *args):
            pass

    # Threads that nothing waits for: the browser may hold a socket open
    # that it never sends on.
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    httpd.block_on_close = False
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    return httpd


# The operating guide's two users and the group they share, as numeric ids
# that need no entry in the user database.
SERVER_ID, WEB_ID, SHARED_GID = 4242, 4244, 4343


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={SHARED_GID}"]


def lay_out(server, pages):
    """The owners and modes of the operating guide's "Users, groups and
    modes" on the copied server: its folder 0710 in the shared group, the
    files the server's with nothing for others, accounts/ 0750, cgi-bin the
    web site's, in the shared group, 2770."""
    for folder, dirs, files in os.walk(server):
        for name in dirs + files:
            os.lchown(os.path.join(folder, name), SERVER_ID, SERVER_ID)
        for name in files:
            path = os.path.join(folder, name)
            os.chmod(path, os.stat(path).st_mode & 0o770)
    os.chown(server, SERVER_ID, SHARED_GID)
    os.chmod(server, 0o710)
    os.chmod(os.path.join(server, "accounts"), 0o750)
    cgi = os.path.join(server, "cgi-bin")
    os.chown(cgi, WEB_ID, SHARED_GID)
    os.chmod(cgi, 0o2770)
    os.chown(os.path.join(cgi, "names.txt"), SERVER_ID, SHARED_GID)
    os.chmod(os.path.join(cgi, "names.txt"), 0o640)
    os.chown(pages, SERVER_ID, SERVER_ID)


def runs_as(process, uid, what):
    with open(f"/proc/{process.pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    ids = [fields["Uid"].split(), fields["Gid"].split(), fields["Groups"].split()]
    check(ids == [[str(uid)] * 4, [str(uid)] * 4, [str(SHARED_GID)]],
          f"{what} runs as uid {uid}, gid {uid}, groups {SHARED_GID}: {ids}")


def run(args, chromium, scratch):
    server = os.path.join(scratch, "server")
    pages = os.path.join(scratch, "pages")
    shutil.copytree(args.example, server)
    os.mkdir(pages)
    cgi = os.path.join(server, "cgi-bin")
    # Only root can run the server and the web site as two other users.
    two_users = os.geteuid() == 0
    if two_users:
        os.chmod(scratch, 0o711)
        lay_out(server, pages)
        as_server, as_web = as_user(SERVER_ID), as_user(WEB_ID)
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    else:
        os.chmod(cgi, 0o2770)
        as_server, as_web, python = [], [], sys.executable

    children = []
    try:
        loop = subprocess.Popen(as_server + [args.gameloop, "--dir", server, "--tick-ms", "50"],
                                stdout=subprocess.PIPE)
        children.append(loop)
        loop_out = Lines(loop)
        loop_out.wait_for(r"^serving ", "start of the game loop")
        if two_users:
            runs_as(loop, SERVER_ID, "the game loop")

        site = subprocess.Popen(as_web + [python, args.site, "--server", server, "--pages", pages,
                                          "--port", "0"], stdout=subprocess.PIPE)
        children.append(site)
        url = Lines(site).wait_for(r"^site: (http://127\.0\.0\.1:\d+/)$", "URL of the site")[1]
        if two_users:
            runs_as(site, WEB_ID, "the web site")

        browser = Browser(chromium, os.path.join(scratch, "profile"))
        try:
            browser.open(url)
            browser.submit({"name": "Newcomer", "password": "pw 1"}, "register")
            outcome = browser.outcome()
            check(outcome and outcome[0] == "done", f"the registration is accepted: {outcome}")
            number = loop_out.wait_for(r"^new account Newcomer (accounts/acc\d+\.txt)$",
                                       "registration in the registry")[1]
            print(f"ok: Newcomer is in the registry with {number}", flush=True)
            names = os.path.join(cgi, "names.txt")
            wait_until(lambda: b"newcomer" in file_bytes(names).split(b"\n"), "names.txt lists it")

            browser.open(url)
            browser.submit({"name": "NEWCOMER", "password": "other"}, "register")
            outcome = browser.outcome()
            check(outcome and outcome[0] == "refused" and "taken" in outcome[1],
                  f"the name is refused in another case once names.txt lists it: {outcome}")

            browser.open(url)
            browser.submit({"name": "Second", "password": "a:b"}, "register")
            outcome = browser.outcome()
            check(outcome and outcome[0] == "refused" and "':'" in outcome[1],
                  f"a password no warp request could carry is refused: {outcome}")

            browser.open(url)
            browser.submit({"name": "<b>Bold</b>&", "password": "pw"}, "register")
            outcome = browser.outcome()
            check(outcome and outcome[0] == "done" and "<b>Bold</b>&" in outcome[1]
                  and "<b>" not in outcome[2], f"a name with markup is shown as text: {outcome}")
            loop_out.wait_for(r"^new account " + re.escape("<b>Bold</b>&") + r" accounts/",
                              "registration of the name with markup")

            foreign = foreign_site(url)
            try:
                browser.open(f"http://127.0.0.1:{foreign.server_address[1]}/")
                browser.submit({"name": "Foreign", "password": "pw"}, "register")
                outcome = browser.outcome()
            finally:
                foreign.shutdown()
                foreign.server_close()
            check(outcome and outcome[0] == "refused" and "another site" in outcome[1]
                  and b"Foreign" not in file_bytes(os.path.join(cgi, "newaccounts.txt")),
                  f"a form on another origin registers nothing: {outcome}")

            account = os.path.join(server, number)
            check(b"onlinestartlocal.quorl" not in file_bytes(account),
                  "a new account is not at the start level yet")
            browser.open(url + "account")
            browser.submit({"name": "Newcomer", "password": "pw 1"}, "send")
            outcome = browser.outcome()
            check(outcome and outcome[0] == "done", f"the warp is accepted: {outcome}")
            wait_until(lambda: b"onlinestartlocal.quorl" in file_bytes(account),
                       "the warp to the start is applied to the account file")
            print("ok: the warp is applied", flush=True)

            ranked = subprocess.run(as_server + [args.stats, "--dir", server, "--all", pages],
                                    stdout=subprocess.DEVNULL)
            check(ranked.returncode == 0, "stats --all writes the pages")
            browser.open(url + "rankings/")
            link = browser.evaluate("[...document.links].filter(a => a.textContent == 'Power')"
                                    ".map(a => a.href)[0]")
            check(bool(link), f"the index links to the Power page: {link}")
            browser.open(link)
            rows = browser.evaluate("[...document.querySelectorAll('tr')]"
                                    ".map(r => [...r.cells].map(c => c.textContent))")
            check(any("Newcomer" in cells for cells in rows),
                  f"the new player's row is on the ranking page ({len(rows)} rows)")
            # Its text, and no element of the name's markup in the cell.
            cells = browser.evaluate("[...document.querySelectorAll('td')]"
                                     ".filter(c => c.textContent.includes('Bold'))"
                                     ".map(c => [c.textContent, c.innerHTML])")
            check(cells == [["<b>Bold</b>&", "&lt;b&gt;Bold&lt;/b&gt;&amp;"]],
                  f"the name with markup has its row, escaped: {cells}")
        finally:
            browser.close()

        for child in reversed(children):
            child.terminate()
        check(site.wait(timeout=TIMEOUT) is not None, "the web site stops")
        check(loop.wait(timeout=TIMEOUT) == 0, "the game loop saves the list and stops")
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--gameloop", "--stats", "--site", "--example"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    chromium = find_chromium()
    if not chromium:
        why = "no chromium found on PATH, CHROMIUM_BIN or CHROME_BIN"
        if os.environ.get("CI"):
            print(f"FAILED: {why} under CI", file=sys.stderr)
            return 1
        print(f"skipped: {why}; install it (apt-get install chromium) to run this test",
              file=sys.stderr)
        return SKIP
    scratch = tempfile.mkdtemp(prefix="website-test.")
    try:
        run(args, chromium, scratch)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
