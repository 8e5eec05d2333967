// The one way the store reaches the disk. Each call means, returns and
// sets errno as the system call it is named after does, so a caller reads
// as if it called the system; a test installs another implementation to
// fail a chosen call, in-process.
#ifndef CORECLASSES_FILESYSTEM_H
#define CORECLASSES_FILESYSTEM_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

namespace coreclasses::internal {

class FileSystem {
 public:
  virtual int OpenAt(int dirfd, const char* name, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t len) = 0;
  virtual ssize_t PWrite(int fd, const void* data, size_t len, off_t at) = 0;
  virtual ssize_t PRead(int fd, void* dest, size_t len, off_t at) = 0;
  virtual int Sync(int fd) = 0;      // fsync
  virtual int DataSync(int fd) = 0;  // fdatasync
  virtual int Truncate(int fd, off_t size) = 0;
  virtual int Stat(int fd, struct stat* st) = 0;
  virtual int StatAt(int dirfd, const char* name, struct stat* st, int flags) = 0;
  // renameat2: flags 0 is renameat.
  virtual int RenameAt(int fromdir, const char* from, int todir, const char* to,
                       unsigned flags) = 0;
  virtual int LinkAt(int fromdir, const char* from, int todir, const char* to) = 0;
  // AT_REMOVEDIR in flags is rmdir.
  virtual int UnlinkAt(int dirfd, const char* name, int flags) = 0;
  // An open-file-description lock (F_OFD_SETLK), never waited for.
  virtual int Lock(int fd, struct flock* lock) = 0;
  // F_SETLEASE with F_RDLCK, F_WRLCK or F_UNLCK.
  virtual int Lease(int fd, int type) = 0;
  // F_SETSIG: the signal that tells of a lease break.
  virtual int LeaseSignal(int fd, int signal) = 0;
  virtual int Chmod(int fd, mode_t mode) = 0;                              // fchmod
  virtual int Chown(int fd, uid_t owner, gid_t group) = 0;                 // fchown
  virtual int SyncRange(int fd, off_t at, off_t len, unsigned flags) = 0;  // sync_file_range

 protected:
  // Never deleted through this type.
  ~FileSystem() = default;
};

// What the store calls: the system call itself, or the installed
// FileSystem's when a test put one in. A plain branch, not a virtual call,
// on the way to the disk.
class Disk {
 public:
  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) {
    return fs_ ? fs_->OpenAt(dirfd, name, flags, mode) : openat(dirfd, name, flags, mode);
  }
  int Close(int fd) { return fs_ ? fs_->Close(fd) : close(fd); }
  ssize_t Write(int fd, const void* data, size_t len) {
    return fs_ ? fs_->Write(fd, data, len) : write(fd, data, len);
  }
  ssize_t PWrite(int fd, const void* data, size_t len, off_t at) {
    return fs_ ? fs_->PWrite(fd, data, len, at) : pwrite(fd, data, len, at);
  }
  ssize_t PRead(int fd, void* dest, size_t len, off_t at) {
    return fs_ ? fs_->PRead(fd, dest, len, at) : pread(fd, dest, len, at);
  }
  int Sync(int fd) { return fs_ ? fs_->Sync(fd) : fsync(fd); }
  int DataSync(int fd) { return fs_ ? fs_->DataSync(fd) : fdatasync(fd); }
  int Truncate(int fd, off_t size) { return fs_ ? fs_->Truncate(fd, size) : ftruncate(fd, size); }
  int Stat(int fd, struct stat* st) { return fs_ ? fs_->Stat(fd, st) : fstat(fd, st); }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) {
    return fs_ ? fs_->StatAt(dirfd, name, st, flags) : fstatat(dirfd, name, st, flags);
  }
  int RenameAt(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    if (fs_) return fs_->RenameAt(fromdir, from, todir, to, flags);
    return flags == 0 ? renameat(fromdir, from, todir, to)
                      : renameat2(fromdir, from, todir, to, flags);
  }
  int LinkAt(int fromdir, const char* from, int todir, const char* to) {
    return fs_ ? fs_->LinkAt(fromdir, from, todir, to) : linkat(fromdir, from, todir, to, 0);
  }
  int UnlinkAt(int dirfd, const char* name, int flags) {
    return fs_ ? fs_->UnlinkAt(dirfd, name, flags) : unlinkat(dirfd, name, flags);
  }
  int Lock(int fd, struct flock* lock) {
    return fs_ ? fs_->Lock(fd, lock) : fcntl(fd, F_OFD_SETLK, lock);
  }
  int Lease(int fd, int type) { return fs_ ? fs_->Lease(fd, type) : fcntl(fd, F_SETLEASE, type); }
  int LeaseSignal(int fd, int signal) {
    return fs_ ? fs_->LeaseSignal(fd, signal) : fcntl(fd, F_SETSIG, signal);
  }
  int Chmod(int fd, mode_t mode) { return fs_ ? fs_->Chmod(fd, mode) : fchmod(fd, mode); }
  int Chown(int fd, uid_t owner, gid_t group) {
    return fs_ ? fs_->Chown(fd, owner, group) : fchown(fd, owner, group);
  }
  int SyncRange(int fd, off_t at, off_t len, unsigned flags) {
    return fs_ ? fs_->SyncRange(fd, at, len, flags) : sync_file_range(fd, at, len, flags);
  }

  // By path, relative to the working directory.
  int Open(const char* path, int flags, mode_t mode = 0) {
    return OpenAt(AT_FDCWD, path, flags, mode);
  }
  int Rename(const char* from, const char* to) { return RenameAt(AT_FDCWD, from, AT_FDCWD, to, 0); }
  int Unlink(const char* path) { return UnlinkAt(AT_FDCWD, path, 0); }
  int LStat(const char* path, struct stat* st) {
    return StatAt(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
  }
  // Whether anything, a dangling symlink too, is at path.
  bool Exists(const char* path) {
    struct stat st;
    return path[0] != '\0' && LStat(path, &st) == 0;
  }

 private:
  friend void SetFileSystemForTesting(FileSystem* fs);
  FileSystem* fs_ = nullptr;
};

// The store's way to the disk. A Disk of one's own, where nothing is ever
// installed, is the system's calls alone: for a FileSystem that passes
// calls on.
Disk& Fs();
// For tests only: every later call goes to fs (nullptr: the system's
// again). Not for a running server.
void SetFileSystemForTesting(FileSystem* fs);

}  // namespace coreclasses::internal

#endif
