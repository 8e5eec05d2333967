#include "accountstore/internal/nameindex.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "accountstore/accountstore.h"

namespace accountstore::internal {

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// Equality of LowerCase copies compared as C texts, without the copies.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (;; a++, b++) {
    const int ca = tolower(static_cast<unsigned char>(*a));
    if (ca != tolower(static_cast<unsigned char>(*b))) return false;
    if (ca == 0) return true;
  }
}

const size_t MIN_TABLE = 64;

}  // namespace

uint32_t NameIndex::KeyHash(const JString& name) {
  uint64_t h = 14695981039346656037ull;
  for (const char* p = name.text(); *p; p++) {
    h ^= static_cast<unsigned char>(tolower(static_cast<unsigned char>(*p)));
    h *= 1099511628211ull;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool NameIndex::Contains(const JString& name) {
  Update();
  const uint32_t hash = KeyHash(name);
  for (int attempt = 0; attempt < 2; attempt++) {
    bool found = false;
    const bool current = Visit(hash, [&](int, TServerAccount* e) {
      found = SameNameIgnoringCase(name.text(), e->name.text());
      return !found;
    });
    if (current) return found;
    Rebuild();
  }
  return false;
}

TServerAccount* NameIndex::Find(const JString& name, const JString& password) {
  Update();
  const uint32_t hash = KeyHash(name);
  for (int attempt = 0; attempt < 2; attempt++) {
    int best = -1;
    const bool current = Visit(hash, [&](int pos, TServerAccount* e) {
      if ((best < 0 || pos < best) && SameBytes(e->name, name) &&
          SameBytes(e->password, password)) {
        best = pos;
      }
      return true;
    });
    if (current) return best < 0 ? nullptr : Entry(best);
    Rebuild();
  }
  return nullptr;
}

void NameIndex::Update() {
  if (!valid_) return Rebuild();
  const int count = accounts->count;
  if (lastpos_ >= 0) {
    if (lastpos_ >= count) return Rebuild();
    const TServerAccount* e = Entry(lastpos_);
    if (e != last_ || e->id != lastid_) return Rebuild();
  }
  // Only slots that were empty or not there when the last entry was
  // indexed; a host that leaves nulled slots at the end pays for those.
  // Many at once (a load, a rebuild) go in batches whose table slots are
  // fetched ahead: a big table is one cache miss per entry otherwise.
  const int BATCH = 16;
  struct Pending {
    uint32_t hash;
    int pos;
    const TServerAccount* e;
  } batch[BATCH];
  for (int i = lastpos_ + 1; i < count;) {
    int n = 0;
    for (; i < count && n < BATCH; i++) {
      const TServerAccount* e = Entry(i);
      if (e) batch[n++] = Pending{KeyHash(e->name), i, e};
    }
    Grow(used_ + static_cast<size_t>(n));
    const size_t mask = table_.size() - 1;
    for (int k = 0; k < n; k++) __builtin_prefetch(&table_[batch[k].hash & mask], 1);
    for (int k = 0; k < n; k++) {
      Insert(batch[k].hash, Encode(batch[k].pos), batch[k].e->id);
      Track(batch[k].pos, batch[k].e);
    }
  }
}

void NameIndex::RemovedLast(const TServerAccount* entry) {
  if (!valid_ || table_.empty()) return;
  const size_t mask = table_.size() - 1;
  for (size_t i = KeyHash(entry->name) & mask; table_[i].pos != 0; i = (i + 1) & mask) {
    if (Now(table_[i].pos) == accounts->count) {
      Erase(i);
      break;
    }
  }
  if (lastpos_ == accounts->count) LastBelow(accounts->count);
}

void NameIndex::LastBelow(int pos) {
  lastpos_ = -1;
  last_ = nullptr;
  for (int i = std::min(pos, accounts->count); i-- > 0;) {
    const TServerAccount* e = Entry(i);
    if (e) {
      lastpos_ = i;
      last_ = e;
      lastid_ = e->id;
      return;
    }
  }
}

void NameIndex::Forget(const TServerAccount* entry, int pos) {
  if (!valid_ || table_.empty()) return;
  const size_t mask = table_.size() - 1;
  for (size_t i = KeyHash(entry->name) & mask; table_[i].pos != 0; i = (i + 1) & mask) {
    if (Now(table_[i].pos) == pos && table_[i].id == entry->id) {
      Erase(i);
      return;
    }
  }
}

// The slots stay as stored; only the last entry indexed is known by
// where it is now.
void NameIndex::Dropped(const std::vector<int>& slots) {
  if (!valid_ || slots.empty()) return;
  const bool full = record_.Add(slots, accounts->count);
  if (lastpos_ >= 0) {
    const auto below = std::lower_bound(slots.begin(), slots.end(), lastpos_);
    const bool gone = below != slots.end() && *below == lastpos_;
    lastpos_ -= static_cast<int>(below - slots.begin());
    // The last entry indexed went: the one before it, if any, is the last.
    if (gone) LastBelow(lastpos_);
  }
  if (full) StartRewrite();
}

void NameIndex::Renamed(const TServerAccount* entry, int pos) {
  if (!valid_) return;
  Grow(used_ + 1);
  Insert(KeyHash(entry->name), Encode(pos), entry->id);
}

int NameIndex::Now(uint32_t pos) const {
  return record_.Now(static_cast<int>(pos & ~EPOCH) - 1, (pos & EPOCH) != epoch_);
}

uint32_t NameIndex::Encode(int pos) const {
  return epoch_ | static_cast<uint32_t>(record_.Stored(pos, false) + 1);
}

// The record starts again empty; what it held is taken out slot by slot,
// far less than indexing every entry again.
void NameIndex::StartRewrite() {
  // One under way still is finished first: a rare call that drops many.
  Advance(table_.size());
  record_.Begin();
  epoch_ ^= EPOCH;
}

// A 64th of the table a call: at a million entries about half a
// millisecond, and done long before the record is full again.
void NameIndex::Settle() { Advance(std::max<size_t>(64, table_.size() / 64)); }

void NameIndex::Advance(size_t slots) {
  record_.Step(slots, table_.size(), [this](size_t i) {
    Slot& s = table_[i];
    if (s.pos != 0 && (s.pos & EPOCH) != epoch_) Rewrite(&s);
  });
}

// One left of a dropped entry (a host that renamed it in place, untold)
// lands on another entry, whose id Visit then finds wrong.
void NameIndex::Rewrite(Slot* s) const {
  const int moved = record_.rewrite().Moved(static_cast<int>(s->pos & ~EPOCH) - 1);
  s->pos = epoch_ | static_cast<uint32_t>(moved + 1);
}

void NameIndex::Each(const std::function<void(int pos, int id)>& visit) const {
  for (const Slot& s : table_) {
    if (s.pos != 0) visit(Now(s.pos), s.id);
  }
}

int DroppedSlots::Stored(int pos) const {
  // stored_[i] - i is where the entry after the i-th dropped one is now,
  // which never falls: the stored slot is pos moved up past every dropped
  // slot whose follower is at pos or below.
  size_t lo = 0, hi = stored_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (stored_[mid] - static_cast<int>(mid) <= pos) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return pos + static_cast<int>(lo);
}

void DroppedSlots::Add(const std::vector<int>& slots) {
  std::vector<int> added;
  added.reserve(slots.size());
  for (const int pos : slots) added.push_back(Stored(pos));
  std::vector<int> merged;
  merged.reserve(stored_.size() + added.size());
  std::merge(stored_.begin(), stored_.end(), added.begin(), added.end(),
             std::back_inserter(merged));
  stored_.swap(merged);
}

bool DroppedSlots::full(int entries) const {
  return stored_.size() > std::max<size_t>(64, static_cast<size_t>(entries) / 256);
}

void SlotRecord::Begin() {
  rewrites_++;
  rewrite_ = dropped_.Positions();
  std::swap(before_, dropped_);
  dropped_.Clear();
  cursor_ = 0;
  rewriting_ = true;
}

void SlotRecord::Clear() {
  dropped_.Clear();
  before_.Clear();
  rewriting_ = false;
}

RemovedPositions::RemovedPositions(const std::vector<int>& removed) {
  first_ = removed.empty() ? 0 : removed.front();
  const size_t words = removed.empty() ? 0 : static_cast<size_t>(removed.back()) / 64 + 1;
  bits_.assign(words, 0);
  for (const int pos : removed) bits_[static_cast<size_t>(pos) / 64] |= uint64_t{1} << (pos % 64);
  before_.assign(words, 0);
  for (size_t w = 0; w < words; w++) {
    before_[w] = total_;
    total_ += __builtin_popcountll(bits_[w]);
  }
}

void NameIndex::Start(size_t entries) {
  starts_++;
  rebuilt_();
  table_.clear();
  record_.Clear();
  used_ = 0;
  lastpos_ = -1;
  last_ = nullptr;
  Grow(entries);
  valid_ = true;
}

void NameIndex::Rebuild() {
  Start(static_cast<size_t>(accounts->count));
  Update();
}

void NameIndex::Track(int pos, const TServerAccount* e) {
  lastpos_ = pos;
  last_ = e;
  lastid_ = e->id;
  seen_(*e, pos);
}

// Linear probing at most 70 % full.
void NameIndex::Grow(size_t entries) {
  if (!table_.empty() && entries * 10 <= table_.size() * 7) return;
  // Every slot moves, so none may be left to rewrite.
  Advance(table_.size());
  size_t size = MIN_TABLE;
  while (entries * 10 > size * 7) size *= 2;
  std::vector<Slot> old;
  old.swap(table_);
  table_.assign(size, Slot{0, 0, 0});
  used_ = 0;
  for (const Slot& s : old) {
    if (s.pos != 0) Insert(s.hash, s.pos, s.id);
  }
}

void NameIndex::Insert(uint32_t hash, uint32_t pos, int id) {
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].pos != 0) i = (i + 1) & mask;
  table_[i] = Slot{hash, pos, id};
  used_++;
}

