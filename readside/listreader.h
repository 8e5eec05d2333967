// accountslist.txt read for the heads of its entries, when the list is all
// that a read-only load of the store would take its entries from: a piece
// at a time on a thread of its own, so that the head reader's workers
// start on the first entries while the rest of the list is still read.
// Nothing is made per entry but what the head reader keeps: a record is
// made only for an entry that the caller asks for by its tag.
#ifndef READSIDE_LISTREADER_H
#define READSIDE_LISTREADER_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "accountstore/internal/readside.h"
#include "coreclasses/regularfile.h"
#include "readside/headreader.h"

class ListReader {
 public:
  // Which entries go to the head reader.
  using Wanted = std::function<bool(const accountstore::internal::ListLineBytes&)>;

  ListReader() = default;
  // Waits for the thread.
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // Opens the list of the server directory open at dirfd. False when only
  // the store's own load tells its entries: the list is there but cannot
  // be opened as the store reads it, or a journal or a bulk import lies
  // beside it. A missing list opens as an empty one.
  bool Open(int dirfd);
  // The most entries the list can hold, a bound for the head reader: a
  // line that holds one has at least four bytes.
  size_t most() const { return static_cast<size_t>(size_ / 4 + 1); }
  // Reads the lines up to the first empty one, as the store's load does,
  // on a thread of its own: each entry that wanted takes goes to heads
  // with the tag of its line; heads is closed at the end. Both live until
  // Finish. False, with nothing started, when no thread can be had.
  bool Start(HeadReader* heads, Wanted wanted);
  // Waits for the reading. False when the list was not read whole or a
  // journal or a bulk import appeared meanwhile: then what was given is
  // not what the store's load would give.
  bool Finish();

  // The line of a tag that heads gave back, as far as GetListLine reads
  // it; valid while this lives.
  std::string_view Line(uint32_t tag) const;

  // Whether a journal or a bulk import lies beside the list in the
  // directory open at dirfd (or cannot be looked at).
  static bool Beside(int dirfd);

 private:
  static void* Main(void* self);
  void Read();
  void Join();

  int dirfd_ = -1;
  RegularFile file_;
  off_t size_ = 0;
  // The list's bytes; written by the thread, read through Line once the
  // head reader has given the tag back.
  std::unique_ptr<char[]> bytes_;
  bool whole_ = false;  // the thread's until Finish: every byte was read
  HeadReader* heads_ = nullptr;
  Wanted wanted_;
  pthread_t thread_;
  bool started_ = false;
};

#endif
