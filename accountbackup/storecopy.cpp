#include "accountbackup/storecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"
#include "coreclasses/regularfile.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::AccountFileBasename;
using accountstore::internal::AccountHeadBytes;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::GetAccountHead;
using accountstore::internal::GetListLine;
using accountstore::internal::JOURNAL_ADDED;
using accountstore::internal::JOURNAL_CHANGED;
using accountstore::internal::JOURNAL_DROPPED;
using accountstore::internal::JournalScan;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_LIMIT;
using accountstore::internal::ListId;
using accountstore::internal::ListJournal;
using accountstore::internal::ListLineBytes;
using accountstore::internal::SplitChange;
using accountstore::internal::WEAPONS_FILE;

namespace {

// A list save takes far longer than a read of the list and the journal,
// so a few reads meet a quiet moment even on a server that saves often.
const int LIST_READS_MAX = 100;
// Each round needs a rename or a number given again within it.
const int ROUNDS_MAX = 5;
const off_t JOURNAL_CHUNK = 1 << 20;

class Folder {
 public:
  Folder() = default;
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // False, with errno, when it cannot be opened.
  bool Open(int at, const char* name) {
    fd_ = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Regular files only, never through a final symlink, at most `max` bytes.
FileRules Rules(off_t max) {
  FileRules rules;
  rules.follow_symlinks = false;
  rules.max_size = max;
  return rules;
}

std::string Why(const RegularFile& file) {
  return file.error() ? strerror(file.error()) : RefusalText(file.refusal());
}

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// The copy of `from`'s bytes at name below dirfd: its permission bits and,
// for root, its owner, so that a restored file is the server's again.
class Copy {
 public:
  Copy(int dirfd, const char* name, const RegularFile& from) {
    fd_ = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    ok_ = fd_ >= 0 && fstat(from.fd(), &st) == 0 && fchmod(fd_, st.st_mode & 0777) == 0 &&
          (geteuid() != 0 || fchown(fd_, st.st_uid, st.st_gid) == 0);
  }
  ~Copy() {
    if (fd_ >= 0) close(fd_);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  bool Write(const char* data, size_t len) {
    while (ok_ && len > 0) {
      const ssize_t n = write(fd_, data, len);
      if (n < 0 && errno == EINTR) continue;
      ok_ = n > 0;
      if (n > 0) {
        data += n;
        len -= static_cast<size_t>(n);
      }
    }
    return ok_;
  }
  // False, with errno, once anything failed.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    const bool closed = fd < 0 || close(fd) == 0;
    return ok_ && closed;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool CopyBytes(int dirfd, const char* name, const RegularFile& from, const JString& bytes) {
  Copy copy(dirfd, name, from);
  return copy.Write(bytes.text(), static_cast<size_t>(bytes.length())) && copy.Close();
}

enum class Read { kCopied, kNone, kAgain, kFailed };

// The journal up to its size at opening: what is appended later came
// after the copy began.
Read CopyJournal(int from, int to, std::string* error) {
  RegularFile file;
  if (!file.OpenAt(from, LIST_JOURNAL_FILE, Rules(LIST_JOURNAL_LIMIT))) {
    if (file.refusal() == FileRefusal::kNotFound) {
      if (unlinkat(to, LIST_JOURNAL_FILE, 0) == 0 || errno == ENOENT) return Read::kNone;
      *error = Errno(LIST_JOURNAL_FILE);
      return Read::kFailed;
    }
    *error =
        std::string(LIST_JOURNAL_FILE) + ": " + Why(file) +
        (file.refusal() == FileRefusal::kTooLarge ? "; no start reads it (see accountcheck)" : "");
    return Read::kFailed;
  }
  Copy copy(to, LIST_JOURNAL_FILE, file);
  std::vector<char> buf(static_cast<size_t>(JOURNAL_CHUNK));
  for (off_t at = 0; at < file.size(); at += JOURNAL_CHUNK) {
    const size_t n = static_cast<size_t>(std::min(JOURNAL_CHUNK, file.size() - at));
    if (!file.ReadAt(at, buf.data(), n)) {
      // An append that failed is cut back: the journal shrank meanwhile.
      if (file.refusal() == FileRefusal::kShortRead) return Read::kAgain;
      *error = std::string(LIST_JOURNAL_FILE) + ": " + Why(file);
      return Read::kFailed;
    }
    if (!copy.Write(buf.data(), n)) break;
  }
  if (!copy.Close()) {
    *error = Errno(std::string("the copy of ") + LIST_JOURNAL_FILE);
    return Read::kFailed;
  }
  return Read::kCopied;
}

// The list and the journal that extends it. The list's name still names
// the file that was read once the journal is copied: no save came between.
bool CopyPair(int from, int to, JString* list, StoreCopy* copy, std::string* error) {
  for (copy->listreads = 1; copy->listreads <= LIST_READS_MAX; copy->listreads++) {
    RegularFile file;
    const bool there = file.OpenAt(from, ACCOUNT_LIST_FILE, Rules(STREAM_WHOLE_LIMIT));
    if (!there && file.refusal() != FileRefusal::kNotFound) {
      *error = std::string(ACCOUNT_LIST_FILE) + ": " + Why(file);
      return false;
    }
    list->clear();
    if (there && !file.ReadWhole(list)) {
      *error = std::string(ACCOUNT_LIST_FILE) + ": " + Why(file);
      return false;
    }
    const Read journal = CopyJournal(from, to, error);
    if (journal == Read::kFailed) return false;
    if (journal == Read::kAgain) continue;
    struct stat now;
    const bool still = fstatat(from, ACCOUNT_LIST_FILE, &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there ? !still || now.st_dev != file.identity().dev || now.st_ino != file.identity().ino
              : still || errno != ENOENT) {
      continue;
    }
    copy->journal = journal == Read::kCopied;
    if (!there) {
      if (unlinkat(to, ACCOUNT_LIST_FILE, 0) == 0 || errno == ENOENT) return true;
    } else if (CopyBytes(to, ACCOUNT_LIST_FILE, file, *list)) {
      return true;
    }
    *error = Errno(std::string("the copy of ") + ACCOUNT_LIST_FILE);
    return false;
  }
  *error = std::string(ACCOUNT_LIST_FILE) + ": replaced during each of " +
           std::to_string(LIST_READS_MAX) + " reads of it and its journal";
  return false;
}

// Which entry each file number belongs to, by the pair, as a start folds
// it. A journal of another list is matched by content at a start: its
// entries' files are copied too, and its drops and changes never apply.
bool NamedFiles(const std::string& to, const JString& list, bool journaled,
                std::map<int, std::string>* named, std::string* error) {
  named->clear();
  ByteCursor in(list);
  std::string_view line;
  while (GetLine(&in, &line) && !line.empty()) {
    ListLineBytes e;
    if (GetListLine(ByteCursor(line), &e)) named->emplace(e.number, std::string(e.name));
  }
  if (!journaled) return true;
  ListJournal journal;
  const std::string path = to + LIST_JOURNAL_FILE;
  // The head is read before any entry.
  const auto entry = [&](char kind, std::string_view bytes, long, off_t) {
    const bool extends = journal.scan().head == JournalScan::Head::kThisList;
    ListLineBytes e;
    std::string_view was = bytes, now;
    if (kind == JOURNAL_ADDED && GetListLine(ByteCursor(bytes), &e)) {
      if (extends || !named->count(e.number)) (*named)[e.number] = std::string(e.name);
    } else if (!extends) {
      return;
    } else if (kind == JOURNAL_CHANGED && SplitChange(bytes, &was, &now) &&
               GetListLine(ByteCursor(now), &e)) {
      (*named)[e.number] = std::string(e.name);
    } else if (kind == JOURNAL_DROPPED && GetListLine(ByteCursor(bytes), &e)) {
      const auto it = named->find(e.number);
      if (it != named->end() && it->second == e.name) named->erase(it);
    }
  };
  const std::string_view bytes(list.text(), static_cast<size_t>(list.length()));
  if (journal.Load(path, ListId::Of(bytes), false, entry) != ListJournal::Found::kRead) {
    *error = "the copy of " + std::string(LIST_JOURNAL_FILE) + " cannot be read";
    return false;
  }
  return true;
}

// One round over the named files; misnamed counts those that hold another
// name than their entry's.
bool CopyAccountFiles(int from, int to, const std::map<int, std::string>& named,
                      std::set<int>* copied, StoreCopy* copy, std::string* error) {
  copy->accountfiles = copy->missing = copy->refused = copy->misnamed = 0;
  for (const auto& [number, name] : named) {
    const std::string base = AccountFileBasename(number);
    RegularFile file;
    JString bytes;
    if (from < 0 || !file.OpenAt(from, base.c_str(), Rules(STREAM_WHOLE_LIMIT)) ||
        !file.ReadWhole(&bytes)) {
      (from < 0 || file.refusal() == FileRefusal::kNotFound ? copy->missing : copy->refused)++;
      continue;
    }
    if (!CopyBytes(to, base.c_str(), file, bytes)) {
      *error = Errno("the copy of " + std::string(ACCOUNTS_DIR) + "/" + base);
      return false;
    }
    copied->insert(number);
    copy->accountfiles++;
    ByteCursor in(bytes);
    AccountHeadBytes head;
    if (GetAccountHead(&in, &head) && head.name != name) copy->misnamed++;
  }
  return true;
}

}  // namespace

bool CopyStore(const std::string& from, const std::string& to, StoreCopy* copy,
               std::string* error) {
  *copy = StoreCopy();
  Folder source, dest, sourceaccounts, destaccounts;
  if (!source.Open(AT_FDCWD, from.c_str())) {
    *error = Errno(from);
    return false;
  }
  if (!dest.Open(AT_FDCWD, to.c_str())) {
    *error = Errno(to);
    return false;
  }
  struct stat st;
  const bool accounts = sourceaccounts.Open(source.fd(), ACCOUNTS_DIR);
  if (!accounts && errno != ENOENT) {
    *error = Errno(from + ACCOUNTS_DIR);
    return false;
  }
  const mode_t mode = accounts && fstat(sourceaccounts.fd(), &st) == 0 ? st.st_mode & 0777 : 0770;
  if ((mkdirat(dest.fd(), ACCOUNTS_DIR, mode) != 0 && errno != EEXIST) ||
      !destaccounts.Open(dest.fd(), ACCOUNTS_DIR)) {
    *error = Errno(to + ACCOUNTS_DIR);
    return false;
  }
  JString list;
  std::map<int, std::string> named;
  std::set<int> copied;
  for (copy->rounds = 1;; copy->rounds++) {
    if (!CopyPair(source.fd(), dest.fd(), &list, copy, error) ||
        !NamedFiles(to, list, copy->journal, &named, error) ||
        !CopyAccountFiles(sourceaccounts.fd(), destaccounts.fd(), named, &copied, copy, error)) {
      return false;
    }
    if (copy->misnamed == 0 || copy->rounds == ROUNDS_MAX) break;
  }
  // Files of an earlier round that this pair does not name.
  for (const int number : copied) {
    if (!named.count(number)) unlinkat(destaccounts.fd(), AccountFileBasename(number).c_str(), 0);
  }
  RegularFile weaponsfile;
  JString weapons;
  if (weaponsfile.OpenAt(source.fd(), WEAPONS_FILE, Rules(STREAM_WHOLE_LIMIT))) {
    if (!weaponsfile.ReadWhole(&weapons)) {
      *error = std::string(WEAPONS_FILE) + ": " + Why(weaponsfile);
      return false;
    }
    if (!CopyBytes(dest.fd(), WEAPONS_FILE, weaponsfile, weapons)) {
      *error = Errno(std::string("the copy of ") + WEAPONS_FILE);
      return false;
    }
  } else if (weaponsfile.refusal() != FileRefusal::kNotFound) {
    *error = std::string(WEAPONS_FILE) + ": " + Why(weaponsfile);
    return false;
  }
  return true;
}
