#include "coreclasses/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteAll(int fd, const char* data, long len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, static_cast<size_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  SyncDirectory(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

AtomicFileWriter::AtomicFileWriter(const char* path, mode_t mode, bool keepexisting)
    : dirfd_(AT_FDCWD), fd_(-1), created_(false), ok_(false), committed_(false) {
  if (!path || !*path) return;
  path_ = path;
  temp_ = path_ + ".tmpXXXXXX";
  fd_ = mkostemp(&temp_[0], O_CLOEXEC);
  Prepare(mode, keepexisting);
}

AtomicFileWriter::AtomicFileWriter(int dirfd, const char* name, const char* temp, mode_t mode)
    : dirfd_(dirfd), fd_(-1), created_(false), ok_(false), committed_(false) {
  if (!name || !*name || !temp || !*temp) return;
  path_ = name;
  temp_ = temp;
  // Private until the mode is set, as mkostemp makes it.
  fd_ = openat(dirfd_, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Prepare(mode, false);
}

void AtomicFileWriter::Prepare(mode_t mode, bool keepexisting) {
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  created_ = true;
  // A symlink at path is replaced, never followed, so only a regular file
  // passes anything on.
  struct stat old;
  if (keepexisting && fstatat(dirfd_, path_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    // The group first: changing it may clear set-id bits.
    ok_ = fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0 &&
          fchmod(fd_, old.st_mode & 07777) == 0;
  } else {
    ok_ = fchmod(fd_, mode & ~CurrentUmask()) == 0;
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) close(fd_);
  if (created_ && !committed_) unlinkat(dirfd_, temp_.c_str(), 0);
}

bool AtomicFileWriter::Write(const char* data, long len) {
  if (ok_ && !WriteAll(fd_, data, len)) ok_ = false;
  return ok_;
}

bool AtomicFileWriter::Sync() {
  if (fd_ < 0) return false;
  bool ok = ok_ && fsync(fd_) == 0;
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  ok_ = ok;
  return ok;
}

bool AtomicFileWriter::Publish() {
  if (fd_ >= 0 || !ok_ || committed_) return false;
  ok_ = false;
  if (renameat(dirfd_, temp_.c_str(), dirfd_, path_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

bool AtomicFileWriter::Commit() {
  if (!Sync() || !Publish()) return false;
  if (dirfd_ == AT_FDCWD) {
    SyncDirectoryOf(path_);
  } else {
    fsync(dirfd_);
  }
  return true;
}

bool WriteFileAtomically(const char* path, const char* data, long len, mode_t mode) {
  AtomicFileWriter file(path, mode);
  return file.Write(data, len) && file.Commit();
}
