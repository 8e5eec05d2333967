#include "accountstore/backgroundwriter.h"

#include "accountstore/internal/store.h"

using namespace accountstore::internal;

bool StartAccountWriter() {
  Store& store = TheStore();
  if (!store.registry().writable() || !store.writer().Start()) return false;
  store.registry().WriterStarted();
  store.registry().namestext().Start();
  return true;
}

bool FlushAccountWrites() {
  Store* store = StoreIfMade();
  if (!store) return true;
  AccountWriter& writer = store->writer();
  if (writer.AnyFenced()) {
    writer.Flush();
    SettleWarps(store);
  }
  return writer.Flush();
}

bool StopAccountWriter() {
  Store* store = StoreIfMade();
  if (!store || !store->writer().running()) return true;
  if (!FlushAccountWrites()) return false;
  store->registry().deletionscan().Cancel();
  store->writer().Stop();
  // Whole, from every entry: no edit of the host's is missed, and the
  // journal, with kinds an older program does not know, goes.
  return static_cast<bool>(store->registry().SaveList());
}

void AccountChanged(TServerAccount* entry) {
  if (entry) TheStore().registry().Named(*entry);
}
