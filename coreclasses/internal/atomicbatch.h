// Many whole-file replacements with one wait for the disk: every
// temporary file is written first, then all are flushed together, renamed
// in the order they were added, and each directory is synced once. A
// kill leaves every file wholly old or wholly new, as with one replacement.
// Only so many files are held open at once: when that many wait, they are
// flushed and closed there and then, and are renamed with the rest.
#ifndef CORECLASSES_ATOMICBATCH_H
#define CORECLASSES_ATOMICBATCH_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/ioresult.h"

namespace coreclasses::internal {

class AtomicFileBatch {
 public:
  AtomicFileBatch();
  // Drops whatever was not committed.
  ~AtomicFileBatch() = default;
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;

  // Writes the temporary file for path now. A failure: it could not be
  // written, nothing of it will show, and the batch goes on without it.
  IoResult Add(const char* path, const char* data, long len, const FileMode& mode);
  size_t size() const { return files_.size(); }

  // How many of the added files, counted in the order added, are in place
  // and durable. A file that cannot be flushed or renamed ends the count:
  // it and the ones after it are dropped, their old contents kept. The
  // batch is empty afterwards.
  size_t Commit();
  // Why the last Commit's count ended before its last file.
  const IoResult& failure() const { return failure_; }
  // The same for files that do not depend on each other: a file that
  // cannot be flushed or renamed is dropped alone. Gives, in the order
  // added, what became of each: done when it is in place and durable.
  std::vector<IoResult> CommitEach();

 private:
  IoResult Keep(std::unique_ptr<AtomicFileWriter> file, const char* data, long len);
  // Flushes the files from the first one not flushed yet up to end, which
  // closes them.
  void FlushUpTo(size_t end);
  // Each directory of the placed files synced once; the batch is emptied.
  void SyncDirectories(const std::vector<bool>& placed);

  std::vector<std::unique_ptr<AtomicFileWriter>> files_;
  // What the flush of each file before unflushed_ came to.
  std::vector<IoResult> flushed_;
  size_t unflushed_ = 0;
  // How many files may be open at once.
  size_t bound_;
  IoResult failure_;
};

}  // namespace coreclasses::internal

#endif
