// A regular file opened once, checked, and then read only through its
// descriptor: for files that another user can create (symlinks, hard
// links, FIFOs, devices, sparse giants, files still being written).
//
// Open() never blocks: the name is looked at first (lstat or stat, as the
// rules say) so that a FIFO or a device is refused without being opened,
// then opened with O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY (and
// O_NOFOLLOW when a final symlink is refused), and the descriptor itself
// is checked again with fstat, so what is read is what was checked even
// if the name was swapped in between. O_NONBLOCK stays set; reads and
// writes of a regular file ignore it.
//
// Typical use, a whole bounded load:
//
//   RegularFile file;
//   FileRules rules;
//   rules.follow_symlinks = false;
//   rules.single_link = true;
//   rules.max_size = 1 << 20;
//   JString bytes;
//   if (!file.Open(path, rules) || !file.ReadWhole(&bytes)) {
//     log(path + ": " + RefusalText(file.refusal()));
//   }
//
// A caller that keeps the file open (a claimed request file that may still
// grow) calls Refresh() later and reads what was added with AppendTo();
// it may write through fd() or take the descriptor with Release().
#ifndef CORECLASSES_REGULARFILE_H
#define CORECLASSES_REGULARFILE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "jstrings/jstrings.h"

// Why a file was not opened or not read. Each has a short text for log
// lines (RefusalText).
enum class FileRefusal {
  kNone,             // opened / read as asked
  kNotFound,         // no such file (ENOENT, ENOTDIR, an empty name)
  kNotRegular,       // a directory, FIFO, socket or device
  kSymlink,          // a final symlink where the rules refuse one
  kLinkedElsewhere,  // more than one hard link where the rules want one
  kTooLarge,         // bigger than the rules' max_size
  kOpenFailed,       // could not be looked at or opened (error() has errno)
  kReadError,        // a read failed (error() has errno)
  kShortRead,        // the file ended before its size: it shrank meanwhile
  kNoMemory,         // the memory for its bytes could not be had
};

const char* RefusalText(FileRefusal refusal);

// What fstat (or, for a file refused before opening, stat) said about the
// file. Two identities are the same file in the same state when SameAs.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  nlink_t nlink = 0;
  mode_t mode = 0;  // kind and permission bits
  timespec mtime = {0, 0};
  timespec ctime = {0, 0};

  static FileIdentity Of(const struct stat& st);
  // Same device and inode, same size, same modification and change times.
  bool SameAs(const FileIdentity& other) const;
  // Same device and inode, whatever the content.
  bool SameFile(const FileIdentity& other) const;
};

struct FileRules {
  // False: a final symlink is refused (kSymlink); earlier components of
  // the path may still be symlinks.
  bool follow_symlinks = true;
  // True: a file with more than one hard link is refused (kLinkedElsewhere).
  bool single_link = false;
  // The largest size accepted, in bytes (kTooLarge above it). Reads into a
  // JString are also bounded by JSTRING_MAX.
  off_t max_size = JSTRING_MAX;
};

class RegularFile {
 public:
  RegularFile() = default;
  // Closes the descriptor unless it was released.
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;

  // Opens path (relative to the working directory) under rules; closes
  // whatever this object held before. False leaves it closed, with
  // refusal() and, where the file could be looked at, identity() set.
  bool Open(const char* path, const FileRules& rules);
  bool Open(const JString& path, const FileRules& rules) { return Open(path.text(), rules); }
  // The same relative to the directory descriptor dirfd (or AT_FDCWD).
  bool OpenAt(int dirfd, const char* name, const FileRules& rules);

  bool is_open() const { return fd_ >= 0; }
  // -1 when closed. Still owned by this object.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who then closes it; this object
  // is closed afterwards.
  int Release();
  void Close();

  // As of Open or the last Refresh.
  const FileIdentity& identity() const { return identity_; }
  off_t size() const { return identity_.size; }
  // Why the last failed call failed; kNone after a success.
  FileRefusal refusal() const { return refusal_; }
  // errno of a kOpenFailed or kReadError, else 0.
  int error() const { return error_; }

  // fstat again and apply the rules of Open (the size may have grown past
  // max_size, a link may have been added). False sets refusal(); the file
  // stays open either way.
  bool Refresh();

  // Exactly len bytes at offset into dest, or false: a read error, or the
  // file ending first (kShortRead). EINTR is retried.
  bool ReadAt(off_t offset, char* dest, size_t len);
  // Appends exactly len bytes read at offset to out; false leaves out as
  // it was (kNoMemory, kReadError, kShortRead, or kTooLarge when out would
  // pass JSTRING_MAX).
  bool AppendTo(JString* out, off_t offset, off_t len);
  // out becomes the first size() bytes of the file; false leaves it empty.
  bool ReadWhole(JString* out);

 private:
  bool Refuse(FileRefusal why, int err = 0);
  // The rules' verdict on what stat or fstat said.
  bool Acceptable(const struct stat& st);

  int fd_ = -1;
  FileRules rules_;
  FileIdentity identity_;
  FileRefusal refusal_ = FileRefusal::kNone;
  int error_ = 0;
};

#endif
