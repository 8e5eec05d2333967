// What the registry operations share: the name index, the file numbers,
// the journal of entries not yet in the list, the weapons lines the host
// could not load, and whether the list and weapons files were read whole.
// The store owns it beside the lock, and hands it the read-only mode, the
// writer and the account files' overlay. The free functions of
// accountstore.h delegate here; `accounts` stays the host's.
#ifndef ACCOUNTSTORE_REGISTRY_H
#define ACCOUNTSTORE_REGISTRY_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/deletionscan.h"
#include "accountstore/internal/filenumbers.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/mutex.h"
#include "accountstore/internal/nameindex.h"
#include "accountstore/internal/namestext.h"
#include "accountstore/internal/savedlist.h"
#include "accountstore/internal/weaponsfile.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;
class NewestBytes;
class ReadOnlyMode;
class WebReachNotes;

class Registry {
 public:
  // The writer takes list saves once started; the notes tell of password
  // files the web site can read; account files are read, written and
  // numbered through newest.
  Registry(const StoreDir* dir, ReadOnlyMode* mode, AccountWriter* writer, WebReachNotes* webreach,
           NewestBytes* newest);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // LoadAccounts, once the lock is settled: weapons, the list, its journal.
  void Load(ErrorReport* report) EXCLUDES(writer_->journallock());
  // SaveAccounts.
  bool Save();
  // The list alone, whole; then the journal goes and only the list's
  // numbers stay held. A failure before any call (the read-only mode, an
  // unread list, an entry no line holds) has no errno.
  IoResult SaveList() EXCLUDES(writer_->journallock());

  const StoreDir& dir() const { return *dir_; }
  bool writable() const;
  // Why the list or its journal, as the failure names, could not be read
  // whole; done when it was or is missing. Nothing is then saved over it.
  const IoResult& listfailure() const { return listfailure_; }

  bool Exists(const JString& name) { return names_.Contains(name); }
  // GetAccount: null for an empty name or password.
  TServerAccount* Find(const JString& name, const JString& password) {
    if (name.length() == 0 || password.length() == 0) return nullptr;
    return names_.Find(name, password);
  }
  // The host changed `accounts` in a way the index cannot notice.
  void Changed() { names_.Invalidate(); }
  // The index brought to `accounts` as it stands.
  void Update() { names_.Update(); }

  // A new entry for a full record, with its account file written (in the
  // read-only mode, kept in memory), appended to `accounts`.
  // failure: why its account file could not be written, for kWriteFailed.
  enum class AddResult { kAdded, kRefused, kWriteFailed };
  AddResult AddRecord(TTempAccount* record, TServerAccount** added, IoResult* failure);
  // The one way an entry joins: for a record whose account file under
  // `number` (from NextNumber) is written or on its way, appended to
  // `accounts`.
  TServerAccount* Append(const TTempAccount& record, int number);

  // A file number for a new entry, held from now on.
  int NextNumber();
  // Takes the last entry of `accounts`, added by the store, back out, and
  // removes its account file.
  void WithdrawLast();
  // Makes these entries, the last ones of `accounts`, durable: one record
  // each in the journal with one sync, or, when there is no journal to
  // append to until a full save, the whole list.
  enum class Durable {
    kDone,
    kWithdraw,  // the journal could not take them: the caller withdraws them
    kPending,   // the list could not be saved: they stay in memory, and every
                // later call tries the save again
  };
  // failure: why, when not kDone.
  Durable MakeDurable(const std::vector<TServerAccount*>& added, IoResult* failure)
      EXCLUDES(writer_->journallock());

  // With the writer: the entries' records go to the writer in one group
  // with their account files (paths), appended once those are in place.
  // When the journal cannot take them, as MakeDurable.
  Durable HandOver(const std::vector<TServerAccount*>& added, std::vector<std::string> paths,
                   IoResult* failure);
  // Entries that wait for a list save.
  bool pending() const { return pending_; }
  // The writer's commit of list records, made on its thread holding its
  // journal lock: the whole list from the snapshot first when there is
  // one, then the records, each resolved against the writer's copy of the
  // list as saved.
  // Past them, the list is written whole from the copy when the journal
  // has grown past a quarter of its bytes (and past compactfloor), or has
  // stopped taking records; rewrite tells how that went.
  IoResult CommitList(const std::shared_ptr<SavedList>& snapshot, bool keep,
                      const std::vector<ListOp>& ops, IoResult* rewrite)
      REQUIRES(writer_->journallock());
  // In the writer's commit, which holds the journal lock.
  void InCommit() const ASSERT_CAPABILITY(writer_->journallock()) {
    writer_->journallock()->AssertHeld();
  }
  // The least a journal grows to before the list is rewritten.
  void SetCompactionFloor(size_t bytes) { compactfloor_ = bytes; }
  // AccountChanged: the host edited this entry's saved fields. From the
  // first call on, a list save through the writer looks only at the
  // entries named, the store's own drops and the entries appended since.
  void Named(const TServerAccount& e);

