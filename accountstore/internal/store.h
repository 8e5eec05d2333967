// The store of one process: everything tied to the application directory
// that outlives a call (the read-only mode, the lock, the registry with its
// index, file numbers, journal and kept weapons lines, the web import with
// its claimed request files, the ban list, and what each has logged). It
// is made by the first call that needs the directory, in practice
// LoadAccounts or OpenAccountsReadOnly, and hands each part the others it
// works with; ParseAccount, SaveAccount and AddWeapon work without it.
// Only the public functions (entrypoints.cpp) reach it.
#ifndef ACCOUNTSTORE_STORE_H
#define ACCOUNTSTORE_STORE_H

#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/banlist.h"
#include "accountstore/internal/dirlock.h"
#include "accountstore/internal/newestbytes.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/webimport.h"
#include "accountstore/internal/webreach.h"

namespace accountstore::internal {

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // LoadAccounts: the lock, the registry's files, then the bulk import.
  void Load();

  ReadOnlyMode& mode() { return mode_; }
  AccountWriter& writer() { return writer_; }
  WebReachNotes& webreach() { return webreach_; }
  NewestBytes& newest() { return newest_; }
  Registry& registry() { return registry_; }
  BanList& bans() { return bans_; }
  WebImport& webimport() { return webimport_; }

 private:
  ReadOnlyMode mode_;
  AccountWriter writer_;
  WebReachNotes webreach_;
  NewestBytes newest_;
  DirLock lock_;
  Registry registry_;
  BanList bans_;
  WebImport webimport_;
};

// The store of this process, made on first use.
Store& TheStore();
// The store if one has been made; null before.
Store* StoreIfMade();

}  // namespace accountstore::internal

#endif
