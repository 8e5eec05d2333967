#include "coreclasses/internal/atomicbatch.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

namespace accountstore::internal {

bool AtomicFileBatch::Add(const char* path, const char* data, long len, mode_t mode) {
  return Keep(std::unique_ptr<AtomicFileWriter>(new AtomicFileWriter(path, mode)), data, len);
}

bool AtomicFileBatch::Add(const char* path, const char* data, long len, FinalMode mode) {
  return Keep(std::unique_ptr<AtomicFileWriter>(new AtomicFileWriter(path, mode)), data, len);
}

bool AtomicFileBatch::Keep(std::unique_ptr<AtomicFileWriter> file, const char* data, long len) {
  if (!file->Write(data, len)) return false;
  // The disk starts on it at once; the flush in Commit then mostly waits
  // for writes already under way, for all files together.
  sync_file_range(file->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  files_.push_back(std::move(file));
  return true;
}

size_t AtomicFileBatch::Commit() {
  size_t flushed = 0;
  while (flushed < files_.size() && files_[flushed]->Sync()) flushed++;
  std::vector<bool> placed(files_.size(), false);
  size_t count = 0;
  while (count < flushed && files_[count]->Publish()) placed[count++] = true;
  SyncDirectories(placed);
  return count;
}

std::vector<int> AtomicFileBatch::CommitEach() {
  std::vector<int> errors(files_.size(), 0);
  // Close and rename may fail without telling why.
  const auto why = []() { return errno != 0 ? errno : EIO; };
  for (size_t i = 0; i < files_.size(); i++) {
    errno = 0;
    if (!files_[i]->Sync()) errors[i] = why();
  }
  std::vector<bool> placed(files_.size(), false);
  for (size_t i = 0; i < files_.size(); i++) {
    if (errors[i] != 0) continue;
    errno = 0;
    if (files_[i]->Publish()) {
      placed[i] = true;
    } else {
      errors[i] = why();
    }
  }
  SyncDirectories(placed);
  return errors;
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
