/*
 * Plays the server's part for the account store, keeping what the store hands over so that a test
 * can check it afterwards. Messages, account changes and error lines are copied as plain strings
 * into vectors in testhost, while the level check and the application directory are answered from
 * values a test can set there. StoreTest makes the global lists and the frame before each test,
 * and its teardown releases the store before destroying them.
 */
#include "tests/testhost/testhost.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "accountstore/internal/store.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel;
double startx = 0;
double starty = 0;

namespace testhost {

std::vector<SentMessage> sent;
std::function<void(const SentMessage&)> onsend;
std::vector<AppliedChange> applied;
std::vector<std::string> errorlog;
std::set<std::string> levelfiles;
std::string appdir;

// A null list gives an empty vector, the same as a list with no entries.
std::vector<std::string> Strings(TJStringList* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int i = 0; i < list->count; i++) out.push_back(Bytes((*list)[i]));
  return out;
}

}  // namespace testhost

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}

// Frees the lists but not the players in them; StoreTest::TearDown deletes those first.
TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}

JString TServerFrame::getDir() { return testhost::J(testhost::appdir); }

void TServerFrame::toerrorlog(JString line) { testhost::errorlog.push_back(testhost::Bytes(line)); }

void TServerFrame::FormCreate() { LoadAccounts(); }

void TServerPlayer::SendData(int id, JString data) {
  testhost::sent.push_back({this, id, testhost::Bytes(data)});
  // Recorded first, so the callback finds this message already last in sent.
  if (testhost::onsend) testhost::onsend(testhost::sent.back());
}

void TServerPlayer::ApplyAccountChange(TTempAccount* account, TJStringList* oldweapons) {
  using testhost::Bytes;
  using testhost::Strings;
  testhost::AppliedChange change;
  change.player = this;
  if (account) {
    change.name = Bytes(account->name);
    change.password = Bytes(account->password);
    change.proplist = Bytes(account->proplist);
    change.onlyload = account->onlyload;
    change.adminlevel = account->adminlevel;
    change.blocked = account->blocked;
    change.actionflags = Strings(account->actionflags);
    change.openedchests = Strings(account->openedchests);
    change.weapons = Strings(account->weapons);
  }
  change.oldweapons = Strings(oldweapons);
  testhost::applied.push_back(change);
}

bool LevelFileExists(const JString& name) {
  return testhost::levelfiles.count(testhost::Bytes(name)) > 0;
}

bool testhost::ImportAll(int calls) {
  const char* names[] = {"cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed",
                         "cgi-bin/warpaccounts.txt", "cgi-bin/warpaccounts.txt.claimed"};
  for (int i = 0; i < calls; i++) {
    ReadNewAccounts();
    ReadWarpAccounts();
    bool any = false;
    for (const char* name : names) {
      struct stat st;
      // lstat also counts a symbolic link whose target is missing, which stat would report as
      // absent.
      if (lstat((appdir + name).c_str(), &st) == 0) any = true;
    }
    if (!any) return true;
    // With the default 2000 calls the pauses alone come to at least 2 seconds before this gives
    // up.
    usleep(1000);
  }
  return false;
}

void StoreTest::SetUp() {
  TempDirTest::SetUp();
  // A fatal assertion leaves only the base SetUp; going on with dir empty would make the folders
  // below in the working directory.
  if (HasFatalFailure()) return;
  testhost::appdir = dir;
  mkdir(Path("accounts").c_str(), 0775);
  mkdir(Path("cgi-bin").c_str(), 0775);
  mkdir(Path("guilds").c_str(), 0775);
  testhost::sent.clear();
  testhost::onsend = nullptr;
  testhost::applied.clear();
  testhost::errorlog.clear();
  testhost::levelfiles.clear();
  accounts = new TList;
  weapons = new TJStringList;
  ServerFrame = new TServerFrame;
  startlevel = "onlinestartlocal.quorl";
  startx = 30.5;
  starty = 30.0;
}

void StoreTest::TearDown() {
  // The next test's server starts afresh, as a process of its own would.
  accountstore::internal::ReleaseStore();
  // A player's destructor takes it out of the frame's lists.
  for (TList* list : {ServerFrame->players, ServerFrame->remotecontrols}) {
    while (list->count > 0) delete static_cast<TServerPlayer*>((*list)[0]);
  }
  // Walks by index and removes nothing from the list, so it needs an account's destructor to leave
  // the list alone.
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  delete accounts;
  accounts = nullptr;
  delete weapons;
  weapons = nullptr;
  delete ServerFrame;
  ServerFrame = nullptr;
  // The directory goes last, once the store is released and the objects are gone.
  TempDirTest::TearDown();
}
