#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

namespace {

class Posix final : public FileSystem {
 public:
  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    return openat(dirfd, name, flags, mode);
  }
  int Close(int fd) override { return close(fd); }
  ssize_t Write(int fd, const void* data, size_t len) override { return write(fd, data, len); }
  ssize_t PWrite(int fd, const void* data, size_t len, off_t at) override {
    return pwrite(fd, data, len, at);
  }
  ssize_t PRead(int fd, void* dest, size_t len, off_t at) override {
    return pread(fd, dest, len, at);
  }
  int Sync(int fd) override { return fsync(fd); }
  int DataSync(int fd) override { return fdatasync(fd); }
  int Truncate(int fd, off_t size) override { return ftruncate(fd, size); }
  int Stat(int fd, struct stat* st) override { return fstat(fd, st); }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return fstatat(dirfd, name, st, flags);
  }
  int RenameAt(int fromdir, const char* from, int todir, const char* to, unsigned flags) override {
    return flags == 0 ? renameat(fromdir, from, todir, to)
                      : renameat2(fromdir, from, todir, to, flags);
  }
  int LinkAt(int fromdir, const char* from, int todir, const char* to) override {
    return linkat(fromdir, from, todir, to, 0);
  }
  int UnlinkAt(int dirfd, const char* name, int flags) override {
    return unlinkat(dirfd, name, flags);
  }
  int Lock(int fd, struct flock* lock) override { return fcntl(fd, F_OFD_SETLK, lock); }
  int Lease(int fd, int type) override { return fcntl(fd, F_SETLEASE, type); }
};

// Both constant-initialised and trivially destroyed: there before any
// other static is made, and still there while their destructors close
// files. `disk` is the seam, the one pointer a test changes.
Posix posix;
Disk disk;

}  // namespace

Disk& Fs() { return disk; }

FileSystem& PosixFileSystem() { return posix; }

void SetFileSystemForTesting(FileSystem* fs) { disk.fs_ = fs; }

}  // namespace accountstore::internal
