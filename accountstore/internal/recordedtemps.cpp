#include "accountstore/internal/recordedtemps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/coding.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"
#include "coreclasses/internal/tempsuffix.h"
#include "coreclasses/regularfile.h"

namespace accountstore::internal {

using coreclasses::internal::FillTempSuffix;
using coreclasses::internal::Fs;
using coreclasses::internal::IsTempSuffixChar;
using coreclasses::internal::TEMP_SUFFIX_LENGTH;

RecordedTemporaries::RecordedTemporaries(int dirfd, std::string prefix, std::string record,
                                         FinalMode mode)
    : dirfd_(dirfd), prefix_(std::move(prefix)), record_(std::move(record)), mode_(mode) {}

bool RecordedTemporaries::Recorded(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void RecordedTemporaries::Sweep() {
  names_.clear();
  RegularFile file;
  FileRules rules;
  // Room for the longest list Write makes: names of one fixed length, each with a separator.
  rules.max_size = static_cast<off_t>(RECORDED_TEMPORARIES_MAX) *
                   static_cast<off_t>(prefix_.size() + TEMP_SUFFIX_LENGTH + 1);
  if (!file.Open(record_.c_str(), rules)) return;
  std::string bytes(static_cast<size_t>(file.size()), '\0');
  if (!file.ReadAt(0, &bytes[0], bytes.size())) return;
  file.Close();
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uid_t self = geteuid();
  bool removed = false;
  ByteCursor in{std::string_view(bytes)};
  std::string_view line;
  while (GetLine(&in, &line)) {
    // Only a name of the form this writes: the record cannot name names.txt.
    const std::string name(line);
    if (name.size() != prefix_.size() + TEMP_SUFFIX_LENGTH ||
        name.compare(0, prefix_.size(), prefix_) != 0 ||
        !std::all_of(name.begin() + static_cast<long>(prefix_.size()), name.end(),
                     IsTempSuffixChar) ||
        Recorded(name)) {
      continue;
    }
    struct stat st;
    if (Fs().StatAt(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) names_.push_back(name);  // asked again next time
      continue;
    }
    // Whatever another user put at the name is theirs, and ours is gone.
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    // A recent file may belong to a save still running. A modification time in the future gives a
    // negative age, so that file is kept too.
    if (now.tv_sec - st.st_mtim.tv_sec < STALE_TEMPORARY_SECONDS) {
      names_.push_back(name);
      continue;
    }
    if (Fs().UnlinkAt(dirfd_, name.c_str(), 0) == 0 || errno == ENOENT) {
      removed = true;
    } else {
      names_.push_back(name);
    }
  }
  // Gone for good before the record forgets them.
  if (removed) Fs().Sync(dirfd_);
}

bool RecordedTemporaries::Record(std::string* temp) {
  std::string name;
  for (int attempt = 0; name.empty() || Recorded(name); attempt++) {
    name = prefix_ + std::string(TEMP_SUFFIX_LENGTH, 'X');
    FillTempSuffix(&name, attempt);
  }
  names_.push_back(name);
  // The oldest names go first: with a limit of 3, a, b, c, d becomes b, c, d. The new name stays
  // last, which pop_back below relies on.
  if (names_.size() > static_cast<size_t>(RECORDED_TEMPORARIES_MAX)) {
    names_.erase(names_.begin(), names_.end() - static_cast<long>(RECORDED_TEMPORARIES_MAX));
  }
  if (!Write()) {
    names_.pop_back();
    return false;
  }
  *temp = name;
  return true;
}

void RecordedTemporaries::Done(const std::string& temp) {
  const auto at = std::find(names_.begin(), names_.end(), temp);
  if (at == names_.end()) return;
  struct stat st;
  // Our file is still there, so its name stays recorded for a later Sweep.
  if (Fs().StatAt(dirfd_, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == geteuid()) {
    return;
  }
  names_.erase(at);
  // Its rename or removal is on disk before the record forgets it.
  Fs().Sync(dirfd_);
  if (!names_.empty()) {
    // A failed write here leaves a name whose file is gone; the next Sweep drops it on ENOENT.
    Write();
  } else {
    Fs().Unlink(record_.c_str());
  }
}

bool RecordedTemporaries::Write() {
  std::string text;
  LineSeparator lines;
  for (const std::string& name : names_) {
    lines.Before(&text);
    text += name;
  }
  AtomicFileWriter file(record_.c_str(), mode_);
  return file.Write(text.data(), static_cast<long>(text.size())) && file.Commit();
}

}  // namespace accountstore::internal
