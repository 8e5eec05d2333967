#!/usr/bin/env python3
"""Every fenced block of README.md and docs/*.md is compiled and run, run
here, run by CI, or marked untested with the reason, by its info string;
docs/testing.md, "The guides", lists the kinds.

Each command of a `sh run` block runs with `bash -uo pipefail` in a
scratch root R: the paths /srv/, /var/, /etc/ and /tmp/ in it become
R/srv/... and /opt/game this source tree; it runs in a checkout of symlinks
to this tree whose build/test is the build, with the build's programs first
in PATH.
R/srv/game is a server that makeserver writes (100 accounts, seed 1); the
fixture `kept` adds a kept journal of another list, which drops the second
entry and changes the third's password and blocks it, and `findings` loses
accounts/acc5.txt and leaves the temporary of a killed save. Each command
must exit 0, or N after a `# exits N` comment.

usage: docblocks_test.py SOURCE_DIR BUILD_DIR [unittest options]
"""

import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE, BUILD = (os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1)))
PROGRAM_DIRS = [os.path.join(BUILD, d) for d in ("stats", "accountcheck", "accountbackup", "examples")]
KEPT_NAME = "accountslist.txt.journal.20261224T130500Z"
WEB_UID, SHARED_GID = 4244, 4343
FENCE = re.compile(r"^( *)```(.*)$")


class Block:
    def __init__(self, doc, line, info, text):
        self.doc, self.line, self.info, self.text = doc, line, info.strip(), text

    def where(self):
        return "%s:%d (```%s)" % (os.path.relpath(self.doc, SOURCE), self.line, self.info)


def blocks(path):
    """The fenced blocks of a Markdown file, their lines unindented by their fence's."""
    found, inside = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            fence = FENCE.match(line)
            if inside is None:
                if fence:
                    inside = (number, fence.group(1), fence.group(2), [])
                continue
            if fence and fence.group(2) == "" and len(fence.group(1)) == len(inside[1]):
                found.append(Block(path, inside[0], inside[2], "\n".join(inside[3])))
                inside = None
            else:
                inside[3].append(line[len(inside[1]):] if line.startswith(inside[1]) else line)
    if inside is not None:
        raise AssertionError("%s:%d: a block that is never closed" % (path, inside[0]))
    return found


