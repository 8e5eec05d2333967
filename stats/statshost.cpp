// The minimal host that the account store needs inside stats. Only the
// load path is ever reached; the game-server services are inert.
#include "stats/statshost.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "accountstore/accountstore.h"
#include "accountstore/internal/readside.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::ACCOUNTS_DIR;

// Constructed in this order at start-up; the lists are never released.
JString applicationdir;
TList* accounts = new TList;
TJStringList* weapons = new TJStringList;

extern const char fileseparator = '/';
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

namespace {

// The longest path the store forms below the application directory.
const size_t LONGEST_RELATIVE = sizeof("accounts/acc2097151.txt.tmpXXXXXX");

// Whether the directory open at fd looks like a server's.
bool HoldsServer(int fd) {
  struct stat st;
  return fstatat(fd, ACCOUNT_LIST_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
         (fstatat(fd, ACCOUNTS_DIR, &st, 0) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

bool SetApplicationDir(const std::string& dir, std::string* error) {
  std::string base;
  if (!dir.empty()) {
    base = dir.back() == '/' ? dir : dir + "/";
  } else {
    errno = 0;
    const char* cwd = my_getcwd();
    if (cwd && strlen(cwd) + 1 + LONGEST_RELATIVE < PATH_MAX) {
      base = std::string(cwd) + "/";
    } else if (cwd || errno == ENAMETOOLONG) {
      // Too long for the store's paths; the working directory itself
      // still names it.
      base = "./";
    } else {
      *error = std::string("the working directory: ") + strerror(errno);
      return false;
    }
  }
  const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = base + ": " + strerror(errno);
    return false;
  }
  const bool server = HoldsServer(fd);
  close(fd);
  if (!server) {
    *error = base + ": no accountslist.txt and no accounts/ here; not a server's directory";
    return false;
  }
  applicationdir = JString(base.c_str());
  return true;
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
