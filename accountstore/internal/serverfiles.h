// The name of every file and folder of a server directory, relative to it,
// and the paths built from them. The store, stats and accountcheck name
// the directory's files only through here. Files of the web site's folder
// are named with "cgi-bin/" in front, as log lines show them; InCgiBin
// gives the name below that folder.
#ifndef ACCOUNTSTORE_SERVERFILES_H
#define ACCOUNTSTORE_SERVERFILES_H

#include <string>
#include <utility>

#include "jstrings/jstrings.h"

namespace accountstore::internal {

// The account list, and the journal of the entries registered since it
// was last saved.
constexpr char ACCOUNT_LIST_FILE[] = "accountslist.txt";
constexpr char LIST_JOURNAL_FILE[] = "accountslist.txt.journal";
// Where a journal's bytes are kept for the operator: this, then the UTC
// time of the keeping as 20261224T130500Z, then ".2", ".3" ... when a
// name is taken. They sort by time, and the store never deletes them.
constexpr char LIST_JOURNAL_KEPT_PREFIX[] = "accountslist.txt.journal.";
// Beside the list; empty, only its lock matters.
constexpr char DIR_LOCK_FILE[] = "accounts.lock";
constexpr char WEAPONS_FILE[] = "weapons.txt";

// The operator's bulk import, the name a start claims it under, and the
// journal of the claimed file's lines that are in.
constexpr char IMPORT_FILE[] = "accounts.txt";
constexpr char IMPORT_CLAIMED_FILE[] = "accounts.txt.importing";
constexpr char IMPORT_JOURNAL_FILE[] = "accounts.txt.imported";

// The folder of the account files, and how its files are shown.
constexpr char ACCOUNTS_DIR[] = "accounts";
constexpr char ACCOUNTS_PREFIX[] = "accounts/";
// "accounts/acc<N>.txt", and "acc<N>.txt", its name below ACCOUNTS_DIR.
std::string AccountFileName(int number);
std::string AccountFileBasename(int number);
// N of a name below ACCOUNTS_DIR that is AccountFileBasename(N) for an N
// of the stored range; else -1.
int AccountFileNumber(const char* basename);

// The web site's folder.
constexpr char CGI_DIR[] = "cgi-bin";
constexpr char CGI_PREFIX[] = "cgi-bin/";
// The name below CGI_DIR of a path that starts with CGI_PREFIX.
constexpr const char* InCgiBin(const char* path) { return path + sizeof(CGI_PREFIX) - 1; }

// The taken names, for the web site. SaveAccountNames' temporaries are
// NAMES_TEMP_PREFIX and six more characters; it writes their names to
// NAMES_TEMPORARIES_FILE, beside the list, before it makes them.
constexpr char NAMES_FILE[] = "cgi-bin/names.txt";
constexpr char NAMES_TEMP_PREFIX[] = "cgi-bin/names.txt.tmp";
constexpr char NAMES_TEMPORARIES_FILE[] = "names.txt.temporaries";
constexpr char BANLIST_FILE[] = "cgi-bin/ipbanned.txt";

// A request file the web site appends to, the name the server claims it
// under, and how far the claimed file is applied (beside the list).
struct RequestFiles {
  const char* request;
  const char* claimed;
  const char* progress;
};
constexpr RequestFiles NEW_ACCOUNT_REQUESTS = {
    "cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed", "newaccounts.txt.progress"};
constexpr RequestFiles WARP_REQUESTS = {
    "cgi-bin/warpaccounts.txt", "cgi-bin/warpaccounts.txt.claimed", "warpaccounts.txt.progress"};
// A request name may be claimed again while claims of it are held, up to
// CLAIMS_HELD_MAX of them: claim `slot` (0 to CLAIMS_HELD_MAX - 1) has
// the claimed and progress names ClaimSlotName gives, `base` itself for
// slot 0, which older versions knew alone, else `base` "." slot.
constexpr int CLAIMS_HELD_MAX = 32;
std::string ClaimSlotName(const char* base, int slot);

// The application directory a store is made for, ending in "/", and the
// paths of its files: each part is handed it, none asks the host.
class StoreDir {
 public:
  explicit StoreDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // path() + rel.
  JString Path(const char* rel) const;
  JString Path(const std::string& rel) const { return Path(rel.c_str()); }
  JString AccountFile(int number) const { return Path(AccountFileName(number)); }

 private:
  std::string path_;
};

}  // namespace accountstore::internal

#endif
