#include "accountstore/internal/readside.h"

#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/readonly.h"

namespace accountstore::internal {

std::string ListLineOf(const TServerAccount& e) {
  std::string line;
  PutListLine(&line, e);
  return line;
}

bool StoreKeepsRecord(int number) { return ReadOnlyMode::Get().RecordOf(number) != nullptr; }

int ClaimKeptMs() { return CLAIM_MIN_AGE_MS + CLAIM_QUIET_MS; }

}  // namespace accountstore::internal
