// cgi-bin/names.txt against the list: the web site offers a name that is
// missing from it to newcomers, and refuses one that is listed but free.
#ifndef ACCOUNTCHECK_NAMESCHECK_H
#define ACCOUNTCHECK_NAMESCHECK_H

#include "accountcheck/checkrun.h"

void CheckNames(CheckRun* run);

#endif
