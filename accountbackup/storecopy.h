// What a server directory stores, copied while its server runs, as one
// state of it. The list and its journal are copied as a pair: the server
// renames a new list in before it removes or restarts the journal, so a
// list that is still the file at its name once the journal has been read
// is the one that journal extends, and the journal, read up to its size
// when it was opened, holds every record made durable before the copy
// began. The account files the pair names come next (the server writes a
// file before any record names it), then weapons.txt. A file whose head
// holds another name than its entry's was written for a later list (an
// entry renamed, a freed number given again): the copy is taken again.
#ifndef ACCOUNTBACKUP_STORECOPY_H
#define ACCOUNTBACKUP_STORECOPY_H

#include <sys/types.h>

#include <string>

struct StoreCopy {
  int listreads = 0;      // reads of the list and journal, the last one a pair
  int rounds = 0;         // copies of the account files
  long accountfiles = 0;  // copied
  long missing = 0;       // named, but not there
  long refused = 0;       // named, but not a regular file the store reads
  long misnamed = 0;      // holding another name still, after the last round
  bool journal = false;   // a journal was copied
};

// Copies from the server directory `from` into the empty folder `to`
// (both ending in "/"): accountslist.txt and its journal, the account
// files of the entries they name and weapons.txt, each read through one
// descriptor, never through a symlink, and written with the permission
// bits it had. Nothing is written in `from`. False, with *error, when no
// whole copy could be made.
bool CopyStore(const std::string& from, const std::string& to, StoreCopy* copy, std::string* error);

#endif
