// accountslist.txt.journal, read by the store's own journal reader as a
// read-only start reads it: whether it extends the list or names another,
// a tail that does not hold, and its lines checked as list lines, so that
// its entries count for the checks after it as the list's do.
#ifndef ACCOUNTCHECK_JOURNALCHECK_H
#define ACCOUNTCHECK_JOURNALCHECK_H

#include "accountcheck/checkrun.h"

void CheckJournal(CheckRun* run);

#endif