// Backward-shift deletion: later slots of the same run move up, so that
// no probe meets a gap before its key.
void NameIndex::Erase(size_t at) {
  const size_t mask = table_.size() - 1;
  size_t hole = at;
  for (size_t j = (at + 1) & mask;; j = (j + 1) & mask) {
    if (table_[j].pos == 0) break;
    const size_t home = table_[j].hash & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    // Nothing below the rewrite's cursor is left to it.
    if (record_.rewriting() && hole < record_.cursor() && (table_[hole].pos & EPOCH) != epoch_) {
      Rewrite(&table_[hole]);
    }
    hole = j;
  }
  table_[hole] = Slot{0, 0, 0};
  used_--;
}

bool NameIndex::Visit(uint32_t hash, const std::function<bool(int pos, TServerAccount* e)>& visit) {
  if (table_.empty()) return true;
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask; table_[i].pos != 0; i = (i + 1) & mask) {
    const Slot& s = table_[i];
    if (s.hash != hash) continue;
    const int pos = Now(s.pos);
    // Left of a dropped entry: gone, whatever is at its slot now.
    if (pos < 0) continue;
    if (pos >= accounts->count) return false;
    TServerAccount* e = Entry(pos);
    if (!e) continue;
    if (e->id != s.id) return false;
    if (!visit(pos, e)) return true;
  }
  return true;
}

}  // namespace accountstore::internal
