#!/usr/bin/env python3
"""The README's minimal host on a new server directory: a second run finds
the player the first one registered, with the kills it saved, and leaves a
directory that accountcheck finds healthy.

usage: minimalhost_test.py MINIMALHOST ACCOUNTCHECK [unittest options]
"""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST, ACCOUNTCHECK = sys.argv.pop(1), sys.argv.pop(1)


class MinimalHostTest(unittest.TestCase):
    def setUp(self):
        self.dir = self.new_directory()

    def new_directory(self):
        tmp = tempfile.TemporaryDirectory(prefix="minimalhost-test.")
        self.addCleanup(tmp.cleanup)
        # What an operator makes before the first start.
        os.mkdir(os.path.join(tmp.name, "accounts"))
        os.mkdir(os.path.join(tmp.name, "cgi-bin"))
        return tmp.name

    def run_host(self):
        done = subprocess.run([HOST, self.dir], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "", "the store logged something")
        return done.stdout

    def test_a_restart_finds_the_player_and_what_it_saved(self):
        self.assertEqual(self.run_host(), "hero has 1 kills\n")
        # The same request again: the name is taken, the account as saved.
        self.assertEqual(self.run_host(), "hero has 2 kills\n")
        with open(os.path.join(self.dir, "cgi-bin", "names.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hero")
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "cgi-bin"))), ["names.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "accountslist.txt.journal")),
                         "StopAccountWriter leaves no journal")

        check = subprocess.run([ACCOUNTCHECK, "--dir", self.dir, "--json"],
                               capture_output=True, text=True, timeout=120)
        report = json.loads(check.stdout)
        self.assertEqual((report["entries"], report["account_files"]), (1, 1), check.stdout)
        # Host and site are one user here: the one warning that says so is all.
        self.assertEqual((check.returncode, report["status"]), (1, "warning"), check.stdout)
        self.assertEqual([f["kind"] for f in report["findings"]], ["shared-user"], check.stdout)

    def test_it_refuses_a_directory_it_cannot_start_on(self):
        def without_accounts():
            os.rmdir(os.path.join(self.dir, "accounts"))

        def held_by_another_server():
            lock = open(os.path.join(self.dir, "accounts.lock"), "wb")
            self.addCleanup(lock.close)
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

        def paths():
            return sorted(os.path.join(top, name) for top, dirs, files in os.walk(self.dir)
                          for name in dirs + files)

        for prepare in (without_accounts, held_by_another_server):
            with self.subTest(prepare.__name__):
                self.dir = self.new_directory()
                prepare()
                before = paths()
                done = subprocess.run([HOST, self.dir], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "", "it went on past the start")
                self.assertEqual(paths(), before, "it wrote into the directory")


if __name__ == "__main__":
    unittest.main()
