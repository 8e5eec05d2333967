#!/usr/bin/env python3
"""The integrating guide's table of installed headers names the headers
that cmake/install.cmake installs, each once, and no other.

usage: installedheaders_test.py SOURCE_DIR [unittest options]
"""

import os
import re
import sys
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def installed():
    """Each header that an install(FILES ...) puts below the include
    folder, by the path a server includes it with."""
    headers = []
    for body in re.findall(r"install\(FILES(.*?)\)", read("cmake/install.cmake"), re.S):
        words = body.split()
        if "DESTINATION" not in words:
            continue
        at = words.index("DESTINATION")
        folder = words[at + 1]
        prefix = "${CMAKE_INSTALL_INCLUDEDIR}"
        if not folder.startswith(prefix):
            continue
        folder = folder[len(prefix):].strip("/")
        headers += [folder + "/" + os.path.basename(w) for w in words[:at] if w.endswith(".h")]
    return headers


def listed():
    """The first column of the table under "### The installed headers"."""
    guide = read("docs/integrating.md")
    section = guide.split("### The installed headers\n", 1)[1].split("\n#", 1)[0]
    return re.findall(r"^\| `([^`]+)` \|", section, re.M)


class InstalledHeadersTest(unittest.TestCase):
    def test_the_guide_lists_what_is_installed(self):
        headers = installed()
        self.assertIn("accountstore/host/host.h", headers)
        self.assertIn("jstrings/jstrings.h", headers)
        rows = listed()
        self.assertEqual(len(rows), len(set(rows)), "a header listed twice")
        self.assertEqual(sorted(rows), sorted(headers))


if __name__ == "__main__":
    unittest.main()
