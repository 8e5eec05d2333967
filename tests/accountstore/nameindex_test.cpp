// The registry's look-ups answer from an index; after every change the
// host or the store makes to `accounts`, each answer must be the one a
// walk over the list gives.
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using testhost::Bytes;
using testhost::J;

namespace {

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

bool WalkExists(const std::string& name) {
  const JString lower = LowerCase(J(name));
  for (int i = 0; i < accounts->count; i++) {
    if (At(i) && strcmp(LowerCase(At(i)->name).text(), lower.text()) == 0) return true;
  }
  return false;
}

TServerAccount* WalkGet(const std::string& name, const std::string& password) {
  if (name.empty() || password.empty()) return nullptr;
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* e = At(i);
    if (e && Bytes(e->name) == name && Bytes(e->password) == password) return e;
  }
  return nullptr;
}

class NameIndexTest : public StoreTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < accounts->count; i++) delete At(i);
    accounts->Clear();
    StoreTest::TearDown();
  }

  // Few names, so that duplicates, case twins and names that differ only
  // after a zero byte are common.
  std::string Name() {
    static const char* const stems[] = {"bob", "BOB", "Bob", "al", "AL", "zed", "", "x"};
    std::string s = stems[rng_() % 8];
    if (rng_() % 6 == 0) s += std::string(1, '\0') + (rng_() % 2 ? "tail" : "TAIL");
    if (rng_() % 5 == 0) s += std::to_string(rng_() % 3);
    return s;
  }
  std::string Password() { return rng_() % 3 ? "pw" : "PW"; }

  TServerAccount* Fresh() {
    TServerAccount* e = new TServerAccount;
    e->name = J(Name());
    e->password = J(Password());
    e->accountfilenumber = static_cast<int>(rng_() % 50) + 1;
    return e;
  }

  // One random change of the kinds a host may make, or one the store makes.
  void Change() {
    const int count = accounts->count;
    const int pick = count > 0 ? static_cast<int>(rng_() % count) : 0;
    switch (rng_() % 9) {
      case 0:
      case 1:
        accounts->Add(Fresh());
        break;
      case 2:  // removed, later entries move down
        if (count == 0) break;
        delete At(pick);
        accounts->Delete(pick);
        break;
      case 3:  // nulled in place
        if (count == 0) break;
        delete At(pick);
        (*accounts)[pick] = nullptr;
        break;
      case 4:  // the last one removed, then another appended: same count
        if (count == 0) break;
        delete At(count - 1);
        accounts->Delete(count - 1);
        accounts->Add(Fresh());
        break;
      case 5:  // renamed or replaced in place, as host.h says, then told
        if (count == 0) break;
        if (rng_() % 2 && At(pick)) {
          At(pick)->name = J(Name());
        } else {
          delete At(pick);
          (*accounts)[pick] = Fresh();
        }
        AccountsChanged();
        break;
      case 6: {
        TTempAccount t;
        t.name = J(Name());
        t.password = J(Password());
        AddTempAccount(&t);
        break;
      }
      case 7:
        accounts->Add(nullptr);
        break;
      case 8:
        if (rng_() % 4 == 0) DeleteOldAccounts();
        break;
    }
  }

  void Compare() {
    static const char* const probes[] = {"bob", "BOB", "bOb", "al", "zed", "", "x", "nobody"};
    for (const char* p : probes) {
      for (const std::string& name :
           {std::string(p), std::string(p) + std::string(1, '\0') + "tail", std::string(p) + "1"}) {
        ASSERT_EQ(AccountExists(J(name)), WalkExists(name)) << "name " << name;
        for (const char* pw : {"pw", "PW", ""}) {
          ASSERT_EQ(GetAccount(J(name), J(pw)), WalkGet(name, pw)) << name << " " << pw;
        }
      }
    }
  }

  std::mt19937 rng_;
};

TEST_F(NameIndexTest, EveryAnswerEqualsAWalkAfterEveryChange) {
  testsupport::TestSeed seed;
  rng_.seed(seed.value());
  for (int round = 0; round < 3000; round++) {
    Change();
    ASSERT_NO_FATAL_FAILURE(Compare()) << "after change " << round;
  }
}

// The same with a registry big enough that probe runs in the table are long
// and the table grows while entries come and go.
TEST_F(NameIndexTest, ManyEntriesAddedAndWithdrawn) {
  testsupport::TestSeed seed;
  rng_.seed(seed.value());
  for (int i = 0; i < 5000; i++) {
    TServerAccount* e = new TServerAccount;
    e->name = J("user" + std::to_string(i % 1700));
    e->password = J("pw");
    accounts->Add(e);
  }
  for (int round = 0; round < 400; round++) {
    const std::string name = "user" + std::to_string(rng_() % 2000);
    ASSERT_EQ(AccountExists(J(name)), WalkExists(name)) << name;
    ASSERT_EQ(GetAccount(J(name), J("pw")), WalkGet(name, "pw")) << name;
    const int count = accounts->count;
    if (rng_() % 2) {
      const int pick = static_cast<int>(rng_() % count);
      delete At(pick);
      (*accounts)[pick] = nullptr;
    } else {
      TServerAccount* e = new TServerAccount;
      e->name = J(name);
      e->password = J("pw");
      accounts->Add(e);
    }
  }
}

}  // namespace
