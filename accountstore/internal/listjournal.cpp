#include "accountstore/internal/listjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "accountstore/accountfiles.h"
#include "accountstore/coding.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::CurrentUmask;
using coreclasses::internal::Fs;
using coreclasses::internal::SetNewFileMode;

namespace {

const size_t TAIL_BYTES = 64 * 1024;
// Longer than any list line with its kind byte.
const uint32_t RECORD_MAX = 1024;
const size_t FRAME = 8;
const char KIND_LIST = 'L';
const char KIND_ADDED = JOURNAL_ADDED;

uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; a list tail and a record are far below.
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// As LevelDB's log masks its checksums: a record that holds checksums of
// its own does not make its frame's checksum easy to forge by accident.
uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

std::string ListPayload(const ListId& list) {
  std::string out;
  PutFixed64(&out, list.size);
  PutFixed32(&out, list.tailcrc);
  return out;
}

bool WriteAllAt(int fd, const std::string& bytes, off_t at) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        Fs().PWrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The next whole record: its kind and bytes. False at the end or at a
// record that does not hold, with nothing consumed.
bool GetRecord(ByteCursor* in, char* kind, std::string_view* bytes) {
  ByteCursor at = *in;
  uint32_t length = 0, crc = 0;
  std::string_view payload;
  if (!GetFixed32(&at, &length) || !GetFixed32(&at, &crc) || length == 0 || length > RECORD_MAX ||
      !GetBytes(&at, length, &payload) || Mask(Crc(payload)) != crc) {
    return false;
  }
  *kind = payload[0];
  *bytes = payload.substr(1);
  *in = at;
  return true;
}

// Whether a record could start here, before any checksum is taken: a
// length the reader takes has its two high bytes zero and is not zero.
bool CouldStart(std::string_view at) {
  return at.size() >= FRAME && at[2] == 0 && at[3] == 0 && (at[0] != 0 || at[1] != 0) &&
         static_cast<unsigned char>(at[1]) <= (RECORD_MAX >> 8);
}

// The file's bytes from an offset on, through a buffer of bounded size:
// at least `want` of them unless the file ends first.
class Window {
 public:
  Window(int fd, off_t size) : fd_(fd), size_(size) { buf_.resize(WINDOW); }

  // False on a read error (errno).
  bool Fill(size_t want, std::string_view* view) {
    if (len_ - start_ < want && base_ + static_cast<off_t>(len_) < size_) {
      buf_.erase(0, start_);
      buf_.resize(WINDOW);
      base_ += static_cast<off_t>(start_);
      len_ -= start_;
      start_ = 0;
      while (len_ < want && base_ + static_cast<off_t>(len_) < size_) {
        const off_t left = size_ - base_ - static_cast<off_t>(len_);
        const size_t room = buf_.size() - len_;
        const size_t ask = left < static_cast<off_t>(room) ? static_cast<size_t>(left) : room;
        const ssize_t n = Fs().PRead(fd_, &buf_[len_], ask, base_ + static_cast<off_t>(len_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
          size_ = base_ + static_cast<off_t>(len_);  // shrank meanwhile: what is there is read
          break;
        }
        len_ += static_cast<size_t>(n);
      }
    }
    *view = std::string_view(buf_.data() + start_, len_ - start_);
    return true;
  }
  void Skip(size_t n) { start_ += n; }
  off_t offset() const { return base_ + static_cast<off_t>(start_); }

 private:
  // Many records per read, and room for the longest one at any offset.
  static const size_t WINDOW = (64 << 10) + FRAME + RECORD_MAX;

  int fd_;
  off_t size_;
  std::string buf_;
  off_t base_ = 0;  // the file offset of buf_[0]
  size_t start_ = 0;
  size_t len_ = 0;
};

}  // namespace

ListId ListId::Of(std::string_view bytes) {
  ListId id;
  id.size = bytes.size();
  id.tailcrc = Crc(bytes.size() > TAIL_BYTES ? bytes.substr(bytes.size() - TAIL_BYTES) : bytes);
  return id;
}

void ListTail::Add(std::string_view piece) {
  size_ += piece.size();
  if (piece.size() >= TAIL_BYTES) {
    tail_.assign(piece.substr(piece.size() - TAIL_BYTES));
    return;
  }
  tail_.append(piece);
  if (tail_.size() > TAIL_BYTES) tail_.erase(0, tail_.size() - TAIL_BYTES);
}

ListId ListTail::id() const {
  ListId id = ListId::Of(tail_);
  id.size = size_;
  return id;
}

ListJournal::~ListJournal() { Close(); }

void ListJournal::Close() {
  if (fd_ >= 0) Fs().Close(fd_);
  fd_ = -1;
}

void ListJournal::PutRecord(std::string* out, char kind, std::string_view bytes) {
  std::string payload;
  payload.reserve(bytes.size() + 1);
  payload.push_back(kind);
  payload.append(bytes);
  PutFixed32(out, static_cast<uint32_t>(payload.size()));
  PutFixed32(out, Mask(Crc(payload)));
  out->append(payload);
}

namespace {

// Counts in scan() what the reader meets.
class Tally : public JournalReporter {
 public:
  Tally(const ListJournal::Entry& entry, JournalScan* scan) : entry_(entry), scan_(scan) {}
  void Entry(char kind, std::string_view bytes, long record, off_t offset) override {
    scan_->Entry();
    entry_(kind, bytes, record, offset);
  }
  void Other(long, off_t offset) override { scan_->Other(offset); }
  void Stretch(off_t offset, off_t bytes) override { scan_->Stretch(offset, bytes); }
  void Unscanned(off_t offset) override { scan_->unscanned = offset; }

