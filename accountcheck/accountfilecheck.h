// The account file of every entry, read through the shared head reader
// (only its head, on worker threads, a bounded window ahead), and what
// lies in accounts/: files no entry uses, leftover temporary files, and
// the mode and owner of each file.
#ifndef ACCOUNTCHECK_ACCOUNTFILECHECK_H
#define ACCOUNTCHECK_ACCOUNTFILECHECK_H

#include <string>

#include "accountcheck/checkrun.h"

// False, with *error set, when accounts/ is there but cannot be read.
bool CheckAccountFiles(CheckRun* run, std::string* error);

#endif
