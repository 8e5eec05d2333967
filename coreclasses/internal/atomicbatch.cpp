#include "coreclasses/internal/atomicbatch.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

IoResult AtomicFileBatch::Add(const char* path, const char* data, long len, mode_t mode) {
  std::unique_ptr<AtomicFileWriter> file(new AtomicFileWriter(path, mode));
  if (!file->Write(data, len)) return IoResult::FromErrno(IoOp::kWrite, path);
  // The disk starts on it at once; the flush in Commit then mostly waits
  // for writes already under way, for all files together.
  Fs().SyncRange(file->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  files_.push_back(std::move(file));
  return IoResult::Done();
}

size_t AtomicFileBatch::Commit() {
  failure_ = IoResult::Done();
  // A file refused before any call has no error of its own.
  errno = 0;
  size_t flushed = 0;
  while (flushed < files_.size() && files_[flushed]->Sync()) flushed++;
  if (flushed < files_.size())
    failure_ = IoResult::FromErrno(IoOp::kWrite, files_[flushed]->path());
  size_t placed = 0;
  // One file of each directory stands for it.
  std::map<std::string, std::string> dirs;
  while (placed < flushed && files_[placed]->Publish()) {
    const std::string& path = files_[placed]->path();
    const size_t slash = path.rfind('/');
    dirs.emplace(slash == std::string::npos ? std::string() : path.substr(0, slash), path);
    placed++;
  }
  if (placed < flushed) failure_ = IoResult::FromErrno(IoOp::kWrite, files_[placed]->path());
  for (const auto& dir : dirs) SyncDirectoryOf(dir.second);
  files_.clear();
  return placed;
}

}  // namespace accountstore::internal
