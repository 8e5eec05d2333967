#include "fuzz/fuzzhost.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "accountstore/accountstore.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel;
double startx = 0;
double starty = 0;

namespace fuzzhost {

std::string lastlevelfile;
int levelfilequeries = 0;
std::string lasterror;
int errorlines = 0;

namespace {

std::string* appdir = nullptr;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveAppDir() {
  if (appdir) nftw(appdir->c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string MakeAppDir() {
  // tmpfs when there is one: the store syncs every save.
  const char* env = getenv("FUZZ_TMPDIR");
  std::string base = env && *env ? env : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string pattern = base + "/fuzzhost.XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    perror("fuzzhost: mkdtemp");
    abort();
  }
  const std::string dir = pattern + "/";
  for (const char* sub : {"accounts", "cgi-bin", "guilds"}) {
    mkdir((dir + sub).c_str(), 0775);
  }
  return dir;
}

}  // namespace

const std::string& AppDir() {
  if (!appdir) {
    appdir = new std::string(MakeAppDir());
    atexit(RemoveAppDir);
  }
  return *appdir;
}

void Reset() {
  if (!ServerFrame) ServerFrame = new TServerFrame;
  if (!accounts) accounts = new TList;
  if (!weapons) weapons = new TJStringList;
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  weapons->Clear();
  startlevel = "onlinestartlocal.quorl";
  startx = 30.5;
  starty = 30.0;
  lastlevelfile.clear();
  levelfilequeries = 0;
  lasterror.clear();
  errorlines = 0;
}

bool WriteFile(const std::string& rel, const std::string& bytes) {
  FILE* f = fopen((AppDir() + rel).c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

void RemoveFile(const std::string& rel) { unlink((AppDir() + rel).c_str()); }

}  // namespace fuzzhost

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}

TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}

JString TServerFrame::getDir() { return fuzzhost::J(fuzzhost::AppDir()); }

void TServerFrame::toerrorlog(JString line) {
  fuzzhost::lasterror = fuzzhost::Bytes(line);
  fuzzhost::errorlines++;
}

void TServerFrame::FormCreate() { LoadAccounts(); }

void TServerPlayer::SendData(int, JString) {}

void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}

bool LevelFileExists(const JString& name) {
  fuzzhost::lastlevelfile = fuzzhost::Bytes(name);
  fuzzhost::levelfilequeries++;
  return !(name.length() > 0 && name.charAt(0) == 'x');
}
