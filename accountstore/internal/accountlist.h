// accountslist.txt and its lines: one entry per line, name and password as
// packed strings, the flags byte, the three-byte packed file number. The
// journal's records hold lines of the same form.
#ifndef ACCOUNTSTORE_ACCOUNTLIST_H
#define ACCOUNTSTORE_ACCOUNTLIST_H

#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/filenumbers.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/listline.h"
#include "accountstore/internal/readside.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;

// The entry of a list line, appended to `accounts`; null for a line that
// does not hold one.
TServerAccount* ParseListLine(ByteCursor line);

// Reads the file rel of dir whole, as TStream::LoadRegularFileWhole
// does; a failure names the file rel.
IoResult LoadServerFile(const StoreDir& dir, const char* rel, TStream* stream);
// Reads a file that the registry must have whole: done when it was or is
// missing (it reads as empty), else why not, logged.
IoResult LoadRegistryFile(const StoreDir& dir, const char* rel, TStream* stream,
                          ErrorReport* report);

// Writes every entry of `accounts` to the list file of dir, atomically. A
// failure, with the old list in place, when some entry would not read back
// as itself (no errno) or the file cannot be written; else what was
// written, and numbers knows the file numbers it holds.
IoResult WriteAccountList(const StoreDir& dir, ListId* written, FileNumbers* numbers);

}  // namespace accountstore::internal

#endif
