// The account text: the byte form of one full account record, shared by
// account files and the lines of the bulk import. What other sources
// define for readers of it has a header each, included here, so that this
// header alone still gives all of it.
#ifndef ACCOUNTSTORE_ACCOUNTTEXT_H
#define ACCOUNTSTORE_ACCOUNTTEXT_H

#include <cstddef>
#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/serveraccount.h"
#include "accountstore/tempaccount.h"
#include "accountstore/weapons.h"

// Limits of the stored form; a record beyond them cannot be read back.
const int ACCOUNT_LIST_MAX = 28671;      // two-byte packed count
const int WEAPON_ENTRY_MAX = 16383;      // two-byte packed length
const int SAVED_WEAPONS_MAX = 200;       // weapons written per record
const int ADMINLEVEL_MAX = 7;            // three bits
const int ACCOUNT_NUMBER_MAX = 2097151;  // three-byte packed file number
// Name, password and property list (packed strings) and the flags byte.
const int ACCOUNT_HEAD_MAX = 3 * (1 + PACKED_STRING_MAX) + 1;

// Appends the account text of account to out. False, with out unchanged,
// when some field does not fit the format.
bool AppendAccountText(const TTempAccount& account, std::string* out);

// SaveAccount, telling a record that cannot be stored exactly (null
// included) from a file that could not be written (always so in the
// read-only mode).
enum class SaveOutcome { kSaved, kUnstorable, kWriteFailed };
SaveOutcome SaveAccountFile(TTempAccount* account, const JString& filename);

// ParseAccount over bytes that the caller keeps.
TTempAccount* ParseAccountBytes(const char* data, size_t size);

// For readers that use only the fields before the lists (name, password,
// property list, flags): null exactly when ParseAccountBytes is null, the
// lists stay empty and the weapons registry is neither read nor changed.
TTempAccount* ParseAccountHead(const char* data, size_t size);
// A string field of account texts and list lines, read as
// GetPackedStringUpTo reads it, except that a length byte below 32 gives an
// empty field and stays in place for the next field. False only at the end.
bool GetStringField(ByteCursor* in, JString* field);

// The flags byte value of account lines and account texts.
int PackAccountFlags(bool onlyload, int adminlevel, bool blocked);
void UnpackAccountFlags(int v, bool* onlyload, int* adminlevel, bool* blocked);

#endif
