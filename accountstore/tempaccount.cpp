/*
 * Keeps an account record's lists and encodes a player's saved properties into its proplist. The
 * status byte is built in one function, which account entries use too, so both report the same
 * state.
 */
#include "accountstore/tempaccount.h"

#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/propertylist.h"

namespace {

int StringSize(const JString& s) { return s.length() + 1; }

}  // namespace

JString AccountStatusByte(bool onlyload, bool online, int adminlevel) {
  // onlyload wins over online. An online account with adminlevel 3 gives 2 + 4 * 3 = 14; with
  // onlyload set it gives 12.
  const int state = onlyload ? 0 : (online ? 2 : 1);
  std::string out;
  PutPacked1(&out, state + 4 * adminlevel);
  return ToJString(out);
}

TTempAccount::TTempAccount()
    : onlyload(false),
      adminlevel(0),
      blocked(false),
      player(nullptr),
      actionflags(new TJStringList),
      openedchests(new TJStringList),
      weapons(new TJStringList) {
  ctempaccounts++;
}

// The three lists belong to the record; player is only borrowed and is left alone.
TTempAccount::~TTempAccount() {
  ctempaccounts--;
  delete actionflags;
  delete openedchests;
  delete weapons;
}

void TTempAccount::Update() {
  // Without a player, proplist keeps what it held.
  if (!player) return;
  std::string props;
  for (int i = 0; i < PROPERTY_COUNT; i++) {
    if (!saveprops[i]) continue;
    PutPacked1(&props, i);
    if (i == PROP_STATUS) {
      // Masked so that status bits outside STATUS_SAVED_BITS do not reach the record.
      PutPacked1(&props, player->status & STATUS_SAVED_BITS);
    } else {
      PutBytes(&props, player->GetProperty(i));
    }
  }
  proplist = ToJString(props);
}

JString TTempAccount::GetStatus() {
  return AccountStatusByte(onlyload, player != nullptr, adminlevel);
}

int TTempAccount::getSize() {
  return static_cast<int>(sizeof(TTempAccount)) + StringSize(name) + StringSize(password) +
         StringSize(proplist) + actionflags->getSize() + openedchests->getSize() +
         weapons->getSize();
}
