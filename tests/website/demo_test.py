#!/usr/bin/env python3
"""make demo's script, stopped as Ctrl-C stops it and as kill does: it
serves the site, and then nothing of it is left running, its scratch folder
is gone and the example server is as it was. `make demo` on a terminal,
stopped by a typed Ctrl-C, ends with status 0 and no error line of make's;
`make run` writes only the page, with a hint on a terminal. As root,
`make demo` takes a registration and leaves no password file that the web
site's user or every user can read.

usage: demo_test.py SOURCE_DIR BUILD_DIR
"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

TIMEOUT = 60
# The demo's users as root: the server's, the web site's and their shared group.
SERVER_ID, WEB_ID, SHARED_GID = 4242, 4244, 4343

# Run as the web site's user: opens each path given, and says of each
# whether it could.
TRY_OPEN = """
import sys
for path in sys.argv[1:]:
    try:
        open(path, "rb").close()
        print("opened", path)
    except OSError as e:
        print("refused", path, e.strerror)
"""


def snapshot(top):
    """Every file below top with its size and modification time."""
    found = {}
    for folder, _, files in os.walk(top):
        for name in files:
            st = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), top)] = (st.st_size, st.st_mtime_ns)
    return found


class Script:
    """scripts/demo.sh in a session of its own, its output in a file: a
    process left behind would hold a pipe open."""

    def __init__(self, source, build, env):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["bash", os.path.join(source, "scripts", "demo.sh"), build], stdout=self.log,
            stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.pid = self.process.pid

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def poll(self):
        return self.process.poll()

    def close(self):
        self.log.close()


class MakeOnTerminal:
    """make demo on a pseudo-terminal of its own, as from a shell: Ctrl-C
    is the byte the terminal turns into SIGINT for its foreground group.
    The release programs are this build's (`-o release`)."""

    def __init__(self, source, build, env):
        self.top = tempfile.mkdtemp(prefix="demo-make.")
        # As root the demo's programs run as other users, through this folder.
        os.chmod(self.top, 0o711)
        os.symlink(build, os.path.join(self.top, "release"))
        argv = ["make", "-o", "release", "demo", "BUILD=" + self.top]
        # Not the jobserver of a make that runs these tests.
        env = {k: v for k, v in env.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            os.chdir(source)
            os.execvpe(argv[0], argv, env)
        self.status = None
        self.text = b""
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = os.read(self.terminal, 4096)
            except OSError:
                return  # every process of the terminal has closed it
            if not data:
                return
            with self.lock:
                self.text += data

    def output(self):
        with self.lock:
            return self.text.decode("utf-8", "replace")

    def type_ctrl_c(self):
        os.write(self.terminal, b"\x03")

    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def close(self):
        os.close(self.terminal)
        os.unlink(os.path.join(self.top, "release"))
        os.rmdir(self.top)


def session(sid):
    """The live processes of session sid (a zombie has ended)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                found.append(int(entry))
    return found


def kill_session(sid):
    for pid in session(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def register_and_check(url, server):
    """As root: registers an account through the demo's site, waits for the
    server to take it, and then finds no password file that the web site's
    user or every user could read. The failures seen."""
    body = urllib.parse.urlencode({"name": "Demoplayer", "password": "demo pw"}).encode()
    with urllib.request.urlopen(url + "register", body, timeout=10) as page:
        if b"requested" not in page.read():
            return ["the site did not take the registration"]
    log = os.path.join(os.path.dirname(server), "gameloop.log")
    deadline = time.monotonic() + TIMEOUT
    while True:
        with open(log, "rb") as f:
            found = re.search(rb"^new account Demoplayer (accounts/acc\d+\.txt)$", f.read(), re.M)
        if found:
            break
        if time.monotonic() > deadline:
            return ["the server did not take the registration:\n" + open(log).read()]
        time.sleep(0.1)
    accounts = os.path.join(server, "accounts")
    paths = [os.path.join(server, name) for name in os.listdir(server)
             if name.startswith("accountslist.txt")]
    paths += [os.path.join(accounts, name) for name in os.listdir(accounts)]
    failures = []
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    if os.path.join(server, found[1].decode()) not in paths:
        failures.append(f"no {found[1].decode()} for the new account")
    for path in paths:
        st = os.lstat(path)
        mode = st.st_mode & 0o7777
        if (st.st_uid != SERVER_ID or mode & 0o007
                or (st.st_gid == SHARED_GID and mode & 0o070)):
            failures.append(f"{path}: uid {st.st_uid}, gid {st.st_gid}, mode {mode:04o}")
    tried = subprocess.run(["setpriv", f"--reuid={WEB_ID}", f"--regid={WEB_ID}",
                            f"--groups={SHARED_GID}", python, "-c", TRY_OPEN] + paths,
                           capture_output=True, text=True, timeout=TIMEOUT)
    refused = {line.split(" ", 2)[1] for line in tried.stdout.splitlines()
               if line.startswith("refused ")}
    for path in paths:
        if path not in refused:
            failures.append(f"the web site's user is not refused {path}:\n{tried.stdout}"
                            f"{tried.stderr}")
    return failures


def run_once(source, build, launch, stop, status, register=False):
    """Starts the demo with launch, loads its page and stops it with
    stop(demo); the failures seen. status: the exit status it must end
    with, or None."""
    example = os.path.join(source, "examples", "server")
    before = snapshot(example)
    env = dict(os.environ, DEMO_PORT="0")
    demo = launch(source, build, env)
    output = demo.output

    deadline = time.monotonic() + TIMEOUT
    served = False
    try:
        while "Ctrl-C" not in output():
            if time.monotonic() > deadline or demo.poll() is not None:
                kill_session(demo.pid)
                return ["the demo did not start:\n" + output()]
            time.sleep(0.1)
        text = output()
        url = re.search(r"demo: open (http://127\.0\.0\.1:\d+/)", text)[1]
        scratch = os.path.dirname(re.search(r"The server's folder is (\S+)\.", text)[1])
        with urllib.request.urlopen(url, timeout=10) as page:
            served = page.status == 200 and b"Register" in page.read()
        if register:
            checked = register_and_check(url, os.path.join(scratch, "server"))
        stop(demo)
        deadline = time.monotonic() + TIMEOUT
        while demo.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        if demo.poll() is None:
            kill_session(demo.pid)
            while demo.poll() is None:
                time.sleep(0.1)
    failures = []
    if not served:
        failures.append("the site's page was not served")
    if register:
        failures += checked
    if status is not None and demo.poll() != status:
        failures.append(f"it ended with status {demo.poll()}, not {status}:\n" + output())
    # A terminal's own processes are in other groups of its session.
    deadline = time.monotonic() + 5
    while session(demo.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if session(demo.pid):
        failures.append("processes of the demo are still running")
        kill_session(demo.pid)
    if os.path.exists(scratch):
        failures.append(f"{scratch} is still there")
    if "demo: stopped" not in output():
        failures.append("the demo did not say it stopped:\n" + output())
    if "make: ***" in output():
        failures.append("make reported an error:\n" + output())
    if snapshot(example) != before:
        failures.append("examples/server changed")
    demo.close()
    return failures


def make_run(source, build):
    """`make run`: redirected, only the page that stats writes; on a
    terminal, the page and then the hint. The failures seen."""
    top = tempfile.mkdtemp(prefix="run-make.")
    os.symlink(build, os.path.join(top, "release"))
    argv = ["make", "-o", "release", "run", "BUILD=" + top]
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    failures = []
    try:
        page = subprocess.run([os.path.join(build, "stats", "stats"), "--dir",
                               os.path.join(source, "examples", "server"), "Kills"],
                              capture_output=True, check=True).stdout
        redirected = subprocess.run(argv, capture_output=True, env=env, cwd=source,
                                    timeout=TIMEOUT)
        if redirected.returncode != 0 or redirected.stdout != page or redirected.stderr:
            failures.append(f"redirected: status {redirected.returncode}, "
                            f"{len(redirected.stdout)} bytes of {len(page)} on standard output, "
                            f"standard error {redirected.stderr!r}")
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(source)
            os.execvpe(argv[0], argv, env)
        text = b""
        while True:
            ready, _, _ = select.select([terminal], [], [], TIMEOUT)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                break
            try:
                data = os.read(terminal, 65536)
            except OSError:
                break
            if not data:
                break
            text += data
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        # The terminal writes each newline as CR LF.
        text = text.replace(b"\r\n", b"\n")
        hint = b"run: make run > page.html to open it in a browser\n"
        if os.waitstatus_to_exitcode(status) != 0 or text != page + hint:
            failures.append(f"on a terminal: status {os.waitstatus_to_exitcode(status)}, "
                            f"ending {text[-120:]!r}")
    finally:
        os.unlink(os.path.join(top, "release"))
        os.rmdir(top)
    return failures


def main():
    source, build = sys.argv[1], sys.argv[2]
    runs = {
        # Ctrl-C: SIGINT to every process of the terminal's group.
        "Ctrl-C": (Script, lambda demo: os.killpg(demo.pid, signal.SIGINT), 0),
        "kill": (Script, lambda demo: os.kill(demo.pid, signal.SIGTERM), None),
        "Ctrl-C on make demo": (MakeOnTerminal, MakeOnTerminal.type_ctrl_c, 0),
    }
    # Only root can run the demo as two users.
    two_users = os.geteuid() == 0
    if not two_users:
        print("skipped: the demo as two users needs root")
    failed = False
    for how, (launch, stop, status) in runs.items():
        register = two_users and launch is MakeOnTerminal
        failures = run_once(source, build, launch, stop, status, register)
        for failure in failures:
            print(f"FAILED ({how}): {failure}", file=sys.stderr)
        if not failures:
            print(f"ok: the demo served its page and stopped whole on {how}")
            if register:
                print("ok: after a registration, no password file of the demo is readable "
                      "by the web site's user or by others")
        failed = failed or bool(failures)
    failures = make_run(source, build)
    for failure in failures:
        print(f"FAILED (make run): {failure}", file=sys.stderr)
    if not failures:
        print("ok: make run writes only the page, and a hint on a terminal")
    return 1 if (failed or failures) else 0


if __name__ == "__main__":
    sys.exit(main())
