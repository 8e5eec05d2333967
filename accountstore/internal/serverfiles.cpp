/*
 * Builds the names of a server directory's files and joins them to its path. Account file names go
 * both ways, and the way back takes only a name the way out could have made. The static_asserts
 * hold the prefix constants to what InCgiBin relies on, since it skips the prefix unchecked.
 */
#include "accountstore/internal/serverfiles.h"

#include <cstddef>
#include <cstring>

#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"

namespace accountstore::internal {

namespace {

const char ACCOUNT_FILE_STEM[] = "acc";
const char ACCOUNT_FILE_SUFFIX[] = ".txt";

constexpr bool StartsWith(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++) {
    // An s shorter than prefix fails here on its zero byte, so nothing past its end is read.
    if (*s != *prefix) return false;
  }
  return true;
}

// prefix is dir and a slash.
constexpr bool FolderPrefix(const char* prefix, const char* dir, size_t dirlength) {
  return StartsWith(prefix, dir) && prefix[dirlength] == '/' && prefix[dirlength + 1] == 0;
}

constexpr bool InCgi(const char* path) { return StartsWith(path, CGI_PREFIX); }

static_assert(FolderPrefix(ACCOUNTS_PREFIX, ACCOUNTS_DIR, sizeof(ACCOUNTS_DIR) - 1) &&
                  FolderPrefix(CGI_PREFIX, CGI_DIR, sizeof(CGI_DIR) - 1),
              "a folder's prefix is its name and a slash");
static_assert(InCgi(NAMES_FILE) && InCgi(NAMES_TEMP_PREFIX) && InCgi(BANLIST_FILE) &&
                  InCgi(NEW_ACCOUNT_REQUESTS.request) && InCgi(NEW_ACCOUNT_REQUESTS.claimed) &&
                  InCgi(WARP_REQUESTS.request) && InCgi(WARP_REQUESTS.claimed),
              "the web site's files are named below CGI_DIR, so InCgiBin gives their names");

}  // namespace

std::string AccountFileName(int number) { return ACCOUNTS_PREFIX + AccountFileBasename(number); }

std::string AccountFileBasename(int number) {
  return ACCOUNT_FILE_STEM + std::to_string(number) + ACCOUNT_FILE_SUFFIX;
}

int AccountFileNumber(const char* basename) {
  const size_t stem = sizeof(ACCOUNT_FILE_STEM) - 1;
  if (strncmp(basename, ACCOUNT_FILE_STEM, stem) != 0) return -1;
  const char* p = basename + stem;
  // One name per number: "acc0.txt" gives 0, but "acc007.txt" gives -1.
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] != '.')) return -1;
  long n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    // Tested at each digit, so a long run of digits is refused before n can overflow.
    if (n > ACCOUNT_NUMBER_MAX) return -1;
  }
  // The suffix must end the name: "acc12.txt.tmp" gives -1.
  return strcmp(p, ACCOUNT_FILE_SUFFIX) == 0 ? static_cast<int>(n) : -1;
}

std::string ClaimSlotName(const char* base, int slot) {
  std::string name = base;
  if (slot > 0) name += "." + std::to_string(slot);
  return name;
}

// Adds no slash between the parts, so path_ must already end in one.
JString StoreDir::Path(const char* rel) const {
  JString path;
  path.addbuffer(path_.data(), static_cast<int>(path_.size()));
  path << rel;
  return path;
}

}  // namespace accountstore::internal
