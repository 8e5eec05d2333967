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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "jstrings/jstrings.h"

class TServerAccount;

namespace accountstore::internal {

// Slots taken out of `accounts`, the later entries sliding down over
// them: where each slot left goes.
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

// Entries dropped from `accounts` since the slots stored for the others
// were last rewritten. A stored slot is where its entry would be had none
// of these gone, so a drop costs no pass over every stored slot; that pass
// waits until more have gone than full() allows, which keeps it rare
// (about once per 1/256 of the registry dropped) and a look-up's mapping
// a short binary search. The pass itself goes a step at each Settle, so
// that no one call pays for all of it.
class DroppedSlots {
 public:
  size_t size() const { return stored_.size(); }
  // Whether the stored slots should be rewritten, for this many entries.
  bool full(int entries) const;
  // Where the entry stored at slot is now; -1 when it was dropped.
  int Now(int stored) const {
    if (stored_.empty() || stored < stored_.front()) return stored;
    const auto at = std::lower_bound(stored_.begin(), stored_.end(), stored);
    if (at != stored_.end() && *at == stored) return -1;
    return stored - static_cast<int>(at - stored_.begin());
  }
  // What to store for the entry now at pos.
  int Stored(int pos) const;
  // The entries now at these slots (ascending) were dropped.
  void Add(const std::vector<int>& slots);
  // Where every stored slot goes, for the rewrite.
  RemovedPositions Positions() const { return RemovedPositions(stored_); }
  void Clear() { stored_.clear(); }

 private:
  std::vector<int> stored_;  // ascending
};

// The drops since the stored slots were last rewritten, and a rewrite
// under way: slots it has yet to reach are stored as before it began, and
// map through what it takes out first. How a holder tells those slots is
// its own.
class SlotRecord {
 public:
  size_t dropped() const { return dropped_.size(); }
  bool rewriting() const { return rewriting_; }
  size_t rewrites() const { return rewrites_; }
  size_t cursor() const { return cursor_; }
  // Where the entry stored at slot is now, -1 when it was dropped; and
  // what to store for the entry now at pos. old: a slot the rewrite has
  // yet to reach.
  int Now(int stored, bool old) const {
    if (old) {
      stored = before_.Now(stored);
      if (stored < 0) return -1;
    }
    return dropped_.Now(stored);
  }
  int Stored(int pos, bool old) const {
    const int stored = dropped_.Stored(pos);
    return old ? before_.Stored(stored) : stored;
  }
  // Records the drops (as DroppedSlots::Add); true when a rewrite should
  // begin, once the holder has finished the one under way.
  bool Add(const std::vector<int>& slots, int entries) {
    dropped_.Add(slots);
    return dropped_.full(entries);
  }
  void Begin();
  // Where a slot stored before the rewrite goes.
  const RemovedPositions& rewrite() const { return rewrite_; }
  // Calls step for each of the next n of size units from the cursor on;
  // the rewrite is over once the cursor reaches size.
  template <typename F>
  void Step(size_t n, size_t size, F step) {
    if (!rewriting_) return;
    const size_t end = n >= size - cursor_ ? size : cursor_ + n;
    for (; cursor_ < end; cursor_++) step(cursor_);
    if (cursor_ < size) return;
    rewriting_ = false;
    before_.Clear();
  }
  void Clear();

 private:
  DroppedSlots dropped_;
  DroppedSlots before_;  // what the rewrite under way takes out
  RemovedPositions rewrite_{std::vector<int>()};
  bool rewriting_ = false;
  size_t cursor_ = 0;
  size_t rewrites_ = 0;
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
  // while it is still alive, with the slot it had, then Dropped once with
  // all those slots (ascending), once the pass is over.
  void Forget(const TServerAccount* entry, int pos);
  void Dropped(const std::vector<int>& slots);
  // A step of the rewrite of stored slots under way, if there is one.
  void Settle();
  // An entry Forget took out while its name changed in place: indexed
  // again, under the name it has now.
  void Renamed(const TServerAccount* entry, int pos);
  // Rebuilt at the next look-up.
  void Invalidate() { valid_ = false; }
  // How often it started afresh, and began a rewrite of its stored slots,
  // for the tests; and calls visit with the slot and id of every entry it
  // holds.
  size_t starts() const { return starts_; }
  size_t rewrites() const { return record_.rewrites(); }
  size_t dropped() const { return record_.dropped(); }
  bool rewriting() const { return record_.rewriting(); }
  void Each(const std::function<void(int pos, int id)>& visit) const;
  // Bytes the index holds, for the memory figures.
  size_t bytes() const { return table_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t hash;
    // Stored list slot + 1, 0 for an empty table slot; its top bit the
    // epoch it was stored in: one other than epoch_ is yet to be
    // rewritten, and is stored as before the rewrite.
    uint32_t pos;
    int id;  // the entry's id when indexed
  };
  static const uint32_t EPOCH = uint32_t{1} << 31;

  static uint32_t KeyHash(const JString& name);
  void Rebuild();
  void Grow(size_t entries);
  void Insert(uint32_t hash, uint32_t pos, int id);
  void Erase(size_t at);
  // Calls visit on each live entry whose key hash is hash; false from
  // visit stops. False when a slot holds another entry than was indexed.
  bool Visit(uint32_t hash, const std::function<bool(int pos, TServerAccount* e)>& visit);
  void Track(int pos, const TServerAccount* e);
  // Where the entry of a slot's pos is now, -1 when it was dropped; and
  // what a slot stores for an entry now at pos.
  int Now(uint32_t pos) const;
  uint32_t Encode(int pos) const;
  // The rewrite of every stored slot: started once the record is full,
  // then done a number of table slots at a time, from the first on.
  void StartRewrite();
  void Advance(size_t slots);
  void Rewrite(Slot* s) const;
  // The last live entry below pos is the last indexed, if there is one.
  void LastBelow(int pos);

  Rebuilt rebuilt_;
  Seen seen_;
  std::vector<Slot> table_;
  // A rewrite goes over the table from its first slot; those below its
  // cursor are all of epoch_.
  SlotRecord record_;
  uint32_t epoch_ = 0;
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
