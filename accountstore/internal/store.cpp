#include "accountstore/internal/store.h"

#include "accountstore/accountstore.h"
#include "accountstore/internal/bulkimport.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"

namespace accountstore::internal {

namespace {

// Never freed: the host may still call in while statics are destroyed.
Store* g_store = nullptr;

}  // namespace

Store::Store()
    : newest_(&mode_, &writer_),
      registry_(&mode_, &writer_, &webreach_, &newest_),
      webimport_(&registry_, &writer_) {
  writer_.SetJournal([this](const std::shared_ptr<SavedList>& snapshot, bool keep,
                            const std::vector<ListOp>& ops, IoResult* rewrite) {
    registry_.InCommit();
    return registry_.CommitList(snapshot, keep, ops, rewrite);
  });
  writer_.SetNames(&registry_.namestext());
}

void Store::Load() {
  ErrorReport report;
  mode_.ForgetRecords();
  // One server per directory; the read-only mode takes no lock.
  if (!mode_.requested()) {
    const DirLock::State lock = lock_.Take(ServerFrame->getDir(), &report);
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
  if (!g_store) g_store = new Store;
  return *g_store;
}

Store* StoreIfMade() { return g_store; }

}  // namespace accountstore::internal
