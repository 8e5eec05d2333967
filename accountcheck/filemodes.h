// Who may read a file and who owns it: files that hold passwords must not
// be readable by every user, and the server's own files belong to the
// owner of accountslist.txt (the web site, another user, owns what it
// writes into cgi-bin, so its request files are not held to that).
#ifndef ACCOUNTCHECK_FILEMODES_H
#define ACCOUNTCHECK_FILEMODES_H

#include <sys/stat.h>

#include <string>

#include "accountcheck/checkrun.h"

// The name the store's atomic writers give their temporary files:
// "<name>.tmp" and six more characters.
bool IsTempName(const char* name);

// Mode and owner of the file rel that st describes, into out.
void CheckMode(const CheckRun& run, Findings* out, const std::string& rel, const struct stat& st,
               bool passwords, bool server_owned);

// The files outside accounts/ that hold passwords or that the server owns.
void CheckFileModes(CheckRun* run);

#endif
