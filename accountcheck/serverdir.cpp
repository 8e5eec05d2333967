/*
 * Opens a server's directory once and answers questions about it through the descriptors it keeps.
 * Open fills them, then asks ProbeLock whether a server is running; the destructor closes them.
 * List and Look take a descriptor from the caller and accept -1, so a missing folder reads as one
 * with nothing in it.
 */
#include "accountcheck/serverdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accountstore/internal/readside.h"
#include "coreclasses/coreclasses.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::CGI_DIR;
using accountstore::internal::DIR_LOCK_FILE;

namespace {

int OpenDirAt(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

ServerDir::~ServerDir() {
  for (int fd : {fd_, accountsfd_, cgibinfd_}) {
    if (fd >= 0) close(fd);
  }
}

bool ServerDir::Open(const std::string& dir, std::string* error) {
  path_ = dir.empty() ? "./" : (dir.back() == '/' ? dir : dir + "/");
  fd_ = OpenDirAt(AT_FDCWD, path_.c_str());
  if (fd_ < 0) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  accountsfd_ = OpenDirAt(fd_, ACCOUNTS_DIR);
  // Read before the next system call can overwrite errno. ENOENT becomes 0, so a folder that is
  // merely absent is told apart from one that could not be opened.
  accountserror_ = accountsfd_ < 0 && errno != ENOENT ? errno : 0;
  cgibinfd_ = OpenDirAt(fd_, CGI_DIR);
  if (cgibinfd_ >= 0 && fstat(cgibinfd_, &cgibin_) != 0) {
    close(cgibinfd_);
    cgibinfd_ = -1;
  }
  struct stat st;
  if (fstat(fd_, &st) == 0) owner_ = st.st_uid;
  if (!Look(fd_, ACCOUNT_LIST_FILE, &st) && accountsfd_ < 0 && accountserror_ == 0) {
    *error = path_ + ": no accountslist.txt and no accounts/ here; not a server's directory";
    return false;
  }
  live_ = ProbeLock();
  return true;
}

// Asks who holds the lock without taking it: a lock held here would keep
// a starting server out.
bool ServerDir::ProbeLock() const {
  // O_NONBLOCK keeps a FIFO under this name from stalling the check, and a symlink fails to open.
  const int fd = openat(fd_, DIR_LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  // A write lock conflicts with read and write locks alike, so either kind shows up. The zeroed
  // start and length cover the whole file.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

FileRules ServerDir::CgiRules(off_t max_size) {
  FileRules rules;
  rules.follow_symlinks = false;
  rules.single_link = true;
  rules.max_size = max_size;
  return rules;
}

FileRules ServerDir::OwnRules() {
  FileRules rules;
  rules.max_size = STREAM_WHOLE_LIMIT;
  return rules;
}

bool ServerDir::Look(int dirfd, const char* name, struct stat* st) {
  return dirfd >= 0 && fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

DIR* ServerDir::List(int dirfd) {
  if (dirfd < 0) return nullptr;
  // Opening "." anew gives a separate read position, and closedir then leaves dirfd open.
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* folder = fdopendir(fd);
  if (!folder) close(fd);
  return folder;
}
