/*
 * Compares a password file's owner, group and mode with those of cgi-bin to tell whether the web
 * site can read it. Note looks at the file, WebReach at cgi-bin, and WebPathTo matches the two. An
 * empty reason ends the matter without a log line.
 */
#include "accountstore/internal/webreach.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "accountstore/accountstore.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

// Shifting by three turns an owner bit into its group bit: S_IRUSR, 0400, becomes 0040, so a 0640
// file of another owner in cgi-bin's group gives kGroup.
WebPath WebPathTo(const struct stat& web, const struct stat& st, mode_t bits) {
  if (st.st_uid == web.st_uid && (st.st_mode & bits)) return WebPath::kOwner;
  if (st.st_gid == web.st_gid && (st.st_mode & (bits >> 3))) return WebPath::kGroup;
  return WebPath::kNone;
}

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string("mode ") + text;
}

std::string WebReach(const std::string& dir, const struct stat& st) {
  struct stat web;
  if (Fs().StatAt(AT_FDCWD, (dir + CGI_DIR).c_str(), &web, 0) != 0) return std::string();
  // One user for both: every file of the server's is the site's already.
  if (web.st_uid == geteuid()) return std::string();
  const std::string mode = ModeText(st.st_mode);
  switch (WebPathTo(web, st, S_IRUSR)) {
    case WebPath::kOwner:
      return mode + ", owned by cgi-bin's owner, uid " + std::to_string(web.st_uid);
    case WebPath::kGroup:
      return mode + " in cgi-bin's group " + std::to_string(web.st_gid);
    case WebPath::kNone:
      break;
  }
  // Tested last, so that a 0644 file in cgi-bin's group is reported by its group.
  if (st.st_mode & S_IROTH) return mode + ", readable by every user";
  return std::string();
}

void WebReachNotes::Note(const char* rel, ErrorReport* report) {
  struct stat st;
  if (Fs().StatAt(AT_FDCWD, dir_->Path(rel).text(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string why = WebReach(dir_->path(), st);
  // The insert runs only once there is a reason, so a file found private now is still told of if
  // its mode opens later.
  if (why.empty() || !noted_.insert(rel).second) return;
  report->File(rel, "the web site can read it (" + why +
                        "); the server leaves the mode of a file it did not make: chmod 0600 it");
}

}  // namespace accountstore::internal
