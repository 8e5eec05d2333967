#include "accountstore/internal/store.h"

#include <utility>

#include "accountstore/accountstore.h"
#include "accountstore/internal/bulkimport.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"

namespace accountstore::internal {

namespace {

// Freed only for another directory: the host may still call in while
// statics are destroyed.
Store* g_store = nullptr;

std::string HostDir() {
  if (!ServerFrame) return std::string();
  const JString dir = ServerFrame->getDir();
  return std::string(dir.text(), static_cast<size_t>(dir.length()));
}

}  // namespace

Store::Store(std::string dir, bool readonly)
    : dir_(std::move(dir)),
      writer_(&dir_),
      webreach_(&dir_),
      newest_(&mode_, &writer_),
      lock_(&dir_),
      registry_(&dir_, &mode_, &writer_, &webreach_, &newest_),
      bans_(dir_.Path(BANLIST_FILE)),
      webimport_(&registry_, &writer_) {
  writer_.SetJournal(
      [this](const std::vector<std::shared_ptr<const ListChanges>>& groups, IoResult* rewrite) {
        const ListChanges changes = ListChanges::Joined(groups);
        registry_.InCommit();
        return registry_.CommitList(changes.snapshot, changes.keep, changes.ops, rewrite);
      });
  writer_.SetNames(registry_.namestext().Task());
  if (readonly) mode_.Open();
}

Store::~Store() {
  // Both threads call into the registry.
  registry_.deletionscan().Cancel();
  writer_.Flush();
  writer_.Stop();
}

void Store::Load() {
  ErrorReport report;
  mode_.ForgetRecords();
  // One server per directory; the read-only mode takes no lock.
  if (!mode_.requested()) {
    const DirLock::State lock = lock_.Take(&report);
    mode_.SetLockedOut(lock == DirLock::State::kTakenElsewhere);
  }
  // What the writer holds of the registry before is written first, then
  // read back with the rest.
  if (writer_.running()) {
    writer_.Flush();
    writer_.ForgetGroups();
  }
  registry_.Load(&report);
  // Each line's account file is written before the line is settled.
  writer_.SetQueueing(false);
  ImportBulk(&registry_, &webreach_, &report);
  writer_.SetQueueing(true);
  // The journal's changes renamed entries in place: the names start
  // afresh; and the first save's copy of the list is of this one.
  if (writer_.running()) {
    registry_.namestext().Start();
    registry_.CopyForWriter();
  }
}

Store& TheStore() {
  if (!g_store) g_store = new Store(HostDir(), false);
  return *g_store;
}

Store* StoreIfMade() { return g_store; }

Store& StoreOfHostDir() {
  std::string dir = HostDir();
  if (g_store && g_store->dir().path() == dir) return *g_store;
  // The mode is the process's, asked for before the directory may be known.
  const bool readonly = g_store && g_store->mode().requested();
  ReleaseStore();
  g_store = new Store(std::move(dir), readonly);
  return *g_store;
}

void ReleaseStore() {
  delete g_store;
  g_store = nullptr;
}

}  // namespace accountstore::internal
