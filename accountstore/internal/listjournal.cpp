#include "accountstore/internal/listjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "accountstore/accountfiles.h"
#include "accountstore/coding.h"
#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

namespace {

const size_t TAIL_BYTES = 64 * 1024;
// Longer than any list line with its kind byte.
const uint32_t RECORD_MAX = 1024;
const char KIND_LIST = 'L';
const char KIND_ADDED = 'A';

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
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, off_t size, std::string* out) {
  out->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = pread(fd, &(*out)[done], out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrank meanwhile: what is there is read
    done += static_cast<size_t>(n);
  }
  out->resize(done);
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
  if (fd_ >= 0) close(fd_);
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

ListJournal::Found ListJournal::Load(const std::string& path, const ListId& list, bool writable,
                                     std::vector<std::string>* lines) {
  Close();
  path_ = path;
  list_ = list;
  end_ = 0;
  stopped_ = !writable;
  error_ = 0;
  // Only this server writes beside the list, yet a link there is never
  // followed and a FIFO never waited on.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return Found::kNone;
    error_ = errno == ELOOP ? EINVAL : errno;
    return Found::kUnreadable;
  }
  struct stat st;
  std::string bytes;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(fd, st.st_size, &bytes)) {
    error_ = errno != 0 && S_ISREG(st.st_mode) ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    close(fd);
    return Found::kUnreadable;
  }
  ByteCursor in(bytes);
  char kind = 0;
  std::string_view payload;
  if (!GetRecord(&in, &kind, &payload) || kind != KIND_LIST || payload != ListPayload(list)) {
    close(fd);
    if (writable && unlink(path.c_str()) == 0) SyncDirectoryOf(path);
    return Found::kStale;
  }
  // A kind this program does not know ends what it can apply.
  for (ByteCursor at = in; GetRecord(&at, &kind, &payload) && kind == KIND_ADDED; in = at) {
    lines->emplace_back(payload);
  }
  end_ = static_cast<off_t>(bytes.size() - in.size());
  if (writable) {
    fd_ = fd;
  } else {
    close(fd);
  }
  return Found::kApplies;
}

void ListJournal::Start(const std::string& path, const ListId& list) {
  Close();
  path_ = path;
  list_ = list;
  end_ = 0;
  stopped_ = false;
}

bool ListJournal::Append(const std::vector<std::string>& lines) {
  if (stopped_ || path_.empty()) return false;
  std::string records;
  if (fd_ < 0) PutRecord(&records, KIND_LIST, ListPayload(list_));
  for (const std::string& line : lines) PutRecord(&records, KIND_ADDED, line);
  if (fd_ < 0) return Create(records);
  // A tail that did not hold at the load, or a write cut short before.
  struct stat st;
  if (fstat(fd_, &st) != 0 || (st.st_size != end_ && !CutBack())) {
    stopped_ = true;
    return false;
  }
  if (!WriteAllAt(fd_, records, end_) || fdatasync(fd_) != 0) {
    if (!CutBack()) stopped_ = true;
    return false;
  }
  end_ += static_cast<off_t>(records.size());
  return true;
}

bool ListJournal::CutBack() { return ftruncate(fd_, end_) == 0 && fdatasync(fd_) == 0; }

// Temp, sync, rename, sync of the directory: the journal is there whole
// with its first records, or not at all.
bool ListJournal::Create(const std::string& records) {
  const std::string temp = path_ + ".new";
  unlink(temp.c_str());
  const int fd =
      open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PASSWORD_FILE_MODE);
  if (fd < 0) return false;
  if (!WriteAllAt(fd, records, 0) || fdatasync(fd) != 0 ||
      rename(temp.c_str(), path_.c_str()) != 0) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(path_);
  fd_ = fd;
  end_ = static_cast<off_t>(records.size());
  return true;
}

void ListJournal::Remove(const std::string& path, const ListId& list) {
  Close();
  path_ = path;
  if (unlink(path_.c_str()) == 0) SyncDirectoryOf(path_);
  list_ = list;
  end_ = 0;
  stopped_ = false;
}

}  // namespace accountstore::internal
