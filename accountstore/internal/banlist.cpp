#include "accountstore/internal/banlist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "accountstore/accountstore.h"
#include "accountstore/limits.h"
#include "coreclasses/internal/filesystem.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;
using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

namespace {

// File times come from a coarse clock: a list rewritten within one tick
// of the last read can keep its size and times. Lists younger than this
// are read again at every check until they are older.
const time_t SETTLE_SECONDS = 1;

bool ChangedLately(const FileIdentity& id) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = id.mtime.tv_sec > id.ctime.tv_sec ? id.mtime.tv_sec : id.ctime.tv_sec;
  return now.tv_sec - latest <= SETTLE_SECONDS;
}

// The value of a part as strtoint reads it (strtol: white space, a sign,
// decimal digits, saturating at the range of long; then the low 32 bits),
// without leaving the part.
int PartValue(const char* p, const char* end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const unsigned long long limit = static_cast<unsigned long long>(LONG_MAX) + (negative ? 1 : 0);
  unsigned long long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  const long result = negative ? static_cast<long>(0 - value) : static_cast<long>(value);
  return static_cast<int>(result);
}

}  // namespace

bool BanList::Banned(unsigned int address) {
  Update();
  const unsigned short octets[4] = {static_cast<unsigned short>(address >> 24),
                                    static_cast<unsigned short>((address >> 16) & 255),
                                    static_cast<unsigned short>((address >> 8) & 255),
                                    static_cast<unsigned short>(address & 255)};
  for (const std::vector<Pattern>* bucket : {&byfirst_[octets[0]], &byfirst_[ANY]}) {
    for (const Pattern& p : *bucket) {
      if ((p.part[1] == ANY || p.part[1] == octets[1]) &&
          (p.part[2] == ANY || p.part[2] == octets[2]) &&
          (p.part[3] == ANY || p.part[3] == octets[3])) {
        return true;
      }
    }
  }
  return false;
}

void BanList::Forget() {
  for (std::vector<Pattern>& bucket : byfirst_) std::vector<Pattern>().swap(bucket);
  loaded_ = false;
  recent_ = false;
  recenttext_.clear();
  logged_ = false;
}

void BanList::Update() {
  // The cheap look that every check pays; the list is a symlink or a hard
  // link when operators share one.
  struct stat st;
  const bool looked = Fs().StatAt(AT_FDCWD, path_.text(), &st, 0) == 0;
  if (!looked && (errno == ENOENT || errno == ENOTDIR)) {
    Forget();
    return;
  }
  if (looked && loaded_ && !recent_ && FileIdentity::Of(st).SameAs(loadedfrom_)) return;

  FileRules rules;
  rules.max_size = BANLIST_FILE_LIMIT;
  RegularFile file;
  JString text;
  if (!file.Open(path_, rules) || !file.ReadWhole(&text)) {
    if (file.refusal() == FileRefusal::kNotFound) {
      Forget();
    } else {
      Refused(file);
    }
    return;
  }
  // Read again only because it was young: parsed again only if it differs.
  const bool unchanged =
      loaded_ && recent_ && text.length() == recenttext_.length() &&
      memcmp(text.text(), recenttext_.text(), static_cast<size_t>(text.length())) == 0;
  if (!unchanged) Parse(text);
  loaded_ = true;
  loadedfrom_ = file.identity();
  recent_ = ChangedLately(loadedfrom_);
  recenttext_.clear();
  if (recent_) recenttext_ = text;
  logged_ = false;
}

// Lines as readLine splits them; the first empty line ends the list.
void BanList::Parse(const JString& text) {
  std::vector<Pattern> parsed[257];
  const char* p = text.text();
  const char* const end = p + text.length();
  while (p < end) {
    size_t skip;
    const char* const lineend = p + LineLength(p, static_cast<size_t>(end - p), &skip);
    if (lineend == p) break;
    const char* const next = p + skip;

    // "a.b.c.rest": the first three parts must not be empty.
    const char* bounds[5] = {p};
    bool pattern = true;
    for (int i = 1; i <= 3 && pattern; i++) {
      const char* dot = static_cast<const char*>(
          memchr(bounds[i - 1], '.', static_cast<size_t>(lineend - bounds[i - 1])));
      pattern = dot && dot > bounds[i - 1];
      if (pattern) bounds[i] = dot + 1;
    }
    Pattern pat;
    for (int i = 0; i < 4 && pattern; i++) {
      const char* begin = bounds[i];
      const char* stop = i < 3 ? bounds[i + 1] - 1 : lineend;
      if (stop - begin == 1 && *begin == '*') {
        pat.part[i] = ANY;
        continue;
      }
      const int value = PartValue(begin, stop);
      // No octet can equal any other value.
      pattern = value >= 0 && value <= 255;
      pat.part[i] = static_cast<unsigned short>(value);
    }
    if (pattern) parsed[pat.part[0]].push_back(pat);
    p = next;
  }
  for (int i = 0; i < 257; i++) byfirst_[i].swap(parsed[i]);
}

void BanList::Refused(const RegularFile& file) {
  const IoResult refused = IoResult::Refused(file, path_.text());
  const FileIdentity& id = file.identity();
  if (logged_ && loggedwhy_ == refused.refusal && loggedfile_.SameFile(id)) return;
  logged_ = true;
  loggedwhy_ = refused.refusal;
  loggedfile_ = id;
  if (ServerFrame) {
    ServerFrame->toerrorlog(JString("IP ban list ") + path_ + " not read (" +
                            RefusalText(refused.refusal) + "); keeping the last good list");
  }
}

}  // namespace accountstore::internal
