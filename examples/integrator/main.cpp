// gameserver SERVERDIR: a stand-in for a game server that embeds the
// account store. It copies the application directory SERVERDIR to a
// scratch folder, starts on it and serves a login, a registration from the
// web site, a warp to start and a save, as a server does between ticks.
// Exits 0 when every step had the expected result.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/backgroundwriter.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) failures++;
}

bool Append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
  return static_cast<bool>(out);
}

TServerAccount* Entry(const char* name) {
  for (int i = 0; i < accounts->count; i++) {
    auto* entry = static_cast<TServerAccount*>((*accounts)[i]);
    if (entry->name == name) return entry;
  }
  return nullptr;
}

// Start-up order: the frame and both of its lists, the two registries,
// then one LoadAccounts.
void Start(const std::string& dir) {
  ServerFrame = new TServerFrame(dir);
  accounts = new TList;
  weapons = new TJStringList;
  LoadAccounts();
}

// Shutdown: the players in the game saved as at a logout (the store never
// writes their files itself), the list and the names file, then the
// objects, each player unlinked from its entry first.
void Stop() {
  TList* players = ServerFrame->players;
  for (int i = 0; i < players->count; i++) {
    TServerAccount* entry = static_cast<TServerPlayer*>((*players)[i])->account;
    if (!entry) continue;
    TTempAccount* record = entry->LoadAccount();
    Check(SaveAccount(record, AccountFilePath(entry->accountfilenumber)),
          "a player in the game is saved at shutdown");
    delete record;
  }
  Check(SaveAccounts() && SaveAccountNames(), "the list and the names saved at shutdown");
  // At shutdown StopAccountWriter(), last: everything queued written, the
  // list whole with no journal beside it. Without the writer it returns
  // true at once.
  Check(StopAccountWriter(), "the writer's files on disk at shutdown");
  for (TList* list : {ServerFrame->players, ServerFrame->remotecontrols}) {
    while (list->count > 0) {
      auto* player = static_cast<TServerPlayer*>((*list)[0]);
      if (player->account) player->account->player = nullptr;
      delete player;
    }
  }
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  delete accounts;
  delete weapons;
  delete ServerFrame;
  accounts = nullptr;
  weapons = nullptr;
  ServerFrame = nullptr;
}

void Serve(const std::string& dir) {
  Start(dir);
  Check(accounts->count == 60, "the example server loads its 60 accounts");

  // Login: the connection hands over a name and a password.
  TServerAccount* aldric = Entry("aldric");
  Check(aldric != nullptr, "aldric is listed");
  if (!aldric) return;
  const JString password = aldric->password;
  Check(GetAccount("aldric", password) == aldric, "login with the right password");
  Check(GetAccount("aldric", password + "x") == nullptr, "no login with a wrong password");
  auto* player = new TServerPlayer(nullptr, 1);
  TTempAccount* record = aldric->LoadAccount();
  player->SetProperties(record->proplist);
  delete record;
  player->account = aldric;
  aldric->player = player;
  ServerFrame->players->Add(player);
  Check(player->nickname == "Aldric (Knights)", "aldric plays as his nickname");

  // A remote-control client hears about new accounts.
  auto* control = new TServerPlayer(nullptr, 2);
  ServerFrame->remotecontrols->Add(control);

  // Registration: the web site appends a line, the server applies it.
  Check(Append(dir + "cgi-bin/newaccounts.txt", "newhero:s3cret"), "the web site registers");
  ReadNewAccounts();
  Check(GetAccount("newhero", "s3cret") != nullptr, "the new account can log in");
  Check(control->outbox.size() == 1 && control->outbox[0].first == 50,
        "the remote control was told of it");
  Check(!std::filesystem::exists(dir + "cgi-bin/newaccounts.txt"), "the request file is gone");

  // Warp to start: an online player gets the change, an offline account's
  // file is written.
  player->levelname = "cave2.quorl";
  TServerAccount* brenna = Entry("brenna");
  Check(brenna != nullptr && brenna->player == nullptr, "brenna is listed and offline");
  if (!brenna) return;
  Check(Append(dir + "cgi-bin/warpaccounts.txt", "aldric:" + std::string(password.text()) + ":2") &&
            Append(dir + "cgi-bin/warpaccounts.txt",
                   "brenna:" + std::string(brenna->password.text()) + ":2"),
        "the web site asks for two warps");
  ReadWarpAccounts();
  Check(player->changesapplied == 1 && player->levelname == startlevel && player->x == startx,
        "aldric is back at the start");
  record = brenna->LoadAccount();
  TServerPlayer stored;
  stored.SetProperties(record->proplist);
  Check(stored.levelname == startlevel && (stored.status & 16) != 0,
        "brenna's file holds the start position");
  delete record;

  // Save: the list reaches the disk, and a restart finds the new account
  // and what aldric did after the last save. Mid-run, a save the server
  // must be sure of is followed by FlushAccountWrites(), which leaves the
  // writer running; without the writer it returns true at once.
  Check(SaveAccounts() && FlushAccountWrites(), "SaveAccounts, on disk");
  Check(ServerFrame->errorlog.empty(), "nothing in the error log");
  player->kills = 42;
  Stop();
  Start(dir);
  Check(accounts->count == 61 && GetAccount("newhero", "s3cret") != nullptr,
        "after a restart the new account is still there");
  aldric = Entry("aldric");
  record = aldric ? aldric->LoadAccount() : nullptr;
  TServerPlayer back;
  if (record) back.SetProperties(record->proplist);
  Check(back.kills == 42, "after a restart aldric's kills are those of the shutdown");
  delete record;
  Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gameserver SERVERDIR\n");
    return 2;
  }
  // The store imports and deletes files: work on a copy.
  char scratch[] = "/tmp/gameserver.XXXXXX";
  if (!mkdtemp(scratch)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = std::string(scratch) + "/server/";
  std::error_code error;
  std::filesystem::copy(argv[1], dir, std::filesystem::copy_options::recursive, error);
  if (error) {
    fprintf(stderr, "gameserver: cannot copy %s: %s\n", argv[1], error.message().c_str());
  } else {
    Serve(dir);
  }
  std::filesystem::remove_all(scratch, error);
  if (error || failures > 0) return 1;
  printf("gameserver: every step passed\n");
  return 0;
}
