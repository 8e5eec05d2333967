// gameloop --dir DIR [--tick-ms N] [--writer]: a game server without a
// game, for a web site to be tried against. It loads DIR, then between
// ticks applies the web site's requests and keeps cgi-bin/names.txt
// current, as a server does, and saves the list on SIGINT or SIGTERM; with
// --writer through the background writer, stopped at shutdown. Each new account
// is printed as "new account NAME accounts/accN.txt"; the store's log
// lines go to standard error.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/version.h"
#include "plainhost/plainhost.h"

namespace {

void LogLine(const JString& line) {
  fprintf(stderr, "gameloop: %.*s\n", line.length(), line.text());
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: gameloop --dir DIR [--tick-ms N] [--writer]\n"
          "       gameloop --help | --version\n"
          "Serves DIR's web requests between ticks of N ms (1 to 60000, default\n"
          "100) and keeps cgi-bin/names.txt current, until SIGINT or SIGTERM;\n"
          "with --writer the store's background writer does the writing.\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

// The entries from `from` on, as they joined the registry.
void PrintNew(int from) {
  for (int i = from; i < accounts->count; i++) {
    const auto* e = static_cast<const TServerAccount*>((*accounts)[i]);
    if (!e) continue;
    // As the web site names it: below the directory.
    const JString path = AccountFilePath(e->accountfilenumber);
    printf("new account %.*s %s\n", e->name.length(), e->name.text(),
           path.text() + plainhost::Dir().size());
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long tickms = 100;
  bool writer = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("gameloop %s\n", ACCOUNTSTORE_VERSION);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (strcmp(argv[i], "--writer") == 0) {
      writer = true;
    } else if (strcmp(argv[i], "--tick-ms") == 0 && i + 1 < argc) {
      tickms = strtol(argv[++i], nullptr, 10);
      if (tickms < 1 || tickms > 60000) return Usage();
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();
  if (dir.back() != '/') dir += '/';

  // Blocked before anything else runs, so a signal only ever ends a wait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  plainhost::onerror = LogLine;
  plainhost::SetDir(dir);
  plainhost::Start();
  LoadAccounts();
  if (!AccountsWritable()) {
    fprintf(stderr, "gameloop: %s cannot be served (see above)\n", dir.c_str());
    return 1;
  }
  if (writer && !StartAccountWriter()) {
    fprintf(stderr, "gameloop: the background writer did not start\n");
    return 1;
  }
  int known = accounts->count;
  if (!SaveAccountNames()) fprintf(stderr, "gameloop: cgi-bin/names.txt not written\n");
  printf("serving %s with %d accounts\n", dir.c_str(), known);
  fflush(stdout);

  const timespec tick = {tickms / 1000, (tickms % 1000) * 1000000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    ReadNewAccounts();
    ReadWarpAccounts();
    // The web site refuses a name once names.txt lists it.
    if (accounts->count != known) {
      PrintNew(known);
      known = accounts->count;
      if (!SaveAccountNames()) fprintf(stderr, "gameloop: cgi-bin/names.txt not written\n");
    }
  }
  // With the writer, the stop writes what it holds and leaves the list
  // whole, with no journal beside it.
  const bool saved = SaveAccounts() && StopAccountWriter();
  if (!saved) fprintf(stderr, "gameloop: the list was not saved\n");
  plainhost::ClearRegistry();
  return saved ? 0 : 1;
}
