#!/usr/bin/env python3
"""Runs a command in a process group of its own that holds the terminal,
and exits with its status.

Ctrl-C goes to the terminal's foreground process group. Under make that
group is make's too, and make dies of the signal whatever its recipe does;
in a group of its own the command alone hears it, so that a command that
ends cleanly on Ctrl-C leaves make a status of 0. Without a terminal, or
from the background, the command simply runs in place.

usage: foreground.py COMMAND [ARG...]
"""

import os
import signal
import sys


def holds_terminal():
    try:
        return os.tcgetpgrp(0) == os.getpgrp()
    except OSError:
        return False


def give_terminal(pgid):
    # A group that is not the foreground one may take the terminal only
    # with SIGTTOU ignored.
    old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(0, pgid)
    finally:
        signal.signal(signal.SIGTTOU, old)


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    # What exec keeps: Python ignores SIGPIPE, the command must not.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if not holds_terminal():
        os.execvp(command[0], command)
    own = os.getpgrp()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        try:
            give_terminal(os.getpgrp())
        except OSError:
            pass  # then it runs without Ctrl-C of its own
        os.execvp(command[0], command)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child has already done it, or exec'd
    # Signals meant for the whole demo that reach only this process (make
    # sends SIGTERM to its own child) go on to the command's group.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _: os.killpg(pid, s))
    _, status = os.waitpid(pid, 0)
    give_terminal(own)
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
