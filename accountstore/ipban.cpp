/*
 * Looks up a connection's address in host byte order; without a socket or ServerFrame the answer
 * is false.
 */
#include <arpa/inet.h>

#include "accountstore/accountstore.h"
#include "accountstore/internal/banlist.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/store.h"

using namespace accountstore::internal;

bool IsBannedIP(TSocket* sock) {
  if (!sock || !ServerFrame) return false;
  return TheStore().bans().Banned(ServerPath(BANLIST_FILE), ntohl(sock->ip));
}
