#include "accountstore/internal/filenumbers.h"

#include <unistd.h>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/nameindex.h"
#include "accountstore/internal/store.h"

namespace accountstore::internal {

namespace {

const size_t WORDS = ACCOUNT_NUMBER_MAX / 64 + 1;

// The number the registry's current last entry asks for.
int Candidate() {
  if (accounts->count == 0) return 1;
  const TServerAccount* last = static_cast<TServerAccount*>((*accounts)[accounts->count - 1]);
  if (!last) return 1;
  return last->accountfilenumber < ACCOUNT_NUMBER_MAX ? last->accountfilenumber + 1
                                                      : ACCOUNT_NUMBER_MAX + 1;
}

bool Exists(const JString& path) { return access(path.text(), F_OK) == 0; }

// Any directory entry counts, even one that cannot be opened, and a file
// the writer has yet to write: it lets a file go only once it is in place,
// so a second look after the writer's answer meets it.
bool PathTaken(int number) {
  const JString path = AccountFilePath(number);
  if (Exists(path)) return true;
  Store* store = StoreIfMade();
  return (store && store->writer().Holds(path.text())) || Exists(path);
}

bool InRange(int number) { return number >= 0 && number <= ACCOUNT_NUMBER_MAX; }

// The bitmap word of a number in range.
size_t Word(int number) { return static_cast<size_t>(number) / 64; }

}  // namespace

// 256 KB each, whatever the size of the registry.
FileNumbers::FileNumbers() : disk_(WORDS, 0), memory_(WORDS, 0), list_(WORDS, 0) {}

void FileNumbers::Set(Bits* bits, int number) {
  if (InRange(number)) (*bits)[Word(number)] |= uint64_t{1} << (number % 64);
}

void FileNumbers::Clear(Bits* bits) { bits->assign(WORDS, 0); }

void FileNumbers::Unused(int number) {
  if (InRange(number)) memory_[Word(number)] &= ~(uint64_t{1} << (number % 64));
}

void FileNumbers::OffDisk(int number) {
  if (InRange(number)) disk_[Word(number)] &= ~(uint64_t{1} << (number % 64));
}

bool FileNumbers::used(int number) const {
  if (!InRange(number)) return false;
  return (((disk_[Word(number)] | memory_[Word(number)]) >> (number % 64)) & 1) != 0;
}

int FileNumbers::Next() {
  const int n = FreeFrom(Candidate());
  // Past the largest number a list line holds, what is left are the
  // numbers that deleted entries freed. Its entry is in memory, and so in
  // use, once the index has met it.
  return InRange(n) ? n : FreeFrom(1);
}

int FileNumbers::FreeFrom(int n) const {
  while (InRange(n)) {
    // Whole words in use at once: a null last slot asks from 1 again.
    if (n % 64 == 0 && (disk_[Word(n)] | memory_[Word(n)]) == ~uint64_t{0}) {
      n += 64;
      continue;
    }
    if (!used(n) && !PathTaken(n)) break;
    n++;
  }
  return n;
}

namespace {

TServerAccount* Entry(int i) {
  return i >= 0 && i < accounts->count ? static_cast<TServerAccount*>((*accounts)[i]) : nullptr;
}

}  // namespace

void NumberHolders::Track() {
  tracking_ = true;
  Clear();
  for (int i = 0; i < accounts->count; i++) {
    if (Entry(i)) Set(Entry(i)->accountfilenumber, i);
  }
}

void NumberHolders::Clear() {
  first_.clear();
  more_.clear();
}

void NumberHolders::Set(int number, int pos) {
  if (!tracking_ || !InRange(number)) return;
  const size_t n = static_cast<size_t>(number);
  if (n >= first_.size()) first_.resize(n + 1, 0);
  uint32_t& slot = first_[n];
  const TServerAccount* holder = slot == 0 ? nullptr : Entry(static_cast<int>(slot) - 1);
  if (!holder || holder->accountfilenumber != number || static_cast<int>(slot) - 1 == pos) {
    slot = static_cast<uint32_t>(pos + 1);
    return;
  }
  more_.emplace_back(number, pos);
}

void NumberHolders::Holders(int number, std::vector<int>* out) const {
  if (!InRange(number)) return;
  const size_t n = static_cast<size_t>(number);
  if (n < first_.size() && first_[n] != 0) out->push_back(static_cast<int>(first_[n]) - 1);
  for (const auto& [held, pos] : more_) {
    if (held == number) out->push_back(pos);
  }
}

bool NumberHolders::held(int number) const {
  std::vector<int> slots;
  Holders(number, &slots);
  return !slots.empty();
}

void NumberHolders::Moved(const RemovedPositions& removed) {
  for (uint32_t& slot : first_) {
    const int pos = static_cast<int>(slot) - 1;
    if (pos < 0) continue;
    if (removed.removed(pos)) {
      slot = 0;
      continue;
    }
    const int moved = removed.Moved(pos);
    if (moved != pos) slot = static_cast<uint32_t>(moved + 1);
  }
  size_t kept = 0;
  for (const auto& [number, pos] : more_) {
    if (removed.removed(pos)) continue;
    more_[kept++] = {number, removed.Moved(pos)};
  }
  more_.resize(kept);
}

}  // namespace accountstore::internal
