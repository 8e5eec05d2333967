#include "accountstore/serveraccount.h"

#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/store.h"
#include "accountstore/internal/webreach.h"
#include "accountstore/propertylist.h"

using namespace accountstore::internal;

int freeaccountid = 1;

// Fixed when the program loads, one entry per index.
static_assert(PROPERTY_COUNT == 33, "one AccountKeeps per index");
bool saveprops[PROPERTY_COUNT] = {
    AccountKeeps(0),  AccountKeeps(1),  AccountKeeps(2),  AccountKeeps(3),  AccountKeeps(4),
    AccountKeeps(5),  AccountKeeps(6),  AccountKeeps(7),  AccountKeeps(8),  AccountKeeps(9),
    AccountKeeps(10), AccountKeeps(11), AccountKeeps(12), AccountKeeps(13), AccountKeeps(14),
    AccountKeeps(15), AccountKeeps(16), AccountKeeps(17), AccountKeeps(18), AccountKeeps(19),
    AccountKeeps(20), AccountKeeps(21), AccountKeeps(22), AccountKeeps(23), AccountKeeps(24),
    AccountKeeps(25), AccountKeeps(26), AccountKeeps(27), AccountKeeps(28), AccountKeeps(29),
    AccountKeeps(30), AccountKeeps(31), AccountKeeps(32)};

TServerAccount::TServerAccount()
    : id(freeaccountid++),
      accountfilenumber(0),
      onlyload(false),
      adminlevel(0),
      blocked(false),
      player(nullptr) {
  caccounts++;
}

TServerAccount::~TServerAccount() { caccounts--; }

JString TServerAccount::GetIDAsJString() {
  std::string out;
  PutPacked4(&out, id);
  return ToJString(out);
}

JString TServerAccount::GetStatus() {
  return AccountStatusByte(onlyload, player != nullptr, adminlevel);
}

JString TServerAccount::GetJStringRepresentation() {
  std::string out;
  PutPacked4(&out, id);
  PutBytes(&out, GetStatus());
  PutBytes(&out, name);
  return ToJString(out);
}

namespace {

// The record of an entry whose player is in the game, or whose file is
// missing or does not parse.
TTempAccount* RecordOfEntry(const TServerAccount& entry) {
  TTempAccount* account = new TTempAccount;
  account->name = entry.name;
  account->password = entry.password;
  account->onlyload = entry.onlyload;
  account->adminlevel = entry.adminlevel;
  account->blocked = entry.blocked;
  if (entry.player) {
    account->player = entry.player;
    account->Update();
    account->actionflags->Assign(entry.player->actionflags);
    account->openedchests->Assign(entry.player->openedchests);
    account->weapons->Assign(entry.player->myweapons);
  }
  return account;
}

// One open: a missing file simply loads as empty. A record that the
// read-only mode holds in place of a file is read from memory.
TTempAccount* LoadFromFile(const TServerAccount& entry,
                           TTempAccount* (*parse)(const char*, size_t)) {
  Store* store = StoreIfMade();
  if (const std::string* kept = store ? store->mode().RecordOf(entry.accountfilenumber) : nullptr) {
    return parse(kept->data(), kept->size());
  }
  const JString path = AccountFilePath(entry.accountfilenumber);
  // Bytes not yet written are newer than the file.
  if (const WriteQueue::Bytes queued = store ? store->writer().Newest(path.text()) : nullptr) {
    return parse(queued->data(), queued->size());
  }
  if (store && !store->mode().on()) {
    ErrorReport report;
    store->webreach().Note(AccountFileName(entry.accountfilenumber).c_str(), &report);
  }
  TStream stream;
  stream.LoadFromFileWhole(path);
  return parse(stream.buf.text(), static_cast<size_t>(stream.buf.length()));
}

}  // namespace

TTempAccount* TServerAccount::LoadAccount() {
  TTempAccount* account = player ? nullptr : LoadFromFile(*this, ParseAccountBytes);
  return account ? account : RecordOfEntry(*this);
}

TTempAccount* LoadAccountHead(TServerAccount* entry) {
  if (!entry) return nullptr;
  if (entry->player) return entry->LoadAccount();
  TTempAccount* account = LoadFromFile(*entry, ParseAccountHead);
  return account ? account : RecordOfEntry(*entry);
}

TTempAccount* AccountHeadOf(const TServerAccount& entry, const char* data, size_t size) {
  TTempAccount* account = ParseAccountHead(data, size);
  return account ? account : RecordOfEntry(entry);
}

int TServerAccount::getSize() {
  return static_cast<int>(sizeof(TServerAccount)) + name.length() + 1 + password.length() + 1;
}
