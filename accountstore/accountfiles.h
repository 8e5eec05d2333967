// Where account files live; FileNumbers picks the numbers of new ones.
#ifndef ACCOUNTSTORE_ACCOUNTFILES_H
#define ACCOUNTSTORE_ACCOUNTFILES_H

#include <sys/types.h>

#include <string>

#include "coreclasses/atomicfile.h"
#include "jstrings/jstrings.h"

// Files that hold passwords: readable by the server's own group at most.
const mode_t PASSWORD_FILE_MODE = 0640;
// Files the web site reads.
const mode_t PUBLIC_FILE_MODE = 0664;

// How the store makes every file that holds a password (the list, its
// journal, account files, the bulk import's work files, the request
// progress files) in the application directory dir, which ends in "/":
// PASSWORD_FILE_MODE less the umask, and never in the group of dir's
// cgi-bin, which the web site shares (FileMode). Touches no JString, so
// any thread may make one; a thread beside the game thread takes the
// umask off first (AccountWriter::FinalModeOf).
namespace accountstore::internal {
FileMode PasswordFileMode(const std::string& dir);
// The same for getDir().
FileMode PasswordFileMode();
}  // namespace accountstore::internal

// getDir() + "accounts/acc" + number + ".txt".
JString AccountFilePath(int number);

#endif
