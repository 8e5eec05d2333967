#include "accountstore/internal/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/journalfold.h"
#include "accountstore/internal/nameindex.h"
#include "accountstore/internal/newestbytes.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/weaponsfile.h"
#include "accountstore/internal/webreach.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"
#include "coreclasses/regularfile.h"

using namespace accountstore::internal;
using coreclasses::internal::Fs;

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// The file number a list line ends with.
int NumberOfLine(std::string_view line) {
  int number = -1;
  ByteCursor in(line.size() >= 3 ? line.substr(line.size() - 3) : std::string_view());
  GetPacked3(&in, &number);
  return number;
}

}  // namespace

// The numbers in memory are those of the entries the index holds.
Registry::Registry(const StoreDir* dir, ReadOnlyMode* mode, AccountWriter* writer,
                   WebReachNotes* webreach, NewestBytes* newest)
    : dir_(dir),
      mode_(mode),
      writer_(writer),
      webreach_(webreach),
      newest_(newest),
      weaponsfile_(dir),
      names_(
          [this]() {
            numbers_.ClearMemory();
            holders_.Clear();
            namestext_.Restarted();
          },
          [this](const TServerAccount& e, int pos) {
            numbers_.InMemory(e.accountfilenumber);
            holders_.Set(e.accountfilenumber, pos);
            namestext_.Named(e);
          }),
      numbers_(newest),
      scan_(dir),
      listmode_(PasswordFileMode(dir->path())),
      listpath_(dir->Path(ACCOUNT_LIST_FILE).text()),
      journalpath_(dir->Path(LIST_JOURNAL_FILE).text()) {}

bool Registry::writable() const { return !mode_->on(); }

void Registry::Load(ErrorReport* report) {
  // What it found is of entries that go now.
  scan_.Cancel();
  pending_ = false;
  // The writer has nothing left to commit: Store::Load flushed it.
  MutexLock journal(writer_->journallock());
  ForgetCopy();
  // The entries it named are gone, and the numbers the writer freed were
  // of the list before.
  named_ = false;
  {
    MutexLock lock(&freedmu_);
    freed_.clear();
  }
  // Account texts consult the weapons registry, so it comes first.
  weaponsfailure_ = weaponsfile_.Load(report);
  accounts->Clear();
  names_.Invalidate();
  numbers_.ClearDisk();
  {
    TStream stream;
    listfailure_ = LoadRegistryFile(*dir_, ACCOUNT_LIST_FILE, &stream, report);
    const std::string_view bytes(stream.buf.text(), static_cast<size_t>(stream.buf.length()));
    listid_ = ListId::Of(bytes);
    ByteCursor in(bytes);
    std::string_view line;
    while (GetLine(&in, &line) && !line.empty()) {
      const TServerAccount* e = ParseListLine(ByteCursor(line));
      if (e) numbers_.OnDisk(e->accountfilenumber);
    }
  }
  // Once the list's bytes are freed: the peak is the registry or the
  // bytes, not both with the table.
  names_.Start(static_cast<size_t>(accounts->count));
  names_.Update();
  if (LoadJournal(writable(), report)) {
    journal.Unlock();
    SaveList();
    journal.Lock();
  }
  if (writable()) {
    for (const char* rel : {ACCOUNT_LIST_FILE, LIST_JOURNAL_FILE}) {
      webreach_->Note(rel, report);
    }
  }
  PublishJournal();
}

namespace {

// Which entry of `accounts` has each file number, for the fold. An entry
// the fold drops stays in its slot until the fold is over, so that slots
// do not move under the map; it is skipped from then on. A number that
// more than one entry has (a damaged list) is found by a walk.
class NumberSlots {
 public:
  // The first entry left, in list order, with this number: its slot, or
  // -1.
  int Holder(int number) {
    return Find(number, [](const TServerAccount&) { return true; });
  }
  // The first entry left whose list line is line's.
  int Equal(const TServerAccount& line) {
    return Find(line.accountfilenumber,
                [&line](const TServerAccount& e) { return SameListLine(e, line); });
  }
  // An entry appended.
  void Set(int number, int slot) {
    if (number < 0 || number > ACCOUNT_NUMBER_MAX) return;
    const size_t n = static_cast<size_t>(number);
    if (n >= slots_.size()) {
      slots_.resize(n + 1, 0);
      shared_.resize(n + 1, false);
    }
    if (!slots_[n]) {
      slots_[n] = static_cast<uint32_t>(slot + 1);
    } else if (slots_[n] != static_cast<uint32_t>(slot + 1)) {
      shared_[n] = true;
    }
  }
  void Drop(int slot) {
    if (static_cast<size_t>(slot) >= dropped_.size()) {
      dropped_.resize(static_cast<size_t>(accounts->count), false);
    }
    dropped_[static_cast<size_t>(slot)] = true;
    drops_.push_back(slot);
    const size_t n = static_cast<size_t>(Entry(slot)->accountfilenumber);
    if (!shared_[n] && slots_[n] == static_cast<uint32_t>(slot + 1)) slots_[n] = 0;
  }
  // The slots dropped, ascending.
  std::vector<int> drops() {
    std::sort(drops_.begin(), drops_.end());
    return drops_;
  }