def documents():
    return [os.path.join(SOURCE, "README.md")] + sorted(
        glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def commands(text, statuses=False):
    """The commands of a shell block: comments dropped, continued lines
    joined; with statuses, each with the status a `# exits N` comment gives
    it (0 without one)."""
    out, pending = [], ""
    for line in text.split("\n"):
        line = line.rstrip()
        if pending:
            line = pending + " " + line.strip()
            pending = ""
        if line.endswith("\\"):
            pending = line[:-1].rstrip()
            continue
        status = re.search(r"(?:^|\s)#\s*exits (\d+)", line)
        line = re.sub(r"(^|\s)#.*$", "", line).strip()
        if line:
            line = re.sub(r"\s+", " ", line)
            out.append((line, int(status.group(1)) if status else 0) if statuses else line)
    return out


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def is_run_of_lines(block, whole):
    lines, want = whole.split("\n"), block.split("\n")
    return any(lines[i:i + len(want)] == want for i in range(len(lines) - len(want) + 1))


def built_and_run(path):
    """Why PATH counts as built and run, or None."""
    folder = os.path.dirname(path)
    if folder and re.search(r"(^|[\s/])" + re.escape(folder) + r"(\s|/|$)", read(".ci/run"), re.M):
        return "CI builds " + folder
    tests = read("tests/CMakeLists.txt")
    for lists in glob.glob(os.path.join(SOURCE, "**", "CMakeLists.txt"), recursive=True):
        here = os.path.relpath(os.path.dirname(lists), SOURCE)
        rel = os.path.relpath(os.path.join(SOURCE, path), os.path.join(SOURCE, here))
        with open(lists, encoding="utf-8") as f:
            for target, sources in re.findall(r"add_executable\((\S+)\s+([^)]*)\)", f.read()):
                if rel in sources.split() and "$<TARGET_FILE:%s>" % target in tests:
                    return "a test runs " + target
    return None


class Fixture:
    """The scratch root of a `sh run` block."""

    server = None  # a copy of makeserver's server, made once

    def __init__(self, kind):
        if Fixture.server is None:
            Fixture.keep = tempfile.TemporaryDirectory(prefix="docblocks-server.")
            Fixture.server = os.path.join(Fixture.keep.name, "game")
            subprocess.run([os.path.join(BUILD, "examples", "makeserver"), "--accounts", "100",
                            "--seed", "1", "--dir", Fixture.server],
                           check=True, capture_output=True, timeout=120)
        self.tmp = tempfile.TemporaryDirectory(prefix="docblocks-root.")
        self.root = self.tmp.name
        for folder in ("srv", "var/www/game", "var/lib/monitoring", "etc/game", "tmp"):
            os.makedirs(os.path.join(self.root, folder))
        self.checkout = os.path.join(self.root, "checkout")
        os.makedirs(os.path.join(self.checkout, "build"))
        for name in os.listdir(SOURCE):
            if name != "build":
                os.symlink(os.path.join(SOURCE, name), os.path.join(self.checkout, name))
        os.symlink(BUILD, os.path.join(self.checkout, "build", "test"))
        self.dir = os.path.join(self.root, "srv", "game")
        shutil.copytree(Fixture.server, self.dir, symlinks=True)
        # cgi-bin as deployed: the web site's own user, in the group it
        # shares with the server. Only root can lay that out.
        self.one_user = os.geteuid() != 0
        if not self.one_user:
            os.chown(os.path.join(self.dir, "cgi-bin"), WEB_UID, SHARED_GID)
            os.chmod(os.path.join(self.dir, "cgi-bin"), 0o2770)
        if kind == "kept":
            self.plant_kept_journal()
        elif kind == "findings":
            # A lost account file, and the temporary of a killed save.
            os.remove(os.path.join(self.dir, "accounts", "acc5.txt"))
            with open(os.path.join(self.dir, "accounts", "acc7.txt.tmpAb12Cd"), "wb") as f:
                f.write(b"&half a sav")
        elif kind != "server":
            raise AssertionError("no fixture " + kind)

    def plant_kept_journal(self):
        def record(payload):
            crc = zlib.crc32(payload)
            crc = (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF
            return struct.pack("<II", len(payload), crc) + payload

        with open(os.path.join(self.dir, "accountslist.txt"), "rb") as f:
            lines = f.read().split(b"\n")
        second, third = lines[1], lines[2]
        name = third[1:1 + third[0] - 32]
        tail = third[1 + len(name):]
        tail = tail[1 + tail[0] - 32:]
        changed = third[:1 + len(name)] + b"%n3wpw" + bytes([tail[0] + 16]) + tail[1:4]
        with open(os.path.join(self.dir, KEPT_NAME), "wb") as f:
            f.write(record(b"L" + struct.pack("<QI", 1, 2)) + record(b"D" + second) +
                    record(b"C" + third + changed))
        os.chmod(os.path.join(self.dir, KEPT_NAME), 0o640)

    def run(self, command):
        mapped = re.sub(r"(?<![\w.~/-])/(srv|var|etc|tmp)(?=/)", self.root + r"/\1", command)
        mapped = re.sub(r"(?<![\w.~/-])/opt/game(?=/|\b)", SOURCE, mapped)
        env = dict(os.environ, PATH=os.pathsep.join(PROGRAM_DIRS + [os.environ["PATH"]]))
        done = subprocess.run(["bash", "-uo", "pipefail", "-c", mapped], cwd=self.checkout,
                              env=env, capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout.replace(self.root, ""), done.stderr

    def close(self):
        self.tmp.cleanup()


def run_in_fixture(testcase, kind, text, where):
    """Runs each command in turn in one fresh fixture; their output."""
    fixture = Fixture(kind)
    if fixture.one_user and "accountcheck" in text:
        fixture.close()
        testcase.skipTest("accountcheck sees a web site of the server's own user unless root "
                          "lays out cgi-bin as deployed")
    output = ""
    try:
        for command, expected in commands(text, statuses=True):
            status, out, err = fixture.run(command)
            testcase.assertEqual(status, expected, "%s: %s exits %d\n%s%s" %
                                 (where, command, status, out, err))
            output += out
    finally:
        fixture.close()
    return output


class DocBlocksTest(unittest.TestCase):
    def test_every_block_is_tested_or_marked(self):
        ci = commands(read(".ci/run"))
        for doc in documents():
            found = blocks(doc)
            for i, block in enumerate(found):
                with self.subTest(block=block.where()):
                    self.check(block, found[i - 1] if i else None,
                               found[i + 1] if i + 1 < len(found) else None, ci)

    def check(self, block, before, after, ci):
        info = block.info
        words = info.split()
        lang = words[0] if words else ""
        attrs = dict(w.split("=", 1) if "=" in w else (w, "") for w in words[1:])
        untested = re.match(r"^\S+ untested: (\S.{10,})$", info)
        if untested:
            return
        if lang == "example":
            self.assertEqual(os.path.basename(block.doc), "files.md",
                             "format examples belong to docs/files.md, which a test reads")
            self.assertEqual(len(words), 2, "example NAME")
            return
        if lang == "text":
            if words[1:] == ["output"]:
                self.assertTrue(before is not None and before.info.startswith("sh run"),
                                "a text output block follows a sh run block")
                return
            self.assertEqual(words[1:], [], "unknown info string")
            self.assertFalse(re.search(r"^\$ ", block.text, re.M),
                             "a command in a text block: mark it as a command block")
            return
        if "file" in attrs:
            self.assertEqual(len(attrs), 1, "file=PATH and nothing else")
            path = attrs["file"]
            self.assertTrue(os.path.isfile(os.path.join(SOURCE, path)), path + " is no file")
            self.assertTrue(is_run_of_lines(block.text, read(path)),
                            "the block is not " + path + " or a run of its lines")
            self.assertIsNotNone(built_and_run(path), path + " is built and run by no test")
            return
        self.assertEqual(lang, "sh", "no such kind of block: mark it (see %s)" % __file__)
        self.assertEqual(len(attrs), 1, "sh takes one of run, ci, test=NAME, untested: WHY")
        cmds = commands(block.text)
        self.assertTrue(cmds, "a command block without commands")
        if "ci" in attrs:
            for c in cmds:
                self.assertTrue(any(line == c or line.startswith(c + " ") for line in ci),
                                "CI (.ci/run) does not run: " + c)
        elif "test" in attrs:
            # The test finds its blocks by "sh test=" and asks for each by name.
            sources = [read(os.path.relpath(p, SOURCE)) for p in
                       glob.glob(os.path.join(SOURCE, "tests", "**", "*.cpp"), recursive=True)]
            self.assertTrue(any("sh test=" in s and '"%s"' % attrs["test"] in s for s in sources),
                            "no test reads and runs the block sh test=" + attrs["test"])
        elif "run" in attrs:
            out = run_in_fixture(self, attrs["run"] or "server", block.text, block.where())
            if after is not None and after.info == "text output":
                self.assertEqual(out.rstrip("\n"), after.text.rstrip("\n"),
                                 "the output differs from the text output block after it")
        else:
            self.fail("sh takes one of run, ci, test=NAME, untested: WHY")

    def test_the_readme_table_of_programs_runs(self):
        rows = re.findall(r"^\| `([\w-]+)` \|[^|]*\| `([^`]+)` \|$", read("README.md"), re.M)
        self.assertGreaterEqual(len(rows), 3, "the table of programs and their examples")
        for program, example in rows:
            with self.subTest(program=program):
                self.assertEqual(example.split()[0], program, "the example runs the program")
                run_in_fixture(self, "server", example, "README's example of " + program)

    def test_operating_names_every_finding(self):
        kinds = re.findall(r'^\s*\{"([a-z-]+)", Severity::', read("accountcheck/findings.cpp"), re.M)
        self.assertGreater(len(kinds), 20)
        rows = "\n".join(re.findall(r"^\| `.*$", read("docs/operating.md"), re.M))
        for kind in kinds:
            self.assertIn("`%s`" % kind, rows, "docs/operating.md has no row for " + kind)


if __name__ == "__main__":
    unittest.main()
