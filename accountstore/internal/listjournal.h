// The journal beside the account list, LIST_JOURNAL_FILE: new entries
// made durable without rewriting the whole list. It is a sequence of
// records, each a 4-byte length and a 4-byte masked CRC-32 of its payload
// (both little-endian), then the payload: a kind byte and its bytes. The
// first record, 'L', names the list the journal extends: that list's size
// and the CRC-32 of its last 64 KB (8 + 4 bytes). Each later record, 'A',
// holds one list line as accountslist.txt holds it. A record whose length
// or checksum does not hold ends the journal there (a torn, partial or
// zero-filled tail); the next append first cuts the file back to it.
//
// A journal that names another list than the one on disk was left by a
// crash between a list save and the journal's removal: its entries are in
// that list already, so it is stale and never applied.
#ifndef ACCOUNTSTORE_LISTJOURNAL_H
#define ACCOUNTSTORE_LISTJOURNAL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accountstore/internal/serverfiles.h"

namespace accountstore::internal {

// What the journal knows of the list it extends.
struct ListId {
  uint64_t size = 0;
  uint32_t tailcrc = 0;

  // Of the list's bytes as they were read or written.
  static ListId Of(std::string_view bytes);
  bool operator==(const ListId& other) const {
    return size == other.size && tailcrc == other.tailcrc;
  }
};

// The bytes of the list as they go out in pieces, for the ListId of what
// was written.
class ListTail {
 public:
  void Add(std::string_view piece);
  ListId id() const;

 private:
  uint64_t size_ = 0;
  std::string tail_;
};

class ListJournal {
 public:
  ListJournal() = default;
  ~ListJournal();
  ListJournal(const ListJournal&) = delete;
  ListJournal& operator=(const ListJournal&) = delete;

  enum class Found {
    kNone,        // no journal
    kStale,       // names another list
    kApplies,     // extends the list: its lines are to be applied
    kUnreadable,  // there, but could not be read (error())
  };
  // Forgets the journal of before, then reads the one at path whole. When
  // writable, a journal that applies stays open for appending, and a stale
  // one is removed.
  Found Load(const std::string& path, const ListId& list, bool writable,
             std::vector<std::string>* lines);
  int error() const { return error_; }
  // Where the whole records that were read end: a file that holds more
  // has a tail that the next append cuts back.
  off_t whole_end() const { return end_; }

  // The journal that is to extend this list, none on disk yet: after a
  // list save, or a load that found none.
  void Start(const std::string& path, const ListId& list);

  // One record per line, with one write and one sync; a new journal is
  // written whole beside its name and renamed in. False when they are not
  // durable: the file is cut back to what it was, and if even that fails,
  // appending stops until Start.
  bool Append(const std::vector<std::string>& lines);
  bool stopped() const { return stopped_; }

  // The list was saved whole (at path's list): the journal at path goes,
  // and the next append starts one that extends `list`. Its removal may
  // fail; the journal then names a list that is no longer there.
  void Remove(const std::string& path, const ListId& list);
  const std::string& path() const { return path_; }

  // Frames of a record, for the tests.
  static void PutRecord(std::string* out, char kind, std::string_view bytes);

 private:
  void Close();
  bool Create(const std::string& records);
  bool CutBack();

  std::string path_;
  ListId list_;
  int fd_ = -1;
  off_t end_ = 0;  // what is whole; the file may hold more after a tear
  bool stopped_ = true;
  int error_ = 0;
};

}  // namespace accountstore::internal

#endif