 private:
  // Up to the highest number in use: at most 8 MB, and only for a journal
  // that holds entries.
  void Fill() {
    if (filled_) return;
    filled_ = true;
    for (int i = 0; i < accounts->count; i++) {
      if (Entry(i)) Set(Entry(i)->accountfilenumber, i);
    }
  }
  bool Left(int slot) const {
    return Entry(slot) &&
           (static_cast<size_t>(slot) >= dropped_.size() || !dropped_[static_cast<size_t>(slot)]);
  }
  int Find(int number, const std::function<bool(const TServerAccount&)>& wanted) {
    Fill();
    if (number < 0 || static_cast<size_t>(number) >= slots_.size()) return -1;
    const size_t n = static_cast<size_t>(number);
    if (!shared_[n]) {
      const int slot = static_cast<int>(slots_[n]) - 1;
      return slot >= 0 && Left(slot) && wanted(*Entry(slot)) ? slot : -1;
    }
    for (int i = 0; i < accounts->count; i++) {
      if (Left(i) && Entry(i)->accountfilenumber == number && wanted(*Entry(i))) return i;
    }
    return -1;
  }

  bool filled_ = false;
  std::vector<uint32_t> slots_;  // slot + 1 of the first entry; 0 for none
  std::vector<bool> shared_;
  std::vector<bool> dropped_;
  std::vector<int> drops_;
};

// The store writes no bytes before the head; this holds it behind a few.
const size_t ACCOUNT_HEAD_READ = 4096;

bool AccountFileHolds(const StoreDir& dir, const TServerAccount& e) {
  RegularFile file;
  if (!file.Open(dir.AccountFile(e.accountfilenumber), FileRules())) return false;
  char head[ACCOUNT_HEAD_READ];
  const size_t n = file.size() < static_cast<off_t>(sizeof head) ? static_cast<size_t>(file.size())
                                                                 : sizeof head;
  return file.ReadAt(0, head, n) && AccountHeadHolds(head, n, e.name, e.password);
}

std::string Records(long n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// "<n> <kind >records <why>, not applied: the first is record <r> at
// offset <o>, "<name>"".
void LogFold(ErrorReport* report, const FoldCount& c, const char* why, const char* kind = "") {
  if (c.count == 0) return;
  std::string text = std::to_string(c.count) + " " + kind +
                     (c.count == 1 ? "record " : "records ") + why +
                     ", not applied: the first is record " + std::to_string(c.record) +
                     " at offset " + std::to_string(c.offset);
  if (c.name.length() > 0) text += ", " + ErrorReport::Quoted(c.name);
  report->File(LIST_JOURNAL_FILE, text);
}

void LogScan(ErrorReport* report, const JournalScan& scan) {
  if (scan.head == JournalScan::Head::kMissing && scan.size > 0) {
    report->File(LIST_JOURNAL_FILE, "no record at its start names a list");
  }
  if (scan.stretches > 0) {
    std::string text = std::to_string(scan.firststretchbytes) + " bytes at offset " +
                       std::to_string(scan.firststretch) + " hold no whole record, with " +
                       Records(scan.afterfirststretch) + " after them";
    if (scan.stretches > 1) text += "; " + std::to_string(scan.stretches) + " such stretches";
    report->File(LIST_JOURNAL_FILE, text);
  }
  if (scan.unscanned >= 0) {
    report->File(LIST_JOURNAL_FILE,
                 "no whole record found past offset " + std::to_string(scan.unscanned) +
                     " within the scan's bound; the bytes after it are not read");
  }
  if (scan.others > 0) {
    report->File(LIST_JOURNAL_FILE, Records(scan.others) +
                                        " that hold no list entry, the first at offset " +
                                        std::to_string(scan.firstother));
  }
}

}  // namespace

// The entries of `accounts`, by their slots there; the index and the
// numbers in use follow them.
class Registry::JournalEntries : public FoldEntries {
 public:
  explicit JournalEntries(Registry* r) : r_(r) {}
  long Holder(int number) override { return slots.Holder(number); }
  JString NameOf(long slot) override { return Entry(static_cast<int>(slot))->name; }
  long Equal(const TServerAccount& line) override { return slots.Equal(line); }
  bool NameTaken(const JString& name, long except) override {
    if (except < 0) return r_->names_.Contains(name);
    Forget(except);
    const bool taken = r_->names_.Contains(name);
    r_->names_.Renamed(Entry(static_cast<int>(except)), static_cast<int>(except));
    return taken;
  }
  bool FileHolds(const TServerAccount& e) override { return AccountFileHolds(*r_->dir_, e); }
  void Add(std::unique_ptr<TServerAccount> e, std::string_view, long) override {
    const int number = e->accountfilenumber;
    accounts->Add(e.release());
    slots.Set(number, accounts->count - 1);
    // What the list on disk and its journal hold is never given out again.
    r_->numbers_.OnDisk(number);
  }
  // A dropped entry leaves the index at once and `accounts` once the
  // fold is over; a changed one keeps its slot and its id.
  void Drop(long slot) override {
    Forget(slot);
    slots.Drop(static_cast<int>(slot));
  }
  void Change(long slot, const TServerAccount& now) override {
    TServerAccount* e = Entry(static_cast<int>(slot));
    Forget(slot);
    e->name = now.name;
    e->password = now.password;
    e->onlyload = now.onlyload;
    e->adminlevel = now.adminlevel;
    e->blocked = now.blocked;
    r_->names_.Renamed(e, static_cast<int>(slot));
  }
  NumberSlots slots;

