#include "accountstore/internal/readside.h"

#include "accountstore/internal/claimedfile.h"

namespace accountstore::internal {

int ClaimKeptMs() { return CLAIM_MIN_AGE_MS + CLAIM_QUIET_MS; }

int ClaimWindowMs() { return CLAIM_WINDOW_MS; }

bool OpenRequestFile(RegularFile* file, int dirfd, const char* name, std::string* why) {
  if (file->OpenAt(dirfd, name, RequestFileRules())) return true;
  *why = RequestRefusal(*file);
  return false;
}

}  // namespace accountstore::internal
