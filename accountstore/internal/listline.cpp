#include "accountstore/internal/listline.h"

#include <cstring>

#include "accountstore/accounttext.h"
#include "accountstore/coding.h"

namespace accountstore::internal {

void PutListLine(std::string* out, const TServerAccount& e) {
  PutPackedString(out, e.name);
  PutPackedString(out, e.password);
  PutPacked1(out, PackAccountFlags(e.onlyload, e.adminlevel, e.blocked));
  PutPacked3(out, e.accountfilenumber);
}

// A packed length, and no byte that ends a line early on reading.
bool FitsListLine(const JString& s) {
  return s.length() <= PACKED_STRING_MAX &&
         !memchr(s.text(), '\n', static_cast<size_t>(s.length())) &&
         !memchr(s.text(), 0, static_cast<size_t>(s.length()));
}

bool StorableEntry(const TServerAccount& e) {
  return FitsListLine(e.name) && FitsListLine(e.password) && e.adminlevel >= 0 &&
         e.adminlevel <= ADMINLEVEL_MAX && e.accountfilenumber >= 0 &&
         e.accountfilenumber <= ACCOUNT_NUMBER_MAX;
}

}  // namespace accountstore::internal
