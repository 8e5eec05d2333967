// Where account files live and how new accounts get their file number.
#ifndef ACCOUNTSTORE_ACCOUNTFILES_H
#define ACCOUNTSTORE_ACCOUNTFILES_H

#include <sys/types.h>

#include <unordered_set>

#include "jstrings/jstrings.h"

// Files that hold passwords are not readable by other local users.
const mode_t PASSWORD_FILE_MODE = 0660;
// Files the web site reads.
const mode_t PUBLIC_FILE_MODE = 0664;

// getDir() + "accounts/acc" + number + ".txt".
JString AccountFilePath(int number);

// Picks file numbers for new accounts: the current last entry's number + 1
// (1 for an empty registry), moved past any number that another entry uses
// or whose account file already exists. It indexes the registry once, so
// one picker serves a whole batch of additions.
class AccountNumberPicker {
 public:
  AccountNumberPicker();
  // Call after the previous new entry has been appended to `accounts`.
  int Next();

 private:
  std::unordered_set<int> used_;  // numbers from lowest_ up that entries use
  int lowest_;
};

#endif
