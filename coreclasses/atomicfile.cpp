#include "coreclasses/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coreclasses/internal/filesystem.h"
#include "coreclasses/internal/tempsuffix.h"

using coreclasses::internal::FillTempSuffix;
using coreclasses::internal::Fs;
using coreclasses::internal::SetNewFileMode;

namespace {

// A write may take fewer bytes than asked, so the rest is offered again: 1000 bytes taken as 600
// and then 400 need two rounds. A len of zero or less succeeds without writing.
bool WriteAll(int fd, const char* data, long len) {
  while (len > 0) {
    const ssize_t n = Fs().Write(fd, data, static_cast<size_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without progress the loop would never end, so zero counts as failure.
    if (n == 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

// What a replaced file may pass on: never a set-id, sticky or world-write
// bit, which whoever planted the file could have chosen.
const mode_t KEPT_MODE_BITS = 0775;

// mkostemp below dirfd: *temp ends in six characters that are replaced
// until a name is free; the file is created 0600.
int CreateTempAt(int dirfd, std::string* temp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    FillTempSuffix(temp, attempt);
    const int fd =
        Fs().OpenAt(dirfd, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; other errors go back with errno intact for Start to
    // record.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

namespace coreclasses::internal {

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The group is looked at on the file itself, not foreseen: a set-group-ID
// folder gives its own group, and either may be the web site's. Only the
// effective group is tried in its place, the one group that is the
// process's own; a supplementary group may hold anyone.
bool SetNewFileMode(int fd, const FileMode& mode) {
  mode_t bits = mode.masked ? mode.bits : mode.bits & ~CurrentUmask();
  if (!mode.keepfrom.empty()) {
    bits &= 0770;
    struct stat folder, file;
    if (Fs().StatAt(AT_FDCWD, mode.keepfrom.c_str(), &folder, 0) != 0 ||
        Fs().Stat(fd, &file) != 0) {
      bits &= 0700;
    } else if (file.st_gid == folder.st_gid) {
      const gid_t own = getegid();
      if (own == folder.st_gid || Fs().Chown(fd, static_cast<uid_t>(-1), own) != 0) bits &= 0700;
    }
  }
  return Fs().Chmod(fd, bits) == 0;
}

}  // namespace coreclasses::internal

void SyncDirectory(const std::string& dir) {
  const int fd = Fs().Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Fs().Sync(fd);
  Fs().Close(fd);
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" yield "/" instead of an empty name.
  SyncDirectory(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

AtomicFileWriter::AtomicFileWriter(const char* path, const FileMode& mode, bool keepexisting) {
  if (!path || !*path) return;
  path_ = path;
  Start(mode, keepexisting, nullptr);
}

AtomicFileWriter::AtomicFileWriter(int dirfd, const char* name, const FileMode& mode,
                                   bool keepexisting)
    : dirfd_(dirfd) {
  if (dirfd < 0 || !name || !*name) return;
  path_ = name;
  Start(mode, keepexisting, nullptr);
}

AtomicFileWriter::AtomicFileWriter(int dirfd, const char* name, const char* temp,
                                   const FileMode& mode)
    : dirfd_(dirfd) {
  if (dirfd < 0 || !name || !*name || !temp || !*temp) return;
  path_ = name;
  Start(mode, false, temp);
}

void AtomicFileWriter::Start(const FileMode& mode, bool keepexisting, const char* chosen) {
  if (chosen) {
    // Only where nothing is, and private until the mode is set.
    temp_ = chosen;
    fd_ = Fs().OpenAt(dirfd_, chosen, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    temp_ = path_ + ".tmpXXXXXX";
    fd_ = CreateTempAt(dirfd_, &temp_);
  }
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  created_ = true;
  // Only a regular file at path passes anything on (a symlink there is
  // replaced, never followed), and never to a guarded file: whoever
  // planted the old one would pick its group.
  struct stat old, now;
  if (!keepexisting || !mode.keepfrom.empty() ||
      Fs().StatAt(dirfd_, path_.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode) ||
      Fs().Stat(fd_, &now) != 0) {
    ok_ = SetNewFileMode(fd_, mode);
    return;
  }
  // The group first: changing it may clear set-id bits.
  if (old.st_gid != now.st_gid && Fs().Chown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
    groupdropped_ = true;
    oldgroup_ = old.st_gid;
    ok_ = SetNewFileMode(fd_, mode);
    return;
  }
  ok_ = Fs().Chmod(fd_, old.st_mode & KEPT_MODE_BITS) == 0;
}

bool AtomicFileWriter::droppedgroup(gid_t* group) const {
  if (groupdropped_) *group = oldgroup_;
  return groupdropped_;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) Fs().Close(fd_);
  if (created_ && !committed_) Fs().UnlinkAt(dirfd_, temp_.c_str(), 0);
}

bool AtomicFileWriter::Write(const char* data, long len) {
  if (ok_ && !WriteAll(fd_, data, len)) ok_ = false;
  return ok_;
}

bool AtomicFileWriter::Sync() {
  if (fd_ < 0) return false;
  bool ok = ok_ && Fs().Sync(fd_) == 0;
  // Closing can report a delayed write error, so it counts too. The descriptor is given up even
  // when the flush failed, and fd_ at -1 is what lets Publish proceed.
  if (Fs().Close(fd_) != 0) ok = false;
  fd_ = -1;
  ok_ = ok;
  return ok;
}

bool AtomicFileWriter::Publish() {
  if (fd_ >= 0 || !ok_ || committed_) return false;
  // Cleared before the rename, so a writer gets one attempt and later writes are refused.
  ok_ = false;
  if (Fs().RenameAt(dirfd_, temp_.c_str(), dirfd_, path_.c_str(), 0) != 0) return false;
  committed_ = true;
  return true;
}

bool AtomicFileWriter::Commit() {
  if (!Sync() || !Publish()) return false;
  if (dirfd_ == AT_FDCWD) {
    SyncDirectoryOf(path_);
  } else {
    // The result is ignored because the new content is already in place under its name.
    Fs().Sync(dirfd_);
  }
  return true;
}

bool WriteFileAtomically(const char* path, const char* data, long len, const FileMode& mode) {
  AtomicFileWriter file(path, mode);
  return file.Write(data, len) && file.Commit();
}
