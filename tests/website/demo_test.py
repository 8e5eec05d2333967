#!/usr/bin/env python3
"""make demo's script, stopped as Ctrl-C stops it and as kill does: it
serves the site, and then nothing of it is left running, its scratch folder
is gone and the example server is as it was.

usage: demo_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TIMEOUT = 60


def snapshot(top):
    """Every file below top with its size and modification time."""
    found = {}
    for folder, _, files in os.walk(top):
        for name in files:
            st = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), top)] = (st.st_size, st.st_mtime_ns)
    return found


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def run_once(source, build, stop):
    """Starts the demo, loads its page and stops it with stop(pid); the
    failures seen."""
    example = os.path.join(source, "examples", "server")
    before = snapshot(example)
    env = dict(os.environ, DEMO_PORT="0")
    # A file, not a pipe: a process left behind would hold a pipe open.
    log = tempfile.TemporaryFile()
    demo = subprocess.Popen(["bash", os.path.join(source, "scripts", "demo.sh"), build],
                            stdout=log, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)

    def output():
        log.seek(0)
        return log.read().decode("utf-8", "replace")

    deadline = time.monotonic() + TIMEOUT
    served = False
    try:
        while "Ctrl-C" not in output():
            if time.monotonic() > deadline or demo.poll() is not None:
                if group_alive(demo.pid):
                    os.killpg(demo.pid, signal.SIGKILL)
                return ["the demo did not start:\n" + output()]
            time.sleep(0.1)
        text = output()
        url = re.search(r"demo: open (http://127\.0\.0\.1:\d+/)", text)[1]
        scratch = os.path.dirname(re.search(r"The server's folder is (\S+)\.", text)[1])
        with urllib.request.urlopen(url, timeout=10) as page:
            served = page.status == 200 and b"Register" in page.read()
        stop(demo.pid)
        demo.wait(timeout=TIMEOUT)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    failures = []
    if not served:
        failures.append("the site's page was not served")
    deadline = time.monotonic() + 5
    while group_alive(demo.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if group_alive(demo.pid):
        failures.append("processes of the demo are still running")
        os.killpg(demo.pid, signal.SIGKILL)
    if os.path.exists(scratch):
        failures.append(f"{scratch} is still there")
    if "demo: stopped" not in output():
        failures.append("the demo did not say it stopped:\n" + output())
    if snapshot(example) != before:
        failures.append("examples/server changed")
    log.close()
    return failures


def main():
    source, build = sys.argv[1], sys.argv[2]
    stops = {
        # Ctrl-C: SIGINT to every process of the terminal's group.
        "Ctrl-C": lambda pid: os.killpg(pid, signal.SIGINT),
        "kill": lambda pid: os.kill(pid, signal.SIGTERM),
    }
    failed = False
    for how, stop in stops.items():
        failures = run_once(source, build, stop)
        for failure in failures:
            print(f"FAILED ({how}): {failure}", file=sys.stderr)
        if not failures:
            print(f"ok: the demo served its page and stopped whole on {how}")
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
