/*
 * Derives the path of an account file from its number, and the mode for password files from the
 * directory they are in.
 */
#include "accountstore/accountfiles.h"

#include "accountstore/accountstore.h"
#include "accountstore/internal/serverfiles.h"

using namespace accountstore::internal;

namespace accountstore::internal {

FileMode PasswordFileMode(const std::string& dir) {
  return FileMode(PASSWORD_FILE_MODE, false, dir + CGI_DIR);
}

FileMode PasswordFileMode() {
  // Before a ServerFrame exists the directory is empty, which leaves the cgi-bin path relative.
  const JString dir = ServerFrame ? ServerFrame->getDir() : JString();
  return PasswordFileMode(std::string(dir.text(), static_cast<size_t>(dir.length())));
}

}  // namespace accountstore::internal

JString AccountFilePath(int number) {
  return ServerFrame->getDir() + AccountFileName(number).c_str();
}
