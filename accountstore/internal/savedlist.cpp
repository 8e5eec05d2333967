#include "accountstore/internal/savedlist.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "accountstore/accounttext.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/listline.h"

namespace accountstore::internal {

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

uint64_t Load4(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// The bytes before the last 16 of a long name or password; few are.
uint64_t MixLong(uint64_t h, const unsigned char* p, size_t n) {
  const uint64_t K = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 16 < n; i += 8) {
    h = (h ^ Load8(p + i)) * K;
    h ^= h >> 29;
  }
  return h;
}

// No loop and a few multiplies for names and passwords of up to 16 bytes,
// the last bytes by loads that overlap: a million of each are hashed in
// every save, and the walk should cost little more than reading them.
[[gnu::always_inline]] inline uint64_t Mix(uint64_t h, const unsigned char* p, size_t n) {
  const uint64_t K = 0x9e3779b97f4a7c15ull;
  const uint64_t K2 = 0xc2b2ae3d27d4eb4full;
  uint64_t a, b;
  if (n >= 8) {
    if (n > 16) {
      h = MixLong(h, p, n);
      a = Load8(p + n - 16);
    } else {
      a = Load8(p);
    }
    b = Load8(p + n - 8);
  } else if (n >= 4) {
    a = Load4(p);
    b = Load4(p + n - 4);
  } else if (n > 0) {
    a = uint64_t{p[0]} | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16;
    b = 0;
  } else {
    a = 0;
    b = 0;
  }
  h = ((h ^ a ^ static_cast<uint64_t>(n) << 56) * K) ^ (b * K2);
  return h ^ (h >> 31);
}

[[gnu::always_inline]] inline uint64_t HashOf(const JString& name, const JString& password) {
  const uint64_t h = Mix(0, reinterpret_cast<const unsigned char*>(name.text()),
                         static_cast<size_t>(name.length()));
  return Mix(h, reinterpret_cast<const unsigned char*>(password.text()),
             static_cast<size_t>(password.length()));
}

std::string LineOf(const TServerAccount& e) {
  std::string line;
  PutListLine(&line, e);
  return line;
}

}  // namespace

ListChanges ListChanges::Joined(const std::vector<std::shared_ptr<const ListChanges>>& groups) {
  ListChanges all;
  for (const std::shared_ptr<const ListChanges>& group : groups) {
    // What a copy holds, the records before it hold.
    if (group->snapshot) all = ListChanges{group->snapshot, group->keep, {}};
    all.ops.insert(all.ops.end(), group->ops.begin(), group->ops.end());
  }
  return all;
}

bool SavedList::Add(int id, std::string_view line) {
  if (slots_.empty() || id > slots_.back().id) {
    slots_.push_back(Slot{id, static_cast<uint32_t>(line.size()), arena_.size()});
  } else {
    // An entry older than one added before it (a registration's record
    // goes out before the list save of an entry made earlier), or a
    // dropped one back with another number: in its place, near the end.
    const auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                     [](const Slot& s, int v) { return s.id < v; });
    if (it != slots_.end() && it->id == id) {
      if (it->length != GONE) return false;
      it->offset = arena_.size();
      it->length = static_cast<uint32_t>(line.size());
      deadslots_--;
    } else {
      slots_.insert(it, Slot{id, static_cast<uint32_t>(line.size()), arena_.size()});
    }
  }
  arena_.append(line);
  count_++;
  lines_ += line.size();
  return true;
}

const SavedList::Slot* SavedList::Find(int id) const {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                   [](const Slot& s, int v) { return s.id < v; });
  return it != slots_.end() && it->id == id ? &*it : nullptr;
}

SavedList::Slot* SavedList::Find(int id) {
  return const_cast<Slot*>(static_cast<const SavedList*>(this)->Find(id));
}

std::string_view SavedList::Line(int id) const {
  const Slot* slot = Find(id);
  if (!slot || slot->length == GONE) return std::string_view();
  return std::string_view(arena_.data() + slot->offset, slot->length);
}

void SavedList::Drop(int id) {
  Slot* slot = Find(id);
  if (!slot || slot->length == GONE) return;
  lines_ -= slot->length;
  dead_ += slot->length;
  slot->length = GONE;
  count_--;
  deadslots_++;
  Pack();
}

void SavedList::Change(int id, std::string_view line) {
  Slot* slot = Find(id);
  if (!slot || slot->length == GONE) return;
  lines_ = lines_ - slot->length + line.size();
  dead_ += slot->length;
  slot->offset = arena_.size();
  slot->length = static_cast<uint32_t>(line.size());
  arena_.append(line);
  Pack();
}

void SavedList::Pack() {
  if (dead_ <= lines_ + 4096 && deadslots_ <= count_ + 256) return;
  std::string arena;
  arena.reserve(lines_);
  size_t kept = 0;
  for (size_t i = 0; i < slots_.size(); i++) {
    // A copy: the slot is written over below, often in its own place.
    const Slot slot = slots_[i];
    if (slot.length == GONE) continue;
    arena.append(arena_, slot.offset, slot.length);
    slots_[kept++] = Slot{slot.id, slot.length, arena.size() - slot.length};
  }
  slots_.resize(kept);
  arena_.swap(arena);
  dead_ = 0;
  deadslots_ = 0;
}

