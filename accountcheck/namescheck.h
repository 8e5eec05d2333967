// cgi-bin/names.txt against the list: the web site offers a name that is
// missing from it to newcomers, and refuses one that is listed but free.
#ifndef ACCOUNTCHECK_NAMESCHECK_H
#define ACCOUNTCHECK_NAMESCHECK_H

#include "accountcheck/checkrun.h"

// Its findings go to *out, not the run's, which it does not read either:
// it runs beside the account files' check, which only reads the entries'
// names and numbers, where it sets whether each is listed.
void CheckNames(CheckRun* run, Findings* out);

#endif
