// Whole-file replacement that never leaves a partial file behind.
#ifndef CORECLASSES_ATOMICFILE_H
#define CORECLASSES_ATOMICFILE_H

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <utility>

// Makes a rename or removal in the directory durable; file systems that
// cannot sync a directory still hold the change, so nothing is reported.
void SyncDirectory(const std::string& dir);
// SyncDirectory of the directory that holds path ("." for a bare name).
void SyncDirectoryOf(const std::string& path);

// A mode already less the umask. A writer given one never reads the
// umask, which no thread can do without changing it for the whole process.
struct FinalMode {
  mode_t bits;
};

// How a new file is made: the permission bits it asks for, less the umask
// or (from a FinalMode) less it already, and, for a file another local
// user must not read, the folder whose group is kept out. A guarded file
// is never given bits for others, nor left in that folder's group: if the
// file was made in it (the process's own group, or the group of a
// set-group-ID folder) it goes to the process's effective group, and when
// that is the same group, or the folder cannot be looked at, the file
// keeps its owner's bits alone.
struct FileMode {
  // Implicit: a plain mode, or one less the umask already, is one.
  FileMode(mode_t b) : bits(b) {}
  FileMode(FinalMode m) : bits(m.bits), masked(true) {}
  FileMode(mode_t b, bool m, std::string guard) : bits(b), masked(m), keepfrom(std::move(guard)) {}

  mode_t bits;
  bool masked = false;
  std::string keepfrom;  // empty: no guard
};

namespace coreclasses::internal {
// Gives fd, a file just made 0600 by this process, what mode asks; false
// when its mode could not be set.
bool SetNewFileMode(int fd, const FileMode& mode);
// The process's umask, read by setting it twice: for the thread that may
// change it.
mode_t CurrentUmask();
}  // namespace coreclasses::internal

// Writes len bytes to a fresh temporary file beside path, flushes it to
// disk and renames it over path. On any failure path keeps its old
// content, the temporary file is removed and false is returned.
bool WriteFileAtomically(const char* path, const char* data, long len, const FileMode& mode);

// The same replacement with the content given piece by piece, for texts
// too big to build whole first. Nothing shows at path before Commit.
class AtomicFileWriter {
 public:
  // mode less the umask is for a new file. With keepexisting, a regular
  // file already at path passes its group and its permission bits, less
  // set-user-ID, set-group-ID, sticky and world-write, on instead; when
  // its group cannot be given, the file has the default group and the
  // mode of a new file, and droppedgroup tells so.
  // A FinalMode is for a thread beside the one that writes the other files.
  AtomicFileWriter(const char* path, const FileMode& mode, bool keepexisting = false);
  // The same for name in the folder open at dirfd, which must stay open
  // while the writer lives: the temporary file, the rename and the sync
  // all go through dirfd, so the folder is never looked up by name again.
  AtomicFileWriter(int dirfd, const char* name, const FileMode& mode, bool keepexisting = false);
  // The same for `name` in the directory dirfd, which the caller keeps open
  // until this is gone, with the temporary file at `temp`, a name the
  // caller chose: it is created only where nothing is (else error() is
  // EEXIST), and the directory is synced through dirfd.
  AtomicFileWriter(int dirfd, const char* name, const char* temp, const FileMode& mode);
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // False once anything has failed; later calls then do nothing.
  bool Write(const char* data, long len);
  // Flushes and renames over path; false, with path as it was, on failure.
  bool Commit();
  // Commit in two steps, for a batch that syncs its directories once:
  // Sync flushes the temporary file to disk, Publish renames it over path
  // and leaves the directory to the caller.
  bool Sync();
  bool Publish();
  int fd() const { return fd_; }
  // The path, or the name below dirfd.
  const std::string& path() const { return path_; }
  // With keepexisting: the replaced file's group could not be given, and
  // *group is set to it.
  bool droppedgroup(gid_t* group) const;
  // Why the temporary file could not be made, as an errno value; else 0.
  int error() const { return error_; }

 private:
  // Makes the temporary file (at `chosen`, when given) and sets its mode.
  void Start(const FileMode& mode, bool keepexisting, const char* chosen);

  int dirfd_ = AT_FDCWD;  // for a path
  int error_ = 0;
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool created_ = false;  // temp_ is ours to remove
  bool ok_ = false;
  bool committed_ = false;
  bool groupdropped_ = false;
  gid_t oldgroup_ = 0;
};

#endif
