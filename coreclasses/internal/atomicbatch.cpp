#include "coreclasses/internal/atomicbatch.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <map>

#include "coreclasses/internal/filesystem.h"

namespace coreclasses::internal {

namespace {

// A round of a thousand saves would otherwise need a descriptor per file
// at once, beside every socket of the host's.
const size_t MAX_OPEN_FILES = 128;

// A quarter of the process's limit, up to MAX_OPEN_FILES: read for each
// batch, so that a host that raises its limit is met at once.
size_t OpenFileBound() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return MAX_OPEN_FILES;
  }
  const rlim_t quarter = limit.rlim_cur / 4;
  if (quarter < 1) return 1;
  return quarter < MAX_OPEN_FILES ? static_cast<size_t>(quarter) : MAX_OPEN_FILES;
}

bool OutOfDescriptors(const AtomicFileWriter& file) {
  return file.fd() < 0 && (file.error() == EMFILE || file.error() == ENFILE);
}

}  // namespace

AtomicFileBatch::AtomicFileBatch() : bound_(OpenFileBound()) {}

IoResult AtomicFileBatch::Add(const char* path, const char* data, long len, const FileMode& mode) {
  std::unique_ptr<AtomicFileWriter> file(new AtomicFileWriter(path, mode));
  // The host's own descriptors left fewer than the bound: the batch lets
  // its own go before the file counts as failed.
  if (OutOfDescriptors(*file) && unflushed_ < files_.size()) {
    FlushUpTo(files_.size());
    file.reset(new AtomicFileWriter(path, mode));
  }
  return Keep(std::move(file), data, len);
}

IoResult AtomicFileBatch::Keep(std::unique_ptr<AtomicFileWriter> file, const char* data, long len) {
  if (!file->Write(data, len)) return IoResult::FromErrno(IoOp::kWrite, file->path());
  // The disk starts on it at once; the flush in Commit then mostly waits
  // for writes already under way, for all files together.
  Fs().SyncRange(file->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  files_.push_back(std::move(file));
  flushed_.emplace_back();
  if (files_.size() - unflushed_ >= bound_) FlushUpTo(files_.size());
  return IoResult::Done();
}

void AtomicFileBatch::FlushUpTo(size_t end) {
  for (; unflushed_ < end; unflushed_++) {
    // A file refused before any call has no error of its own.
    errno = 0;
    AtomicFileWriter& file = *files_[unflushed_];
    if (!file.Sync()) flushed_[unflushed_] = IoResult::FromErrno(IoOp::kWrite, file.path());
  }
}

size_t AtomicFileBatch::Commit() {
  failure_ = IoResult::Done();
  size_t flushed = 0;
  for (; flushed < files_.size(); flushed++) {
    if (flushed == unflushed_) FlushUpTo(flushed + 1);
    if (!flushed_[flushed].ok()) {
      failure_ = flushed_[flushed];
      break;
    }
  }
  errno = 0;
  std::vector<bool> placed(files_.size(), false);
  size_t count = 0;
  while (count < flushed && files_[count]->Publish()) placed[count++] = true;
  if (count < flushed) failure_ = IoResult::FromErrno(IoOp::kWrite, files_[count]->path());
  SyncDirectories(placed);
  return count;
}

std::vector<IoResult> AtomicFileBatch::CommitEach() {
  FlushUpTo(files_.size());
  std::vector<IoResult> results = flushed_;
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
  flushed_.clear();
  unflushed_ = 0;
}

}  // namespace coreclasses::internal
