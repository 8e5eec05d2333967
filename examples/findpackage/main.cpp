// consumer: saves an account through the background writer, loads it
// back in a fresh registry and logs in with it, in a scratch directory;
// packs and unpacks a buffer. Uses the installed default host header and
// the shared player code. Exits 0 when every result is the expected one.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "accountstore/accountstore.h"
#include "accountstore/backgroundwriter.h"

TServerFrame* ServerFrame = nullptr;
TList* accounts = nullptr;
TJStringList* weapons = nullptr;
int caccounts = 0;
int ctempaccounts = 0;
JString startlevel = "onlinestartlocal.quorl";
double startx = 30.5;
double starty = 30.0;

namespace {
std::string appdir;  // ends with "/"
}  // namespace

TServerFrame::TServerFrame() : players(new TList), remotecontrols(new TList) {}
TServerFrame::~TServerFrame() {
  delete players;
  delete remotecontrols;
}
JString TServerFrame::getDir() { return JString(appdir.c_str()); }
void TServerFrame::toerrorlog(JString line) { fprintf(stderr, "consumer: %s\n", line.text()); }
void TServerPlayer::SendData(int, JString) {}
void TServerPlayer::ApplyAccountChange(TTempAccount*, TJStringList*) {}
bool LevelFileExists(const JString&) { return true; }

namespace {

void ClearRegistry() {
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  weapons->Clear();
}

bool Run() {
  ServerFrame = new TServerFrame;
  accounts = new TList;
  weapons = new TJStringList;
  std::error_code error;
  std::filesystem::create_directories(appdir + "accounts", error);
  if (error) return false;

  TTempAccount record;
  record.name = "packager";
  record.password = "pw";
  record.onlyload = false;
  record.adminlevel = 0;
  // Through the background writer, which needs 1.1; stopped at shutdown.
  LoadAccounts();
  bool ok = StartAccountWriter() && AddTempAccount(&record) != nullptr && SaveAccounts() &&
            StopAccountWriter();
  ClearRegistry();
  LoadAccounts();
  ok = ok && accounts->count == 1 && GetAccount("packager", "pw") != nullptr;

  const JString packed = CompressBuf("a buffer a buffer a buffer");
  ok = ok && packed.length() > 0 && DecompressBuf(packed) == "a buffer a buffer a buffer";

  ClearRegistry();
  delete accounts;
  delete weapons;
  delete ServerFrame;
  return ok;
}

}  // namespace

int main() {
  char scratch[] = "/tmp/consumer.XXXXXX";
  if (!mkdtemp(scratch)) {
    perror("mkdtemp");
    return 1;
  }
  appdir = std::string(scratch) + "/";
  const bool ok = Run();
  std::error_code error;
  std::filesystem::remove_all(scratch, error);
  printf("consumer: %s\n", ok ? "saved, loaded, logged in, packed and unpacked" : "FAILED");
  return ok ? 0 : 1;
}
