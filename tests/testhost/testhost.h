// The host side of the account store for the tests: it records what the
// store asks of it and gives every test its own application directory.
#ifndef TESTS_TESTHOST_TESTHOST_H
#define TESTS_TESTHOST_TESTHOST_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accountstore/accountstore.h"
#include "tests/support/inchild.h"
#include "tests/support/tempdir.h"
#include "tests/support/testbytes.h"

namespace testhost {

struct SentMessage {
  TServerPlayer* client;
  int id;
  std::string data;
};

// A copy of what ApplyAccountChange was given; the store destroys the
// arguments right after the call.
struct AppliedChange {
  TServerPlayer* player;
  std::string name, password, proplist;
  bool onlyload;
  int adminlevel;
  bool blocked;
  std::vector<std::string> actionflags, openedchests, weapons, oldweapons;
};

extern std::vector<SentMessage> sent;
// Runs after each SendData has been recorded, so a test can act in the
// middle of a store operation; cleared for every test.
extern std::function<void(const SentMessage&)> onsend;
extern std::vector<AppliedChange> applied;
extern std::vector<std::string> errorlog;
// Names that LevelFileExists answers true for.
extern std::set<std::string> levelfiles;
// The application directory, ending in "/".
extern std::string appdir;

using testsupport::B;
using testsupport::Bytes;
using testsupport::J;
using testsupport::Packed;
std::vector<std::string> Strings(TJStringList* list);
// Calls ReadNewAccounts and ReadWarpAccounts until no request file and no
// claimed one is left, as a game server's ticks do; false if some is still
// there after `calls` rounds.
bool ImportAll(int calls = 2000);
using testsupport::InChild;

}  // namespace testhost

// A fresh application directory, empty registries and a frame per test.
class StoreTest : public TempDirTest {
 protected:
  explicit StoreTest(std::string base = "") : TempDirTest(std::move(base), "storetest") {}
  void SetUp() override;
  void TearDown() override;
};

#endif
