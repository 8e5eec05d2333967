/*
 * Numbers account entries as they are created, counts the live ones and encodes them as bytes,
 * with the packed id first.
 */
#include "accountstore/serveraccount.h"

#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/propertylist.h"
#include "accountstore/tempaccount.h"

// The destructor leaves this alone, so a destroyed entry's id is not handed out again.
int freeaccountid = 1;

// Fixed when the program loads, one entry per index.
static_assert(PROPERTY_COUNT == 33, "one AccountKeeps per index");
// A larger count without new initializers would leave the added entries false, hence the assertion
// above.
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
  // Written without a length, so it has to stay last: the name runs to the end.
  PutBytes(&out, name);
  return ToJString(out);
}

int TServerAccount::getSize() {
  // Each + 1 is for a terminating zero: lengths 4 and 6 add 5 + 7 = 12.
  return static_cast<int>(sizeof(TServerAccount)) + name.length() + 1 + password.length() + 1;
}
