#include "accountstore/internal/dirlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accountstore/internal/errorreport.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

namespace {

// Empty: only its lock matters, so it holds nothing to keep from others.
const mode_t LOCK_FILE_MODE = 0660;

}  // namespace

DirLock::~DirLock() {
  if (fd_ >= 0) Fs().Close(fd_);
}

DirLock::State DirLock::Take(ErrorReport* report) {
  if (state_ == State::kHeld) return state_;
  IoResult failure;
  const std::string path = dir_->path() + DIR_LOCK_FILE;
  // Not blocking on a FIFO left there, not following a link to elsewhere.
  const int fd =
      Fs().Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                LOCK_FILE_MODE);
  struct stat st;
  if (fd < 0) {
    failure = IoResult::FromErrno(IoOp::kLock, DIR_LOCK_FILE);
  } else if (Fs().Stat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = IoResult::NotRegular(IoOp::kLock, DIR_LOCK_FILE);
  } else {
    struct flock whole;
    memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (Fs().Lock(fd, &whole) == 0) {
      fd_ = fd;
      state_ = State::kHeld;
      return state_;
    }
    failure = IoResult::FromErrno(IoOp::kLock, DIR_LOCK_FILE);
    if (failure.error == EAGAIN || failure.error == EACCES) {
      Fs().Close(fd);
      state_ = State::kTakenElsewhere;
      report->File(DIR_LOCK_FILE,
                   "held by another process on this directory; this one saves and imports nothing");
      return state_;
    }
  }
  if (fd >= 0) Fs().Close(fd);
  // No locks here (ENOLCK, EOPNOTSUPP, EINVAL), or no lock file: a server
  // that could not start for it would help nobody.
  state_ = State::kUnlocked;
  if (!loggedunlocked_) {
    loggedunlocked_ = true;
    report->File(DIR_LOCK_FILE, Describe(failure) + "; going on unlocked");
  }
  return state_;
}

}  // namespace accountstore::internal