 private:
  const ListJournal::Entry& entry_;
  JournalScan* scan_;
};

}  // namespace

ListJournal::Found ListJournal::Load(const std::string& path, const ListId& list, bool writable,
                                     const Entry& entry) {
  JournalScan counted;
  Tally tally(entry, &counted);
  const Found found = Load(path, list, writable, &tally);
  counted.head = scan_.head;
  counted.size = scan_.size;
  counted.whole_end = scan_.whole_end;
  scan_ = counted;
  return found;
}

ListJournal::Found ListJournal::Load(const std::string& path, const ListId& list, bool writable,
                                     JournalReporter* reporter) {
  Close();
  Follow(path);
  list_ = list;
  end_ = 0;
  stopped_ = true;
  keep_ = false;
  failure_ = IoResult::Done();
  scan_ = JournalScan();
  damaged_ = false;
  // Only this server writes beside the list, yet a link there is never
  // followed and a FIFO never waited on.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = Fs().Open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return Found::kNone;
    failure_ = errno == ELOOP ? IoResult::NotRegular(IoOp::kRead, path)
                              : IoResult::FromErrno(IoOp::kRead, path);
    return Found::kUnreadable;
  }
  struct stat st;
  const bool stated = Fs().Stat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    if (!stated) {
      failure_ = IoResult::FromErrno(IoOp::kRead, path);
    } else if (S_ISDIR(st.st_mode)) {
      failure_ = IoResult::Failed(IoOp::kRead, path, EISDIR);
    } else {
      failure_ = IoResult::NotRegular(IoOp::kRead, path);
    }
    Fs().Close(fd);
    return Found::kUnreadable;
  }
  scan_.size = st.st_size;
  if (st.st_size > LIST_JOURNAL_LIMIT) {
    Fs().Close(fd);
    return Found::kTooLarge;
  }
  if (!Scan(fd, list, reporter)) {
    failure_ = IoResult::FromErrno(IoOp::kRead, path);
    Fs().Close(fd);
    return Found::kUnreadable;
  }
  end_ = scan_.whole_end;
  if (writable && scan_.head == JournalScan::Head::kThisList && !damaged_) {
    fd_ = fd;
    stopped_ = false;
  } else {
    Fs().Close(fd);
  }
  return Found::kRead;
}

