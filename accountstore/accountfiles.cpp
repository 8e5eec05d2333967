/*
 * Turns an account number into its file name, then into a server path.
 */
#include "accountstore/accountfiles.h"

#include "accountstore/accountstore.h"
#include "accountstore/internal/serverfiles.h"

using namespace accountstore::internal;

JString AccountFilePath(int number) { return ServerPath(AccountFileName(number).c_str()); }
