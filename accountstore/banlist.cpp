#include "accountstore/banlist.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "accountstore/accountstore.h"
#include "accountstore/limits.h"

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

// Splits "a.b.c.rest" into four parts; the first three must not be empty.
bool SplitPattern(const JString& line, JString parts[4]) {
  JString rest = line;
  for (int i = 0; i < 3; i++) {
    const int dot = rest.indexOf('.');
    if (dot <= 0) return false;
    parts[i] = rest.subJString(0, dot);
    rest = rest.subJString(dot + 1);
  }
  parts[3] = rest;
  return true;
}

}  // namespace

bool BanList::Banned(const JString& path, unsigned int address) {
  Update(path);
  const unsigned short octets[4] = {
      static_cast<unsigned short>(address >> 24), static_cast<unsigned short>((address >> 16) & 255),
      static_cast<unsigned short>((address >> 8) & 255), static_cast<unsigned short>(address & 255)};
  for (const Pattern& p : patterns_) {
    bool all = true;
    for (int i = 0; i < 4 && all; i++) all = p.part[i] == ANY || p.part[i] == octets[i];
    if (all) return true;
  }
  return false;
}

void BanList::Forget() {
  patterns_.clear();
  patterns_.shrink_to_fit();
  loaded_ = false;
  recent_ = false;
  logged_ = false;
}

void BanList::Update(const JString& path) {
  const std::string name(path.text(), static_cast<size_t>(path.length()));
  if (name != path_) {
    Forget();
    path_ = name;
  }
  // The cheap look that every check pays; the list is a symlink or a hard
  // link when operators share one.
  struct stat st;
  const bool looked = stat(path.text(), &st) == 0;
  if (!looked && (errno == ENOENT || errno == ENOTDIR)) {
    Forget();
    return;
  }
  if (looked && loaded_ && !recent_ && FileIdentity::Of(st).SameAs(loadedfrom_)) return;

  FileRules rules;
  rules.max_size = BANLIST_FILE_LIMIT;
  RegularFile file;
  JString text;
  if (!file.Open(path, rules) || !file.ReadWhole(&text)) {
    if (file.refusal() == FileRefusal::kNotFound) {
      Forget();
    } else {
      Refused(path, file);
    }
    return;
  }
  Parse(text);
  loaded_ = true;
  loadedfrom_ = file.identity();
  recent_ = ChangedLately(loadedfrom_);
  logged_ = false;
}

void BanList::Parse(const JString& text) {
  std::vector<Pattern> parsed;
  TStream stream;
  stream.buf = text;
  stream.Size = stream.buf.length();
  // The list ends at its first empty line, as readLine gives it.
  for (JString line = readLine(&stream); line.length() > 0; line = readLine(&stream)) {
    JString parts[4];
    if (!SplitPattern(line, parts)) continue;
    Pattern p;
    bool possible = true;
    for (int i = 0; i < 4 && possible; i++) {
      // JString's == stops at a zero byte; the wildcard must be the whole part.
      if (parts[i].length() == 1 && parts[i].charAt(0) == '*') {
        p.part[i] = ANY;
        continue;
      }
      const int value = strtoint(parts[i]);
      // No octet can equal any other value.
      possible = value >= 0 && value <= 255;
      p.part[i] = static_cast<unsigned short>(possible ? value : 0);
    }
    if (possible) parsed.push_back(p);
  }
  patterns_.swap(parsed);
}

void BanList::Refused(const JString& path, const RegularFile& file) {
  const FileIdentity& id = file.identity();
  if (logged_ && loggedwhy_ == file.refusal() && loggedfile_.SameFile(id)) return;
  logged_ = true;
  loggedwhy_ = file.refusal();
  loggedfile_ = id;
  if (ServerFrame) {
    ServerFrame->toerrorlog(JString("IP ban list ") + path + " not read (" +
                            RefusalText(file.refusal()) + "); keeping the last good list");
  }
}
