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
