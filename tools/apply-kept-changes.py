#!/usr/bin/env python3
"""Carries the drops (D) and changes (C) of a kept list journal over to the
list on disk, for a stopped server: a start applies them only from a
journal that names the list beside it, and never from one of another list.

usage: apply-kept-changes.py [--dry-run] SERVERDIR KEPT

KEPT is an accountslist.txt.journal.<UTC time> that a start kept. The
drops and changes it holds whose entry the list has as the record found
it are written, behind a head that names the list now on disk, to
SERVERDIR/accountslist.txt.journal, which the next start applies. Its
added entries are left out: a start applied those it could. Each record
is listed with what becomes of it, names escaped and no password shown;
--dry-run only lists them. It writes nothing while a server holds
accounts.lock, while a journal is there, or when it is not run as the
owner of the list, whose journal it writes. Exit status: 0 done, 1
nothing written, 2 usage.
"""

import argparse
import fcntl
import os
import struct
import sys
import zlib

LIST = "accountslist.txt"
JOURNAL = "accountslist.txt.journal"
LOCK = "accounts.lock"
TAIL_BYTES = 64 * 1024
RECORD_MAX = 1024


def masked_crc(payload):
    crc = zlib.crc32(payload)
    return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def frame(payload):
    return struct.pack("<II", len(payload), masked_crc(payload)) + payload


def records(data):
    """The whole records of a journal, past any bytes that hold none."""
    at = 0
    while at + 8 <= len(data):
        length, crc = struct.unpack_from("<II", data, at)
        payload = data[at + 8:at + 8 + length]
        if 0 < length <= RECORD_MAX and len(payload) == length and masked_crc(payload) == crc:
            yield payload
            at += 8 + length
        else:
            at += 1


def packed_string(data, at):
    if at >= len(data) or data[at] < 32:
        return b"", at
    end = at + 1 + data[at] - 32
    return data[at + 1:end], end


def list_line(data, at=0):
    """(name, password, flags, number) and where the line ends, or None."""
    name, at = packed_string(data, at)
    password, at = packed_string(data, at)
    if at + 4 > len(data):
        return None
    b = [x - 32 for x in data[at:at + 4]]
    return (name, password, b[0], (b[1] << 14) | (b[2] << 7) | b[3]), at + 4


def shown(name):
    return '"' + "".join(chr(c) if 32 <= c < 127 and c not in b'\\"' else "\\x%02X" % c
                         for c in name) + '"'


def change(payload):
    """A D or C record's lines as (kind, was, now), or None for any other record."""
    kind, body = payload[:1], payload[1:]
    first = list_line(body) if kind in (b"D", b"C") else None
    if not first:
        return None
    was, end = first
    if kind == b"D":
        return (kind, was, None) if end == len(body) else None
    second = list_line(body, end)
    if not second or second[1] != len(body) or second[0][3] != was[3]:
        return None
    return kind, was, second[0]


def describe(kind, was, now):
    """What a record does, never showing a password."""
    name, password, flags, number = was
    where = "%s (accounts/acc%d.txt)" % (shown(name), number)
    if kind == b"D":
        return "drop " + where
    what = []
    if now[0] != name:
        what.append("name " + shown(now[0]))
    if now[1] != password:
        what.append("password")
    for bit, field in ((1, "onlyload"), (16, "blocked")):
        if (now[2] ^ flags) & bit:
            what.append(field + (" set" if now[2] & bit else " cleared"))
    if (now[2] ^ flags) & 14:
        what.append("admin level %d" % ((now[2] >> 1) & 7))
    return "change " + where + ": " + (", ".join(what) or "nothing")


def entries(listed):
    """The list's entries as list_line gives them, up to its first empty line."""
    found = set()
    for line in listed.split(b"\n"):
        if not line:
            break
        parsed = list_line(line)
        if parsed:
            found.add(parsed[0])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dry-run", action="store_true", help="only list the records")
    parser.add_argument("serverdir")
    parser.add_argument("kept")
    args = parser.parse_args()
    fail = lambda text: sys.exit("apply-kept-changes: " + text)

    with open(args.kept, "rb") as f:
        kept = f.read()
    with open(os.path.join(args.serverdir, LIST), "rb") as f:
        listed = f.read()
    there = entries(listed)
    carried = []
    for payload in records(kept):
        record = change(payload)
        if not record:
            continue
        kind, was, now = record
        what = describe(*record)
        # In turn, against the list as the records before left it.
        if was in there:
            carried.append(payload)
            there.discard(was)
            if now:
                there.add(now)
            print(what)
        elif kind == b"C" and now in there:
            print(what + " (in the list already)")
        elif kind == b"D":
            print(what + " (in the list already)")
        else:
            print(what + " (no entry has its line now: left out)")
    print("%d of them to apply" % len(carried))
    if args.dry_run:
        return 0
    if not carried:
        fail("nothing to apply")

    journal = os.path.join(args.serverdir, JOURNAL)
    try:
        lock = os.open(os.path.join(args.serverdir, LOCK), os.O_RDWR)
    except FileNotFoundError:
        lock = None
    if lock is not None:
        try:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            fail("a server holds %s: stop it first" % LOCK)
    owner = os.stat(os.path.join(args.serverdir, LIST)).st_uid
    if os.geteuid() != owner:
        fail("run it as the server's user, the owner of %s (uid %d): the journal must be "
             "the server's" % (LIST, owner))
    if os.path.lexists(journal):
        fail("%s is there: start and stop the server once, so that it folds it in" % journal)
    head = b"L" + struct.pack("<QI", len(listed), zlib.crc32(listed[-TAIL_BYTES:]))
    data = frame(head) + b"".join(frame(p) for p in carried)
    temporary = journal + ".tmp%d" % os.getpid()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
    try:
        done = 0
        while done < len(data):
            done += os.write(fd, data[done:])
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, journal)
    folder = os.open(args.serverdir, os.O_RDONLY)
    os.fsync(folder)
    os.close(folder)
    print("written to %s: the next start applies them" % journal)
    return 0


if __name__ == "__main__":
    sys.exit(main())
