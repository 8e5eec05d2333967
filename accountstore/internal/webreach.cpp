#include "accountstore/internal/webreach.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "accountstore/accountstore.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string WebReach(const std::string& dir, const struct stat& st) {
  struct stat web;
  if (Fs().StatAt(AT_FDCWD, (dir + CGI_DIR).c_str(), &web, 0) != 0) return std::string();
  // One user for both: every file of the server's is the site's already.
  if (web.st_uid == geteuid()) return std::string();
  const std::string mode = "mode " + Octal(st.st_mode);
  if (st.st_uid == web.st_uid && (st.st_mode & S_IRUSR)) {
    return mode + ", owned by cgi-bin's owner, uid " + std::to_string(web.st_uid);
  }
  if (st.st_gid == web.st_gid && (st.st_mode & S_IRGRP)) {
    return mode + " in cgi-bin's group " + std::to_string(web.st_gid);
  }
  if (st.st_mode & S_IROTH) return mode + ", readable by every user";
  return std::string();
}

void WebReachNotes::Note(const char* rel, ErrorReport* report) {
  const JString path = ServerPath(rel);
  struct stat st;
  if (Fs().StatAt(AT_FDCWD, path.text(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
  const JString dir = ServerFrame->getDir();
  const std::string why = WebReach(std::string(dir.text(), static_cast<size_t>(dir.length())), st);
  if (why.empty() || !noted_.insert(path.text()).second) return;
  report->File(rel, "the web site can read it (" + why +
                        "); the server leaves the mode of a file it did not make: chmod 0600 it");
}

}  // namespace accountstore::internal
