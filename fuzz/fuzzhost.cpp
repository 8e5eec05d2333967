/*
 * Gives each fuzz input a known host state and records what the store reports back. Reset points
 * the plain host at a temporary directory, made once per process, and installs two callbacks that
 * save the latest error line and level file query in globals for the targets to check.
 */
#include "fuzz/fuzzhost.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "accountstore/accountstore.h"
#include "plainhost/plainhost.h"

namespace fuzzhost {

std::string lastlevelfile;
int levelfilequeries = 0;
std::string lasterror;
int errorlines = 0;

namespace {

std::string* appdir = nullptr;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // A failed removal is ignored, since a nonzero return would stop the walk.
  remove(path);
  return 0;
}

void RemoveAppDir() {
  // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS keeps the
  // walk from following symbolic links.
  if (appdir) nftw(appdir->c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string MakeAppDir() {
  // tmpfs when there is one: the store syncs every save.
  const char* env = getenv("FUZZ_TMPDIR");
  std::string base = env && *env ? env : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string pattern = base + "/fuzzhost.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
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

void KeepError(const JString& line) {
  lasterror = Bytes(line);
  errorlines++;
}

// True unless the name starts with "x".
bool AnswerLevelFile(const JString& name) {
  lastlevelfile = Bytes(name);
  levelfilequeries++;
  return !(name.length() > 0 && name.charAt(0) == 'x');
}

}  // namespace

const std::string& AppDir() {
  if (!appdir) {
    // Never deleted, so the exit handler can still read the path.
    appdir = new std::string(MakeAppDir());
    atexit(RemoveAppDir);
  }
  return *appdir;
}

void Reset() {
  plainhost::SetDir(AppDir());
  plainhost::Start();
  plainhost::ClearRegistry();
  plainhost::onerror = KeepError;
  plainhost::levelfile = AnswerLevelFile;
  startlevel = "onlinestartlocal.quorl";
  startx = 30.5;
  starty = 30.0;
  // Cleared last, so nothing recorded during the setup above counts towards the input.
  lastlevelfile.clear();
  levelfilequeries = 0;
  lasterror.clear();
  errorlines = 0;
}

bool WriteFile(const std::string& rel, const std::string& bytes) {
  FILE* f = fopen((AppDir() + rel).c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write, and a failed flush
  // also returns false.
  return fclose(f) == 0 && ok;
}

void RemoveFile(const std::string& rel) { unlink((AppDir() + rel).c_str()); }

}  // namespace fuzzhost
