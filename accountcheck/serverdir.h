// The server directory being checked: descriptors of the application
// directory, accounts/ and cgi-bin/, held for the whole run so that every
// file is opened relative to what was looked at first, and whether a
// server holds the directory's lock.
#ifndef ACCOUNTCHECK_SERVERDIR_H
#define ACCOUNTCHECK_SERVERDIR_H

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "coreclasses/regularfile.h"

class ServerDir {
 public:
  ServerDir() = default;
  ~ServerDir();
  ServerDir(const ServerDir&) = delete;
  ServerDir& operator=(const ServerDir&) = delete;

  // dir empty: the working directory. False, with *error set, when it
  // cannot be opened or is not a server's directory.
  bool Open(const std::string& dir, std::string* error);

  // Ends with "/".
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // -1 when missing; then accountserror() is 0 for a folder that is not
  // there and errno for one that could not be opened.
  int accountsfd() const { return accountsfd_; }
  int accountserror() const { return accountserror_; }
  int cgibinfd() const { return cgibinfd_; }
  // What fstat said of cgi-bin, whose owner and group are the web site's;
  // null when it is missing.
  const struct stat* cgibin() const { return cgibinfd_ >= 0 ? &cgibin_ : nullptr; }
  // The directory's owner.
  uid_t owner() const { return owner_; }
  // Another process holds accounts.lock: a server is running here.
  bool live() const { return live_; }

  // The server's rules for what the web site can put in cgi-bin: no final
  // symlink, one link, at most max_size bytes.
  static FileRules CgiRules(off_t max_size);
  // Its own files: symlinks followed, read whole up to the stream limit.
  static FileRules OwnRules();

  // The entries of the folder open at dirfd, read through a descriptor of
  // its own; null when it cannot be read. The caller closedirs it.
  static DIR* List(int dirfd);
  // lstat of name below dirfd; false when it is not there.
  static bool Look(int dirfd, const char* name, struct stat* st);

 private:
  bool ProbeLock() const;

  std::string path_;
  int fd_ = -1;
  int accountsfd_ = -1;
  int accountserror_ = 0;
  int cgibinfd_ = -1;
  struct stat cgibin_ {};
  uid_t owner_ = 0;
  bool live_ = false;
};

#endif
