// The six random letters or digits that end the name of a temporary file
// (".tmpXXXXXX"), shared by the atomic writer and the store's record of
// the temporaries it makes where another user can write.
#ifndef CORECLASSES_INTERNAL_TEMPSUFFIX_H
#define CORECLASSES_INTERNAL_TEMPSUFFIX_H

#include <cstddef>
#include <string>

namespace coreclasses::internal {

const size_t TEMP_SUFFIX_LENGTH = 6;

// Overwrites the last TEMP_SUFFIX_LENGTH bytes of *name; `attempt` varies
// the fallback when the system gives no random bytes.
void FillTempSuffix(std::string* name, int attempt);
// Whether c may stand in a suffix.
bool IsTempSuffixChar(char c);

}  // namespace coreclasses::internal

#endif
