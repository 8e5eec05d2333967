#include "accountstore/internal/filenumbers.h"

#include <unistd.h>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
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

}  // namespace accountstore::internal
