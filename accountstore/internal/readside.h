// What this repository's programs that only read a server directory,
// stats and accountcheck, take from inside the store; they include no
// other internal header. The names of the directory's files, the journal
// reader (ListJournal::Load, not writable) and its fold, the list-line
// writer, the wording of the store's log lines (Reason of an IoResult),
// the records that the read-only store keeps in memory, and the head of an
// account text read without the string type, for reader threads.
#ifndef ACCOUNTSTORE_READSIDE_H
#define ACCOUNTSTORE_READSIDE_H

#include <string>
#include <string_view>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/listline.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/regularfile.h"

namespace accountstore::internal {

// The fields of an account text before its lists, as ParseAccountHead
// reads them, within the bytes read.
struct AccountHeadBytes {
  std::string_view name;
  std::string_view password;
  std::string_view proplist;
  int flags = 0;
};
// False exactly where ParseAccountHead gives null. Touches no JString, so
// any thread may call it.
bool GetAccountHead(ByteCursor* in, AccountHeadBytes* head);

// The fields of a list line as ParseListLine reads them, within the
// line's bytes: the flags byte and file number as read, before any check.
struct ListLineBytes {
  std::string_view name;
  std::string_view password;
  int flags = 0;
  int number = 0;
};
// False exactly where ParseListLine gives null. Touches no JString, so
// that a check of a million lines makes no record per line.
bool GetListLine(ByteCursor line, ListLineBytes* fields);

// Whether the store keeps the record of account file `number` itself, in
// memory: in the read-only mode an account that a pending bulk import
// adds has no file yet, and LoadAccountHead gives its record.
bool StoreKeepsRecord(int number);

// The longest a running server keeps a quiet claimed request file after
// its claim.
int ClaimKeptMs();
// A running server keeps a claim for a late writer until it has not
// changed for this long.
int ClaimWindowMs();

// The server's look at the request file `name` below dirfd, before it
// claims one: false when it would not read it, with file's refusal and
// identity set and *why the reason its log gives; the server then leaves
// the file where it is, and applies none of the lines of that name.
bool OpenRequestFile(RegularFile* file, int dirfd, const char* name, std::string* why);

}  // namespace accountstore::internal

#endif
