// The store of one application directory: everything tied to it that
// outlives a call (the read-only mode, the lock, the registry with its
// index, file numbers, journal and kept weapons lines, the web import with
// its claimed request files, the ban list, and what each has logged). It
// owns the directory for its life and hands each part the directory and
// the others it works with. LoadAccounts and OpenAccountsReadOnly make it
// for the host's directory as it is then, and a new one when that has
// changed; calls between loads go to the directory loaded. ParseAccount,
// SaveAccount and AddWeapon work without it. Only the public functions
// (entrypoints.cpp) reach it.
#ifndef ACCOUNTSTORE_STORE_H
#define ACCOUNTSTORE_STORE_H

#include <string>

#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/banlist.h"
#include "accountstore/internal/dirlock.h"
#include "accountstore/internal/newestbytes.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/webimport.h"
#include "accountstore/internal/webreach.h"

namespace accountstore::internal {

class Store {
 public:
  // dir ends in "/".
  Store(std::string dir, bool readonly);
  // The writer's queue is written and its thread stopped, the scan's too;
  // the lock goes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // LoadAccounts: the lock, the registry's files, then the bulk import.
  void Load();

  const StoreDir& dir() const { return dir_; }
  ReadOnlyMode& mode() { return mode_; }
  AccountWriter& writer() { return writer_; }
  WebReachNotes& webreach() { return webreach_; }
  NewestBytes& newest() { return newest_; }
  Registry& registry() { return registry_; }
  BanList& bans() { return bans_; }
  WebImport& webimport() { return webimport_; }

 private:
  const StoreDir dir_;
  ReadOnlyMode mode_;
  AccountWriter writer_;
  WebReachNotes webreach_;
  NewestBytes newest_;
  DirLock lock_;
  Registry registry_;
  BanList bans_;
  WebImport webimport_;
};

// The store of the process: the last one made, else one made now for the
// host's directory.
Store& TheStore();
// The store if one has been made; null before.
Store* StoreIfMade();
// The store of the host's directory as it is now (none without a frame):
// the last one made when it is of that directory, else a new one, as
// read-only as the old one, which is freed first.
Store& StoreOfHostDir();
// The store goes, as at the end of a process; the next call makes one
// afresh. For tests, which run many servers in one process.
void ReleaseStore();

}  // namespace accountstore::internal

#endif
