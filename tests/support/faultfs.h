// A file system for tests that fails one chosen call: the N-th call of a
// kind, or of a kind on a file whose name holds a given text, fails with
// a chosen errno or, for a write, comes back short. Every other call goes
// to the system. One chosen call may instead wait on a latch until the test
// lets it go. It is in use from construction to destruction, and may be
// called from several threads.
#ifndef TESTS_SUPPORT_FAULTFS_H
#define TESTS_SUPPORT_FAULTFS_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "coreclasses/internal/filesystem.h"

namespace testsupport {

class FaultFileSystem final : public coreclasses::internal::FileSystem {
 public:
  enum class Op {
    kOpen,
    kClose,
    kWrite,
    kRead,
    kSync,
    kTruncate,
    kStat,
    kRename,
    kLink,
    kUnlink,
    kLock,
    kLease,
    kLeaseSignal,  // failing it lets a lease break end the process
    kChmod,
    kChown,
    kSyncRange
  };

  FaultFileSystem() { coreclasses::internal::SetFileSystemForTesting(this); }
  ~FaultFileSystem() { coreclasses::internal::SetFileSystemForTesting(nullptr); }
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // The nth (from 1) call of op from now on whose file's name holds
  // `name` (any, when empty) fails with error; fsync and fdatasync are
  // both kSync, a rename's two names both count. Counts start afresh.
  void Fail(Op op, int nth, int error, std::string name = "") {
    std::lock_guard<std::mutex> lock(mu_);
    Arm(op, nth, std::move(name));
    error_ = error;
    shortcount_ = -1;
  }
  // The same for a write (kWrite) that writes only `count` bytes.
  void Short(int nth, size_t count, std::string name = "") {
    std::lock_guard<std::mutex> lock(mu_);
    Arm(Op::kWrite, nth, std::move(name));
    shortcount_ = static_cast<long>(count);
  }
  // The next call of op whose file's name holds `name` waits, before it
  // is made, until Release; it counts for Fail and Short only then.
  void Block(Op op, std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    blockop_ = op;
    blockname_ = std::move(name);
    blockarmed_ = true;
    blocking_ = false;
  }
  // Whether the blocked call came and waits, within `limit`.
  bool WaitBlocked(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return latch_.wait_for(lock, limit, [&]() { return blocking_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      blockarmed_ = false;
      blocking_ = false;
    }
    latch_.notify_all();
  }
  // Whether the armed call came, and whether it was on a directory.
  bool fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  bool faileddir() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faileddir_;
  }
  // Calls of op that matched the name since Fail or Short.
  int calls(Op op) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    if (Hit(Op::kOpen, name)) return -1;
    const int fd = Sys().OpenAt(dirfd, name, flags, mode);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd >= 0) names_[fd] = name;
    return fd;
  }
  int Close(int fd) override {
    const bool hit = Hit(Op::kClose, NameOf(fd));
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_.erase(fd);
    }
    // The descriptor goes either way, as close(2) says.
    const int rc = Sys().Close(fd);
    return hit ? -1 : rc;
  }
  ssize_t Write(int fd, const void* data, size_t len) override {
    if (Hit(Op::kWrite, NameOf(fd)))
      return ShortOr(len, [&](size_t n) { return Sys().Write(fd, data, n); });
    return Sys().Write(fd, data, len);
  }
  ssize_t PWrite(int fd, const void* data, size_t len, off_t at) override {
    if (Hit(Op::kWrite, NameOf(fd)))
      return ShortOr(len, [&](size_t n) { return Sys().PWrite(fd, data, n, at); });
    return Sys().PWrite(fd, data, len, at);
  }
  ssize_t PRead(int fd, void* dest, size_t len, off_t at) override {
    if (Hit(Op::kRead, NameOf(fd))) return -1;
    return Sys().PRead(fd, dest, len, at);
  }
  int Sync(int fd) override { return Hit(Op::kSync, NameOf(fd), fd) ? -1 : Sys().Sync(fd); }
  int DataSync(int fd) override { return Hit(Op::kSync, NameOf(fd), fd) ? -1 : Sys().DataSync(fd); }
  int Truncate(int fd, off_t size) override {
    return Hit(Op::kTruncate, NameOf(fd)) ? -1 : Sys().Truncate(fd, size);
  }
  int Stat(int fd, struct stat* st) override {
    return Hit(Op::kStat, NameOf(fd)) ? -1 : Sys().Stat(fd, st);
  }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return Hit(Op::kStat, name) ? -1 : Sys().StatAt(dirfd, name, st, flags);
  }
  int RenameAt(int fromdir, const char* from, int todir, const char* to, unsigned flags) override {
    if (Hit(Op::kRename, std::string(from) + "\n" + to)) return -1;
    return Sys().RenameAt(fromdir, from, todir, to, flags);
  }
  int LinkAt(int fromdir, const char* from, int todir, const char* to) override {
    if (Hit(Op::kLink, std::string(from) + "\n" + to)) return -1;
    return Sys().LinkAt(fromdir, from, todir, to);
  }
  int UnlinkAt(int dirfd, const char* name, int flags) override {
    return Hit(Op::kUnlink, name) ? -1 : Sys().UnlinkAt(dirfd, name, flags);
  }
  int Lock(int fd, struct flock* lock) override {
    return Hit(Op::kLock, NameOf(fd)) ? -1 : Sys().Lock(fd, lock);
  }
  int Lease(int fd, int type) override {
    return Hit(Op::kLease, NameOf(fd)) ? -1 : Sys().Lease(fd, type);
  }
  int LeaseSignal(int fd, int signal) override {
    return Hit(Op::kLeaseSignal, NameOf(fd)) ? -1 : Sys().LeaseSignal(fd, signal);
  }
  int Chmod(int fd, mode_t mode) override {
    return Hit(Op::kChmod, NameOf(fd)) ? -1 : Sys().Chmod(fd, mode);
  }
  int Chown(int fd, uid_t owner, gid_t group) override {
    return Hit(Op::kChown, NameOf(fd)) ? -1 : Sys().Chown(fd, owner, group);
  }
  int SyncRange(int fd, off_t at, off_t len, unsigned flags) override {
    return Hit(Op::kSyncRange, NameOf(fd)) ? -1 : Sys().SyncRange(fd, at, len, flags);
  }

 private:
  // Never has a file system installed: the system's calls.
  coreclasses::internal::Disk& Sys() { return sys_; }

  void Arm(Op op, int nth, std::string name) {
    op_ = op;
    nth_ = nth;
    name_ = std::move(name);
    fired_ = false;
    faileddir_ = false;
    calls_.clear();
  }

  std::string NameOf(int fd) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = names_.find(fd);
    return it == names_.end() ? std::string() : it->second;
  }

  // Counts the call; true, with errno set, when it is the one to fail.
  bool Hit(Op op, const std::string& name, int fd = -1) {
    std::unique_lock<std::mutex> lock(mu_);
    if (blockarmed_ && !blocking_ && op == blockop_ && name.find(blockname_) != std::string::npos) {
      blocking_ = true;
      latch_.notify_all();
      latch_.wait(lock, [&]() { return !blockarmed_; });
    }
    if (!name_.empty() && name.find(name_) == std::string::npos) return false;
    const int n = ++calls_[op];
    if (op != op_ || n != nth_ || fired_) return false;
    fired_ = true;
    struct stat st;
    faileddir_ = fd >= 0 && Sys().Stat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    errno = error_;
    return true;
  }

  template <typename F>
  ssize_t ShortOr(size_t len, F write) {
    if (shortcount_ < 0) return -1;
    const size_t n =
        static_cast<size_t>(shortcount_) < len ? static_cast<size_t>(shortcount_) : len;
    return write(n);
  }

  Op op_ = Op::kOpen;
  int nth_ = 0;  // 0: nothing fails
  std::string name_;
  int error_ = EIO;
  long shortcount_ = -1;
  bool fired_ = false;
  bool faileddir_ = false;
  std::map<Op, int> calls_;
  Op blockop_ = Op::kOpen;
  std::string blockname_;
  bool blockarmed_ = false;
  bool blocking_ = false;  // the blocked call waits
  std::condition_variable latch_;
  std::map<int, std::string> names_;  // of the descriptors opened through this
  mutable std::mutex mu_;
  coreclasses::internal::Disk sys_;
};

}  // namespace testsupport

#endif
