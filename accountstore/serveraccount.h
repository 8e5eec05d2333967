// Account heads read from an entry's account file or from bytes of it.
#ifndef ACCOUNTSTORE_SERVERACCOUNT_H
#define ACCOUNTSTORE_SERVERACCOUNT_H

#include <cstddef>

#include "accountstore/accountstore.h"

// LoadAccount with ParseAccountHead; an entry whose player is in the game
// gives LoadAccount's full record.
TTempAccount* LoadAccountHead(TServerAccount* entry);
// LoadAccountHead of an offline entry over bytes of its account file that
// the caller read itself (none for a missing file). The leading bytes
// below 32 and ACCOUNT_HEAD_MAX bytes after them give the same record as
// the whole file.
TTempAccount* AccountHeadOf(const TServerAccount& entry, const char* data, size_t size);

#endif
