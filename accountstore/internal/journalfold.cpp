/*
 * Replays the list's journal onto the loaded entries and decides what becomes of the journal. Load
 * has the journal call Entry for each record; Added or DroppedOrChanged parses it, picks its
 * JournalFold, reports that through Decided and changes entries_ only on kApply. The counts
 * gathered on the way then answer damaged, keep and then, which are meaningful only after Load.
 */
#include "accountstore/internal/journalfold.h"

#include <utility>

#include "accountstore/accountstore.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/readside.h"

namespace accountstore::internal {

namespace {

// Out of `accounts` again at once: the fold's caller adds what applies.
std::unique_ptr<TServerAccount> Parsed(std::string_view line) {
  std::unique_ptr<TServerAccount> e(ParseListLine(ByteCursor(line)));
  // ParseListLine leaves the new entry last in the registry; it is taken off there while the
  // unique_ptr goes on owning it.
  if (e) accounts->Delete(accounts->count - 1);
  return e;
}

}  // namespace

ListJournal::Found JournalFolder::Load(ListJournal* journal, const std::string& path,
                                       const ListId& list, bool writable) {
  journal_ = journal;
  scan_ = JournalScan();
  const ListJournal::Found found = journal->Load(path, list, writable, this);
  scan_.head = journal->scan().head;
  scan_.size = journal->scan().size;
  scan_.whole_end = journal->scan().whole_end;
  return found;
}

void JournalFolder::Entry(char kind, std::string_view bytes, long record, off_t offset) {
  scan_.Entry();
  // Starts as kNotEntry, so a record that does not parse, or whose entry cannot be stored, keeps
  // that outcome.
  FoldedRecord r{kind, bytes, record, offset, JournalFold::kNotEntry, nullptr, nullptr, false, -1};
  if (kind == JOURNAL_ADDED) {
    Added(&r);
  } else {
    DroppedOrChanged(&r);
  }
}

// Before it applies: an entry added is the caller's from then on.
void JournalFolder::Decided(const FoldedRecord& r) {
  FoldCount& c = counts_[static_cast<int>(r.fold)];
  // Only the first record of each outcome leaves its place and name; later ones just add to the
  // count.
  if (c.count++ == 0) {
    c.record = r.record;
    c.offset = r.offset;
    c.name = r.entry ? r.entry->name : JString();
  }
  if (told_) told_(r);
}

void JournalFolder::Added(FoldedRecord* r) {
  std::unique_ptr<TServerAccount> e = Parsed(r->bytes);
  r->entry = e.get();
  if (e && StorableEntry(*e)) {
    r->slot = entries_->Holder(e->accountfilenumber);
    const JString holder = r->slot >= 0 ? entries_->NameOf(r->slot) : JString();
    // FileHolds is passed as a callable, so it runs only if FoldOf calls it.
    r->fold = FoldOf(extends(), r->slot >= 0 ? &holder : nullptr, e->name,
                     entries_->NameTaken(e->name, -1), [&]() { return entries_->FileHolds(*e); });
  }
  Decided(*r);
  if (r->fold != JournalFold::kApply) return;
  added_++;
  entries_->Add(std::move(e), r->bytes, r->record);
}

void JournalFolder::DroppedOrChanged(FoldedRecord* r) {
  const bool change = r->kind == JOURNAL_CHANGED;
  std::string_view was = r->bytes, now;
  // A dropped record is one entry as a whole; a changed one holds the old and the new entry. If
  // the split fails, neither is parsed and the record stays kNotEntry.
  const bool split = !change || SplitChange(r->bytes, &was, &now);
  const std::unique_ptr<TServerAccount> before = split ? Parsed(was) : nullptr;
  const std::unique_ptr<TServerAccount> after = split && change ? Parsed(now) : nullptr;
  r->entry = before.get();
  r->now = after.get();
  const bool entries =
      before && StorableEntry(*before) && (!change || (after && StorableEntry(*after)));
  // A change may not move an entry to another file number: such a record stays kNotEntry, with
  // this flag telling why.
  r->numberchanged = entries && change && after->accountfilenumber != before->accountfilenumber;
  if (entries && !r->numberchanged) {
    r->slot = entries_->Equal(*before);
    // Whether the new entry is there already matters only for a journal that does not extend the
    // list; a name clash is checked only for one that does.
    const bool nowthere = change && !extends() && entries_->Equal(*after) >= 0;
    const bool taken =
        change && extends() && r->slot >= 0 && entries_->NameTaken(after->name, r->slot);
    r->fold = FoldOfChange(r->kind, extends(), r->slot >= 0, nowthere, taken);
  }
  Decided(*r);
  if (r->fold != JournalFold::kApply) return;
  if (change) {
    changed_++;
    entries_->Change(r->slot, *after);
  } else {
    dropped_++;
    entries_->Drop(r->slot);
  }
}

bool JournalFolder::damaged() const {
  // Records that are kHeld count as damage only when the journal extends the list.
  return scan().damaged() || count(JournalFold::kNotEntry) > 0 ||
         count(JournalFold::kNumberTaken) > 0 || count(JournalFold::kNameTaken) > 0 ||
         count(JournalFold::kNoMatch) > 0 || (extends() && count(JournalFold::kHeld) > 0);
}

// A journal of another list that brought nothing the list lacks can go;
// any other that is not whole is the operator's to look at.
bool JournalFolder::keep() const {
  return damaged() || (!extends() && (applied() > 0 || count(JournalFold::kNoAccount) > 0 ||
                                      count(JournalFold::kOtherList) > 0));
}

JournalFolder::Then JournalFolder::then() const {
  // Anything applied calls for a list save first, even if the journal is damaged. With nothing
  // applied, kAppend is left only to an undamaged journal that extends the list.
  if (applied() > 0) return Then::kSaveList;
  return keep() || !extends() ? Then::kRemove : Then::kAppend;
}

}  // namespace accountstore::internal
