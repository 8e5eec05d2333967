// The list line of an entry as a list save and the journal write it:
// name, password, flags and file number.
#ifndef ACCOUNTSTORE_LISTLINE_H
#define ACCOUNTSTORE_LISTLINE_H

#include <string>

#include "accountstore/accountstore.h"

namespace accountstore::internal {

// The line a list save writes for e, appended to out.
void PutListLine(std::string* out, const TServerAccount& e);
// Name and password come back from a list line unchanged.
bool FitsListLine(const JString& s);
// The whole entry reads back as itself from a list line: a list save
// refuses the whole list for one that does not.
bool StorableEntry(const TServerAccount& e);

}  // namespace accountstore::internal

#endif
