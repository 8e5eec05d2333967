/*
 * Plays through what the next start would do with the list's journal and reports the records and
 * bytes it would not simply apply. CheckJournal reports journals kept aside, then has Load hand it
 * the records in turn; added entries go to one lambda, drops and changes to another, and these ask
 * FoldOf or FoldOfChange for the verdict. Folded carries the state from record to record by
 * updating the run's own entries and tables, so what reads the run afterwards sees the list as
 * folded. The list must have been read before, and Finish must follow the last record.
 */
#include "accountcheck/journalcheck.h"

#include <dirent.h>

#include <cctype>
#include <cstring>
#include <functional>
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
#include "accountstore/internal/readside.h"
#include "stats/headreader.h"

using accountstore::internal::AccountFileBasename;
using accountstore::internal::AccountFileName;
using accountstore::internal::AccountHeadHolds;
using accountstore::internal::ErrorReport;
using accountstore::internal::FoldOf;
using accountstore::internal::FoldOfChange;
using accountstore::internal::JournalFold;
using accountstore::internal::JournalScan;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::LIST_JOURNAL_LIMIT;
using accountstore::internal::ListJournal;
using accountstore::internal::PutListLine;
using accountstore::internal::SplitChange;
using accountstore::internal::StorableEntry;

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
void CheckKept(CheckRun* run) {
  DIR* folder = ServerDir::List(run->dir->fd());
  if (!folder) return;
  while (const dirent* d = readdir(folder)) {
    struct stat st;
    if (!IsKeptName(d->d_name) || !ServerDir::Look(run->dir->fd(), d->d_name, &st)) continue;
    // The size goes into the example only, so the reason, and with it the finding's key, stays the
    // same from run to run.
    const std::string why =
        "the bytes of a journal a start did not simply fold in; its log says why. Look at them, "
        "then remove the file";
    run->findings.Add(
        Kind::kJournalKept,
        std::string(d->d_name) + " (" + Count(st.st_size, "byte", "bytes") + "): " + why,
        Item{Escaped(d->d_name, PATH_SHOWN_MAX), 0, "", why});
    // Such a file holds a journal's bytes and so may hold passwords: it is checked both as a
    // password file and as one of the server's own.
    CheckMode(*run, &run->findings, d->d_name, st, true, true);
  }
  closedir(folder);
}

// The entries the start's fold leaves as it goes: the list's, those the
// journal added, less those it dropped, with its changes; found by file
// number (the first entry left that has it) and by name ignoring case.
// The run's tables name only entries left, so that the journal's later
// entries are checked against them.
class Folded {
 public:
  explicit Folded(CheckRun* run) : run_(run) {}

  // The first entry left that has this number, or -1.
  long Holder(int number) {
    return Find(number, [](const ListEntry&) { return true; });
  }
  // The first entry left that has this number and this saved line.
  long Equal(int number, uint64_t saved) {
    // The hash alone is not enough of an answer: the number picks the candidates and the hash of
    // the saved line decides among them.
    return Find(number, [saved](const ListEntry& e) { return e.saved == saved; });
  }
  // The first entry left other than `except` that has this name, or -1.
  long NameHolder(const std::string& lower, long except = -1) {
    const auto it = run_->lowernames.find(lower);
    if (it == run_->lowernames.end()) return -1;
    // The table knows one entry per name. Only when that one is the excepted entry can another
    // holder matter, and only a doubled name is worth the walk.
    if (static_cast<long>(it->second) != except) return static_cast<long>(it->second);
    return Duplicated(lower) ? NextNamed(lower, except) : -1;
  }
  bool NameTaken(const std::string& lower, long except) { return NameHolder(lower, except) >= 0; }

