#!/usr/bin/env python3
"""scripts/check-layers.sh on a small tree whose includes all run
downward, then on the same tree with one include planted against the
layers, one case at a time; and on this source tree, whose every file must
be in a layer; and the integrating guide names the script's layers in the
script's order.

usage: checklayers_test.py SOURCE_DIR [unittest options]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
SCRIPT = os.path.join(SOURCE, "scripts", "check-layers.sh")

# Each file of every layer, including what it may: its own layer and the
# ones below, the host header by its bare name, and headers that are not
# in the tree (the system's, the build's).
CLEAN = {
    "jstrings/jstrings.h": ["<string>"],
    "jstrings/jstring.cpp": ["jstrings/jstrings.h"],
    "coreclasses/coreclasses.h": ["jstrings/jstrings.h"],
    "coreclasses/internal/ioresult.h": ["coreclasses/coreclasses.h"],
    "accountstore/host/host.h": ["coreclasses/coreclasses.h"],
    "accountstore/accountstore.h": ["host.h", "coreclasses/coreclasses.h"],
    "accountstore/internal/serverfiles.h": ["accountstore/accountstore.h",
                                            "coreclasses/internal/ioresult.h"],
    "accountstore/internal/serverfiles.cpp": ["accountstore/internal/serverfiles.h"],
    "accountstore/internal/registry.h": ["accountstore/internal/serverfiles.h"],
    "accountstore/internal/registry.cpp": ["accountstore/internal/registry.h"],
    "accountstore/internal/store.h": ["accountstore/internal/registry.h"],
    "accountstore/internal/store.cpp": ["accountstore/internal/store.h"],
    "accountstore/guilds.cpp": ["accountstore/internal/store.h", "accountstore/version.h"],
    "stats/player.h": ["accountstore/accountstore.h"],
    "plainhost/plainhost.h": ["accountstore/accountstore.h"],
    "readside/headreader.h": ["stats/player.h", "accountstore/internal/serverfiles.h"],
    "readside/headreader.cpp": ["readside/headreader.h"],
    "stats/ranking.h": ["readside/headreader.h"],
    "stats/ranking.cpp": ["stats/ranking.h", "stats/player.h"],
    "accountcheck/main.cpp": ["readside/headreader.h", "plainhost/plainhost.h",
                              "accountstore/internal/store.h"],
    "examples/rng.h": ["<random>"],
    "examples/gameloop.cpp": ["accountstore/accountstore.h", "plainhost/plainhost.h",
                              "examples/rng.h"],
    "bench/tick_bench.cpp": ["examples/rng.h", "accountstore/accountstore.h"],
    "tests/support/tempdir.h": ["<string>"],
    "tests/stats/ranking_test.cpp": ["stats/ranking.h", "accountstore/internal/store.h",
                                     "tests/support/tempdir.h"],
    # A build folder is not looked at.
    "build/test/generated.cpp": ["tests/support/tempdir.h"],
}

# (file, include, the end of the finding's line): each breaks one rule,
# but for the one with None.
PLANTED = [
    ("accountstore/internal/registry.cpp", "accountstore/internal/store.h",
     ": parts includes store"),
    ("accountstore/internal/serverfiles.cpp", "accountstore/internal/registry.h",
     ": formats includes parts"),
    ("accountstore/accountstore.h", "accountstore/internal/serverfiles.h",
     ": interface includes formats"),
    ("accountstore/host/host.h", "accountstore/accountstore.h", None),  # same layer
    ("coreclasses/coreclasses.h", "accountstore/accountstore.h",
     ": coreclasses includes interface"),
    ("jstrings/jstring.cpp", "coreclasses/coreclasses.h", ": jstrings includes coreclasses"),
    ("accountstore/internal/store.cpp", "stats/player.h", ": store includes host"),
    ("stats/player.h", "readside/headreader.h", ": host includes readside"),
    ("readside/headreader.cpp", "stats/ranking.h", ": readside includes programs"),
    ("accountcheck/main.cpp", "stats/ranking.h", ": a file of another of the programs"),
    ("accountstore/internal/store.cpp", "tests/support/tempdir.h", ": store includes outside"),
    ("examples/gameloop.cpp", "accountstore/internal/serverfiles.h", ", an internal header"),
    ("bench/tick_bench.cpp", "coreclasses/internal/ioresult.h", ", an internal header"),
]


def write_tree(root, files):
    for path, includes in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            for name in includes:
                f.write("#include %s\n" % (name if name.startswith("<") else '"%s"' % name))
            f.write("// %s\n" % path)


def run(root):
    result = subprocess.run(["bash", SCRIPT, root], capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="checklayers.")
        self.addCleanup(shutil.rmtree, self.root)

    def test_a_tree_whose_includes_run_downward_passes(self):
        write_tree(self.root, CLEAN)
        code, out, err = run(self.root)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("every include runs to its own layer or a lower one", out)

    def test_each_planted_include_is_found_where_it_is(self):
        for path, include, finding in PLANTED:
            with self.subTest(path=path, include=include):
                shutil.rmtree(self.root)
                files = dict(CLEAN)
                files[path] = files[path] + [include]
                write_tree(self.root, files)
                code, _, err = run(self.root)
                if finding is None:
                    self.assertEqual((code, err), (0, ""))
                    continue
                self.assertEqual(code, 1, err)
                line = len(files[path])
                self.assertEqual(err.splitlines(), [
                    "check-layers: %s:%d: includes %s%s" % (path, line, include, finding),
                    "check-layers: 1 finding(s)"])

    def test_a_file_in_no_layer_fails(self):
        files = dict(CLEAN)
        files["newlib/part.cpp"] = ["jstrings/jstrings.h"]
        write_tree(self.root, files)
        code, _, err = run(self.root)
        self.assertEqual(code, 1)
        self.assertIn("check-layers: newlib/part.cpp: in no layer", err)

    def test_every_file_of_this_tree_is_in_a_layer(self):
        # Its includes may still break the rules while parts move; the
        # table must name every file.
        code, _, err = run(SOURCE)
        self.assertNotIn("in no layer", err)
        self.assertIn(code, (0, 1), err)

    def test_the_guide_names_the_layers_in_their_order(self):
        with open(SCRIPT, encoding="utf-8") as f:
            layers = re.search(r'^LAYERS = """(.*?)"""', f.read(), re.S | re.M).group(1).split()
        with open(os.path.join(SOURCE, "docs", "integrating.md"), encoding="utf-8") as f:
            section = f.read().split("### The layers\n", 1)[1].split("\n#", 1)[0]
        named = [w for w in re.findall(r"`([a-z]+)`", section) if w in layers]
        self.assertEqual(named, layers)


if __name__ == "__main__":
    unittest.main()
