#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"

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

TTempAccount* TServerAccount::LoadAccount() {
  TTempAccount* account = nullptr;
  if (!player) {
    // One open: a missing file simply loads as empty.
    TStream stream;
    stream.LoadFromFileWhole(AccountFilePath(accountfilenumber));
    account = ParseAccountBytes(stream.buf.text(), stream.buf.length());
    if (account) return account;
  }
  account = new TTempAccount;
  account->name = name;
  account->password = password;
  account->onlyload = onlyload;
  account->adminlevel = adminlevel;
  account->blocked = blocked;
  if (player) {
    account->player = player;
    account->Update();
    account->actionflags->Assign(player->actionflags);
    account->openedchests->Assign(player->openedchests);
    account->weapons->Assign(player->myweapons);
  }
  return account;
}

int TServerAccount::getSize() {
  return static_cast<int>(sizeof(TServerAccount)) + name.length() + 1 + password.length() + 1;
}
