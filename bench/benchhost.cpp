/*
 * Defines the globals and server-frame methods of a minimal host, in which error logging and
 * player updates do nothing. Start must run before ClearRegistry, which dereferences the lists it
 * allocates; SetDir may come before or after, since getDir builds its result from appdir on each
 * call.
 */
#include "bench/benchhost.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

namespace {
std::string appdir;
}  // namespace

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}
TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}
JString TServerFrame::getDir() {
  JString dir;
  dir.addbuffer(appdir.data(), static_cast<int>(appdir.size()));
  return dir;
}
void TServerFrame::toerrorlog(JString) {}
void TServerFrame::FormCreate() { LoadAccounts(); }
void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}
// Every weapon image counts as present, so every weapon is registered.
bool LevelFileExists(const JString&) { return true; }

namespace benchhost {

void Start() {
  // A repeated call stops here, so the existing lists and their entries stay in use.
  if (ServerFrame) return;
  ServerFrame = new TServerFrame;
  accounts = new TList;
  weapons = new TJStringList;
}

void SetDir(const std::string& dir) { appdir = dir; }

const std::string& Dir() { return appdir; }

void ClearRegistry() {
  // The cast gives delete the entry's type, so its destructor runs; the slots dangle until Clear
  // empties the list.
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  weapons->Clear();
}

}  // namespace benchhost
