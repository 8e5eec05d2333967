#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/readonly.h"

int freeaccountid = 1;

// Everything but the chat text, the id, the sprite, the carried sprite,
// the carried object and the UDP port.
bool saveprops[33] = {true, true,  true,  true,  true, true, true,  true, true,  true,  true,
                      true, false, true,  false, true, true, false, true, false, true,  true,
                      true, true,  false, true,  true, true, true,  true, true,  false, true};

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
  if (const std::string* kept = ReadOnlyMode::Get().RecordOf(entry.accountfilenumber)) {
    return parse(kept->data(), kept->size());
  }
  TStream stream;
  stream.LoadFromFileWhole(AccountFilePath(entry.accountfilenumber));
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
