// Outside the specified interface: a writer thread, so that the game
// thread never waits for the disk. Without StartAccountWriter every call
// writes and syncs its files itself, as specified.
//
// With it, SaveAccount and AddTempAccount hand a copy of the account
// file's bytes to the writer and return once it is queued; every read the
// store makes of an account file meets the newest queued bytes. The writer
// writes what was queued since its last round together: each file wholly
// old or wholly new on disk, a file durable within one round of its save.
// A file that cannot be written is logged, kept and tried again; the queue
// keeps only the newest bytes of each file, and when it is full (the disk
// keeps failing) a save returns false as a synchronous one would.
//
// ReadNewAccounts and ReadWarpAccounts hand their files and journal
// records to the writer too; a request moves on in a later call, once
// what it did is durable. SaveAccounts hands the writer the changes since
// the last save as journal records, and the writer writes the list whole
// when the journal has grown.
#ifndef ACCOUNTSTORE_BACKGROUNDWRITER_H
#define ACCOUNTSTORE_BACKGROUNDWRITER_H

class TServerAccount;

// After LoadAccounts, once, and after any fork of the server: a child
// forked while the writer runs has no writer and must not call the store.
// False in the read-only mode, where nothing is written, or when no thread
// can be made; the store then stays synchronous.
bool StartAccountWriter();
// Mid-run, after a save the host must be sure of; the writer keeps
// running. (At shutdown the host calls StopAccountWriter, not this.)
// Waits until everything queued so far is on disk and durable, or has
// been tried once more and failed, the warps applied so far with their
// requests moved on; true when all of it is on disk. True at once without
// the writer. A process may also exit without it: it neither hangs nor
// aborts, and loses what was still queued.
bool FlushAccountWrites();
// At shutdown, the host's last store call: everything queued is written
// and made durable, the list is then written whole from `accounts`, so that
// no journal is left, and the writer's thread ends; the store is
// synchronous again. True when all of it is on disk. False when something
// could not be written: when the flush failed the writer still runs, with
// what it holds, and the host may call it again. True at once without the
// writer.
bool StopAccountWriter();
// With the writer, SaveAccounts finds the host's edits of an entry's
// saved fields (name, password, onlyload, adminlevel, blocked, file
// number) by comparing every entry with what it last saved. A host that
// names each entry it edited, here, once per edit or once before the next
// save, spares that walk: from its first call after LoadAccounts on, SaveAccounts looks only
// at the named entries, besides the entries added and those
// DeleteOldAccounts dropped, and an edit not named is saved only by a
// later save that names it, or by StopAccountWriter. Null is ignored.
void AccountChanged(TServerAccount* entry);

#endif
