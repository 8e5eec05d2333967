// The host the account store needs inside accountcheck: only its parsers
// are called, so the game-server services are inert.
#include "accountstore/accountstore.h"

TList* accounts = new TList;
TJStringList* weapons = new TJStringList;

TServerFrame* ServerFrame = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}

TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}

// Only the store's parsers are called, and they name no file.
JString TServerFrame::getDir() { return JString(); }

// Findings are reported by the checks themselves.
void TServerFrame::toerrorlog(JString) {}

void TServerFrame::FormCreate() {}

void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}

// The level files are the game server's; a weapon line is judged by its
// form alone.
bool LevelFileExists(const JString&) { return true; }
