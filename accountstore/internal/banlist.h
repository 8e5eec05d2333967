// The IP ban list as last read from its file: parsed once per change of
// the file and matched in memory on every connection check.
#ifndef ACCOUNTSTORE_BANLIST_H
#define ACCOUNTSTORE_BANLIST_H

#include <string>
#include <vector>

#include "coreclasses/regularfile.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

class BanList {
 public:
  explicit BanList(const JString& path) : path_(path) {}
  // Whether the address (host byte order, first octet highest) matches a
  // pattern of the list at path. The file is read again only when it is
  // another file or has changed; a missing file means no bans. A file that
  // is refused (not a regular file, above BANLIST_FILE_LIMIT, unreadable)
  // leaves the last good list in force, and is logged once.
  bool Banned(unsigned int address);

 private:
  // One octet pattern per part: 0 to 255, or ANY.
  struct Pattern {
    unsigned short part[4];
  };
  static constexpr unsigned short ANY = 256;

  void Update();
  void Parse(const JString& text);
  void Refused(const RegularFile& file);
  void Forget();

  const JString path_;
  // By the first part: a check looks at its octet's patterns and at those
  // that start with "*".
  std::vector<Pattern> byfirst_[ANY + 1];
  bool loaded_ = false;
  FileIdentity loadedfrom_;
  // Changed so lately that a rewrite within the same timestamp tick would
  // not show in the identity: read again next time, and compared with
  // what it held.
  bool recent_ = false;
  JString recenttext_;
  // The refusal last logged, so that one refused file is logged once.
  bool logged_ = false;
  FileIdentity loggedfile_;
  FileRefusal loggedwhy_ = FileRefusal::kNone;
};

}  // namespace accountstore::internal

#endif