 private:
  // An entry the journal added is indexed only at the next look-up.
  void Forget(long slot) {
    r_->names_.Update();
    r_->names_.Forget(Entry(static_cast<int>(slot)), static_cast<int>(slot));
  }
  Registry* r_;
};

// After the list: its entries come first. A writing load folds them into
// the list at once, so that no older program ever meets a journal. The
// read-only mode folds them the same way, in memory only.
bool Registry::LoadJournal(bool writable, ErrorReport* report) {
  if (!listfailure_) {
    // It extends a list this load lacks: kept, and nothing added to it.
    journal_.Start(std::string(), listid_);
    return false;
  }
  JournalEntries entries(this);
  NumberSlots& slots = entries.slots;
  JournalFolder folder(&entries);
  const ListJournal::Found found = folder.Load(&journal_, journalpath_, listid_, writable);
  // The drops, in one pass, also of a journal that could not be read to
  // its end: what was read of it applies, as its entries do.
  const std::vector<int> drops = slots.drops();
  if (!drops.empty()) {
    std::vector<int> numbers;
    for (const int i : drops) {
      const int number = Entry(i)->accountfilenumber;
      if (slots.Holder(number) < 0) numbers.push_back(number);
    }
    Drop(drops, false);
    names_.Dropped(drops);
    holders_.Dropped(drops);
    // Held still by the list on disk until a save without them.
    for (const int number : numbers) numbers_.Unused(number);
  }
  switch (found) {
    case ListJournal::Found::kNone:
      journal_.Start(writable ? journalpath_ : std::string(), listid_);
      return false;
    case ListJournal::Found::kUnreadable:
      listfailure_ = journal_.failure().Named(LIST_JOURNAL_FILE);
      report->File(LIST_JOURNAL_FILE,
                   std::string(Reason(listfailure_)) + "; the list is never saved over");
      journal_.Start(std::string(), listid_);
      return false;
    case ListJournal::Found::kTooLarge:
      report->File(LIST_JOURNAL_FILE,
                   std::to_string(journal_.scan().size) + " bytes, more than any journal holds (" +
                       std::to_string(LIST_JOURNAL_LIMIT) + "); none of it is read");
      journal_.Keep();
      if (writable) JournalGone(journal_.Remove(journalpath_, listid_));
      return false;
    case ListJournal::Found::kRead:
      break;
  }
  const JournalScan& scan = folder.scan();
  const bool extends = folder.extends();
  LogScan(report, scan);
  LogFold(report, folder.of(JournalFold::kNotEntry), "that hold no list entry");
  LogFold(report, folder.of(JournalFold::kNumberTaken), "whose file number another entry has");
  LogFold(report, folder.of(JournalFold::kNameTaken), "whose name another entry has");
  if (extends) {
    LogFold(report, folder.of(JournalFold::kHeld), "doubled (their entry is in already)");
  }
  LogFold(report, folder.of(JournalFold::kNoAccount),
          "whose account file does not hold the name and password");
  LogFold(report, folder.of(JournalFold::kNoMatch), "whose first line matches no entry");
  LogFold(report, folder.of(JournalFold::kOtherList), "of another list", "dropped or changed ");
  const long applied = folder.applied();
  const bool keep = folder.keep();
  if (keep) {
    journal_.Keep();
    report->File(
        LIST_JOURNAL_FILE,
        std::string(scan.head == JournalScan::Head::kOtherList ? "names another list; " : "") +
            std::to_string(applied) + " of its " + Records(scan.records) + " applied, " +
            std::to_string(folder.count(JournalFold::kHeld)) + " in the list already" +
            (writable ? "" : "; a writing start keeps its bytes"));
  } else if (!extends) {
    report->File(LIST_JOURNAL_FILE, (scan.size == 0 ? std::string("is empty")
                                                    : "names another list, which holds all its " +
                                                          Records(scan.records)) +
                                        (writable ? "; removed" : "; a writing start removes it"));
  }
  if (!writable) return false;
  // One save takes the entries in; the journal then goes, or is kept.
  switch (folder.then()) {
    case JournalFolder::Then::kSaveList:
      return true;
    case JournalFolder::Then::kRemove:
      JournalGone(journal_.Remove(journalpath_, listid_));
      return false;
    case JournalFolder::Then::kAppend:
      return false;
  }
  return false;
}

// A report of its own: where the bytes went is never among the lines a
// busy load leaves unlogged.
void Registry::JournalGone(ListJournal::Gone gone) {
  ErrorReport report;
  switch (gone) {
    case ListJournal::Gone::kRemoved:
      return;
    case ListJournal::Gone::kKept:
      report.File(LIST_JOURNAL_FILE, "its bytes are kept as " + journal_.kept());
      return;
    case ListJournal::Gone::kStays:
      report.File(LIST_JOURNAL_FILE, std::string("its bytes cannot be kept aside: ") +
                                         Reason(journal_.failure()) +
                                         "; it stays, and nothing is appended to it");
      return;
  }
}

bool Registry::Save() {
  if (!writable()) return false;
  AccountWriter& writer = *writer_;
  if (!writer.queueing()) {
    const bool weaponsaved = weaponsfailure_ && weaponsfile_.Save();
    const bool listsaved = static_cast<bool>(SaveList());
    return weaponsaved && listsaved;
  }
  const bool weaponsaved = weaponsfailure_ && writer.Put(dir_->Path(WEAPONS_FILE).text(),
                                                         weaponsfile_.Text(), PUBLIC_FILE_MODE);
  const bool listsaved = HandList();
  return weaponsaved && listsaved;
}

bool Registry::HandList() {
  if (!listfailure_) return false;
  TakeFreed();
  // A journal that takes no records: the whole list, as without the writer.
  if (pending_ || !JournalOpen()) return static_cast<bool>(SaveList());
  if (named_ && handed_) return HandNamed();
  if (!mirror_.active()) return HandSnapshot();
  std::vector<ListOp> ops;
  std::vector<const TServerAccount*> added;
  switch (mirror_.Compare(&ops, &added)) {
    case ListMirror::Merge::kUnstorable:
      return false;
    case ListMirror::Merge::kUnordered:
      return HandSnapshot();
    case ListMirror::Merge::kDone:
      break;
  }
  std::vector<const TServerAccount*> appended;
  Appended(&appended);
  if (!appended.empty()) lastid_ = appended.back()->id;
  Handed();
  HandOps(std::move(ops), added);
  return true;
}

void Registry::HandOps(std::vector<ListOp> ops, const std::vector<const TServerAccount*>& added) {
  AccountWriter& writer = *writer_;
  std::vector<std::string> paths;
  for (const TServerAccount* e : added) {
    // Held from now on: the journal names it once the group is in.
    numbers_.OnDisk(e->accountfilenumber);
    std::string path = dir_->AccountFile(e->accountfilenumber).text();
    if (writer.Holds(path)) paths.push_back(std::move(path));
  }
  if (copy_) return HandCopy(ops);
  if (ops.empty()) return;
  writer.Group(std::move(paths), ListChanges::Of(std::move(ops)));
}

void Registry::CopyForWriter() {
  // Only a copy in id order takes the changes made after it.
  if (CopyList() && !mirror_.active()) {
    copy_.reset();
    handed_ = false;
  }
}

bool Registry::CopyList() {
  copy_.reset();
  unsaved_.clear();
  auto copy = std::make_shared<SavedList>();
  // An entry that would read back as another one leaves the list as it is.
  if (!mirror_.Snapshot(copy.get())) return false;
  for (int i = 0; i < accounts->count; i++) {
    if (Entry(i) && !numbers_.ondisk(Entry(i)->accountfilenumber)) unsaved_.push_back(Entry(i)->id);
  }
  handed_ = mirror_.active();
  for (int i = accounts->count - 1; i >= 0; i--) {
    if (Entry(i)) {
      lastid_ = Entry(i)->id;
      break;
    }
  }
  Handed();
  copy_ = std::move(copy);
  return true;
}

bool Registry::HandSnapshot() {
  if (!CopyList()) return false;
  HandCopy({});
  return true;
}

// As the writer would apply the records to its copy, had it been handed
// over when it was taken.
void Registry::HandCopy(const std::vector<ListOp>& ops) {
  for (const ListOp& op : ops) {
    const bool held = !copy_->Line(op.id).empty();
    if (op.kind == JOURNAL_ADDED && !held) copy_->Add(op.id, op.line);
    if (op.kind == JOURNAL_DROPPED && held) copy_->Drop(op.id);
    if (op.kind == JOURNAL_CHANGED && held) copy_->Change(op.id, op.line);
  }
  for (const int id : unsaved_) {
    const std::string_view line = copy_->Line(id);
    if (!line.empty()) numbers_.OnDisk(NumberOfLine(line));
  }
  unsaved_.clear();
  AccountWriter& writer = *writer_;
  // The files of the entries it names go first.
  writer.Group(writer.QueuedPaths(), ListChanges::Of({}, std::move(copy_), handed_));
  copy_.reset();
}

void Registry::ForgetCopy() {
  saved_ = SavedList();
  savedactive_ = false;
  mirror_.Reset();
  handed_ = false;
  copy_.reset();
  unsaved_.clear();
  Handed();
}

void Registry::Handed() {
  namedids_.clear();
  droppedids_.clear();
  journaledids_.clear();
}

void Registry::Named(const TServerAccount& e) {
  named_ = true;
  namedids_.push_back(e.id);
}

void Registry::Appended(std::vector<const TServerAccount*>* out) const {
  for (int i = accounts->count - 1; i >= 0; i--) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    if (e->id <= lastid_) break;
    out->push_back(e);
  }
  std::reverse(out->begin(), out->end());
}