bool ListJournal::Scan(int fd, const ListId& list, JournalReporter* reporter) {
  Window window(fd, scan_.size);
  long record = 0;
  long budget = JOURNAL_RESYNC_CRC_BYTES;
  off_t stretch = -1;  // where the bytes that hold no record began
  std::string_view view;
  while (window.Fill(FRAME + RECORD_MAX, &view)) {
    if (view.empty()) return true;  // a stretch open here is a torn tail
    // Past damage, a checksum only where a length could be, and only as
    // many bytes of them as the budget holds.
    bool candidate = stretch < 0;
    if (!candidate && CouldStart(view)) {
      ByteCursor frame(view);
      uint32_t length = 0;
      GetFixed32(&frame, &length);
      if (budget < static_cast<long>(length)) {
        damaged_ = true;
        reporter->Unscanned(window.offset());
        return true;
      }
      budget -= static_cast<long>(length);
      candidate = true;
    }
    ByteCursor in(view);
    char kind = 0;
    std::string_view bytes;
    if (candidate && GetRecord(&in, &kind, &bytes)) {
      const off_t at = window.offset();
      if (stretch >= 0) {
        damaged_ = true;
        reporter->Stretch(stretch, at - stretch);
        stretch = -1;
      }
      window.Skip(view.size() - in.size());
      scan_.whole_end = window.offset();
      if (at == 0 && kind == KIND_LIST && bytes.size() == 12) {
        scan_.head = bytes == ListPayload(list) ? JournalScan::Head::kThisList
                                                : JournalScan::Head::kOtherList;
        continue;
      }
      record++;
      if (kind == JOURNAL_ADDED || kind == JOURNAL_DROPPED || kind == JOURNAL_CHANGED) {
        reporter->Entry(kind, bytes, record, at);
      } else {
        damaged_ = true;
        reporter->Other(record, at);
      }
      continue;
    }
    if (stretch < 0) stretch = window.offset();
    // A run of zero bytes holds no length the reader takes: past it at once.
    size_t skip = 1;
    if (view.size() >= 2 && view[0] == 0 && view[1] == 0) {
      const char* p = view.data() + 2;
      const char* end = view.data() + view.size();
      while (p < end && *p == 0) p++;
      skip = static_cast<size_t>(p - view.data()) - 1;
    }
    window.Skip(skip);
  }
  return false;
}

void ListJournal::Follow(const std::string& path) {
  if (path == path_ && mode_.masked) return;
  path_ = path;
  const size_t slash = path.rfind('/');
  FileMode mode = PasswordFileMode(slash == std::string::npos ? "" : path.substr(0, slash + 1));
  mode.bits &= ~CurrentUmask();
  mode.masked = true;
  mode_ = mode;
}

void ListJournal::Start(const std::string& path, const ListId& list) {
  Close();
  Follow(path);
  list_ = list;
  end_ = 0;
  stopped_ = false;
  keep_ = false;
}

IoResult ListJournal::Append(const std::vector<std::string>& lines) {
  std::string records;
  for (const std::string& line : lines) PutRecord(&records, KIND_ADDED, line);
  return AppendFramed(std::move(records));
}

IoResult ListJournal::AppendRecords(const std::vector<std::string>& payloads) {
  std::string records;
  for (const std::string& payload : payloads) {
    PutRecord(&records, payload[0], std::string_view(payload).substr(1));
  }
  return AppendFramed(std::move(records));
}

IoResult ListJournal::AppendFramed(std::string records) {
  if (stopped_ || path_.empty()) return IoResult::Failed(IoOp::kWrite, path_, 0);
  if (fd_ < 0) {
    std::string head;
    PutRecord(&head, KIND_LIST, ListPayload(list_));
    return Create(head + records);
  }
  // A tail that did not hold at the load, or a write cut short before.
  struct stat st;
  if (Fs().Stat(fd_, &st) != 0 || (st.st_size != end_ && !CutBack())) {
    stopped_ = true;
    return IoResult::FromErrno(IoOp::kWrite, path_);
  }
  if (!WriteAllAt(fd_, records, end_) || Fs().DataSync(fd_) != 0) {
    const IoResult failed = IoResult::FromErrno(IoOp::kWrite, path_);
    if (!CutBack()) stopped_ = true;
    return failed;
  }
  end_ += static_cast<off_t>(records.size());
  return IoResult::Done();
}

bool ListJournal::CutBack() { return Fs().Truncate(fd_, end_) == 0 && Fs().DataSync(fd_) == 0; }

// Temp, sync, rename, sync of the directory: the journal is there whole
// with its first records, or not at all.
IoResult ListJournal::Create(const std::string& records) {
  const std::string temp = path_ + ".new";
  Fs().Unlink(temp.c_str());
  // Private until its mode is set.
  const int fd = Fs().Open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoResult::FromErrno(IoOp::kWrite, path_);
  if (!SetNewFileMode(fd, mode_) || !WriteAllAt(fd, records, 0) || Fs().DataSync(fd) != 0 ||
      Fs().Rename(temp.c_str(), path_.c_str()) != 0) {
    const IoResult failed = IoResult::FromErrno(IoOp::kWrite, path_);
    Fs().Close(fd);
    Fs().Unlink(temp.c_str());
    return failed;
  }
  SyncDirectoryOf(path_);
  fd_ = fd;
  end_ = static_cast<off_t>(records.size());
  return IoResult::Done();
}

