/*
 * Chooses file numbers for new accounts and remembers which registry slots hold each number.
 * FileNumbers keeps bitmaps of the numbers on disk, in memory and in the list being written; Next
 * searches the first two together and also asks about existing files. NumberHolders maps a number
 * to slots, and after entries are taken out it renumbers the stored slots in steps, so until that
 * ends a stored slot must be read through Now, not directly.
 */
#include "accountstore/internal/filenumbers.h"

#include <algorithm>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/nameindex.h"
#include "accountstore/internal/newestbytes.h"

namespace accountstore::internal {

namespace {

// One word more than the quotient, so that ACCOUNT_NUMBER_MAX itself has a bit.
const size_t WORDS = ACCOUNT_NUMBER_MAX / 64 + 1;

// The number the registry's current last entry asks for.
int Candidate() {
  if (accounts->count == 0) return 1;
  const TServerAccount* last = static_cast<TServerAccount*>((*accounts)[accounts->count - 1]);
  if (!last) return 1;
  // Stopping at the maximum + 1 avoids overflow and gives a number out of range, which sends Next
  // back to search from 1.
  return last->accountfilenumber < ACCOUNT_NUMBER_MAX ? last->accountfilenumber + 1
                                                      : ACCOUNT_NUMBER_MAX + 1;
}

bool InRange(int number) { return number >= 0 && number <= ACCOUNT_NUMBER_MAX; }

// The bitmap word of a number in range.
size_t Word(int number) { return static_cast<size_t>(number) / 64; }

}  // namespace

// 256 KB each, whatever the size of the registry.
FileNumbers::FileNumbers(const NewestBytes* newest)
    : newest_(newest), disk_(WORDS, 0), memory_(WORDS, 0), list_(WORDS, 0) {}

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

bool FileNumbers::ondisk(int number) const {
  return InRange(number) && ((disk_[Word(number)] >> (number % 64)) & 1) != 0;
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
      // Only tested at a word's first number: from 70 the search goes singly up to 128, and can
      // jump from there.
      n += 64;
      continue;
    }
    if (!used(n) && !newest_->Taken(n)) break;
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
  // Must come first: Set does nothing while tracking_ is false.
  tracking_ = true;
  Clear();
  for (int i = 0; i < accounts->count; i++) {
    if (Entry(i)) Set(Entry(i)->accountfilenumber, i);
  }
}

void NumberHolders::Clear() {
  first_.clear();
  more_.clear();
  record_.Clear();
}

uint32_t NumberHolders::Stored(size_t number, int pos) const {
  // Numbers the rewrite has not reached still store slots as before the removal, so a new one
  // there must be stored the same way or the rewrite would move it wrongly. The + 1 keeps 0 free
  // for none.
  const bool old = record_.rewriting() && number >= record_.cursor();
  return static_cast<uint32_t>(record_.Stored(pos, old) + 1);
}

int NumberHolders::Now(size_t number, uint32_t stored) const {
  if (stored == 0) return -1;
  const bool old = record_.rewriting() && number >= record_.cursor();
  return record_.Now(static_cast<int>(stored) - 1, old);
}

void NumberHolders::Set(int number, int pos) {
  if (!tracking_ || !InRange(number)) return;
  const size_t n = static_cast<size_t>(number);
  if (n >= first_.size()) first_.resize(n + 1, 0);
  uint32_t& slot = first_[n];
  const int now = Now(n, slot);
  const TServerAccount* holder = now < 0 ? nullptr : Entry(now);
  // The first slot is reused when it is empty, stale or already this position; only a live entry
  // with the same number sends the newcomer to more_.
  if (!holder || holder->accountfilenumber != number || now == pos) {
    slot = Stored(n, pos);
    return;
  }
  more_.emplace_back(number, static_cast<uint32_t>(record_.Stored(pos, false) + 1));
}

void NumberHolders::Holders(int number, std::vector<int>* out) const {
  if (!InRange(number)) return;
  const size_t n = static_cast<size_t>(number);
  if (n < first_.size() && Now(n, first_[n]) >= 0) out->push_back(Now(n, first_[n]));
  for (const auto& [held, slot] : more_) {
    if (held != number) continue;
    // Slots in more_ were all converted when the rewrite began, so they are never read as old
    // ones.
    const int pos = record_.Now(static_cast<int>(slot) - 1, false);
    if (pos >= 0) out->push_back(pos);
  }
}

bool NumberHolders::held(int number) const {
  // Stale slots count too, as Holders does not look at the entries.
  std::vector<int> slots;
  Holders(number, &slots);
  return !slots.empty();
}

void NumberHolders::Dropped(const std::vector<int>& slots) {
  if (slots.empty()) return;
  if (!record_.Add(slots, accounts->count)) return;
  // A rewrite still under way is finished first, since first_ can be split between only two
  // numberings at a time.
  Advance(first_.size());
  record_.Begin();
  const RemovedPositions& rewrite = record_.rewrite();
  size_t kept = 0;
  for (const auto& [number, slot] : more_) {
    // Compacted in place: kept never passes the pair being read.
    const int pos = static_cast<int>(slot) - 1;
    if (rewrite.removed(pos)) continue;
    more_[kept++] = {number, static_cast<uint32_t>(rewrite.Moved(pos) + 1)};
  }
  more_.resize(kept);
}

// With 6400 numbers a step asks for 100; below 4096 it asks for 64.
void NumberHolders::Settle() { Advance(std::max<size_t>(64, first_.size() / 64)); }

void NumberHolders::Advance(size_t numbers) {
  const RemovedPositions& rewrite = record_.rewrite();
  record_.Step(numbers, first_.size(), [&](size_t n) {
    uint32_t& slot = first_[n];
    const int pos = static_cast<int>(slot) - 1;
    if (pos < 0) return;
    if (rewrite.removed(pos)) {
      slot = 0;
      return;
    }
    const int moved = rewrite.Moved(pos);
    // If Moved puts slot 7 at 5, the stored 8 becomes 6.
    if (moved != pos) slot = static_cast<uint32_t>(moved + 1);
  });
}

}  // namespace accountstore::internal