namespace {

// The entry of id in `accounts`, whose ids increase; null when none is
// found so (gone, or the host moved entries about).
const TServerAccount* EntryById(int id) {
  const int count = accounts->count;
  if (count == 0) return nullptr;
  void* const* slots = &(*accounts)[0];
  int lo = 0, hi = count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const TServerAccount* e = static_cast<const TServerAccount*>(slots[mid]);
    if (!e) return nullptr;
    if (e->id < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const TServerAccount* e = lo < count ? static_cast<const TServerAccount*>(slots[lo]) : nullptr;
  return e && e->id == id ? e : nullptr;
}

std::string LineOf(const TServerAccount& e) {
  std::string line;
  PutListLine(&line, e);
  return line;
}

}  // namespace

// The named entries as they are now: the writer compares each with its
// line as saved. Nothing else of `accounts` is read.
bool Registry::HandNamed() {
  std::vector<ListOp> ops;
  for (const int id : droppedids_) ops.push_back(ListOp{JOURNAL_DROPPED, id, {}});
  std::sort(namedids_.begin(), namedids_.end());
  namedids_.erase(std::unique(namedids_.begin(), namedids_.end()), namedids_.end());
  std::sort(droppedids_.begin(), droppedids_.end());
  for (const int id : namedids_) {
    if (id > lastid_) continue;  // new: it goes out whole below
    const TServerAccount* e = EntryById(id);
    if (!e) {
      if (std::binary_search(droppedids_.begin(), droppedids_.end(), id)) continue;
      return HandSnapshot();
    }
    if (!StorableEntry(*e)) return false;
    ops.push_back(ListOp{JOURNAL_CHANGED, id, LineOf(*e)});
  }
  std::vector<const TServerAccount*> appended;
  Appended(&appended);
  std::sort(journaledids_.begin(), journaledids_.end());
  std::vector<const TServerAccount*> added;
  for (const TServerAccount* e : appended) {
    if (std::binary_search(journaledids_.begin(), journaledids_.end(), e->id)) continue;
    if (!StorableEntry(*e)) return false;
    ops.push_back(ListOp{JOURNAL_ADDED, e->id, LineOf(*e)});
    added.push_back(e);
  }
  if (!appended.empty()) lastid_ = appended.back()->id;
  Handed();
  // What it would compare with is out of date from now on.
  mirror_.Reset();
  HandOps(std::move(ops), added);
  return true;
}

void Registry::TakeFreed() {
  std::vector<int> freed;
  {
    MutexLock lock(&freedmu_);
    freed.swap(freed_);
  }
  for (const int number : freed) numbers_.OffDisk(number);
}

IoResult Registry::WriteList(const std::string& text) {
  {
    AtomicFileWriter file(listpath_.c_str(), writer_->FinalModeOf(listmode_));
    errno = 0;
    if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
      return IoResult::FromErrno(IoOp::kWrite, ACCOUNT_LIST_FILE);
    }
  }
  listid_ = ListId::Of(text);
  // Not kept aside: a journal to keep takes no records, and so no list
  // save through the writer.
  journal_.Remove(journal_.path(), listid_);
  PublishJournal();
  return IoResult::Done();
}

