// The newest bytes of account file N, which every reader of one asks for
// here: what the read-only mode keeps in place of the file, else what the
// background writer has yet to put in place, else the disk's. The same
// three answer whether number N is taken. The writer lets a file go only
// once it is in place, so a look at the disk that misses it is made again
// after the writer's answer.
#ifndef ACCOUNTSTORE_NEWESTBYTES_H
#define ACCOUNTSTORE_NEWESTBYTES_H

#include "accountstore/accounttext.h"
#include "accountstore/internal/writequeue.h"

namespace accountstore::internal {

class AccountWriter;
class ReadOnlyMode;

class NewestBytes {
 public:
  // The account files are those of the writer's directory.
  NewestBytes(ReadOnlyMode* mode, AccountWriter* writer) : mode_(mode), writer_(writer) {}

  // Bytes newer than the disk's; null when the file is the newest. Kept
  // bytes are the mode's, valid until its next record.
  WriteQueue::Bytes Of(int number) const;
  // The read-only mode keeps the record of number in memory.
  bool Kept(int number) const;
  // Any directory entry counts, even one that cannot be opened, and a file
  // the writer has yet to write.
  bool Taken(int number) const;
  // Only a file the system says is not there; one that merely cannot be
  // opened (permissions, no descriptors left) is still the account's, and
  // so is one the writer has yet to write.
  bool Gone(int number) const;
  // The record of a new account under number: written (or queued), or, in
  // the read-only mode, kept.
  SaveOutcome Store(TTempAccount* record, int number);

 private:
  ReadOnlyMode* mode_;
  AccountWriter* writer_;
};

}  // namespace accountstore::internal

#endif
