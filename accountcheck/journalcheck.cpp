#include "accountcheck/journalcheck.h"

#include <dirent.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accountcheck/filemodes.h"
#include "accountcheck/listcheck.h"
#include "accountcheck/report.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/journalfold.h"
#include "accountstore/internal/readside.h"
#include "readside/headreader.h"

using accountstore::internal::AccountFileBasename;
using accountstore::internal::AccountFileName;
using accountstore::internal::AccountHeadHolds;
using accountstore::internal::ErrorReport;
using accountstore::internal::FoldedRecord;
using accountstore::internal::FoldEntries;
using accountstore::internal::JOURNAL_ADDED;
using accountstore::internal::JOURNAL_DROPPED;
using accountstore::internal::JournalFold;
using accountstore::internal::JournalFolder;
using accountstore::internal::JournalScan;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::LIST_JOURNAL_LIMIT;
using accountstore::internal::ListJournal;
using accountstore::internal::PutListLine;

namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Records(long n) { return Count(static_cast<size_t>(n), "record", "records"); }

// Goes by the length, so a zero byte inside the text does not cut it short.
std::string Bytes(const JString& s) { return std::string(s.text(), s.length()); }

// Whether accounts/acc<N>.txt holds this name and password, as the start
// asks of an entry of another list's journal.
bool AccountFileHolds(const CheckRun& run, const TServerAccount& e) {
  RegularFile file;
  const std::string name = AccountFileBasename(e.accountfilenumber);
  // A file that cannot be opened or read counts as one that does not hold the entry.
  if (!file.OpenAt(run.dir->accountsfd(), name.c_str(), ServerDir::OwnRules())) return false;
  std::vector<char> head(HEAD_READ_BYTES);
  // The smaller of the file's size and the buffer, so that a short file is not asked for more
  // bytes than it has.
  const size_t n = file.size() < static_cast<off_t>(head.size()) ? static_cast<size_t>(file.size())
                                                                 : head.size();
  return file.ReadAt(0, head.data(), n) && AccountHeadHolds(head.data(), n, e.name, e.password);
}

// What a change record does to an entry; never the password itself.
std::string ChangeOf(const TServerAccount& was, const TServerAccount& now) {
  std::vector<std::string> what;
  if (!SameBytes(was.name, now.name)) what.push_back("name " + Shown(Bytes(now.name)));
  if (!SameBytes(was.password, now.password)) what.push_back("password");
  const auto flag = [&](const char* field, bool before, bool after) {
    if (before != after) what.push_back(std::string(field) + (after ? " set" : " cleared"));
  };
  flag("onlyload", was.onlyload, now.onlyload);
  flag("blocked", was.blocked, now.blocked);
  if (was.adminlevel != now.adminlevel) {
    what.push_back("admin level " + std::to_string(now.adminlevel));
  }
  std::string out;
  for (const std::string& w : what) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "nothing" : out;
}