void Registry::PublishJournal() { journalopen_ = !journal_.stopped() && !journal_.path().empty(); }

IoResult Registry::CommitList(const std::shared_ptr<SavedList>& snapshot, bool keep,
                              const std::vector<ListOp>& ops, IoResult* rewrite) {
  if (snapshot) {
    const IoResult written = WriteList(snapshot->Text());
    if (!written) return written;
    // Copied: should the records after it fail, it is written again.
    saved_ = keep ? *snapshot : SavedList();
    savedactive_ = keep;
  }
  // A journal cut short and not cut back takes no records: a list
  // written whole from the copy starts a new one.
  if (savedactive_ && journal_.stopped() && !ops.empty()) {
    const IoResult written = WriteList(saved_.Text());
    if (!written) return written;
  }
  const auto compact = [&]() {
    writer_->journallock()->AssertHeld();
    const size_t bound = std::max(compactfloor_.load(), saved_.bytes() / 4);
    if (savedactive_ && static_cast<size_t>(journal_.size()) > bound) {
      *rewrite = WriteList(saved_.Text());
    }
  };
  if (ops.empty()) {
    compact();
    return IoResult::Done();
  }
  // Each record as the list stands after the ones before it.
  std::unordered_map<int, std::string> now;
  const auto line = [&](int id) -> std::string {
    writer_->journallock()->AssertHeld();
    const auto it = now.find(id);
    if (it != now.end()) return it->second;
    return savedactive_ ? std::string(saved_.Line(id)) : std::string();
  };
  std::vector<std::string> payloads;
  std::vector<int> freed;
  std::vector<const ListOp*> applied;
  for (const ListOp& op : ops) {
    const std::string was = line(op.id);
    if (op.kind == JOURNAL_ADDED) {
      // Once only, should it come twice.
      if (!was.empty()) continue;
      payloads.push_back(JOURNAL_ADDED + op.line);
      now[op.id] = op.line;
      applied.push_back(&op);
      continue;
    }
    // Not in the copy: nothing the list holds to drop or change.
    if (was.empty() || (op.kind == JOURNAL_CHANGED && was == op.line)) continue;
    applied.push_back(&op);
    if (op.kind == JOURNAL_DROPPED) {
      payloads.push_back(JOURNAL_DROPPED + was);
      now[op.id] = std::string();
      freed.push_back(NumberOfLine(was));
      continue;
    }
    now[op.id] = op.line;
    if (NumberOfLine(was) == NumberOfLine(op.line)) {
      payloads.push_back(JOURNAL_CHANGED + was + op.line);
      continue;
    }
    // Another file number: the entry goes and comes back.
    payloads.push_back(JOURNAL_DROPPED + was);
    payloads.push_back(JOURNAL_ADDED + op.line);
    freed.push_back(NumberOfLine(was));
  }
  if (payloads.empty()) {
    compact();
    return IoResult::Done();
  }
  const IoResult appended = journal_.AppendRecords(payloads).Named(LIST_JOURNAL_FILE);
  // One that failed may have stopped it.
  PublishJournal();
  if (!appended) return appended;
  for (const ListOp* op : applied) {
    if (!savedactive_) break;
    if (op->kind == JOURNAL_ADDED) saved_.Add(op->id, op->line);
    if (op->kind == JOURNAL_DROPPED) saved_.Drop(op->id);
    if (op->kind == JOURNAL_CHANGED) saved_.Change(op->id, op->line);
  }
  if (!freed.empty()) {
    MutexLock lock(&freedmu_);
    freed_.insert(freed_.end(), freed.begin(), freed.end());
  }
  compact();
  return IoResult::Done();
}