std::string SavedList::Text() const {
  std::string text;
  text.reserve(bytes());
  bool first = true;
  for (const Slot& slot : slots_) {
    if (slot.length == GONE) continue;
    if (!first) text.push_back('\n');
    first = false;
    text.append(arena_, slot.offset, slot.length);
  }
  return text;
}

namespace {

// Without a call per field: the walk reads a million entries. A number
// or level out of range changes the hash too.
[[gnu::always_inline]] inline Mirrored Mirror(const TServerAccount& e) {
  const uint32_t flags = (e.onlyload ? 1u : 0u) | (e.blocked ? 2u : 0u) |
                         ((static_cast<uint32_t>(e.adminlevel) & 0x3f) << 2);
  const uint64_t wide = static_cast<uint64_t>(static_cast<uint32_t>(e.adminlevel)) << 32 |
                        static_cast<uint32_t>(e.accountfilenumber);
  return Mirrored{e.id, (static_cast<uint32_t>(e.accountfilenumber) & 0xffffff) | (flags << 24),
                  HashOf(e.name, e.password) ^ (wide * 0xff51afd7ed558ccdull)};
}

}  // namespace

Mirrored MirrorOf(const TServerAccount& e) { return Mirror(e); }

void ListMirror::Reset() {
  active_ = false;
  saved_.clear();
  saved_.shrink_to_fit();
  journaled_.clear();
}

bool ListMirror::Snapshot(SavedList* copy) {
  Reset();
  bool ordered = true;
  int synthetic = 0;
  long long previous = static_cast<long long>(INT_MIN) - 1;
  std::string line;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    if (!StorableEntry(*e)) {
      Reset();
      return false;
    }
    line.clear();
    PutListLine(&line, *e);
    if (ordered && e->id <= previous) {
      // Kept in the host's order under ids of its own; the mirror waits
      // for a list in id order.
      ordered = false;
      SavedList again;
      for (int k = 0; k < i; k++) {
        if (Entry(k)) again.Add(++synthetic, LineOf(*Entry(k)));
      }
      *copy = std::move(again);
      Reset();
    }
    if (!ordered) {
      copy->Add(++synthetic, line);
      continue;
    }
    previous = e->id;
    copy->Add(e->id, line);
    saved_.push_back(MirrorOf(*e));
  }
  active_ = ordered;
  return true;
}

void ListMirror::Journaled(const TServerAccount& e) {
  if (active_) journaled_.push_back(MirrorOf(e));
}

ListMirror::Merge ListMirror::Compare(std::vector<ListOp>* ops,
                                      std::vector<const TServerAccount*>* added) {
  const auto fail = [&](Merge why) {
    ops->clear();
    added->clear();
    Reset();
    return why;
  };
  const auto drop = [&](const Mirrored& m) { ops->push_back(ListOp{JOURNAL_DROPPED, m.id, {}}); };
  // An entry whose saved fields the host edited; was is as last saved.
  const auto change = [&](const TServerAccount& e, const Mirrored& was, const Mirrored& now) {
    if ((now.numberflags & 0xffffff) == (was.numberflags & 0xffffff)) {
      ops->push_back(ListOp{JOURNAL_CHANGED, e.id, LineOf(e)});
      return;
    }
    drop(was);
    ops->push_back(ListOp{JOURNAL_ADDED, e.id, LineOf(e)});
    added->push_back(&e);
  };
  size_t r = 0, w = 0, j = 0;
  std::vector<Mirrored> tail;
  long long previous = static_cast<long long>(INT_MIN) - 1;
  const int count = accounts->count;
  // The slots are one array: read straight, without a call per entry.
  void* const* slots = count > 0 ? &(*accounts)[0] : nullptr;
  for (int i = 0; i < count; i++) {
    const TServerAccount* e = static_cast<const TServerAccount*>(slots[i]);
    if (!e) continue;
    if (e->id <= previous) return fail(Merge::kUnordered);
    previous = e->id;
    while (r < saved_.size() && saved_[r].id < e->id) drop(saved_[r++]);
    if (r < saved_.size()) {
      // An entry older than one saved that was never saved itself.
      if (saved_[r].id != e->id) return fail(Merge::kUnordered);
      const Mirrored now = Mirror(*e);
      const Mirrored& was = saved_[r++];
      if (now.numberflags != was.numberflags || now.hash != was.hash) {
        if (!StorableEntry(*e)) return fail(Merge::kUnstorable);
        change(*e, was, now);
        saved_[w] = now;
      } else if (w != r - 1) {
        saved_[w] = now;
      }
      w++;
      continue;
    }
    while (j < journaled_.size() && journaled_[j].id < e->id) drop(journaled_[j++]);
    const Mirrored now = Mirror(*e);
    if (j < journaled_.size() && journaled_[j].id == e->id) {
      const Mirrored& was = journaled_[j++];
      if (now.numberflags != was.numberflags || now.hash != was.hash) {
        if (!StorableEntry(*e)) return fail(Merge::kUnstorable);
        change(*e, was, now);
      }
    } else {
      if (!StorableEntry(*e)) return fail(Merge::kUnstorable);
      ops->push_back(ListOp{JOURNAL_ADDED, e->id, LineOf(*e)});
      added->push_back(e);
    }
    tail.push_back(now);
  }
  while (r < saved_.size()) drop(saved_[r++]);
  while (j < journaled_.size()) drop(journaled_[j++]);
  saved_.resize(w);
  saved_.insert(saved_.end(), tail.begin(), tail.end());
  journaled_.clear();
  return Merge::kDone;
}

}  // namespace accountstore::internal
