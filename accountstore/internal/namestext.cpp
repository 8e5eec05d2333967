#include "accountstore/internal/namestext.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

namespace {

// Marks a name as removed while Fold runs; no real offset reaches this value. Fold erases such
// names before it returns, so Text never meets one.
const size_t GONE = static_cast<size_t>(-1);

}  // namespace

void AppendLower(std::string* out, const JString& name) {
  const char* p = name.text();
  for (int k = 0; k < name.length(); k++) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    out->push_back(static_cast<char>(tolower(static_cast<unsigned char>(p[k]))));
  }
}

NamesFiles NamesFiles::Of(const StoreDir& dir) {
  return NamesFiles{dir.Path(CGI_DIR).text(), dir.Path(NAMES_TEMPORARIES_FILE).text()};
}

IoResult WriteNamesFile(const NamesFiles& files, const std::string& text, mode_t mode) {
  // The web site owns cgi-bin: its temporaries are found again through
  // the record, and everything here goes through this one descriptor
  // (cgi-bin itself may be a symlink of the operator's).
  const int dirfd = Fs().Open(files.cgidir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return IoResult::FromErrno(IoOp::kWrite, NAMES_FILE);
  RecordedTemporaries temps(dirfd, InCgiBin(NAMES_TEMP_PREFIX), files.record, FinalMode{mode});
  // Loads the names still recorded from earlier runs; without it, Record would write a record
  // holding the new name alone.
  temps.Sweep();
  IoResult saved;
  std::string temp;
  if (!temps.Record(&temp)) {
    saved = IoResult::FromErrno(IoOp::kWrite, NAMES_TEMPORARIES_FILE);
  } else {
    {
      AtomicFileWriter file(dirfd, InCgiBin(NAMES_FILE), temp.c_str(), FinalMode{mode});
      if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
        saved = IoResult::FromErrno(IoOp::kWrite, NAMES_FILE);
      }
    }
    // Reached after success and failure alike, and only once the writer above is destroyed, so
    // Done sees what finally became of the temporary.
    temps.Done(temp);
  }
  Fs().Close(dirfd);
  return saved;
}

WriterTask NamesText::Task() {
  const auto write = [this](const StoreDir& dir, mode_t mode, size_t* bytes) {
    const std::string text = Text();
    *bytes = text.size();
    // A write that wrote nothing sets no errno.
    errno = 0;
    return WriteNamesFile(NamesFiles::Of(dir), text, mode);
  };
  return WriterTask{[this] { Fold(); }, write, [this] { Stop(); }};
}

void NamesText::Start() {
  std::vector<Name> names;
  std::string bytes;
  names.reserve(static_cast<size_t>(accounts->count));
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (!e) continue;
    const size_t at = bytes.size();
    AppendLower(&bytes, e->name);
    names.push_back(Name{e->id, static_cast<uint32_t>(bytes.size() - at), at});
  }
  started_ = true;
  Reset(std::move(names), std::move(bytes));
}

void NamesText::Stop() {
  started_ = false;
  MutexLock lock(&mu_);
  reset_ = false;
  resetnames_ = {};
  resetbytes_ = {};
  changes_ = {};
  changebytes_ = {};
  names_ = {};
  bytes_ = {};
  dead_ = 0;
}

void NamesText::Reset(std::vector<Name> names, std::string bytes) {
  MutexLock lock(&mu_);
  reset_ = true;
  resetnames_ = std::move(names);
  resetbytes_ = std::move(bytes);
  changes_.clear();
  changebytes_.clear();
}

void NamesText::Restarted() {
  if (started_) Reset({}, {});
}

void NamesText::Named(const TServerAccount& entry) { NameChanged(entry.id, entry.name); }

void NamesText::NameChanged(int id, const JString& name) {
  if (!started_) return;
  MutexLock lock(&mu_);
  const size_t at = changebytes_.size();
  AppendLower(&changebytes_, name);
  changes_.push_back(Change{true, id, static_cast<uint32_t>(changebytes_.size() - at)});
}

void NamesText::Went(int id) {
  if (!started_) return;
  MutexLock lock(&mu_);
  changes_.push_back(Change{false, id, 0});
}

size_t NamesText::waiting() {
  MutexLock lock(&mu_);
  return changes_.size() + (reset_ ? 1 : 0);
}

void NamesText::Fold() {
  std::vector<Change> changes;
  std::string changebytes;
  {
    MutexLock lock(&mu_);
    if (reset_) {
      names_ = std::move(resetnames_);
      bytes_ = std::move(resetbytes_);
      resetnames_ = {};
      resetbytes_ = {};
      dead_ = 0;
      reset_ = false;
    }
    changes.swap(changes_);
    changebytes.swap(changebytes_);
  }
  size_t at = 0;
  bool gone = false;
  for (const Change& c : changes) {
    if (c.named) {
      Put(c.id, changebytes.data() + at, c.size);
      at += c.size;
      continue;
    }
    const auto it = std::lower_bound(names_.begin(), names_.end(), c.id,
                                     [](const Name& n, int id) { return n.id < id; });
    if (it == names_.end() || it->id != c.id || it->at == GONE) continue;
    dead_ += it->size;
    it->at = GONE;
    gone = true;
  }
  if (gone) {
    names_.erase(
        std::remove_if(names_.begin(), names_.end(), [](const Name& n) { return n.at == GONE; }),
        names_.end());
  }
  // Only the live names are copied once the dead ones are as many.
  if (dead_ > bytes_.size() / 2) {
    std::string live;
    live.reserve(bytes_.size() - dead_);
    for (Name& n : names_) {
      const size_t from = n.at;
      n.at = live.size();
      live.append(bytes_, from, n.size);
    }
    bytes_.swap(live);
    dead_ = 0;
  }
}

std::string NamesText::Text() {
  Fold();
  std::string text;
  text.reserve(bytes_.size() - dead_ + names_.size());
  LineSeparator lines;
  for (const Name& n : names_) {
    lines.Before(&text);
    text.append(bytes_, n.at, n.size);
  }
  return text;
}

// Ids grow along the list, so a name joining is put at the end.
void NamesText::Put(int id, const char* name, size_t size) {
  auto it = names_.end();
  // A larger id than the last skips the search. With ids 3 and 7 held, 9 goes to the end, 5 is
  // inserted between them, and 7 is updated in place.
  if (!names_.empty() && id <= names_.back().id) {
    it = std::lower_bound(names_.begin(), names_.end(), id,
                          [](const Name& n, int key) { return n.id < key; });
  }
  if (it != names_.end() && it->id == id) {
    // An entry named again unchanged, as after an index restart without a reset of its bytes, adds
    // nothing. Otherwise the old bytes count as dead and the new ones are appended.
    if (it->at != GONE && bytes_.compare(it->at, it->size, name, size) == 0) return;
    if (it->at != GONE) dead_ += it->size;
    it->at = bytes_.size();
    it->size = static_cast<uint32_t>(size);
  } else {
    names_.insert(it, Name{id, static_cast<uint32_t>(size), bytes_.size()});
  }
  bytes_.append(name, size);
}

}  // namespace accountstore::internal