IoResult Registry::SaveList() {
  if (!writable() || !listfailure_) return IoResult::Failed(IoOp::kWrite, ACCOUNT_LIST_FILE, 0);
  AccountWriter& writer = *writer_;
  // The account files of the entries it names go first.
  writer.Flush();
  MutexLock journal(writer_->journallock());
  ListId written;
  const IoResult saved = WriteAccountList(*dir_, &written, &numbers_);
  if (!saved) return saved;
  listid_ = written;
  JournalGone(journal_.Remove(journalpath_, listid_));
  PublishJournal();
  writer_->ListSaved();
  ForgetCopy();
  pending_ = false;
  return saved;
}

Registry::AddResult Registry::AddRecord(TTempAccount* t, TServerAccount** added,
                                        IoResult* failure) {
  if (!FitsListLine(t->name) || !FitsListLine(t->password) || t->adminlevel < 0 ||
      t->adminlevel > ADMINLEVEL_MAX) {
    return AddResult::kRefused;
  }
  const int number = NextNumber();
  if (number > ACCOUNT_NUMBER_MAX) return AddResult::kRefused;
  switch (newest_->Store(t, number)) {
    case SaveOutcome::kUnstorable:
      return AddResult::kRefused;
    case SaveOutcome::kWriteFailed:
      *failure = IoResult::FromErrno(IoOp::kWrite, AccountFileName(number));
      return AddResult::kWriteFailed;
    case SaveOutcome::kSaved:
      break;
  }
  *added = Append(*t, number);
  return AddResult::kAdded;
}