  // DeleteOldAccounts. While the writer runs, a call drops what the scan
  // the previous call started found, once it has finished, and starts the
  // next one.
  void DropOld();
  // The writer started: from now on the entries of a file number are
  // found without a walk; and the list is copied as below.
  void WriterStarted() {
    holders_.Track();
    CopyForWriter();
  }
  // With the writer, after a start or a load: the copy of the whole list
  // that the first save hands over is taken now, as the host starts up,
  // and not in that save.
  void CopyForWriter();
  DeletionScan& deletionscan() { return scan_; }
  const NameIndex& names() const { return names_; }
  // With the writer: the names of cgi-bin/names.txt, told of every entry
  // the index takes in and every one that goes.
  NamesText& namestext() { return namestext_; }

  WeaponsFile& weaponsfile() { return weaponsfile_; }

 private:
  // The entries the journal's fold works on.
  class JournalEntries;
  // True when the list is to be saved whole now.
  bool LoadJournal(bool writable, ErrorReport* report) REQUIRES(writer_->journallock());
  // The list saved whole for entries the journal does not take: kPending
  // when it cannot be.
  Durable SaveWhole(IoResult* failure) EXCLUDES(writer_->journallock());
  // Logs where the journal went, when it did not simply go.
  void JournalGone(ListJournal::Gone gone) REQUIRES(writer_->journallock());
  // Whether the journal takes records, as last published: what the game
  // thread goes by with the writer, which may be appending meanwhile.
  bool JournalOpen() const { return journalopen_; }
  // After each change to journal_.
  void PublishJournal() REQUIRES(writer_->journallock());

  // The entries at these slots (ascending) go, in one pass from the
  // first; when told, each remote-control client hears of each, in list
  // order.
  void Drop(const std::vector<int>& slots, bool tell);
  void DropScanned(const std::vector<int>& gone);

  // SaveAccounts with the writer: the changes since the last save as
  // journal records, or the whole list from a snapshot; as without the
  // writer when the journal takes no records.
  bool HandList();
  bool HandSnapshot();
  bool HandNamed();
  // The whole list copied for the writer, to be handed over by the next
  // list save; false when some entry cannot be saved.
  bool CopyList();
  // That copy to the writer, with the changes since it was taken.
  void HandCopy(const std::vector<ListOp>& ops);
  // The records of one list save to the writer, in one group with the
  // account files of the entries they add.
  void HandOps(std::vector<ListOp> ops, const std::vector<const TServerAccount*>& added);
  // The ids of the entries appended since the last list save, from the
  // end of `accounts`, in list order.
  void Appended(std::vector<const TServerAccount*>* out) const;
  // What a list save has handed over: the events since start afresh.
  void Handed();
  // The list was written whole here: the writer's copy and the mirror
  // are of no list now.
  void ForgetCopy() REQUIRES(writer_->journallock());
  // The writer's thread: the list file whole, then a new journal.
  IoResult WriteList(const std::string& text) REQUIRES(writer_->journallock());
  // Numbers whose dropped records are durable are free again.
  void TakeFreed();

  const StoreDir* dir_;
  ReadOnlyMode* mode_;
  AccountWriter* writer_;
  WebReachNotes* webreach_;
  NewestBytes* newest_;
  WeaponsFile weaponsfile_;
  NamesText namestext_;
  NameIndex names_;
  FileNumbers numbers_;
  NumberHolders holders_;
  DeletionScan scan_;
  ListJournal journal_ GUARDED_BY(writer_->journallock());
  // The list on disk, as read or last written.
  ListId listid_ GUARDED_BY(writer_->journallock());
  // Entries whose list save failed; the journal waits until it succeeds.
  bool pending_ = false;
  IoResult listfailure_;
  IoResult weaponsfailure_;
  // The game thread's record of the list as last handed to the writer.
  ListMirror mirror_;
  // A snapshot the writer keeps as its copy was handed over, or is
  // ready to be (copy_).
  bool handed_ = false;
  std::shared_ptr<SavedList> copy_;
  // The ids of the entries in it whose numbers the list on disk does not
  // hold: held once it is handed over, unless dropped by then.
  std::vector<int> unsaved_;
  // The highest id a list save handed over; entries above it are new.
  long long lastid_ = 0;
  // Since the last list save: whether the host names its edits, whom it
  // named, the entries the store dropped, and the registrations whose
  // records went out on their own.
  bool named_ = false;
  std::vector<int> namedids_;
  std::vector<int> droppedids_;
  std::vector<int> journaledids_;
  // The writer's, under the journal lock: its copy of the list as saved,
  // whether it has one, and the list's mode. The game thread takes that
  // lock only where it waits for the writer anyway (a load, a whole-list
  // save, which flush first).
  SavedList saved_ GUARDED_BY(writer_->journallock());
  bool savedactive_ GUARDED_BY(writer_->journallock()) = false;
  const FileMode listmode_;
  const std::string listpath_;
  const std::string journalpath_;
  std::atomic<size_t> compactfloor_{LIST_COMPACT_FLOOR};
  // Whether journal_ takes records, as of its last change.
  std::atomic<bool> journalopen_{false};
  // File numbers of dropped entries whose records are durable, for the
  // game thread to free.
  Mutex freedmu_;
  std::vector<int> freed_ GUARDED_BY(freedmu_);
};

}  // namespace accountstore::internal

#endif
