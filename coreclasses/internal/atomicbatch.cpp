#include "coreclasses/internal/atomicbatch.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

IoResult AtomicFileBatch::Add(const char* path, const char* data, long len, const FileMode& mode) {
  return Keep(std::unique_ptr<AtomicFileWriter>(new AtomicFileWriter(path, mode)), data, len);
}

IoResult AtomicFileBatch::Keep(std::unique_ptr<AtomicFileWriter> file, const char* data, long len) {
  if (!file->Write(data, len)) return IoResult::FromErrno(IoOp::kWrite, file->path());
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
  std::vector<bool> placed(files_.size(), false);
  size_t count = 0;
  while (count < flushed && files_[count]->Publish()) placed[count++] = true;
  if (count < flushed) failure_ = IoResult::FromErrno(IoOp::kWrite, files_[count]->path());
  SyncDirectories(placed);
  return count;
}

std::vector<IoResult> AtomicFileBatch::CommitEach() {
  std::vector<IoResult> results(files_.size());
  for (size_t i = 0; i < files_.size(); i++) {
    errno = 0;
    if (!files_[i]->Sync()) results[i] = IoResult::FromErrno(IoOp::kWrite, files_[i]->path());
  }
  std::vector<bool> placed(files_.size(), false);
  for (size_t i = 0; i < files_.size(); i++) {
    if (!results[i].ok()) continue;
    errno = 0;
    if (files_[i]->Publish()) {
      placed[i] = true;
    } else {
      results[i] = IoResult::FromErrno(IoOp::kWrite, files_[i]->path());
    }
  }
  SyncDirectories(placed);
  return results;
}

void AtomicFileBatch::SyncDirectories(const std::vector<bool>& placed) {
  // One file of each directory stands for it.
  std::map<std::string, std::string> dirs;
  for (size_t i = 0; i < files_.size(); i++) {
    if (!placed[i]) continue;
    const std::string& path = files_[i]->path();
    const size_t slash = path.rfind('/');
    dirs.emplace(slash == std::string::npos ? std::string() : path.substr(0, slash), path);
  }
  for (const auto& dir : dirs) SyncDirectoryOf(dir.second);
  files_.clear();
}

}  // namespace accountstore::internal
