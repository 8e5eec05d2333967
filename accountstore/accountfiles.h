// Where account files live; FileNumbers picks the numbers of new ones.
#ifndef ACCOUNTSTORE_ACCOUNTFILES_H
#define ACCOUNTSTORE_ACCOUNTFILES_H

#include <sys/types.h>

#include "jstrings/jstrings.h"

// Files that hold passwords are not readable by other local users.
const mode_t PASSWORD_FILE_MODE = 0660;
// Files the web site reads.
const mode_t PUBLIC_FILE_MODE = 0664;

// getDir() + "accounts/acc" + number + ".txt".
JString AccountFilePath(int number);

#endif
