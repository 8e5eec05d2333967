#include "accountcheck/journalcheck.h"

#include <dirent.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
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
using accountstore::internal::JournalFold;
using accountstore::internal::JournalScan;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::LIST_JOURNAL_LIMIT;
using accountstore::internal::ListJournal;
using accountstore::internal::StorableEntry;

namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Records(long n) { return Count(static_cast<size_t>(n), "record", "records"); }

std::string Bytes(const JString& s) { return std::string(s.text(), s.length()); }

// Whether accounts/acc<N>.txt holds this name and password, as the start
// asks of an entry of another list's journal.
bool AccountFileHolds(const CheckRun& run, const TServerAccount& e) {
  RegularFile file;
  const std::string name = AccountFileBasename(e.accountfilenumber);
  if (!file.OpenAt(run.dir->accountsfd(), name.c_str(), ServerDir::OwnRules())) return false;
  std::vector<char> head(HEAD_READ_BYTES);
  const size_t n = file.size() < static_cast<off_t>(head.size()) ? static_cast<size_t>(file.size())
                                                                 : head.size();
  return file.ReadAt(0, head.data(), n) && AccountHeadHolds(head.data(), n, e.name, e.password);
}

// "accountslist.txt.journal.20261224T130500Z", maybe with ".2" after it.
bool IsKeptName(const char* name) {
  const size_t prefix = strlen(LIST_JOURNAL_KEPT_PREFIX);
  if (strncmp(name, LIST_JOURNAL_KEPT_PREFIX, prefix) != 0) return false;
  const char* stamp = name + prefix;
  const char shape[] = "ddddddddTddddddZ";
  for (size_t i = 0; shape[i]; i++) {
    const bool digit = shape[i] == 'd';
    if (digit ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) return false;
  }
  const char* rest = stamp + strlen(shape);
  if (*rest == 0) return true;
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
    const std::string why =
        "the bytes of a journal a start did not simply fold in; its log says why. Look at them, "
        "then remove the file";
    run->findings.Add(
        Kind::kJournalKept,
        std::string(d->d_name) + " (" + Count(st.st_size, "byte", "bytes") + "): " + why,
        Item{Escaped(d->d_name, PATH_SHOWN_MAX), 0, "", why});
    CheckMode(*run, &run->findings, d->d_name, st, true, true);
  }
  closedir(folder);
}

}  // namespace

void CheckJournal(CheckRun* run) {
  CheckKept(run);
  // A start that could not read the list keeps the journal and applies
  // nothing of it; the list's finding says so already.
  if (!run->listread) return;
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
  Tally conflicts, lines;
  // shown names the record, which item describes.
  const auto note = [&](Kind kind, const std::string& shown, Item item) {
    std::string example = shown + ": " + item.reason;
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
  // File number -> index in entries + 1, up to the highest number in use.
  std::vector<uint32_t> slots;
  bool filled = false;
  const auto setslot = [&slots](int number, size_t index) {
    if (number < 0 || number > ACCOUNT_NUMBER_MAX) return;
    if (static_cast<size_t>(number) >= slots.size()) slots.resize(number + 1, 0);
    if (!slots[number]) slots[number] = static_cast<uint32_t>(index + 1);
  };
  const size_t listed = run->entries.size();
  long applied = 0, held = 0, noaccount = 0, refused = 0;
  const auto entry = [&](char kind, std::string_view line, long record, off_t offset) {
    if (kind != accountstore::internal::JOURNAL_ADDED) return;
    const bool extends = journal.scan().head == JournalScan::Head::kThisList;
    const std::string where = WhereOf(record, true) + " at offset " + std::to_string(offset);
    TServerAccount* e = ParseAccount2(ToJString(line));
    if (!e) {
      refused++;
      CheckListLine(run, std::string(line), line.size(), record, true);
      return;
    }
    accounts->Delete(accounts->count - 1);
    const std::string name = Bytes(e->name);
    const std::string shown = where + " " + Shown(name);
    const auto record_item = [&](std::string why) {
      return Item{rel, record, Escaped(name, NAME_SHOWN_MAX), std::move(why)};
    };
    JournalFold fold = JournalFold::kNotEntry;
    JString holdername;
    size_t holder = 0;
    if (StorableEntry(*e)) {
      if (!filled) {
        filled = true;
        for (size_t i = 0; i < run->entries.size(); i++) setslot(run->entries[i].number, i);
      }
      const size_t n = static_cast<size_t>(e->accountfilenumber);
      holder = n < slots.size() ? slots[n] : 0;
      if (holder) holdername = ToJString(run->entries[holder - 1].name);
      fold = FoldOf(extends, holder ? &holdername : nullptr, e->name,
                    run->lowernames.count(LowerName(name)) > 0,
                    [&]() { return AccountFileHolds(*run, *e); });
    }
    switch (fold) {
      case JournalFold::kApply:
        applied++;
        setslot(e->accountfilenumber, run->entries.size());
        CheckListLine(run, std::string(line), line.size(), record, true);
        break;
      case JournalFold::kHeld:
        held++;
        if (extends) {
          note(
              Kind::kJournalConflict, shown,
              record_item("doubled, its entry is in already (" + WhereOf(run->entries[holder - 1]) +
                          "); the next start does not apply it"));
        }
        break;
      case JournalFold::kNumberTaken:
        note(Kind::kJournalConflict, shown,
             record_item(AccountFileName(e->accountfilenumber) + " is " +
                         WhereOf(run->entries[holder - 1]) + " " +
                         Shown(run->entries[holder - 1].name) +
                         "'s; the next start does not apply it"));
        break;
      case JournalFold::kNameTaken:
        note(Kind::kJournalConflict, shown,
             record_item("the name is " +
                         WhereOf(run->entries[run->lowernames.find(LowerName(name))->second]) +
                         "'s; the next start does not apply it"));
        break;
      case JournalFold::kNoAccount:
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
    delete e;
  };

  const std::string path = run->dir->path() + rel;
  const std::string keeps = "; a writing start keeps the journal's bytes as " +
                            std::string(LIST_JOURNAL_KEPT_PREFIX) + "<UTC time>";
  switch (journal.Load(path, run->listid, false, entry)) {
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
  if (scan.head == JournalScan::Head::kMissing && scan.size > 0) {
    add(Kind::kJournalDamaged,
        std::string("no record at its start names a list; a start matches its records with the "
                    "list's as those of another list's journal") +
            keeps);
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
    if (applied == 0 && noaccount == 0 && refused == 0 && scan.records == held) {
      add(Kind::kJournalStale, "names another list, which holds all its " + Records(scan.records) +
                                   "; the next writing start removes it");
    } else {
      add(Kind::kJournalStale,
          "names another list; a start applies " + std::to_string(applied) + " of its " +
              Records(scan.records) + " (" + std::to_string(held) + " in the list already, " +
              std::to_string(noaccount) + " without an account file that holds them)" + keeps);
    }
  }
  // A running server's journal holds what it registered since its last
  // list save: that is how it works, not a problem.
  const size_t added = run->entries.size() - listed;
  if (extends && added > 0 && !run->dir->live()) {
    run->findings.Add(Kind::kJournalPending,
                      Item{rel, 0, "",
                           Count(added, "account", "accounts") +
                               " registered since the last list save; the next start folds "
                               "them into the list"});
  }
}
