// Finds entries of `accounts` by name without walking the list. Keys are
// names lower-cased and ended at their first zero byte, as AccountExists
// compares them; GetAccount then compares name and password exactly.
//
// The host owns `accounts`. What it does there is noticed at the next
// look-up through two cheap checks: the count, and the last entry that was
// indexed (same slot, same pointer, same id). Appends are then indexed,
// nulled slots are skipped as they are met, and removals (the count
// drops, or the last indexed entry moves) rebuild the index. A slot given
// another entry in place, or an entry whose name was changed in place, is
// not seen by those checks: the host then calls Invalidate (through
// AccountsChanged).
#ifndef ACCOUNTSTORE_NAMEINDEX_H
#define ACCOUNTSTORE_NAMEINDEX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "jstrings/jstrings.h"

class TServerAccount;

namespace accountstore::internal {

// Slots taken out of `accounts` in one pass, the later entries sliding
// down over them: where each slot left goes.
class RemovedPositions {
 public:
  // Ascending.
  explicit RemovedPositions(const std::vector<int>& removed);
  bool removed(int pos) const {
    const size_t w = static_cast<size_t>(pos) / 64;
    return pos >= first_ && w < bits_.size() && ((bits_[w] >> (pos % 64)) & 1) != 0;
  }
  // Where the entry at pos before the pass is after it. Inline: the passes
  // over the index and the holders call it for every slot.
  int Moved(int pos) const {
    if (pos < first_) return pos;
    const size_t w = static_cast<size_t>(pos) / 64;
    if (w >= bits_.size()) return pos - total_;
    const uint64_t below = bits_[w] & ((uint64_t{1} << (pos % 64)) - 1);
    return pos - before_[w] - __builtin_popcountll(below);
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<int> before_;  // removed slots below each word
  int first_ = 0;            // below it nothing moves
  int total_ = 0;
};

class NameIndex {
 public:
  // Told when the index starts afresh, and of every entry it indexes,
  // with its slot.
  using Rebuilt = std::function<void()>;
  using Seen = std::function<void(const TServerAccount& entry, int pos)>;
  NameIndex(Rebuilt rebuilt, Seen seen) : rebuilt_(std::move(rebuilt)), seen_(std::move(seen)) {}

  // Whether some entry's name equals name, lower-cased as C texts.
  bool Contains(const JString& name);
  // The first entry in list order whose name and password are these bytes.
  TServerAccount* Find(const JString& name, const JString& password);

  // Brings the index to `accounts` as it stands.
  void Update();
  // Starts afresh with room for this many entries; a load then indexes
  // each entry as it is parsed, while its name is still in the cache.
  void Start(size_t entries);
  // The store took its own last entry back out of `accounts`.
  void RemovedLast(const TServerAccount* entry);
  // Entries taken out of `accounts` in one pass, one by one: Forget each
  // while it is still alive, with the slot it had, then Moved once with
  // all of them, once the pass is over.
  void Forget(const TServerAccount* entry, int pos);
  void Moved(const RemovedPositions& removed);
  // An entry Forget took out while its name changed in place: indexed
  // again, under the name it has now.
  void Renamed(const TServerAccount* entry, int pos);
  // Rebuilt at the next look-up.
  void Invalidate() { valid_ = false; }
  // How often it started afresh, for the tests.
  size_t starts() const { return starts_; }
  // Bytes the index holds, for the memory figures.
  size_t bytes() const { return table_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t hash;
    uint32_t pos;  // list slot + 1; 0 is an empty table slot
    int id;        // the entry's id when indexed
  };

  static uint32_t KeyHash(const JString& name);
  void Rebuild();
  void Grow(size_t entries);
  void Insert(uint32_t hash, uint32_t pos, int id);
  void Erase(size_t at);
  // Calls visit on each live entry whose key hash is hash; false from
  // visit stops. False when a slot holds another entry than was indexed.
  bool Visit(uint32_t hash, const std::function<bool(int pos, TServerAccount* e)>& visit);
  void Track(int pos, const TServerAccount* e);

  Rebuilt rebuilt_;
  Seen seen_;
  std::vector<Slot> table_;
  size_t used_ = 0;
  size_t starts_ = 0;
  bool valid_ = false;
  // The last entry indexed: nothing after it in the list was live then.
  int lastpos_ = -1;
  const TServerAccount* last_ = nullptr;
  int lastid_ = 0;
};

}  // namespace accountstore::internal

#endif
