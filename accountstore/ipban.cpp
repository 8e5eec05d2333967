#include <arpa/inet.h>

#include "accountstore/accountstore.h"
#include "accountstore/internal/banlist.h"
#include "accountstore/internal/serverfiles.h"

using namespace accountstore::internal;

namespace {

// One list for the process: what the file held when it was last read.
BanList& TheBanList() {
  static BanList list;
  return list;
}

}  // namespace

bool IsBannedIP(TSocket* sock) {
  if (!sock || !ServerFrame) return false;
  return TheBanList().Banned(ServerPath(BANLIST_FILE), ntohl(sock->ip));
}
