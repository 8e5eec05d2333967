#!/usr/bin/env python3
"""tools/apply-kept-changes.py on the kept journal of an older list: a start
keeps it and applies none of its drops and changes; the tool carries over
those the list can take, and the next start applies them.

usage: keptchanges_test.py SOURCE_DIR MINIMALHOST [unittest options]
"""

import fcntl
import glob
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE, HOST = sys.argv.pop(1), sys.argv.pop(1)
TOOL = os.path.join(SOURCE, "tools", "apply-kept-changes.py")


def packed(text):
    return bytes([32 + len(text)]) + text


def line(name, password, number, flags=0):
    return (packed(name) + packed(password) + bytes([32 + flags]) +
            bytes([32 + (number >> 14), 32 + ((number >> 7) & 127), 32 + (number & 127)]))


def record(payload):
    crc = zlib.crc32(payload)
    crc = (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF
    return struct.pack("<II", len(payload), crc) + payload


def entries(listed):
    """(name, password, flags, number) of each list line."""
    out = []
    for text in listed.split(b"\n"):
        name = text[1:1 + text[0] - 32]
        rest = text[1 + len(name):]
        password = rest[1:1 + rest[0] - 32]
        tail = rest[1 + len(password):]
        number = ((tail[1] - 32) << 14) | ((tail[2] - 32) << 7) | (tail[3] - 32)
        out.append((name, password, tail[0] - 32, number))
    return out


class KeptChangesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="keptchanges-test.")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.mkdir(self.path("accounts"))
        os.mkdir(self.path("cgi-bin"))
        with open(self.path("accountslist.txt"), "wb") as f:
            f.write(b"\n".join([line(b"alice", b"a", 1), line(b"bob", b"b", 2),
                                line(b"carol", b"c", 3)]))
        # A restored list beside the journal of a later one: its head names
        # another list.
        with open(self.path("accountslist.txt.journal"), "wb") as f:
            f.write(record(b"L" + struct.pack("<QI", 12345, 678)) +
                    record(b"D" + line(b"bob", b"b", 2)) +
                    record(b"C" + line(b"carol", b"c", 3) + line(b"carol", b"n3w", 3, 16)) +
                    record(b"C" + line(b"carol", b"n3w", 3, 16) + line(b"Carol", b"n3w", 3, 16)) +
                    record(b"D" + line(b"dave", b"d", 4)) +
                    record(b"C" + line(b"erin", b"e", 5) + line(b"erin", b"x", 5)))

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        done = subprocess.run([HOST, self.dir], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr

    def tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args, self.dir, self.kept],
                              capture_output=True, text=True, timeout=60)

    def listed(self):
        with open(self.path("accountslist.txt"), "rb") as f:
            return [e for e in entries(f.read()) if e[0] != b"hero"]

    def test_the_drops_and_changes_a_start_kept_apply_after_the_tool(self):
        log = self.start()
        kept = glob.glob(self.path("accountslist.txt.journal.*"))
        self.assertEqual(len(kept), 1, log)
        self.kept = kept[0]
        before = [(b"alice", b"a", 0, 1), (b"bob", b"b", 0, 2), (b"carol", b"c", 0, 3)]
        self.assertEqual(self.listed(), before, "a start applies no change of another list")

        dry = self.tool("--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(dry.stdout.splitlines(), [
            'drop "bob" (accounts/acc2.txt)',
            'change "carol" (accounts/acc3.txt): password, blocked set',
            'change "carol" (accounts/acc3.txt): name "Carol"',
            'drop "dave" (accounts/acc4.txt) (in the list already)',
            'change "erin" (accounts/acc5.txt): password (no entry has its line now: left out)',
            "3 of them to apply"])
        self.assertNotIn("n3w", dry.stdout)
        self.assertFalse(os.path.exists(self.path("accountslist.txt.journal")))

        with open(self.path("accounts.lock"), "r+b") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held = self.tool()
        self.assertEqual(held.returncode, 1)
        self.assertIn("stop it first", held.stderr)
        self.assertFalse(os.path.exists(self.path("accountslist.txt.journal")))

        if os.geteuid() == 0:
            # A journal of root's would be one the server cannot read.
            os.chown(self.path("accountslist.txt"), 12345, -1)
            other = self.tool()
            os.chown(self.path("accountslist.txt"), 0, -1)
            self.assertEqual(other.returncode, 1)
            self.assertIn("run it as the server's user", other.stderr)
            self.assertFalse(os.path.exists(self.path("accountslist.txt.journal")))

        done = self.tool()
        self.assertEqual(done.returncode, 0, done.stderr)
        again = self.tool()
        self.assertEqual(again.returncode, 1)
        self.assertIn("start and stop the server once", again.stderr)

        self.assertEqual(self.start(), "", "the start applies every record it is given")
        self.assertEqual(self.listed(), [(b"alice", b"a", 0, 1), (b"Carol", b"n3w", 16, 3)])
        self.assertFalse(os.path.exists(self.path("accountslist.txt.journal")))
        self.assertEqual(glob.glob(self.path("accountslist.txt.journal.*")), [self.kept])


if __name__ == "__main__":
    unittest.main()
