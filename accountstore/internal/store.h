// The store of one process: everything tied to the application directory
// that outlives a call (the read-only mode, the lock, the registry with its
// index, file numbers, journal and kept weapons lines, the claimed request
// files of the web import, the ban list, and what each has logged). It is
// made by the first call that needs the directory, in practice LoadAccounts
// or OpenAccountsReadOnly; ParseAccount, SaveAccount and AddWeapon work
// without it. Each part follows ServerFrame->getDir() as it changes, so a
// host that moves to another directory is served there.
#ifndef ACCOUNTSTORE_STORE_H
#define ACCOUNTSTORE_STORE_H

#include <map>
#include <string>
#include <tuple>

#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/banlist.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/dirlock.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/registry.h"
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
  Registry& registry() { return registry_; }
  BanList& bans() { return bans_; }
  ClaimedFile& newrequests() { return newrequests_; }
  ClaimedFile& warprequests() { return warprequests_; }
  AccountWriter& writer() { return writer_; }
  WebReachNotes& webreach() { return webreach_; }
  // With the writer: warp lines applied whose request has not moved on,
  // by claimed name, claim and offsets, with the account file each
  // fenced (empty for none). A later call passes over them.
  using WarpLine = std::tuple<std::string, long long, off_t, off_t>;
  std::map<WarpLine, std::string>& warpsapplied() { return warpsapplied_; }

 private:
  ReadOnlyMode mode_;
  DirLock lock_;
  Registry registry_;
  BanList bans_;
  // Their descriptors, how far each claim is applied, and which refused
  // files have been logged.
  ClaimedFile newrequests_;
  ClaimedFile warprequests_;
  AccountWriter writer_;
  WebReachNotes webreach_;
  std::map<WarpLine, std::string> warpsapplied_;
};

// With the writer: the warps applied whose requests have not moved on
// are made durable and their requests moved on, so that the saves held
// behind them can go (a flush).
void SettleWarps(Store* store);

// The store of this process, made on first use.
Store& TheStore();
// The store if one has been made; null before.
Store* StoreIfMade();

}  // namespace accountstore::internal

#endif
