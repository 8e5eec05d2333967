// The minimal host that the account store needs inside stats. Only the
// load path is ever reached; the game-server services are inert.
#include "stats/statshost.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "accountstore/accountstore.h"

// Constructed in this order at start-up; the lists are never released.
JString applicationdir;
TList* accounts = new TList;
TJStringList* weapons = new TJStringList;

extern const char fileseparator = '/';
extern const char* const propnames[14] = {
    "Maxpower",   "Power",       "Rupees", "Arrows", "Bombs",      "Glovepower", "Bombpower",
    "Swordpower", "Shieldpower", "Kills",  "Deaths", "Onlinetime", "Highap",     "Lowap"};
TServerFrame* ServerFrame = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

char* my_getcwd() {
  size_t size = 128;
  char* buf = nullptr;
  for (;;) {
    if (buf) {
      if (getcwd(buf, size)) return buf;
      if (errno != ERANGE) {
        free(buf);
        return nullptr;
      }
    }
    free(buf);
    size *= 2;
    buf = static_cast<char*>(malloc(size));
    if (!buf) exit(0);
  }
}

TServerFrame::TServerFrame() : players(nullptr), remotecontrols(new TList) {}

TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}

JString TServerFrame::getDir() { return applicationdir; }

// The page must stay the only output; an unreadable list is told by main.
void TServerFrame::toerrorlog(JString) {}

void TServerFrame::FormCreate() {
  players = new TList;
  LoadAccounts();
}

// stats has no clients and no online players.
void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}

// stats has no level files to look at. The page does not depend on the
// weapons, and the read-only store never writes a record back, so the
// answer only decides which weapons the registry in memory accepts.
bool LevelFileExists(const JString&) { return true; }
