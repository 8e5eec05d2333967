/*
 * Checks a file by name, opens it, checks the descriptor again and reads through that. Both checks
 * end in Acceptable, which applies the rules that OpenAt stored, so a later Refresh judges by the
 * same ones. Failures are recorded by Refuse, whose false is handed straight back to the caller.
 * Whole-file reads take their length from the last recorded identity, not from the file's present
 * end.
 */
#include "coreclasses/regularfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "coreclasses/internal/filesystem.h"

using coreclasses::internal::Fs;

const char* RefusalText(FileRefusal refusal) {
  switch (refusal) {
    case FileRefusal::kNone:
      return "read";
    case FileRefusal::kNotFound:
      return "not found";
    case FileRefusal::kNotRegular:
      return "not a regular file";
    case FileRefusal::kSymlink:
      return "a symbolic link";
    case FileRefusal::kLinkedElsewhere:
      return "linked elsewhere";
    case FileRefusal::kTooLarge:
      return "too large";
    case FileRefusal::kOpenFailed:
      return "cannot be opened";
    case FileRefusal::kReadError:
      return "read error";
    case FileRefusal::kShortRead:
      return "shrank while read";
    case FileRefusal::kNoMemory:
      return "out of memory";
  }
  return "refused";
}

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.nlink = st.st_nlink;
  id.mode = st.st_mode;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileIdentity::SameFile(const FileIdentity& other) const {
  return dev == other.dev && ino == other.ino;
}

// Mode and link count are not compared, but a chmod or a new hard link still shows, since either
// moves ctime.
bool FileIdentity::SameAs(const FileIdentity& other) const {
  return SameFile(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
         ctime.tv_nsec == other.ctime.tv_nsec;
}

RegularFile::~RegularFile() { Close(); }

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_),
      rules_(other.rules_),
      identity_(other.identity_),
      refusal_(other.refusal_),
      error_(other.error_) {
  // Without this both objects would own the descriptor, and the second destructor would close a
  // number that may by then belong to another file.
  other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    rules_ = other.rules_;
    identity_ = other.identity_;
    refusal_ = other.refusal_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

int RegularFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void RegularFile::Close() {
  if (fd_ >= 0) Fs().Close(fd_);
  fd_ = -1;
}

bool RegularFile::Refuse(FileRefusal why, int err) {
  refusal_ = why;
  error_ = err;
  return false;
}

bool RegularFile::Acceptable(const struct stat& st) {
  // Recorded before any rule is tried, so a refused file's identity and size can still be read.
  identity_ = FileIdentity::Of(st);
  if (S_ISLNK(st.st_mode)) return Refuse(FileRefusal::kSymlink);
  if (!S_ISREG(st.st_mode)) return Refuse(FileRefusal::kNotRegular);
  // Not equal to 1 also covers 0: a file unlinked while open fails a later Refresh under this
  // rule.
  if (rules_.single_link && st.st_nlink != 1) return Refuse(FileRefusal::kLinkedElsewhere);
  if (st.st_size > rules_.max_size) return Refuse(FileRefusal::kTooLarge);
  refusal_ = FileRefusal::kNone;
  error_ = 0;
  return true;
}

bool RegularFile::Open(const char* path, const FileRules& rules) {
  return OpenAt(AT_FDCWD, path, rules);
}

bool RegularFile::OpenAt(int dirfd, const char* name, const FileRules& rules) {
  Close();
  rules_ = rules;
  identity_ = FileIdentity();
  if (!name || !*name) return Refuse(FileRefusal::kNotFound);
  // Looked at before opening: opening a device can have effects of its
  // own (a watchdog, a tape, a serial line), and a FIFO need not be opened
  // to be refused.
  struct stat st;
  const int statflags = rules.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
  if (Fs().StatAt(dirfd, name, &st, statflags) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Refuse(FileRefusal::kNotFound);
    return Refuse(FileRefusal::kOpenFailed, errno);
  }
  if (!Acceptable(st)) return false;

  // Should a FIFO or terminal take the name after the look, O_NONBLOCK keeps the open from waiting
  // for a writer and O_NOCTTY keeps the terminal from becoming the controlling one; the check
  // below then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!rules.follow_symlinks) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = Fs().OpenAt(dirfd, name, flags, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Refuse(FileRefusal::kNotFound);
    // The look saw no link, so one was put there since; O_NOFOLLOW reports that as ELOOP.
    if (errno == ELOOP && !rules.follow_symlinks) return Refuse(FileRefusal::kSymlink);
    return Refuse(FileRefusal::kOpenFailed, errno);
  }
  fd_ = fd;
  // The name may have been swapped since the look: the descriptor decides.
  if (!Refresh()) {
    // Refresh has already stored the errno, so closing cannot disturb the reported reason.
    Close();
    return false;
  }
  return true;
}

bool RegularFile::Refresh() {
  // This replaces the reason an earlier failed Open left, so refusal() has to be read before
  // calling on.
  if (fd_ < 0) return Refuse(FileRefusal::kNotFound);
  struct stat st;
  if (Fs().Stat(fd_, &st) != 0) return Refuse(FileRefusal::kReadError, errno);
  return Acceptable(st);
}

bool RegularFile::ReadAt(off_t offset, char* dest, size_t len) {
  if (fd_ < 0) return Refuse(FileRefusal::kNotFound);
  if (offset < 0) return Refuse(FileRefusal::kReadError, EINVAL);
  size_t got = 0;
  while (got < len) {
    // pread may return less than asked: with 60 of 100 bytes in, the next turn asks for 40 at
    // offset + 60. The descriptor's own position is not moved.
    const ssize_t n = Fs().PRead(fd_, dest + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refuse(FileRefusal::kReadError, errno);
    }
    if (n == 0) return Refuse(FileRefusal::kShortRead);
    got += static_cast<size_t>(n);
  }
  refusal_ = FileRefusal::kNone;
  error_ = 0;
  return true;
}

bool RegularFile::AppendTo(JString* out, off_t offset, off_t len) {
  if (len < 0 || offset < 0) return Refuse(FileRefusal::kReadError, EINVAL);
  // Goes through ReadAt so that a closed file still fails and an open one clears the last refusal;
  // the loop never runs, so the null dest is not touched.
  if (len == 0) return ReadAt(offset, nullptr, 0);
  // Comparing with the room left avoids forming a sum that could overflow.
  if (len > JSTRING_MAX - out->length()) return Refuse(FileRefusal::kTooLarge);
  const int before = out->length();
  char* dest = out->extend(static_cast<int>(len));
  if (!dest) return Refuse(FileRefusal::kNoMemory);
  if (!ReadAt(offset, dest, static_cast<size_t>(len))) {
    // Drops the whole extension, both the bytes already read and the part never filled.
    out->truncate(before);
    return false;
  }
  return true;
}

bool RegularFile::ReadWhole(JString* out) {
  out->clear();
  // If 100 bytes were recorded and the file now has 150, the first 100 are read; if it now has 80,
  // this fails with kShortRead. Call Refresh first to take in growth.
  return AppendTo(out, 0, identity_.size);
}
