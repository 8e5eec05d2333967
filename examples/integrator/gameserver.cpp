// The host services that the account store calls in this server.
#include <cstdio>
#include <string>
#include <utility>

#include "accountstore/accountstore.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

TServerFrame::TServerFrame(std::string dir)
    : players(new TList), remotecontrols(new TList), appdir(std::move(dir)) {}

TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}

JString TServerFrame::getDir() { return JString(appdir.c_str()); }

void TServerFrame::toerrorlog(JString line) {
  errorlog.emplace_back(line.text(), static_cast<size_t>(line.length()));
  fprintf(stderr, "gameserver: %s\n", errorlog.back().c_str());
}

void TServerPlayer::SendData(int messageid, JString data) {
  outbox.emplace_back(messageid, std::string(data.text(), static_cast<size_t>(data.length())));
}

// The store releases both arguments after this call: copy what is kept.
void TServerPlayer::ApplyAccountChange(TTempAccount* changed, TJStringList*) {
  SetProperties(changed->proplist);
  actionflags->Assign(changed->actionflags);
  openedchests->Assign(changed->openedchests);
  myweapons->Assign(changed->weapons);
  changesapplied++;
}

// This stand-in ships no level files: every image counts as present.
bool LevelFileExists(const JString&) { return true; }
