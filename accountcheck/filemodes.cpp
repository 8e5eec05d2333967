#include "accountcheck/filemodes.h"

#include <cstdio>
#include <cstring>

#include "accountstore/internal/readside.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::DIR_LOCK_FILE;
using accountstore::internal::IMPORT_CLAIMED_FILE;
using accountstore::internal::IMPORT_FILE;
using accountstore::internal::IMPORT_JOURNAL_FILE;
using accountstore::internal::InCgiBin;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::NAMES_FILE;
using accountstore::internal::NEW_ACCOUNT_REQUESTS;
using accountstore::internal::WARP_REQUESTS;
using accountstore::internal::WEAPONS_FILE;

namespace {

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct Watched {
  bool cgibin;
  const char* rel;  // below the directory
  bool passwords;
  bool server_owned;
};

const Watched kWatched[] = {
    {false, ACCOUNT_LIST_FILE, true, false},  // the owner everything else is held to
    {false, LIST_JOURNAL_FILE, true, true},
    {false, WEAPONS_FILE, false, true},
    {false, DIR_LOCK_FILE, false, true},
    {false, IMPORT_FILE, true, false},
    {false, IMPORT_CLAIMED_FILE, true, true},
    {false, IMPORT_JOURNAL_FILE, true, true},
    {false, NEW_ACCOUNT_REQUESTS.progress, false, true},
    {false, WARP_REQUESTS.progress, false, true},
    {true, NAMES_FILE, false, true},
    {true, NEW_ACCOUNT_REQUESTS.request, true, false},
    {true, NEW_ACCOUNT_REQUESTS.claimed, true, false},
    {true, WARP_REQUESTS.request, true, false},
    {true, WARP_REQUESTS.claimed, true, false},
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
    if (!ServerDir::Look(dirfd, w.cgibin ? InCgiBin(w.rel) : w.rel, &st)) continue;
    CheckMode(*run, &run->findings, w.rel, st, w.passwords, w.server_owned);
  }
}
