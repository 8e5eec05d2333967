// The work files a server leaves between its steps: temporary files of
// saves, a pending bulk import, a claimed one with its journal, claimed
// request files with their progress files; each with what the server does
// with it next. While a server holds the lock these can be passing
// states, so they are looked at again before they are reported.
#ifndef ACCOUNTCHECK_WORKFILECHECK_H
#define ACCOUNTCHECK_WORKFILECHECK_H

#include "accountcheck/checkrun.h"

void CheckWorkFiles(CheckRun* run);

// Each request name as the server looks at it before a claim (the
// store's own check): one it refuses stays there, and no request of that
// name is applied again until it goes; a hard link to a password file
// there is damage. After the account files, whose links it looks up.
void CheckRequestNames(CheckRun* run);

// Reports the transients: at once when no server runs here, else those
// still there and unchanged after waitms milliseconds.
void SettleTransients(CheckRun* run, int waitms);

#endif
