// The status byte of an account, as account lists show it.
#ifndef ACCOUNTSTORE_TEMPACCOUNT_H
#define ACCOUNTSTORE_TEMPACCOUNT_H

#include "jstrings/jstrings.h"

// The status byte: state (0 onlyload, 2 online, else 1) + 4 * adminlevel.
JString AccountStatusByte(bool onlyload, bool online, int adminlevel);

#endif
