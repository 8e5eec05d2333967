// How a start folds the list's journal into the list's entries, for the
// store, which applies it, and for accountcheck, which says beforehand
// what a start will do. Each holds the entries its own way (FoldEntries);
// the fold decides each record by the rules of FoldOf and FoldOfChange,
// applies what applies through them, counts what each record was with
// the first of each kind, and says what becomes of the journal.
#ifndef ACCOUNTSTORE_JOURNALFOLD_H
#define ACCOUNTSTORE_JOURNALFOLD_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accountstore/internal/listjournal.h"

namespace accountstore::internal {

// The entries as the fold leaves them: the list's, those it added, less
// those it dropped, with its changes. A slot names an entry until the
// fold is over.
class FoldEntries {
 public:
  virtual ~FoldEntries() = default;
  // The first entry left, in list order, with this number; -1 for none.
  virtual long Holder(int number) = 0;
  virtual JString NameOf(long slot) = 0;
  // The first entry left whose list line is line's.
  virtual long Equal(const TServerAccount& line) = 0;
  // Whether an entry left other than `except` has this name, ignoring case.
  virtual bool NameTaken(const JString& name, long except) = 0;
  // Whether accounts/acc<N>.txt holds the entry's name and password.
  virtual bool FileHolds(const TServerAccount& e) = 0;
  // A record that applies: line is the record's list line.
  virtual void Add(std::unique_ptr<TServerAccount> e, std::string_view line, long record) = 0;
  virtual void Drop(long slot) = 0;
  virtual void Change(long slot, const TServerAccount& now) = 0;
};

// One record as the fold took it.
struct FoldedRecord {
  char kind;
  std::string_view bytes;
  long record;
  off_t offset;
  JournalFold fold;
  // 'A' the entry, 'D' and 'C' the first line; null when it is none.
  const TServerAccount* entry;
  const TServerAccount* now;  // 'C': the second line
  bool numberchanged;         // 'C': two lines of different file numbers
  // 'A' the entry with its number, 'D' and 'C' the entry with its first
  // line: -1 for none.
  long slot;
};

// How many records came to one fold, and the first of them.
struct FoldCount {
  long count = 0;
  long record = 0;
  off_t offset = 0;
  JString name;
};

// The reader's reporter: damage and records are counted as they are met.
class JournalFolder : public JournalReporter {
 public:
  // Told of each record once it is decided, and applied when it applies.
  using Told = std::function<void(const FoldedRecord&)>;
  explicit JournalFolder(FoldEntries* entries, Told told = Told())
      : entries_(entries), told_(std::move(told)) {}

  // Reads the journal at path into the entries.
  ListJournal::Found Load(ListJournal* journal, const std::string& path, const ListId& list,
                          bool writable);

  // What it found, once loaded.
  const JournalScan& scan() const { return scan_; }
  bool extends() const { return journal_->scan().head == JournalScan::Head::kThisList; }
  const FoldCount& of(JournalFold f) const { return counts_[static_cast<int>(f)]; }
  long count(JournalFold f) const { return of(f).count; }
  long applied() const { return count(JournalFold::kApply); }
  long added() const { return added_; }
  long dropped() const { return dropped_; }
  long changed() const { return changed_; }
  // Bytes or records that were not written so.
  bool damaged() const;
  // The journal's bytes are the operator's: kept aside.
  bool keep() const;
  // What a writing start does next: saves the list (which removes or
  // keeps the journal), removes or keeps the journal, or appends to it.
  enum class Then { kSaveList, kRemove, kAppend };
  Then then() const;

 private:
  void Entry(char kind, std::string_view bytes, long record, off_t offset) override;
  void Other(long, off_t offset) override { scan_.Other(offset); }
  void Stretch(off_t offset, off_t bytes) override { scan_.Stretch(offset, bytes); }
  void Unscanned(off_t offset) override { scan_.unscanned = offset; }
  void Added(FoldedRecord* r);
  void DroppedOrChanged(FoldedRecord* r);
  void Decided(const FoldedRecord& r);

  FoldEntries* entries_;
  Told told_;
  const ListJournal* journal_ = nullptr;
  JournalScan scan_;
  FoldCount counts_[static_cast<int>(JournalFold::kOtherList) + 1];
  long added_ = 0, dropped_ = 0, changed_ = 0;
};

}  // namespace accountstore::internal

#endif
