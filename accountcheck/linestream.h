// The lines of an open file, as the store's line reading gives them (an
// LF or CR LF ends a line; a zero byte before the next LF makes the rest
// of the file one line), read a piece at a time so that a file of any
// size costs one piece of memory and the kept start of one line.
#ifndef ACCOUNTCHECK_LINESTREAM_H
#define ACCOUNTCHECK_LINESTREAM_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "accountstore/internal/readside.h"
#include "coreclasses/regularfile.h"

class LineStream {
 public:
  // Reads the first file->size() bytes; keeps at most keep bytes of a line.
  LineStream(RegularFile* file, size_t keep);

  // The next line: its first bytes in *kept and its whole length in
  // *length. False at the end of the file or after a read error.
  bool Next(std::string* kept, size_t* length);
  // Bytes are left after the last line given.
  bool more() const { return pos_ < end_ || offset_ < size_; }
  // Lines given so far.
  long number() const { return number_; }
  // The last line given ended in CR LF, and its CR was dropped.
  bool droppedcr() const { return droppedcr_; }
  // Every piece read from now on also goes to tail.
  void Tally(accountstore::internal::ListTail* tail) { tail_ = tail; }
  // Reads what is left unread, for the tally; false when a read failed.
  bool ReadRest();
  // A read failed (file->refusal() tells why).
  bool failed() const { return failed_; }

 private:
  bool Fill();

  RegularFile* file_;
  const size_t keep_;
  const off_t size_;
  off_t offset_ = 0;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  long number_ = 0;
  bool droppedcr_ = false;
  bool failed_ = false;
  accountstore::internal::ListTail* tail_ = nullptr;
};

#endif