void ListJournal::Keep() {
  Close();
  keep_ = true;
  stopped_ = true;
}

ListJournal::Gone ListJournal::Remove(const std::string& path, const ListId& list) {
  Close();
  Follow(path);
  failure_ = IoResult::Done();
  const bool kept = keep_;
  if (keep_) {
    // One that is gone meanwhile has nothing left to keep.
    if (!KeepAside() && failure_.error != ENOENT) {
      stopped_ = true;
      return Gone::kStays;
    }
    keep_ = false;
  } else if (Fs().Unlink(path_.c_str()) == 0) {
    SyncDirectoryOf(path_);
  }
  list_ = list;
  end_ = 0;
  stopped_ = false;
  return kept && !kept_.empty() ? Gone::kKept : Gone::kRemoved;
}

namespace {

// Renames from to to unless to is there already: false with EEXIST then.
bool RenameNew(const std::string& from, const std::string& to) {
  if (Fs().RenameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename so: a second link, then the old name
  // goes, which a crash in between leaves as two names of one file.
  if (Fs().LinkAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return false;
  Fs().Unlink(from.c_str());
  return true;
}

}  // namespace

bool ListJournal::KeepAside() {
  kept_.clear();
  const time_t now = time(nullptr);
  struct tm utc;
  char stamp[32];
  if (!gmtime_r(&now, &utc) || strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    failure_ = IoResult::Failed(IoOp::kRename, path_, EINVAL);
    return false;
  }
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  // Two keepings in one second take the next free suffix.
  for (int n = 1; n <= 99; n++) {
    const std::string name =
        LIST_JOURNAL_KEPT_PREFIX + std::string(stamp) + (n > 1 ? "." + std::to_string(n) : "");
    if (RenameNew(path_, dir + name)) {
      SyncDirectoryOf(path_);
      kept_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  failure_ = IoResult::FromErrno(IoOp::kRename, path_);
  return false;
}

JournalFold FoldOf(bool extends, const JString* holder, const JString& name, bool nametaken,
                   const std::function<bool()>& fileholds) {
  if (holder) return SameBytes(*holder, name) ? JournalFold::kHeld : JournalFold::kNumberTaken;
  if (nametaken) return JournalFold::kNameTaken;
  if (!extends && !fileholds()) return JournalFold::kNoAccount;
  return JournalFold::kApply;
}

bool SplitChange(std::string_view bytes, std::string_view* was, std::string_view* now) {
  // As the list's reader takes a line: two packed strings, the flags byte
  // and the three bytes of the number.
  ByteCursor in(bytes);
  std::string_view field;
  if (!GetPackedString(&in, &field) || !GetPackedString(&in, &field) || !GetBytes(&in, 4, &field) ||
      in.empty()) {
    return false;
  }
  *was = bytes.substr(0, bytes.size() - in.size());
  *now = in.rest();
  return true;
}

bool SameListLine(const TServerAccount& a, const TServerAccount& b) {
  return a.accountfilenumber == b.accountfilenumber && SameBytes(a.name, b.name) &&
         SameBytes(a.password, b.password) &&
         PackAccountFlags(a.onlyload, a.adminlevel, a.blocked) ==
             PackAccountFlags(b.onlyload, b.adminlevel, b.blocked);
}

JournalFold FoldOfChange(char kind, bool extends, bool was, bool now, bool nametaken) {
  if (!extends) {
    const bool reflected = kind == JOURNAL_DROPPED ? !was : now && !was;
    return reflected ? JournalFold::kHeld : JournalFold::kOtherList;
  }
  if (!was) return JournalFold::kNoMatch;
  if (kind == JOURNAL_CHANGED && nametaken) return JournalFold::kNameTaken;
  return JournalFold::kApply;
}

bool AccountHeadHolds(const char* data, size_t size, const JString& name, const JString& password) {
  TTempAccount* head = ParseAccountHead(data, size);
  const bool holds = head && SameBytes(head->name, name) && SameBytes(head->password, password);
  delete head;
  return holds;
}

}  // namespace accountstore::internal