TServerAccount* Registry::Append(const TTempAccount& t, int number) {
  TServerAccount* e = new TServerAccount;
  e->name = t.name;
  e->password = t.password;
  e->onlyload = t.onlyload;
  e->adminlevel = t.adminlevel;
  e->blocked = t.blocked;
  e->accountfilenumber = number;
  accounts->Add(e);
  return e;
}

int Registry::NextNumber() {
  TakeFreed();
  // Entries appended since, the host's and the store's, are in use.
  names_.Update();
  return numbers_.Next();
}

void Registry::WithdrawLast() {
  TServerAccount* e = Entry(accounts->count - 1);
  accounts->Delete(accounts->count - 1);
  if (!e) return;
  names_.RemovedLast(e);
  namestext_.Went(e->id);
  // Numbered by Next, so no other entry has its number.
  numbers_.Unused(e->accountfilenumber);
  Fs().Unlink(dir_->AccountFile(e->accountfilenumber).text());
  delete e;
}

Registry::Durable Registry::MakeDurable(const std::vector<TServerAccount*>& added,
                                        IoResult* failure) {
  if (added.empty() && !pending_) return Durable::kDone;
  // A journal of this directory's list, and no entry waiting for a save.
  MutexLock journal(writer_->journallock());
  if (!pending_ && !journal_.stopped() && journal_.path() == journalpath_) {
    std::vector<std::string> lines;
    for (const TServerAccount* e : added) {
      lines.emplace_back();
      PutListLine(&lines.back(), *e);
    }
    const IoResult appended = journal_.Append(lines);
    PublishJournal();
    if (appended) {
      for (size_t i = 0; i < added.size(); i++) {
        numbers_.OnDisk(added[i]->accountfilenumber);
        mirror_.Journaled(*added[i]);
        journaledids_.push_back(added[i]->id);
        if (savedactive_) saved_.Add(added[i]->id, lines[i]);
        if (copy_) copy_->Add(added[i]->id, lines[i]);
      }
      return Durable::kDone;
    }
    // Cut back whole: these entries go, their requests wait.
    if (!journal_.stopped()) {
      *failure = appended.Named(LIST_JOURNAL_FILE);
      return Durable::kWithdraw;
    }
  }
  journal.Unlock();
  return SaveWhole(failure);
}

Registry::Durable Registry::SaveWhole(IoResult* failure) {
  const IoResult saved = SaveList();
  if (saved) return Durable::kDone;
  *failure = saved;
  pending_ = true;
  return Durable::kPending;
}

