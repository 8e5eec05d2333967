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
#include <vector>

namespace accountstore::internal {

class FileNumbers {
 public:
  FileNumbers();

  // Numbers the list on disk or its journal holds.
  void OnDisk(int number) { Set(&disk_, number); }
  // A list is being written: StartList, InList for each of its numbers,
  // and, once it is on disk, ListSaved: from then on only they are.
  void StartList() { Clear(&list_); }
  void InList(int number) { Set(&list_, number); }
  void ListSaved() { disk_.swap(list_); }
  void ClearDisk() { Clear(&disk_); }

  // Numbers of entries in memory, as the name index meets them.
  void InMemory(int number) { Set(&memory_, number); }
  void ClearMemory() { Clear(&memory_); }
  // An entry that Next numbered was taken back out before it was durable.
  void Unused(int number);

  bool used(int number) const;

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

  Bits disk_;
  Bits memory_;
  Bits list_;
};

}  // namespace accountstore::internal

#endif
