// accountslist.txt.journal, read by the store's own journal reader and
// folded by its rules as a start folds it: damage inside it, a journal
// that names another list, a torn tail, records a start does not apply,
// and the lines it applies checked as list lines, so that those entries
// count for the checks after it as the list's do; the entries it drops
// count no more, and those it changes count as changed. Also the journals
// a start kept aside for the operator.
#ifndef ACCOUNTCHECK_JOURNALCHECK_H
#define ACCOUNTCHECK_JOURNALCHECK_H

#include "accountcheck/checkrun.h"

void CheckJournal(CheckRun* run);

#endif