// "accountslist.txt.journal.20261224T130500Z", maybe with ".2" after it.
bool IsKeptName(const char* name) {
  const size_t prefix = strlen(LIST_JOURNAL_KEPT_PREFIX);
  if (strncmp(name, LIST_JOURNAL_KEPT_PREFIX, prefix) != 0) return false;
  const char* stamp = name + prefix;
  // A d stands for any digit; the T and the Z stand for themselves.
  const char shape[] = "ddddddddTddddddZ";
  for (size_t i = 0; shape[i]; i++) {
    const bool digit = shape[i] == 'd';
    // A name that ends too early stops here as well: its terminating zero is neither a digit nor T
    // or Z, so nothing past it is read.
    if (digit ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) return false;
  }
  const char* rest = stamp + strlen(shape);
  if (*rest == 0) return true;
  // ".2" and ".15" pass; a lone ".", ".2a" and ".2.3" do not.
  if (*rest != '.' || !rest[1]) return false;
  for (const char* p = rest + 1; *p; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Journals a start kept aside: only an operator removes them.
std::vector<std::string> CheckKept(CheckRun* run) {
  std::vector<std::string> kept;
  DIR* folder = ServerDir::List(run->dir->fd());
  if (!folder) return kept;
  while (const dirent* d = readdir(folder)) {
    struct stat st;
    if (!IsKeptName(d->d_name) || !ServerDir::Look(run->dir->fd(), d->d_name, &st)) continue;
    const std::string why =
        "the bytes of a journal a start did not simply fold in; its log says why. Look at them, "
        "then remove the file";
    run->findings.Add(
        Kind::kJournalKept,
        std::string(d->d_name) + " (" + Count(st.st_size, "byte", "bytes") + "): " + why,
        Item{Escaped(d->d_name, PATH_SHOWN_MAX), 0, "", why});
    CheckMode(*run, &run->findings, d->d_name, st, true, true);
    if (S_ISREG(st.st_mode)) kept.push_back(d->d_name);
  }
  closedir(folder);
  return kept;
}

// The entries the start's fold leaves as it goes: the list's, those the
// journal added, less those it dropped, with its changes; found by file
// number (the first entry left that has it) and by name ignoring case.
// The run's tables name only entries left, so that the journal's later
// entries are checked against them.
class Folded : public FoldEntries {
 public:
  explicit Folded(CheckRun* run) : run_(run) {}

  long Holder(int number) override {
    return Find(number, [](const ListEntry&) { return true; });
  }
  JString NameOf(long slot) override { return ToJString(run_->entries[slot].name); }
  long Equal(const TServerAccount& line) override {
    const uint64_t saved = Saved(line);
    return Find(line.accountfilenumber, [saved](const ListEntry& e) { return e.saved == saved; });
  }
  bool NameTaken(const JString& name, long except) override {
    return NameHolder(LowerName(Bytes(name)), except) >= 0;
  }
  bool FileHolds(const TServerAccount& e) override { return AccountFileHolds(*run_, e); }
  // Checked as a list line, it counts as the list's entries do.
  void Add(std::unique_ptr<TServerAccount>, std::string_view line, long record) override {
    CheckListLine(run_, std::string(line), line.size(), record, true);
    Fill();
    Set(run_->entries.back().number, run_->entries.size() - 1);
  }
  // The first entry left other than `except` that has this name, or -1.
  long NameHolder(const std::string& lower, long except = -1) {
    const auto it = run_->lowernames.find(lower);
    if (it == run_->lowernames.end()) return -1;
    if (static_cast<long>(it->second) != except) return static_cast<long>(it->second);
    return Duplicated(lower) ? NextNamed(lower, except) : -1;
  }
  void Drop(long slot) override {
    const size_t i = static_cast<size_t>(slot);
    Fill();
    if (dropped_.size() < run_->entries.size()) dropped_.resize(run_->entries.size(), false);
    dropped_[i] = true;
    Unname(i);
    const int number = run_->entries[i].number;
    const auto owner = run_->numberowner.find(number);
    if (owner != run_->numberowner.end() && owner->second == i) {
      const long next = Holder(number);
      if (next >= 0) {
        owner->second = static_cast<size_t>(next);
      } else {
        run_->numberowner.erase(owner);
      }
    }
    if (!run_->sharednumbers.count(number) && slots_[static_cast<size_t>(number)] == i + 1) {
      slots_[static_cast<size_t>(number)] = 0;
    }
    reindex_ = true;
  }
  void Change(long slot, const TServerAccount& now) override {
    const size_t i = static_cast<size_t>(slot);
    Unname(i);
    run_->entries[i].name = Bytes(now.name);
    run_->entries[i].saved = Saved(now);
    run_->entries[i].password = LineHash(Bytes(now.password));
    run_->lowernames.emplace(LowerName(run_->entries[i].name), i);
    reindex_ = true;
  }

  // Once the fold is over: the entries left, indexed as the list check
  // indexes them.
  void Finish() {
    // Additions alone move and rename nothing, so there is nothing to rebuild.
    if (!reindex_) return;
    std::vector<ListEntry>& entries = run_->entries;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); i++) {
      if (i < dropped_.size() && dropped_[i]) continue;
      // Closes the gaps in place and keeps the order: with entry 1 of 0 to 3 dropped, 2 moves to 1
      // and 3 to 2, and three are left. The test avoids moving an entry onto itself.
      if (kept != i) entries[kept] = std::move(entries[i]);
      kept++;
    }
    entries.resize(kept);
    run_->lowernames.clear();
    run_->numberowner.clear();
    run_->sharednumbers.clear();
    for (size_t i = 0; i < entries.size(); i++) {
      // emplace succeeds only for a name not seen yet, so the first entry in list order becomes
      // its owner and later ones are marked as not first.
      entries[i].firstname = run_->lowernames.emplace(LowerName(entries[i].name), i).second;
      // Likewise the first entry owns the number, and a second one makes it shared.
      if (!run_->numberowner.emplace(entries[i].number, i).second) {
        run_->sharednumbers.insert(entries[i].number);
      }
    }
  }

 private:
  static uint64_t Saved(const TServerAccount& e) {
    std::string saved;
    PutListLine(&saved, e);
    return LineHash(saved);
  }
  bool Left(size_t i) const { return i >= dropped_.size() || !dropped_[i]; }
  // Up to the highest number in use, for a journal that holds entries.
  void Fill() {
    if (filled_) return;
    filled_ = true;
    for (size_t i = 0; i < run_->entries.size(); i++) Set(run_->entries[i].number, i);
  }
  void Set(int number, size_t i) {
    if (number < 0 || number > ACCOUNT_NUMBER_MAX) return;
    const size_t n = static_cast<size_t>(number);
    if (n >= slots_.size()) slots_.resize(n + 1, 0);
    if (!slots_[n]) slots_[n] = static_cast<uint32_t>(i + 1);
  }
  // A number more than one entry has is found by a walk.
  long Find(int number, const std::function<bool(const ListEntry&)>& wanted) {
    Fill();
    if (number < 0 || static_cast<size_t>(number) >= slots_.size()) return -1;
    if (!run_->sharednumbers.count(number)) {
      const long i = static_cast<long>(slots_[static_cast<size_t>(number)]) - 1;
      return i >= 0 && Left(static_cast<size_t>(i)) && wanted(run_->entries[i]) ? i : -1;
    }
    for (size_t i = 0; i < run_->entries.size(); i++) {
      const ListEntry& e = run_->entries[i];
      if (Left(i) && e.number == number && wanted(e)) return static_cast<long>(i);
    }
    return -1;
  }
  // Whether more than one entry had the name when the list was read.
  bool Duplicated(const std::string& lower) {
    if (!duplicated_) {
      duplicated_.reset(new std::unordered_set<std::string>);
      for (const ListEntry& e : run_->entries) {
        if (!e.firstname) duplicated_->insert(LowerName(e.name));
      }
    }
    return duplicated_->count(lower) > 0;
  }
  long NextNamed(const std::string& lower, long except) {
    for (size_t i = 0; i < run_->entries.size(); i++) {
      if (static_cast<long>(i) != except && Left(i) && LowerName(run_->entries[i].name) == lower) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  // Entry i no longer has its name.
  void Unname(size_t i) {
    const std::string lower = LowerName(run_->entries[i].name);
    const auto it = run_->lowernames.find(lower);
    if (it == run_->lowernames.end() || it->second != i) return;
    const long next = Duplicated(lower) ? NextNamed(lower, static_cast<long>(i)) : -1;
    if (next >= 0) {
      it->second = static_cast<size_t>(next);
    } else {
      run_->lowernames.erase(it);
    }
  }

  CheckRun* run_;
  bool filled_ = false;
  std::vector<uint32_t> slots_;  // number -> index in entries + 1; 0 for none
  std::vector<bool> dropped_;
  std::unique_ptr<std::unordered_set<std::string>> duplicated_;
  // Set by a drop or a change, and tells Finish that the entries and tables need rebuilding.
  bool reindex_ = false;
};

// The fold's questions asked of the entries left, which it never
// changes: what a kept journal would do if it were moved back.
class Probe : public FoldEntries {
 public:
  explicit Probe(CheckRun* run) : entries_(run) {}
  long Holder(int number) override { return entries_.Holder(number); }
  JString NameOf(long slot) override { return entries_.NameOf(slot); }
  long Equal(const TServerAccount& line) override { return entries_.Equal(line); }
  bool NameTaken(const JString& name, long except) override {
    return entries_.NameTaken(name, except);
  }
  bool FileHolds(const TServerAccount& e) override { return entries_.FileHolds(e); }
  void Add(std::unique_ptr<TServerAccount>, std::string_view, long) override {}
  void Drop(long) override {}
  void Change(long, const TServerAccount&) override {}

 private:
  Folded entries_;
};

// A drop or change of another list's journal, with the entry it names.
std::string Unapplied(const CheckRun& run, FoldEntries* entries, const FoldedRecord& r) {
  const long slot = r.slot >= 0 ? r.slot : entries->Holder(r.entry->accountfilenumber);
  const std::string entry = slot >= 0
                                ? WhereOf(run.entries[slot]) + " " + Shown(run.entries[slot].name) +
                                      (r.slot < 0 ? ", which the list holds otherwise" : "")
                                : "no entry";
  return std::string(r.kind == JOURNAL_DROPPED ? "drops " : "changes ") + entry + " (" +
         AccountFileName(r.entry->accountfilenumber) + ")" +
         (r.now ? ": " + ChangeOf(*r.entry, *r.now) : std::string());
}

// The drops and changes of each kept journal that a start would still
// leave out, for the operator to redo.
void CheckKeptChanges(CheckRun* run, const std::vector<std::string>& kept) {
  for (const std::string& rel : kept) {
    Probe probe(run);
    const auto told = [&](const FoldedRecord& r) {
      if (r.fold != JournalFold::kOtherList) return;
      const std::string name = Bytes(r.entry->name);
      Item item{rel, r.record, Escaped(name, NAME_SHOWN_MAX), Unapplied(*run, &probe, r)};
      std::string example = rel + " " + WhereOf(r.record, true) + " at offset " +
                            std::to_string(r.offset) + " " + Shown(name) + ": " + item.reason;
      run->findings.Add(Kind::kJournalUnapplied, std::move(example), std::move(item));
    };
    JournalFolder folder(&probe, told);
    ListJournal journal;
    folder.Load(&journal, run->dir->path() + rel, run->listid, false);
  }
}

}  // namespace

// What the next start makes of accountslist.txt.journal, and the entries
// it leaves in the run.
static void CheckListJournal(CheckRun* run) {
  const std::string rel = LIST_JOURNAL_FILE;
  struct stat st;
  const bool there = ServerDir::Look(run->dir->fd(), LIST_JOURNAL_FILE, &st);
  // A live server removes or appends to its journal at any moment: what
  // is seen while it runs is only reported if it stays so.
  const auto report = [&](Kind kind, std::string example, Item item) {
    if (run->dir->live() && there) {
      run->AddTransient(kind, std::move(example), std::move(item), run->dir->fd(),
                        LIST_JOURNAL_FILE, st);
    } else {
      run->findings.Add(kind, std::move(example), std::move(item));
    }
  };
  const auto add = [&](Kind kind, const std::string& why) {
    report(kind, rel + ": " + why, Item{rel, 0, "", why});
  };

  // Per record while the server is stopped; on a live one, one finding
  // per kind in the end, so that a journal of any length holds no more.
  struct Tally {
    long count = 0;
    std::string first;
    Item item;
  };
  std::map<Kind, Tally> tallies;
  // shown names the record, which item describes.
  const auto note = [&](Kind kind, const std::string& shown, Item item) {
    std::string example = shown + ": " + item.reason;
    if (!(run->dir->live() && there)) {
      run->findings.Add(kind, std::move(example), std::move(item));
      return;
    }
    Tally& t = tallies[kind];
    if (t.count++ == 0) {
      t.first = std::move(example);
      t.item = std::move(item);
    }
  };

  // The start's fold: by the list's entries and those applied before.
  ListJournal journal;
  Folded folded(run);
  const auto told = [&](const FoldedRecord& r) {
    const bool extends = journal.scan().head == JournalScan::Head::kThisList;
    const std::string where = WhereOf(r.record, true) + " at offset " + std::to_string(r.offset);
    if (r.kind == JOURNAL_ADDED && !r.entry) {
      CheckListLine(run, std::string(r.bytes), r.bytes.size(), r.record, true);
      return;
    }
    const std::string name = r.entry ? Bytes(r.entry->name) : std::string();
    const std::string shown = where + (r.entry ? " " + Shown(name) : std::string());
    const auto record_item = [&](std::string why) {
      return Item{rel, r.record, r.entry ? Escaped(name, NAME_SHOWN_MAX) : "", std::move(why)};
    };
    const std::string notapplied = "; the next start does not apply it";
    if (r.kind == JOURNAL_ADDED) {
      switch (r.fold) {
        case JournalFold::kHeld:
          if (extends) {
            note(Kind::kJournalConflict, shown,
                 record_item("doubled, its entry is in already (" + WhereOf(run->entries[r.slot]) +
                             ")" + notapplied));
          }
          return;
        case JournalFold::kNumberTaken:
          note(Kind::kJournalConflict, shown,
               record_item(AccountFileName(r.entry->accountfilenumber) + " is " +
                           WhereOf(run->entries[r.slot]) + " " + Shown(run->entries[r.slot].name) +
                           "'s" + notapplied));
          return;
        case JournalFold::kNameTaken:
          note(Kind::kJournalConflict, shown,
               record_item("the name is " +
                           WhereOf(run->entries[folded.NameHolder(LowerName(name))]) + "'s" +
                           notapplied));
          return;
        case JournalFold::kNotEntry:
          note(Kind::kJournalLine, shown, record_item("no entry a list can hold" + notapplied));
          return;
        default:
          return;
      }
    }
    const char* what = r.kind == JOURNAL_DROPPED ? "drops" : "changes";
    switch (r.fold) {
      case JournalFold::kOtherList:
        note(Kind::kJournalUnapplied, shown, record_item(Unapplied(*run, &folded, r)));
        return;
      case JournalFold::kNotEntry:
        note(
            Kind::kJournalLine, shown,
            record_item(
                r.numberchanged
                    ? "it changes the file number, which the store never does in place" + notapplied
                    : std::string("it ") + what + " no entry a list can hold" + notapplied));
        return;
      case JournalFold::kNoMatch:
        note(Kind::kJournalConflict, shown,
             record_item(std::string("no entry has the line it ") + what +
                         " (name, password, flags and file number)" + notapplied));
        return;
      case JournalFold::kNameTaken: {
        const std::string newname = Bytes(r.now->name);
        note(Kind::kJournalConflict, shown,
             record_item("the name it changes to, " + Shown(newname) + ", is " +
                         WhereOf(run->entries[folded.NameHolder(LowerName(newname), r.slot)]) +
                         "'s" + notapplied));
        return;
      }
      default:
        return;
    }
  };
  JournalFolder folder(&folded, told);

  const std::string path = run->dir->path() + rel;
  const std::string keeps = "; a writing start keeps the journal's bytes as " +
                            std::string(LIST_JOURNAL_KEPT_PREFIX) + "<UTC time>";
  const ListJournal::Found found = folder.Load(&journal, path, run->listid, false);
  folded.Finish();
  switch (found) {
    case ListJournal::Found::kNone:
      return;
    case ListJournal::Found::kUnreadable:
      run->findings.Add(Kind::kJournalUnreadable,
                        Item{rel, 0, "",
                             std::string(Reason(journal.failure())) +
                                 "; the server applies none of it and never saves over the list"});
      return;
    case ListJournal::Found::kTooLarge:
      add(Kind::kJournalDamaged, Count(static_cast<size_t>(journal.scan().size), "byte", "bytes") +
                                     ", more than any journal holds (" +
                                     std::to_string(LIST_JOURNAL_LIMIT) +
                                     "); a start reads none of it" + keeps);
      return;
    case ListJournal::Found::kRead:
      break;
  }
  for (auto& [kind, t] : tallies) {
    const std::string more =
        t.count > 1 ? " (and " + Records(t.count - 1) + " more)" : std::string();
    t.item.reason += more;
    report(kind, t.first + more, std::move(t.item));
  }
  const JournalScan& scan = folder.scan();
  const bool extends = folder.extends();
  const long applied = folder.applied(), held = folder.count(JournalFold::kHeld);
  const long noaccount = folder.count(JournalFold::kNoAccount);
  const long otherlist = folder.count(JournalFold::kOtherList);
  // What a start makes of a journal that does not extend the list.
  const std::string applies =
      "a start applies " + std::to_string(applied) + " of its " + Records(scan.records) + " (" +
      std::to_string(held) + " in the list already, " + std::to_string(noaccount) +
      " without an account file that holds them" +
      (otherlist > 0 ? ", " + std::to_string(otherlist) +
                           " dropped or changed, which a start never applies from another "
                           "list's journal"
                     : std::string()) +
      ")";
  if (scan.head == JournalScan::Head::kMissing && scan.size > 0) {
    add(Kind::kJournalDamaged,
        "no record at its start names a list; a start matches its records with the list's as "
        "those of another list's journal: " +
            applies + keeps);
  }
  if (scan.stretches > 0) {
    add(Kind::kJournalDamaged,
        Count(static_cast<size_t>(scan.firststretchbytes), "byte", "bytes") + " at offset " +
            std::to_string(scan.firststretch) + " hold no whole record, with " +
            Records(scan.afterfirststretch) + " after them" +
            (scan.stretches > 1 ? " (" + std::to_string(scan.stretches) + " such stretches)"
                                : std::string()) +
            "; a start applies those" + keeps);
  }
  if (scan.unscanned >= 0) {
    add(Kind::kJournalDamaged,
        "no whole record found past offset " + std::to_string(scan.unscanned) +
            " within the scan's bound; a start reads nothing after it" + keeps);
  }
  if (scan.others > 0) {
    add(Kind::kJournalLine, Records(scan.others) +
                                " that hold no list entry, the first at offset " +
                                std::to_string(scan.firstother) + "; a start does not apply them");
  }
  if (extends && !scan.damaged() && scan.size > scan.whole_end) {
    add(Kind::kJournalTorn,
        Count(static_cast<size_t>(scan.size - scan.whole_end), "byte", "bytes") +
            " after the last whole record; the next append cuts them back");
  }
  if (scan.head == JournalScan::Head::kOtherList) {
    add(Kind::kJournalStale, folder.keep() ? "names another list; " + applies + keeps
                                           : "names another list, which holds all its " +
                                                 Records(scan.records) +
                                                 "; the next writing start removes it");
  }
  // A running server's journal holds what it changed since its last list
  // save: that is how it works, not a problem.
  if (extends && applied > 0 && !run->dir->live()) {
    std::vector<std::pair<long, const char*>> parts;
    if (folder.added() > 0) parts.emplace_back(folder.added(), "registered");
    if (folder.dropped() > 0) parts.emplace_back(folder.dropped(), "dropped");
    if (folder.changed() > 0) parts.emplace_back(folder.changed(), "changed");
    std::string what;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i > 0) what += i + 1 == parts.size() ? " and " : ", ";
      const size_t n = static_cast<size_t>(parts[i].first);
      what +=
          (i == 0 ? Count(n, "account", "accounts") : std::to_string(n)) + " " + parts[i].second;
    }
    run->findings.Add(Kind::kJournalPending,
                      Item{rel, 0, "",
                           what + " since the last list save; the next start folds them into "
                                  "the list"});
  }
}

void CheckJournal(CheckRun* run) {
  const std::vector<std::string> kept = CheckKept(run);
  // A start that could not read the list keeps the journal and applies
  // nothing of it; the list's finding says so already.
  if (!run->listread) return;
  CheckListJournal(run);
  CheckKeptChanges(run, kept);
}
