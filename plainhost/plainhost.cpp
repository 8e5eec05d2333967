/*
 * Holds the global frame and registries and answers the host calls of the frame and player
 * classes, some by doing nothing, some through two optional function pointers. Start has to run
 * before ClearRegistry, which uses the lists without a null test, and before FormCreate is called
 * on ServerFrame.
 */
#include "plainhost/plainhost.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

namespace plainhost {

void (*onerror)(const JString& line) = nullptr;
bool (*levelfile)(const JString& name) = nullptr;

namespace {
std::string appdir;
}  // namespace

void Start() {
  // Each pointer is tested on its own, so a second call keeps what exists and creates only what is
  // null.
  if (!ServerFrame) ServerFrame = new TServerFrame;
  if (!accounts) accounts = new TList;
  if (!weapons) weapons = new TJStringList;
}

void SetDir(const std::string& dir) { appdir = dir; }

const std::string& Dir() { return appdir; }

void ClearRegistry() {
  // The entries are destroyed before Clear drops the pointers to them; the cast gives delete the
  // type whose destructor must run.
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  weapons->Clear();
}

}  // namespace plainhost

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}
TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}
JString TServerFrame::getDir() {
  JString dir;
  dir.addbuffer(plainhost::Dir().data(), static_cast<int>(plainhost::Dir().size()));
  return dir;
}
void TServerFrame::toerrorlog(JString line) {
  if (plainhost::onerror) plainhost::onerror(line);
}
void TServerFrame::FormCreate() { LoadAccounts(); }
void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}
bool LevelFileExists(const JString& name) {
  return plainhost::levelfile ? plainhost::levelfile(name) : true;
}