Registry::Durable Registry::HandOver(const std::vector<TServerAccount*>& added,
                                     std::vector<std::string> paths, IoResult* failure) {
  AccountWriter& writer = *writer_;
  // As the writer's last append left it: one that stops it meanwhile
  // leaves these records to a list written whole from the writer's copy,
  // or to the list save of a later call.
  const bool open = JournalOpen();
  // Records the journal stopped taking wait for a list save.
  if (!open && writer.HoldsRecords()) pending_ = true;
  if (!pending_ && open) {
    if (added.empty()) return Durable::kDone;
    std::vector<ListOp> ops;
    for (const TServerAccount* e : added) {
      ops.push_back(ListOp{JOURNAL_ADDED, e->id, {}});
      PutListLine(&ops.back().line, *e);
      // Held from now on: the journal names it once the group is in.
      numbers_.OnDisk(e->accountfilenumber);
      mirror_.Journaled(*e);
      journaledids_.push_back(e->id);
      // The list written from the copy holds what the journal took.
      if (copy_) copy_->Add(e->id, ops.back().line);
    }
    writer.Group(std::move(paths), ListChanges::Of(std::move(ops)));
    return Durable::kDone;
  }
  // The list save below waits for the files; until they are in place the
  // group keeps the requests back. Never an append of the game thread's
  // own: the files may not be in place yet.
  if (!paths.empty()) writer.Group(std::move(paths));
  if (added.empty() && !pending_) return Durable::kDone;
  return SaveWhole(failure);
}

void Registry::DropOld() {
  // Dropping entries would only change a list that can never be saved.
  if (!writable()) return;
  if (writer_->running()) {
    // A step of a rewrite the drops of an earlier call began.
    names_.Settle();
    holders_.Settle();
    if (scan_.started()) {
      if (!scan_.finished()) return;
      DropScanned(scan_.Take());
    }
    names_.Update();
    if (!holders_.tracking()) holders_.Track();
    // Up to the highest number in use: what the scan is handed is copied.
    const std::vector<uint64_t>& bits = numbers_.inmemory();
    size_t words = bits.size();
    while (words > 0 && bits[words - 1] == 0) words--;
    if (scan_.Start(std::vector<uint64_t>(bits.begin(), bits.begin() + static_cast<long>(words)))) {
      return;
    }
  }
  scan_.Cancel();
  std::vector<int> slots;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (e && e->adminlevel <= 0 && !e->player && newest_->Gone(e->accountfilenumber)) {
      slots.push_back(i);
    }
  }
  Drop(slots, true);
  // This call walks the list anyway; the next look-up should not.
  names_.Invalidate();
  names_.Update();
}

// Each candidate is looked at again: it may have come online, become
// more than ordinary, or had its file written (or queued) since the scan.
void Registry::DropScanned(const std::vector<int>& gone) {
  names_.Update();
  std::vector<int> slots;
  std::vector<int> holders;
  for (const int number : gone) {
    holders.clear();
    holders_.Holders(number, &holders);
    for (const int i : holders) {
      const TServerAccount* e = i < accounts->count ? Entry(i) : nullptr;
      if (e && e->accountfilenumber == number && e->adminlevel <= 0 && !e->player &&
          newest_->Gone(number)) {
        slots.push_back(i);
      }
    }
  }
  if (slots.empty()) return;
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::vector<int> numbers;
  for (const int i : slots) numbers.push_back(Entry(i)->accountfilenumber);
  Drop(slots, true);
  names_.Dropped(slots);
  holders_.Dropped(slots);
  // Held still by the list on disk until a save without them.
  for (const int number : numbers) {
    if (!holders_.held(number)) numbers_.Unused(number);
  }
}

void Registry::Drop(const std::vector<int>& slots, bool tell) {
  if (slots.empty()) return;
  // One pass: kept entries slide down over the dropped ones, a run at a
  // time; a slot left behind is emptied, so the clients never see an
  // entry twice. The numbers of dropped entries stay held until the list
  // is saved.
  const int count = accounts->count;
  int kept = slots[0];
  for (size_t k = 0; k <= slots.size(); k++) {
    void** list = &(*accounts)[0];
    const int from = k == 0 ? slots[0] : slots[k - 1] + 1;
    const int to = k < slots.size() ? slots[k] : count;
    if (to > from) {
      memmove(list + kept, list + from, sizeof(void*) * static_cast<size_t>(to - from));
      // Of the run's old slots, those it did not land on; the ones below
      // were the gap, emptied already.
      std::fill(list + std::max(kept + (to - from), from), list + to, nullptr);
      kept += to - from;
    }
    if (k == slots.size()) break;
    TServerAccount* e = static_cast<TServerAccount*>(list[to]);
    list[to] = nullptr;  // no dangling pointer while the clients hear of it
    names_.Forget(e, to);
    namestext_.Went(e->id);
    if (tell) droppedids_.push_back(e->id);
    const JString id = e->GetIDAsJString();
    TList* clients = tell ? ServerFrame->remotecontrols : nullptr;
    for (int c = 0; clients && c < clients->count; c++) {
      static_cast<TServerPlayer*>((*clients)[c])->SendData(MSG_ACCOUNT_REMOVED, id);
    }
    delete e;
  }
  for (int i = count - 1; i >= kept; i--) accounts->Delete(i);
}
