#include "accountcheck/filemodes.h"

#include <cstdio>
#include <cstring>

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct Watched {
  bool cgibin;
  const char* name;
  bool passwords;
  bool server_owned;
};

const Watched kWatched[] = {
    {false, "accountslist.txt", true, false},  // the owner everything else is held to
    {false, "accountslist.txt.journal", true, true},
    {false, "weapons.txt", false, true},
    {false, "accounts.lock", false, true},
    {false, "accounts.txt", true, false},
    {false, "accounts.txt.importing", true, true},
    {false, "accounts.txt.imported", true, true},
    {false, "newaccounts.txt.progress", false, true},
    {false, "warpaccounts.txt.progress", false, true},
    {true, "names.txt", false, true},
    {true, "newaccounts.txt", true, false},
    {true, "newaccounts.txt.claimed", true, false},
    {true, "warpaccounts.txt", true, false},
    {true, "warpaccounts.txt.claimed", true, false},
};

}  // namespace

bool IsTempName(const char* name) {
  const char* tmp = strstr(name, ".tmp");
  if (!tmp || tmp == name) return false;
  // The last ".tmp" with exactly six characters after it.
  for (const char* p = strstr(tmp + 1, ".tmp"); p; p = strstr(p + 1, ".tmp")) tmp = p;
  return strlen(tmp + 4) == 6;
}

void CheckMode(const CheckRun& run, Findings* out, const std::string& rel, const struct stat& st,
               bool passwords, bool server_owned) {
  if (passwords && S_ISREG(st.st_mode) && (st.st_mode & S_IROTH)) {
    out->Add(Kind::kWorldReadable, rel + ": mode " + Octal(st.st_mode));
  }
  if (server_owned && run.listfound && st.st_uid != run.listowner) {
    out->Add(Kind::kForeignOwner, rel + ": owned by uid " + std::to_string(st.st_uid) +
                                      ", accountslist.txt by uid " + std::to_string(run.listowner));
  }
}

void CheckFileModes(CheckRun* run) {
  for (const Watched& w : kWatched) {
    const int dirfd = w.cgibin ? run->dir->cgibinfd() : run->dir->fd();
    struct stat st;
    if (!ServerDir::Look(dirfd, w.name, &st)) continue;
    CheckMode(*run, &run->findings, std::string(w.cgibin ? "cgi-bin/" : "") + w.name, st,
              w.passwords, w.server_owned);
  }
}
