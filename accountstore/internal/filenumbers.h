// Picks the file numbers of new accounts. The number asked for is the
// current last entry's number + 1 (1 for an empty registry or a null last
// slot), moved past every number in use and every number whose account
// file exists; when that passes ACCOUNT_NUMBER_MAX, the lowest such number
// from 1 on. In use are the numbers of the entries in memory, and those
// of the list on disk and its journal: a number freed by dropping or
// removing an entry stays in use until a list without it is saved, so a
// crash before that save never leaves two entries on one file.
#ifndef ACCOUNTSTORE_FILENUMBERS_H
#define ACCOUNTSTORE_FILENUMBERS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "accountstore/internal/nameindex.h"

namespace accountstore::internal {

class NewestBytes;

class FileNumbers {
 public:
  // Whether a file of a number exists, newest tells.
  explicit FileNumbers(const NewestBytes* newest);

  // Numbers the list on disk or its journal holds.
  void OnDisk(int number) { Set(&disk_, number); }
  // A list is being written: StartList, InList for each of its numbers,
  // and, once it is on disk, ListSaved: from then on only they are.
  void StartList() { Clear(&list_); }
  void InList(int number) { Set(&list_, number); }
  void ListSaved() { disk_.swap(list_); }
  void ClearDisk() { Clear(&disk_); }
  // The list on disk and its journal hold number no more.
  void OffDisk(int number);
  bool ondisk(int number) const;

  // Numbers of entries in memory, as the name index meets them.
  void InMemory(int number) { Set(&memory_, number); }
  void ClearMemory() { Clear(&memory_); }
  // An entry that Next numbered was taken back out before it was durable.
  void Unused(int number);

  bool used(int number) const;
  // The numbers of the entries in memory, one bit each.
  const std::vector<uint64_t>& inmemory() const { return memory_; }

  // A free number; ACCOUNT_NUMBER_MAX + 1 when none is left. The caller's
  // entry must be appended before the next call, and met by the index
  // (NameIndex::Update) before it.
  int Next();

 private:
  using Bits = std::vector<uint64_t>;
  static void Set(Bits* bits, int number);
  static void Clear(Bits* bits);
  // The first number from n on that is neither in use nor an existing
  // file; ACCOUNT_NUMBER_MAX + 1 when there is none.
  int FreeFrom(int n) const;

  const NewestBytes* newest_;
  Bits disk_;
  Bits memory_;
  Bits list_;
};

// Which slots of `accounts` hold each file number, as the name index
// met them, so that the entries of a few numbers are found without a walk
// of the registry. Kept only once Track is called: 4 bytes per number up
// to the highest in use. A slot may be stale (the host moved entries
// without a removal the index noticed): callers check the entry there.
class NumberHolders {
 public:
  bool tracking() const { return tracking_; }
  // From now on, starting from `accounts` as it stands.
  void Track();
  void Clear();
  void Set(int number, int pos);
  // The slots that held number when last met, first in list order.
  void Holders(int number, std::vector<int>* out) const;
  // Entries were taken out in one pass, as NameIndex::Dropped; and a step
  // of the rewrite that follows, as NameIndex::Settle.
  void Dropped(const std::vector<int>& slots);
  void Settle();
  bool held(int number) const;
  // How often a rewrite of the stored slots began, and whether one is
  // under way, for the tests.
  size_t rewrites() const { return record_.rewrites(); }
  bool rewriting() const { return record_.rewriting(); }

 private:
  // What first_[number] stores for an entry now at pos, and back: from
  // the rewrite's cursor on, as before it.
  uint32_t Stored(size_t number, int pos) const;
  int Now(size_t number, uint32_t stored) const;
  void Advance(size_t numbers);

  bool tracking_ = false;
  std::vector<uint32_t> first_;  // stored slot + 1; 0 for none
  // Numbers that more than one live entry has: (number, stored slot + 1).
  std::vector<std::pair<int, uint32_t>> more_;
  // A rewrite goes over first_ by number; more_ is rewritten as it
  // begins.
  SlotRecord record_;
};

}  // namespace accountstore::internal

#endif