  // The last entry, just added.
  void Added(size_t i) {
    // Fill may have taken in the new entry already; Set then changes nothing, as it leaves a
    // number that has an entry alone.
    Fill();
    Set(run_->entries[i].number, i);
  }
  void Drop(size_t i) {
    Fill();
    // Sized when an entry is dropped. Entries added later may lie past the end, which Left reads
    // as still there.
    if (dropped_.size() < run_->entries.size()) dropped_.resize(run_->entries.size(), false);
    // Must come before Unname and Holder, which look for the next entry and have to pass over this
    // one.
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
    // Set fills only empty slots, so the slot is cleared for a later record that adds an entry
    // with this number. A shared number is found by a walk and needs no clearing.
    if (!run_->sharednumbers.count(number) && slots_[static_cast<size_t>(number)] == i + 1) {
      slots_[static_cast<size_t>(number)] = 0;
    }
    // The entry itself stays where it is until Finish, because the tables and slots hold indexes
    // into entries.
    reindex_ = true;
  }
  void Change(size_t i, const std::string& name, uint64_t saved) {
    // Unname needs the old name, so it comes before the new one is stored. It also frees the name
    // for a change of case only: "Bob" to "BOB" gives up "bob" and takes it again below.
    Unname(i);
    run_->entries[i].name = name;
    // A later record may describe this entry by its new line: after a change from A to B, one from
    // B to C finds it by the hash of B.
    run_->entries[i].saved = saved;
    // Leaves an existing owner in place, so a name that passed to another entry in Unname stays
    // with that one. The number needs no update, since the caller refuses changes of it.
    run_->lowernames.emplace(LowerName(name), i);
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
  // An index past the end of dropped_ is an entry added since the last drop.
  bool Left(size_t i) const { return i >= dropped_.size() || !dropped_[i]; }
  // Up to the highest number in use, for a journal that holds entries.
  void Fill() {
    if (filled_) return;
    filled_ = true;
    for (size_t i = 0; i < run_->entries.size(); i++) Set(run_->entries[i].number, i);
  }
  void Set(int number, size_t i) {
    // Numbers out of range get no slot, which also bounds the size of the vector.
    if (number < 0 || number > ACCOUNT_NUMBER_MAX) return;
    const size_t n = static_cast<size_t>(number);
    if (n >= slots_.size()) slots_.resize(n + 1, 0);
    // Keeps the first entry with the number. The index is stored plus one, as 0 means none: entry
    // 0 with number 7 puts 1 in slot 7.
    if (!slots_[n]) slots_[n] = static_cast<uint32_t>(i + 1);
  }
  // A number more than one entry has is found by a walk.
  long Find(int number, const std::function<bool(const ListEntry&)>& wanted) {
    Fill();
    if (number < 0 || static_cast<size_t>(number) >= slots_.size()) return -1;
    if (!run_->sharednumbers.count(number)) {
      // An empty slot gives 0 - 1 = -1, the answer for no entry.
      const long i = static_cast<long>(slots_[static_cast<size_t>(number)]) - 1;
      return i >= 0 && Left(static_cast<size_t>(i)) && wanted(run_->entries[i]) ? i : -1;
    }
    // The slot knows only the first holder, which may be dropped or have another line than the
    // wanted one, so all entries are tried in list order.
    for (size_t i = 0; i < run_->entries.size(); i++) {
      const ListEntry& e = run_->entries[i];
      if (Left(i) && e.number == number && wanted(e)) return static_cast<long>(i);
    }
    return -1;
  }
  // Whether more than one entry had the name when the list was read.
  bool Duplicated(const std::string& lower) {
    if (!duplicated_) {
      // Built once, when first needed. It spares drops and changes of names that were not doubled
      // a walk through the whole list.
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
    // Another entry is the name's owner in the table, so this one was a later double and leaves no
    // gap.
    if (it == run_->lowernames.end() || it->second != i) return;
    const long next = Duplicated(lower) ? NextNamed(lower, static_cast<long>(i)) : -1;
    if (next >= 0) {
      // The next entry with the name takes it over, so that it still counts as taken for later
      // records.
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

}  // namespace

void CheckJournal(CheckRun* run) {
  CheckKept(run);
  // A start that could not read the list keeps the journal and applies
  // nothing of it; the list's finding says so already.
  if (!run->listread) return;
  const std::string rel = LIST_JOURNAL_FILE;
  struct stat st;
  // Looked at before Load reads the file; AddTransient is handed this earlier state along with the
  // finding.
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
  Tally conflicts, lines;
  // shown names the record, which item describes.
  const auto note = [&](Kind kind, const std::string& shown, Item item) {
    std::string example = shown + ": " + item.reason;
    // On a stopped server, or without a journal at the first look, the finding goes in at once.
    // Otherwise only the first of each kind is kept, and the loop after Load reports it with the
    // number of the rest.
    if (!(run->dir->live() && there)) {
      run->findings.Add(kind, std::move(example), std::move(item));
      return;
    }
    Tally& t = kind == Kind::kJournalConflict ? conflicts : lines;
    if (t.count++ == 0) {
      t.first = std::move(example);
      t.item = std::move(item);
    }
  };

  // The start's fold: by the list's entries and those applied before.
  ListJournal journal;
  // Works on the run's own entries and tables, not on a copy.
  Folded folded(run);
  long applied = 0, held = 0, noaccount = 0, refused = 0;
  long registered = 0, dropped = 0, changed = 0, otherlist = 0;
  const auto parsed = [](std::string_view line) {
    std::unique_ptr<TServerAccount> e(ParseAccount2(ToJString(line)));
    // Takes the last element out of the global accounts after a successful parse, so that parsing
    // the journal's records does not pile entries up there. The caller owns the returned one.
    if (e) accounts->Delete(accounts->count - 1);
    return e;
  };
  const auto added = [&](std::string_view line, bool extends, long record,
                         const std::string& where) {
    const std::unique_ptr<TServerAccount> e = parsed(line);
    if (!e) {
      refused++;
      // The line goes to the same check as a line of the list, which has the reason to report.
      CheckListLine(run, std::string(line), line.size(), record, true);
      return;
    }
    const std::string name = Bytes(e->name);
    const std::string shown = where + " " + Shown(name);
    const auto record_item = [&](std::string why) {
      return Item{rel, record, Escaped(name, NAME_SHOWN_MAX), std::move(why)};
    };
    JournalFold fold = JournalFold::kNotEntry;
    long holder = -1;
    JString holdername;
    // An entry that cannot be stored keeps the verdict kNotEntry and is not looked up at all.
    if (StorableEntry(*e)) {
      holder = folded.Holder(e->accountfilenumber);
      if (holder >= 0) holdername = ToJString(run->entries[holder].name);
      // A null name tells FoldOf that the number is free. The account file check is passed as a
      // function, so that the file is opened only if FoldOf asks for it.
      fold = FoldOf(extends, holder >= 0 ? &holdername : nullptr, e->name,
                    folded.NameTaken(LowerName(name), -1),
                    [&]() { return AccountFileHolds(*run, *e); });
    }
    switch (fold) {
      case JournalFold::kApply:
        applied++;
        if (extends) registered++;
        // This also appends the entry to run->entries, which is why the last index is the one
        // passed on to Added.
        CheckListLine(run, std::string(line), line.size(), record, true);
        folded.Added(run->entries.size() - 1);
        break;
      case JournalFold::kHeld:
        held++;
        // In another list's journal an entry that is in already is what one expects, so it is only
        // counted; in this list's own journal it means a doubled record.
        if (extends) {
          note(Kind::kJournalConflict, shown,
               record_item("doubled, its entry is in already (" + WhereOf(run->entries[holder]) +
                           "); the next start does not apply it"));
        }
        break;
      case JournalFold::kNumberTaken:
        note(Kind::kJournalConflict, shown,
             record_item(AccountFileName(e->accountfilenumber) + " is " +
                         WhereOf(run->entries[holder]) + " " + Shown(run->entries[holder].name) +
                         "'s; the next start does not apply it"));
        break;
      case JournalFold::kNameTaken:
        note(
            Kind::kJournalConflict, shown,
            record_item("the name is " + WhereOf(run->entries[folded.NameHolder(LowerName(name))]) +
                        "'s; the next start does not apply it"));
        break;
      case JournalFold::kNoAccount:
        // Only counted; the finding on another list's journal gives the number.
        noaccount++;
        break;
      case JournalFold::kNotEntry:
        refused++;
        note(Kind::kJournalLine, shown,
             record_item("no entry a list can hold; the next start does not apply it"));
        break;
      case JournalFold::kNoMatch:
      case JournalFold::kOtherList:
        break;  // of drops and changes only
    }
  };
  const auto dropchange = [&](char kind, std::string_view bytes, bool extends, long record,
                              const std::string& where) {
    const bool drop = kind == accountstore::internal::JOURNAL_DROPPED;
    std::string_view was = bytes, now;
    // A drop holds one line, a change two. When a change cannot be split, both pointers stay null
    // and the record is refused below.
    const bool split = drop || SplitChange(bytes, &was, &now);
    const std::unique_ptr<TServerAccount> before = split ? parsed(was) : nullptr;
    const std::unique_ptr<TServerAccount> after = split && !drop ? parsed(now) : nullptr;
    const std::string name = before ? Bytes(before->name) : std::string();
    const std::string shown = where + (before ? " " + Shown(name) : std::string());
    const auto record_item = [&](std::string why) {
      return Item{rel, record, before ? Escaped(name, NAME_SHOWN_MAX) : "", std::move(why)};
    };
    const char* what = drop ? "drops" : "changes";
    if (!before || !StorableEntry(*before) || (!drop && (!after || !StorableEntry(*after)))) {
      refused++;
      note(Kind::kJournalLine, shown,
           record_item(std::string("it ") + what +
                       " no entry a list can hold; the next start does not apply it"));
      return;
    }
    if (!drop && after->accountfilenumber != before->accountfilenumber) {
      refused++;
      note(Kind::kJournalLine, shown,
           record_item("it changes the file number, which the store never does in place; the "
                       "next start does not apply it"));
      return;
    }
    std::string saved;
    PutListLine(&saved, *before);
    // The record names its entry by the whole line, not just by the name. The line is written anew
    // by PutListLine first, so what is compared is the form a save would give it.
    const long slot = folded.Equal(before->accountfilenumber, LineHash(saved));
    std::string newsaved;
    bool nowthere = false, taken = false;
    if (!drop) {
      PutListLine(&newsaved, *after);
      // Asked for another list's journal only: whether this list has the changed line already.
      nowthere = !extends && folded.Equal(after->accountfilenumber, LineHash(newsaved)) >= 0;
      // Asked for this list's own journal only. The entry being changed is excepted, or a change
      // that keeps its name, such as one of password, would collide with itself.
      taken = extends && slot >= 0 && folded.NameTaken(LowerName(Bytes(after->name)), slot);
    }
    switch (FoldOfChange(kind, extends, slot >= 0, nowthere, taken)) {
      // Relies on FoldOfChange applying only what has a match: slot is used as an index here and
      // must not be -1.
      case JournalFold::kApply:
        applied++;
        if (drop) {
          dropped++;
          folded.Drop(static_cast<size_t>(slot));
        } else {
          changed++;
          folded.Change(static_cast<size_t>(slot), Bytes(after->name), LineHash(newsaved));
        }
        break;
      case JournalFold::kHeld:
        held++;
        break;
      case JournalFold::kNoMatch:
        note(Kind::kJournalConflict, shown,
             record_item(std::string("no entry has the line it ") + what +
                         " (name, password, flags and file number); the next start does not "
                         "apply it"));
        break;
      case JournalFold::kNameTaken: {
        const std::string newname = Bytes(after->name);
        note(Kind::kJournalConflict, shown,
             record_item("the name it changes to, " + Shown(newname) + ", is " +
                         WhereOf(run->entries[folded.NameHolder(LowerName(newname), slot)]) +
                         "'s; the next start does not apply it"));
        break;
      }
      case JournalFold::kOtherList:
        otherlist++;
        break;
      case JournalFold::kNumberTaken:
      case JournalFold::kNoAccount:
      case JournalFold::kNotEntry:
        break;  // of added entries only
    }
  };
  const auto entry = [&](char kind, std::string_view bytes, long record, off_t offset) {
    // Asked while Load is still running, so the head of the journal must be settled before the
    // first record arrives here.
    const bool extends = journal.scan().head == JournalScan::Head::kThisList;
    const std::string where = WhereOf(record, true) + " at offset " + std::to_string(offset);
    if (kind == accountstore::internal::JOURNAL_ADDED) {
      added(bytes, extends, record, where);
    } else {
      dropchange(kind, bytes, extends, record, where);
    }
  };

  const std::string path = run->dir->path() + rel;
  const std::string keeps = "; a writing start keeps the journal's bytes as " +
                            std::string(LIST_JOURNAL_KEPT_PREFIX) + "<UTC time>";
  const ListJournal::Found found = journal.Load(path, run->listid, false, entry);
  // Ahead of the returns below, so that the entries are compact and indexed whatever Load found.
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
  // Both tallies are empty unless the server is live. Four conflicts give the text of the first
  // and " (and 3 records more)".
  for (const auto& t : {std::make_pair(Kind::kJournalConflict, &conflicts),
                        std::make_pair(Kind::kJournalLine, &lines)}) {
    if (t.second->count == 0) continue;
    const std::string more =
        t.second->count > 1 ? " (and " + Records(t.second->count - 1) + " more)" : std::string();
    Item item = t.second->item;
    item.reason += more;
    report(t.first, t.second->first + more, std::move(item));
  }
  const JournalScan& scan = journal.scan();
  const bool extends = scan.head == JournalScan::Head::kThisList;
  // An empty journal names no list either, but holds nothing that could be damaged.
  if (scan.head == JournalScan::Head::kMissing && scan.size > 0) {
    add(Kind::kJournalDamaged,
        std::string("no record at its start names a list; a start matches its records with the "
                    "list's as those of another list's journal") +
            keeps);
  }
  if (scan.stretches > 0) {
    // Only the first stretch is described; any further ones show in the count of stretches.
    add(Kind::kJournalDamaged,
        Count(static_cast<size_t>(scan.firststretchbytes), "byte", "bytes") + " at offset " +
            std::to_string(scan.firststretch) + " hold no whole record, with " +
            Records(scan.afterfirststretch) + " after them" +
            (scan.stretches > 1 ? " (" + std::to_string(scan.stretches) + " such stretches)"
                                : std::string()) +
            "; a start applies those" + keeps);
  }
  // A negative value means the scan did not give up before the end.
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
  // Damaged journals have their own findings. For a sound one of 500 bytes whose last whole record
  // ends at 480, this reports 20 bytes.
  if (extends && !scan.damaged() && scan.size > scan.whole_end) {
    add(Kind::kJournalTorn,
        Count(static_cast<size_t>(scan.size - scan.whole_end), "byte", "bytes") +
            " after the last whole record; the next append cuts them back");
  }
  if (scan.head == JournalScan::Head::kOtherList) {
    // The last test is needed too: conflicts and another list's drops or changes raise none of the
    // three counters, but leave held below the number of records. Five records with five held are
    // fully in the list; with three held, one applied and one without an account file, the other
    // text is used.
    if (applied == 0 && noaccount == 0 && refused == 0 && scan.records == held) {
      add(Kind::kJournalStale, "names another list, which holds all its " + Records(scan.records) +
                                   "; the next writing start removes it");
    } else {
      add(Kind::kJournalStale,
          "names another list; a start applies " + std::to_string(applied) + " of its " +
              Records(scan.records) + " (" + std::to_string(held) + " in the list already, " +
              std::to_string(noaccount) + " without an account file that holds them" +
              (otherlist > 0 ? ", " + std::to_string(otherlist) +
                                   " dropped or changed, which a start never applies from another "
                                   "list's journal"
                             : std::string()) +
              ")" + keeps);
    }
  }
  // A running server's journal holds what it changed since its last list
  // save: that is how it works, not a problem.
  if (extends && applied > 0 && !run->dir->live()) {
    // Gives, for 3, 1 and 2, "3 accounts registered, 1 dropped and 2 changed"; parts that are zero
    // are left out. In this list's own journal each applied record raised one of the three
    // counters, so at least one part is there.
    std::vector<std::pair<long, const char*>> parts;
    if (registered > 0) parts.emplace_back(registered, "registered");
    if (dropped > 0) parts.emplace_back(dropped, "dropped");
    if (changed > 0) parts.emplace_back(changed, "changed");
    std::string what;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i > 0) what += i + 1 == parts.size() ? " and " : ", ";
      const size_t n = static_cast<size_t>(parts[i].first);
      // Only the first part carries the word "account" or "accounts"; the others are bare numbers
      // that lean on it.
      what +=
          (i == 0 ? Count(n, "account", "accounts") : std::to_string(n)) + " " + parts[i].second;
    }
    run->findings.Add(Kind::kJournalPending,
                      Item{rel, 0, "",
                           what + " since the last list save; the next start folds them into "
                                  "the list"});
  }
}
