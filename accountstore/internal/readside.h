// What this repository's programs that only read a server directory,
// stats and accountcheck, take from inside the store; they include no
// other internal header. The names of the directory's files, the journal
// reader (ListJournal::Load, not writable), the list-line writer, and the
// records that the read-only store keeps in memory.
#ifndef ACCOUNTSTORE_READSIDE_H
#define ACCOUNTSTORE_READSIDE_H

#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/serverfiles.h"

namespace accountstore::internal {

// The line a list save writes for e.
std::string ListLineOf(const TServerAccount& e);

// Whether the store keeps the record of account file `number` itself, in
// memory: in the read-only mode an account that a pending bulk import
// adds has no file yet, and LoadAccountHead gives its record.
bool StoreKeepsRecord(int number);

// The longest a running server keeps a quiet claimed request file after
// its claim.
int ClaimKeptMs();

}  // namespace accountstore::internal

#endif
