#!/usr/bin/env python3
"""The README's minimal host on a new server directory: a second run finds
the player the first one registered, with the kills it saved, and leaves a
directory that accountcheck finds healthy.

usage: minimalhost_test.py MINIMALHOST ACCOUNTCHECK [unittest options]
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST, ACCOUNTCHECK = sys.argv.pop(1), sys.argv.pop(1)


class MinimalHostTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="minimalhost-test.")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        # What an operator makes before the first start.
        os.mkdir(os.path.join(self.dir, "accounts"))
        os.mkdir(os.path.join(self.dir, "cgi-bin"))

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


if __name__ == "__main__":
    unittest.main()
