// The list as saved, in writer mode. The game thread keeps a small mirror
// of each entry as last saved (ListMirror) and finds the changes by a
// merge with `accounts` by entry id; the writer keeps the lines themselves
// (SavedList), from which it writes the journal's dropped and changed
// records and rewrites the whole list. Ids increase along `accounts`:
// entries are only appended, and only DeleteOldAccounts takes them out.
#ifndef ACCOUNTSTORE_SAVEDLIST_H
#define ACCOUNTSTORE_SAVEDLIST_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accountstore/accountstore.h"

namespace accountstore::internal {

// With the writer, the list is written whole again once its journal holds
// more than a quarter of the list's bytes, and at least this many: far
// below LIST_JOURNAL_LIMIT, and few rewrites while the list is small.
const size_t LIST_COMPACT_FLOOR = size_t{1} << 20;

// One change to the list as saved, as the game thread hands it over.
struct ListOp {
  char kind;         // JOURNAL_ADDED, JOURNAL_DROPPED or JOURNAL_CHANGED
  int id;            // TServerAccount::id
  std::string line;  // added, changed: the entry's list line now
};

class SavedList;

// What one group hands the writer's commit of the list: a copy of the
// whole list (with whether the writer keeps it as its own), and the
// records after it.
struct ListChanges {
  std::shared_ptr<SavedList> snapshot;
  bool keep = false;
  std::vector<ListOp> ops;
  static std::shared_ptr<const ListChanges> Of(std::vector<ListOp> ops,
                                               std::shared_ptr<SavedList> snapshot = nullptr,
                                               bool keep = false) {
    return std::make_shared<const ListChanges>(
        ListChanges{std::move(snapshot), keep, std::move(ops)});
  }
  // The changes of groups in turn, as one: from the last copy on, what
  // the copies before hold.
  static ListChanges Joined(const std::vector<std::shared_ptr<const ListChanges>>& groups);
};

// The writer's copy: one line per entry, by id, in list order. Not
// locked: its owner guards it.
class SavedList {
 public:
  // An entry, in the place of its id; false when one of that id is held.
  bool Add(int id, std::string_view line);
  // The line of id; empty when none is held.
  std::string_view Line(int id) const;
  void Drop(int id);
  void Change(int id, std::string_view line);
  // The list file's bytes, as a synchronous save writes them.
  std::string Text() const;
  // Their size.
  size_t bytes() const { return lines_ + (count_ > 0 ? count_ - 1 : 0); }
  size_t count() const { return count_; }

 private:
  struct Slot {
    int id;
    uint32_t length;  // GONE when dropped
    uint64_t offset;  // into arena_
  };
  static const uint32_t GONE = UINT32_MAX;
  const Slot* Find(int id) const;
  Slot* Find(int id);
  // Lines dropped or replaced make room again once they outweigh the rest.
  void Pack();

  std::vector<Slot> slots_;
  std::string arena_;
  size_t count_ = 0;
  size_t lines_ = 0;  // bytes of the live lines
  size_t dead_ = 0;   // bytes of arena_ no slot holds
  size_t deadslots_ = 0;
};

// The game thread's record of an entry as last saved: its id, file number
// and flags, and a hash of its name and password.
struct Mirrored {
  int32_t id;
  uint32_t numberflags;  // number; onlyload, blocked, adminlevel << 24
  uint64_t hash;
};

Mirrored MirrorOf(const TServerAccount& e);

class ListMirror {
 public:
  bool active() const { return active_; }
  // Forgets every entry: the next save writes the whole list.
  void Reset();
  // The whole list as it now stands, once its copy is made; false (with
  // the mirror reset) when some entry cannot be saved or the list is not
  // in id order.
  bool Snapshot(SavedList* copy);
  // An entry whose record went to the journal outside a list save: a
  // registration.
  void Journaled(const TServerAccount& e);
  enum class Merge {
    kDone,
    kUnstorable,  // some entry would not read back as itself: nothing changed
    kUnordered,   // ids do not increase along `accounts`: nothing changed
  };
  // The changes since the last save, in list order; the mirror then holds
  // `accounts` as it stands. added: the entries of the 'A' records.
  Merge Compare(std::vector<ListOp>* ops, std::vector<const TServerAccount*>* added);

 private:
  bool active_ = false;
  std::vector<Mirrored> saved_;      // by id
  std::vector<Mirrored> journaled_;  // by id, all above saved_'s
};

}  // namespace accountstore::internal

#endif
