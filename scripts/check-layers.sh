#!/usr/bin/env bash
# Includes run downward: a file includes files of its own layer or of a
# lower one, never of a higher one. The table below is the one list of
# which file is in which layer; docs/integrating.md names the layers and
# points here. Also: a program includes no file of another program, and
# the examples and benchmarks include no internal header, as a server
# never does.
# usage: scripts/check-layers.sh [ROOT]   (ROOT: a source tree, this one
# by default)
set -euo pipefail
root=${1:-$(dirname "$0")/..}
[ -d "$root" ] || { echo "check-layers: $root is no folder" >&2; exit 2; }

exec python3 - "$root" <<'PY'
import fnmatch
import os
import re
import sys

# The layers, lowest first.
LAYERS = """
  jstrings coreclasses
  interface formats parts store public
  host readside programs
  outside
""".split()

# path pattern (from the root; * crosses folders)   layer
# A file is in the layer of the first pattern that matches it.
RULES = """
  jstrings/*                          jstrings
  coreclasses/*                       coreclasses
  accountstore/host/*                 interface
  accountstore/internal/store.*       store
  accountstore/internal/listjournal.* formats
  accountstore/internal/savedlist.*   formats
  accountstore/internal/namestext.*   formats
  accountstore/internal/banlist.*     formats
  accountstore/internal/requestreader.* formats
  accountstore/internal/serverfiles.* formats
  accountstore/internal/errorreport.* formats
  accountstore/internal/recordedtemps.* formats
  accountstore/internal/writequeue.*  formats
  accountstore/internal/storethread.* formats
  accountstore/internal/writertask.h  formats
  accountstore/internal/mutex.h       formats
  accountstore/internal/webreach.*    formats
  accountstore/internal/nameindex.*   formats
  accountstore/internal/listline.*    formats
  accountstore/internal/*             parts
  accountstore/*.h                    interface
  accountstore/*.cpp                  public
  # the shared player code (playerprops), whose files are in stats/
  stats/player.h                      host
  stats/playerhelpers.cpp             host
  stats/playerproperties.cpp          host
  plainhost/*                         host
  readside/*                          readside
  stats/*                             programs
  accountcheck/*                      programs
  accountbackup/*                     programs
  examples/*                          outside
  bench/*                             outside
  fuzz/*                              outside
  tests/*                             outside
  tools/*                             outside
"""
RULES = [line.split() for line in RULES.splitlines() if line.split() and line.split()[0] != "#"]
# Of these layers, each top folder is a unit of its own that includes no
# file of another.
SEPARATE = {"programs"}
# These include no internal header: they show what a server may write.
PUBLIC_ONLY = ("examples/*", "bench/*")
# The internal headers one of them still needs, each with why.
INTERNAL_ALLOWED = {
    ("bench/tick_bench.cpp", "accountstore/internal/deletionscan.h"):
        "it starts each DeleteOldAccounts round once the last round's scan is over, "
        "which no public call tells",
}
# The store and its hosts find the host header on their include path.
HOST_HEADER = "accountstore/host/host.h"
SOURCES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')

root = sys.argv[1]
files = []
for top, dirs, names in os.walk(root):
    rel = os.path.relpath(top, root)
    dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                     not (rel == "." and d.startswith("build")))
    for name in sorted(names):
        if name.endswith(SOURCES):
            files.append(os.path.normpath(os.path.join(rel, name)))
known = set(files)


def layer_of(path):
    for pattern, layer in RULES:
        if fnmatch.fnmatchcase(path, pattern):
            return layer
    return None


def resolve(path, name):
    for candidate in (name, os.path.join(os.path.dirname(path), name)):
        candidate = os.path.normpath(candidate)
        if candidate in known:
            return candidate
    if os.path.basename(name) == "host.h" and HOST_HEADER in known:
        return HOST_HEADER
    return None


failures = 0


def fail(text):
    global failures
    failures += 1
    print("check-layers: " + text, file=sys.stderr)


for path in files:
    layer = layer_of(path)
    if layer is None:
        fail(path + ": in no layer; give it one in scripts/check-layers.sh")
        continue
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = resolve(path, m.group(1))
        if target is None:
            continue  # the system's or the build's
        where = "%s:%d: includes %s" % (path, number, target)
        if (any(fnmatch.fnmatchcase(path, p) for p in PUBLIC_ONLY) and "/internal/" in target
                and (path, target) not in INTERNAL_ALLOWED):
            fail(where + ", an internal header")
        other = layer_of(target)
        if other is None:
            continue  # told of above
        if LAYERS.index(other) > LAYERS.index(layer):
            fail("%s: %s includes %s" % (where, layer, other))
        elif other == layer and layer in SEPARATE and target.split("/")[0] != path.split("/")[0]:
            fail("%s: a file of another of the %s" % (where, layer))

if failures:
    print("check-layers: %d finding(s)" % failures, file=sys.stderr)
    sys.exit(1)
print("check-layers: every include runs to its own layer or a lower one")
PY
