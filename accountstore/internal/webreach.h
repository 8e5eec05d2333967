// Files that hold passwords which the web site can read. The store makes
// its own private (PasswordFileMode) but never changes the mode of a file
// it did not make, such as one an older version or the operator left: it
// only tells of it.
#ifndef ACCOUNTSTORE_WEBREACH_H
#define ACCOUNTSTORE_WEBREACH_H

#include <sys/stat.h>

#include <set>
#include <string>

namespace accountstore::internal {

class ErrorReport;
class StoreDir;

// How the web site, as the owner and the group of the cgi-bin that `web`
// describes, reaches the file st describes through the owner's bits in
// `bits` (S_IRUSR, S_IWUSR or both) and the group's beside them.
enum class WebPath { kNone, kOwner, kGroup };
WebPath WebPathTo(const struct stat& web, const struct stat& st, mode_t bits);

// "mode 0640": the permission bits as the logs and findings show them.
std::string ModeText(mode_t mode);

// Why the web site of the application directory dir (ending in "/") can
// read the file st describes: it is in the group of dir's cgi-bin with the
// group's read bit, or every user may read it, or it is cgi-bin's owner's
// while that is another user than this process's. Empty when it cannot,
// or when the web site is this process's own user, or when cgi-bin cannot
// be looked at.
std::string WebReach(const std::string& dir, const struct stat& st);

// The password files the web site can read that were told of, each once
// per store. For the game thread.
class WebReachNotes {
 public:
  explicit WebReachNotes(const StoreDir* dir) : dir_(dir) {}
  // The file rel of the directory, which holds passwords, looked at:
  // logged the first time the web site can read it.
  void Note(const char* rel, ErrorReport* report);

 private:
  const StoreDir* dir_;
  std::set<std::string> noted_;
};

}  // namespace accountstore::internal

#endif
