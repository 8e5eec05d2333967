#include "accountcheck/filemodes.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "accountstore/claimedfile.h"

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
    {false, "accountslist.txt.journal", true, true}, {false, "weapons.txt", false, true},
    {false, "accounts.lock", false, true},           {false, "accounts.txt", true, false},
    {false, "accounts.txt.importing", true, true},   {false, "accounts.txt.imported", true, true},
    {false, "names.txt.temporaries", false, true},   {true, "names.txt", false, true},
    {true, "newaccounts.txt", true, false},          {true, "warpaccounts.txt", true, false},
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
  std::vector<Watched> watched(std::begin(kWatched), std::end(kWatched));
  // The names of every claim a server may hold, kept alive here.
  std::vector<std::string> slots;
  for (int slot = 0; slot < CLAIMS_HELD_MAX; slot++) {
    for (const char* request : {"newaccounts.txt", "warpaccounts.txt"}) {
      slots.push_back(ClaimSlotName((std::string(request) + ".progress").c_str(), slot));
      slots.push_back(ClaimSlotName((std::string(request) + ".claimed").c_str(), slot));
    }
  }
  for (size_t i = 0; i < slots.size(); i += 2) {
    watched.push_back({false, slots[i].c_str(), false, true});
    watched.push_back({true, slots[i + 1].c_str(), true, false});
  }
  for (const Watched& w : watched) {
    const int dirfd = w.cgibin ? run->dir->cgibinfd() : run->dir->fd();
    struct stat st;
    if (!ServerDir::Look(dirfd, w.name, &st)) continue;
    CheckMode(*run, &run->findings, std::string(w.cgibin ? "cgi-bin/" : "") + w.name, st,
              w.passwords, w.server_owned);
  }
}
