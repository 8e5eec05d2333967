/*
 * Judges files by mode and owner against two users: the server's, taken from the list or else the
 * directory, and the web site's, taken from cgi-bin. CheckFileModes first tells whether the two
 * are the same, then builds a table of fixed names and claim slots, looks at each and hands those
 * it finds to CheckMode. CheckMode turns one file's status into findings and asks WebReach about
 * the web site's access. IsTempName stands apart and judges a name alone.
 */
#include "accountcheck/filemodes.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "accountstore/internal/readside.h"
#include "accountstore/internal/webreach.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::CGI_DIR;
using accountstore::internal::CGI_PREFIX;
using accountstore::internal::CLAIMS_HELD_MAX;
using accountstore::internal::ClaimSlotName;
using accountstore::internal::DIR_LOCK_FILE;
using accountstore::internal::IMPORT_CLAIMED_FILE;
using accountstore::internal::IMPORT_FILE;
using accountstore::internal::IMPORT_JOURNAL_FILE;
using accountstore::internal::InCgiBin;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::ModeText;
using accountstore::internal::NAMES_FILE;
using accountstore::internal::NAMES_TEMPORARIES_FILE;
using accountstore::internal::NEW_ACCOUNT_REQUESTS;
using accountstore::internal::RequestFiles;
using accountstore::internal::WARP_REQUESTS;
using accountstore::internal::WEAPONS_FILE;
using accountstore::internal::WebPath;
using accountstore::internal::WebPathTo;

namespace {

// The server's user: the list's owner, else the directory's.
uid_t ServerUser(const CheckRun& run) { return run.listfound ? run.listowner : run.dir->owner(); }

// How the web site, as cgi-bin's owner or group, can reach the file st
// describes; empty when it cannot, and when it is the server's own user,
// which one shared-user finding tells.
std::string WebReach(const CheckRun& run, const struct stat& st) {
  // A missing dir has to be caught before ServerUser, which reads it when no list was found.
  const struct stat* web = run.dir ? run.dir->cgibin() : nullptr;
  if (!web || web->st_uid == ServerUser(run)) return std::string();
  const std::string mode = ModeText(st.st_mode);
  // Either right is enough to count: read shows the passwords, write lets the site replace them.
  switch (WebPathTo(*web, st, S_IRUSR | S_IWUSR)) {
    case WebPath::kOwner:
      return mode + ", owned by cgi-bin's owner, uid " + std::to_string(web->st_uid) +
             ": chown it to the server's user and chmod it 0600";
    case WebPath::kGroup:
      return mode + " in cgi-bin's group " + std::to_string(web->st_gid) +
             ": chmod it 0600, or give it a group of the server's alone";
    case WebPath::kNone:
      break;
  }
  return std::string();
}

// One row to look at. The flags choose CheckMode's tests: passwords turns on the world-readable
// and web-readable ones, server_owned the comparison with the list's owner. Files the web site
// writes have server_owned false, since its user rightly owns them.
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
    {false, NAMES_TEMPORARIES_FILE, false, true},
    {true, NAMES_FILE, false, true},
    {true, NEW_ACCOUNT_REQUESTS.request, true, false},
    {true, WARP_REQUESTS.request, true, false},
};

}  // namespace

// True for "list.txt.tmpAb12Cd": the text before ".tmp" is not empty and six characters follow.
// For "a.tmp.tmpAb12Cd" the loop moves on to the second ".tmp", so a real name that itself holds
// ".tmp" still works. A name that starts with ".tmp" is refused at once.
bool IsTempName(const char* name) {
  const char* tmp = strstr(name, ".tmp");
  if (!tmp || tmp == name) return false;
  // The last ".tmp" with exactly six characters after it.
  for (const char* p = strstr(tmp + 1, ".tmp"); p; p = strstr(p + 1, ".tmp")) tmp = p;
  return strlen(tmp + 4) == 6;
}

// The tests are independent, so one file can yield several findings. run is only read and the
// findings go to out, which lets a caller collect them in a Findings of its own and merge it
// later.
void CheckMode(const CheckRun& run, Findings* out, const std::string& rel, const struct stat& st,
               bool passwords, bool server_owned) {
  // Restricted to regular files, as the mode bits of a link or folder do not say who can read
  // passwords through it.
  if (passwords && S_ISREG(st.st_mode) && (st.st_mode & S_IROTH)) {
    out->Add(Kind::kWorldReadable, Item{rel, 0, "", ModeText(st.st_mode)});
  }
  // The web site's own request files are its to read.
  if (passwords && S_ISREG(st.st_mode) && rel.compare(0, strlen(CGI_PREFIX), CGI_PREFIX) != 0) {
    const std::string why = WebReach(run, st);
    if (!why.empty()) out->Add(Kind::kWebReadable, Item{rel, 0, "", why});
  }
  // Without a list there is no owner to hold files to, so the test is skipped; ServerUser's
  // fallback to the directory's owner is not used here.
  if (server_owned && run.listfound && st.st_uid != run.listowner) {
    out->Add(Kind::kForeignOwner,
             Item{rel, 0, "",
                  "owned by uid " + std::to_string(st.st_uid) + ", accountslist.txt by uid " +
                      std::to_string(run.listowner)});
  }
}

void CheckFileModes(CheckRun* run) {
  const struct stat* web = run->dir->cgibin();
  // Told once for the whole directory; WebReach then stays silent, or every password file would
  // repeat it.
  if (web && web->st_uid == ServerUser(*run)) {
    run->findings.Add(Kind::kSharedUser,
                      Item{CGI_DIR, 0, "",
                           "owned by the server's own user: the web site can read every "
                           "password; run it as a user of its own"});
  }
  std::vector<Watched> watched(std::begin(kWatched), std::end(kWatched));
  // The names of every claim a server may hold, kept alive here.
  std::vector<std::string> slots;
  // All names are made before any c_str() is taken: a later push_back could move the strings and
  // leave pointers in watched dangling.
  for (int slot = 0; slot < CLAIMS_HELD_MAX; slot++) {
    for (const RequestFiles& files : {NEW_ACCOUNT_REQUESTS, WARP_REQUESTS}) {
      slots.push_back(ClaimSlotName(files.progress, slot));
      slots.push_back(ClaimSlotName(files.claimed, slot));
    }
  }
  // Relies on the push order above: even places hold progress files, the server's own in its
  // directory, and odd places hold claimed requests, which lie in cgi-bin and carry passwords.
  for (size_t i = 0; i < slots.size(); i += 2) {
    watched.push_back({false, slots[i].c_str(), false, true});
    watched.push_back({true, slots[i + 1].c_str(), true, false});
  }
  for (const Watched& w : watched) {
    const int dirfd = w.cgibin ? run->dir->cgibinfd() : run->dir->fd();
    struct stat st;
    // A name that cannot be looked at gives no finding here, so absent optional files are fine.
    // The lookup takes the name below cgi-bin, while the finding keeps the full w.rel.
    if (!ServerDir::Look(dirfd, w.cgibin ? InCgiBin(w.rel) : w.rel, &st)) continue;
    CheckMode(*run, &run->findings, w.rel, st, w.passwords, w.server_owned);
  }
}
