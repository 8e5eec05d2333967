// minimalhost DIR: a game server in one file, on the default host.h. It
// starts on the server directory DIR, registers a player as the web site
// does, logs the player in, and saves and shuts down.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/backgroundwriter.h"

// What the store calls in the server (accountstore/host/host.h).
TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0, ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5, starty = 30.0;
static std::string dir;
TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}
TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}
JString TServerFrame::getDir() { return JString(dir.c_str()); }
void TServerFrame::toerrorlog(JString line) { fprintf(stderr, "%s\n", line.text()); }
void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}
bool LevelFileExists(const JString&) { return true; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dir = std::string(argv[1]) + "/";
  // The store creates neither folder; on a directory that is not there it
  // goes on unlocked.
  if (!std::filesystem::is_directory(dir + "accounts") ||
      !std::filesystem::is_directory(dir + "cgi-bin")) {
    fprintf(stderr, "%s: no accounts/ or cgi-bin/\n", argv[1]);
    return 1;
  }
  // Start-up: the frame with its lists and both registries, then one load.
  ServerFrame = new TServerFrame;
  accounts = new TList;
  weapons = new TJStringList;
  LoadAccounts();
  if (!AccountsWritable()) return 1;  // another server holds the directory
  // Until names.txt is there the web site takes no registration.
  SaveAccountNames();
  StartAccountWriter();

  // The web site registers a player by appending a line in cgi-bin.
  std::ofstream(dir + "cgi-bin/newaccounts.txt", std::ios::app) << "hero:s3cret\n";
  ReadNewAccounts();

  // A login: the entry, and a player made from its account file.
  TServerAccount* entry = GetAccount("hero", "s3cret");
  if (!entry) return 1;
  auto* player = new TServerPlayer;
  TTempAccount* record = entry->LoadAccount();
  player->SetProperties(record->proplist);
  player->actionflags->Assign(record->actionflags);
  player->openedchests->Assign(record->openedchests);
  player->myweapons->Assign(record->weapons);
  delete record;
  player->account = entry;
  player->accountname = entry->name;
  entry->player = player;
  ServerFrame->players->Add(player);
  player->kills++;
  printf("hero has %d kills\n", player->kills);

  // Shutdown: the player saved as at a logout (with entry->player set,
  // LoadAccount builds the record from the player), the list and the
  // names, then the writer stopped; the objects go last.
  record = entry->LoadAccount();
  bool saved = SaveAccount(record, AccountFilePath(entry->accountfilenumber));
  delete record;
  saved = SaveAccounts() && saved;
  saved = SaveAccountNames() && saved;
  saved = StopAccountWriter() && saved;  // the last store call
  entry->player = nullptr;
  delete player;
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  delete accounts;
  delete weapons;
  delete ServerFrame;
  return saved ? 0 : 1;
}
