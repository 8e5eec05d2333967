// The account file of every entry, read through the shared head reader
// (only its head, on worker threads, a bounded window ahead), and what
// lies in accounts/: files no entry uses, leftover temporary files, and
// the mode and owner of each file.
#ifndef ACCOUNTCHECK_ACCOUNTFILECHECK_H
#define ACCOUNTCHECK_ACCOUNTFILECHECK_H

#include <memory>
#include <string>
#include <vector>

#include "accountcheck/checkrun.h"

// What lies in accounts/ is looked at from before the list is read; its
// names and their status only, a bounded number ahead, until the account
// files' check judges them by the list.
class FolderLook;
struct EndFolderLook {
  void operator()(FolderLook* look) const;
};
using FolderLookPtr = std::unique_ptr<FolderLook, EndFolderLook>;
FolderLookPtr BeginFolderLook(const CheckRun& run);

// Reads the heads of the files of the numbers that HeadAhead adds, the
// list's entries in order, at most most of them, into run->headsahead,
// while the list check goes on; the account files' check then judges
// them, and reads itself the heads of any entry whose number is not the
// one at its place here. HeadsAheadListed tells that no more come.
void BeginHeadsAhead(CheckRun* run, size_t most);
void HeadAhead(CheckRun* run, int number);
void HeadsAheadListed(CheckRun* run);

// False, with *error set, when accounts/ is there but cannot be read.
bool CheckAccountFiles(CheckRun* run, FolderLook* look, std::string* error);

#endif
