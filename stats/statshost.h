// The host side of the stats program: what the account store and the
// ranking need besides the declarations of the default host.h.
#ifndef STATS_STATSHOST_H
#define STATS_STATSHOST_H

#include <string>

#include "jstrings/jstrings.h"

// Every store path starts here; ends with "/".
extern JString applicationdir;
extern const char fileseparator;

// The working directory in a buffer that is never released; null when it
// cannot be determined. Exits the process with status 0 when memory for
// the buffer cannot be had.
char* my_getcwd();

// Sets applicationdir to dir, or to the working directory when dir is
// empty. False, with *error set, when that directory cannot be found or
// holds neither accountslist.txt nor accounts/.
bool SetApplicationDir(const std::string& dir, std::string* error);

#endif
