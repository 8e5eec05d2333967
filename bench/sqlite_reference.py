#!/usr/bin/env python3
"""A reference for the autosave's durability: the same player records
committed to SQLite in one transaction, in WAL mode with synchronous=FULL,
into a table of as many rows as the server has accounts.

sqlite_reference.py --db FILE --rows N --players LIST [--reps R]

LIST names one account file per line (tick_bench --players-out). The
database is made once, with rows of the players' average size, and kept for
later runs. Prints "SqliteCommit <rows> <median us> <max us>".

Each commit carries records that differ from what the rows hold, as an
autosave's players have changed since the last: SQLite leaves a row whose
new value equals its old one untouched, and a commit with nothing to
write neither writes nor syncs.
"""

import argparse
import os
import random
import sqlite3
import statistics
import struct
import sys
import time

# A record's bytes that a commit changes: 8 at the start of every KB, so
# that each page of a record that spans several is written, as the
# autosave writes each file whole.
STAMP_EVERY = 1024


def stamped(record, stamp):
    out = bytearray(record)
    for at in range(0, len(out), STAMP_EVERY):
        out[at : at + len(stamp)] = stamp[: len(out) - at]
    return bytes(out)


def make(path, rows, size):
    tmp = path + ".making"
    if os.path.exists(tmp):
        os.unlink(tmp)
    db = sqlite3.connect(tmp)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE players (id INTEGER PRIMARY KEY, record BLOB NOT NULL)")
    rng = random.Random(1)
    batch = 10000
    for start in range(1, rows + 1, batch):
        db.executemany(
            "INSERT INTO players VALUES (?, ?)",
            ((i, rng.randbytes(size)) for i in range(start, min(start + batch, rows + 1))),
        )
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    os.rename(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--players", required=True)
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()

    records = []
    with open(args.players) as names:
        for name in names:
            with open(name.rstrip("\n"), "rb") as f:
                records.append(f.read())
    if not records:
        sys.exit("sqlite_reference: no players")
    if not os.path.exists(args.db):
        make(args.db, args.rows, sum(map(len, records)) // len(records))

    db = sqlite3.connect(args.db, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    rng = random.Random(2)
    ids = rng.sample(range(1, args.rows + 1), len(records))
    # A stamp of this run's own, so that not even its first commit meets
    # what an earlier run left in the kept database.
    run = struct.unpack("<I", os.urandom(4))[0]
    times = []
    for rep in range(args.reps + 1):
        stamp = struct.pack("<II", run, rep)
        changed = [stamped(record, stamp) for record in records]
        start = time.perf_counter()
        db.execute("BEGIN")
        db.executemany("UPDATE players SET record = ? WHERE id = ?", zip(changed, ids))
        db.execute("COMMIT")
        times.append((time.perf_counter() - start) * 1e6)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    times = times[1:]  # the first warms the page cache
    print("SqliteCommit %d %.1f %.1f" % (args.rows, statistics.median(times), max(times)))


if __name__ == "__main__":
    main()
