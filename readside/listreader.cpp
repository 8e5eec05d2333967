#include "readside/listreader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "accountstore/coding.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/coreclasses.h"
#include "coreclasses/internal/filesystem.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::GetListLine;
using accountstore::internal::IMPORT_CLAIMED_FILE;
using accountstore::internal::IMPORT_FILE;
using accountstore::internal::IMPORT_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::ListLineBytes;
using coreclasses::internal::Fs;

namespace {

// Read at a time: small enough that the workers start at once, large
// enough that a million lines take few calls.
const size_t LIST_PIECE = 256 << 10;
// Of a line, all that GetListLine reads: two packed strings, the flags and
// the file number.
const size_t LINE_READ = 2 * (1 + PACKED_STRING_MAX) + 4;

}  // namespace

ListReader::~ListReader() { Join(); }

void ListReader::Join() {
  if (started_) pthread_join(thread_, nullptr);
  started_ = false;
}

bool ListReader::Beside(int dirfd) {
  for (const char* rel :
       {LIST_JOURNAL_FILE, IMPORT_FILE, IMPORT_CLAIMED_FILE, IMPORT_JOURNAL_FILE}) {
    struct stat st;
    if (Fs().StatAt(dirfd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  }
  return false;
}

bool ListReader::Open(int dirfd) {
  dirfd_ = dirfd;
  if (Beside(dirfd)) return false;
  // As the store's whole load of the list opens it.
  FileRules rules;
  rules.max_size = STREAM_WHOLE_LIMIT;
  if (!file_.OpenAt(dirfd, ACCOUNT_LIST_FILE, rules)) {
    size_ = 0;
    return file_.refusal() == FileRefusal::kNotFound;
  }
  size_ = file_.size();
  return true;
}

// A thread that cannot be had (as in little memory) is a failure to tell,
// never an exception that ends the program.
bool ListReader::Start(HeadReader* heads, Wanted wanted) {
  heads_ = heads;
  wanted_ = std::move(wanted);
  started_ = pthread_create(&thread_, nullptr, Main, this) == 0;
  return started_;
}

void* ListReader::Main(void* self) {
  static_cast<ListReader*>(self)->Read();
  return nullptr;
}

void ListReader::Read() {
  HeadReader* const heads = heads_;
  const Wanted& wanted = wanted_;
  const size_t size = static_cast<size_t>(size_);
  bytes_.reset(new char[size > 0 ? size : 1]);
  char* const bytes = bytes_.get();
  size_t read = 0;  // bytes in
  size_t at = 0;    // where the next line starts
  bool ended = false;
  whole_ = true;
  while (!ended && at < size) {
    if (read < size) {
      const size_t n = size - read < LIST_PIECE ? size - read : LIST_PIECE;
      if (!file_.ReadAt(static_cast<off_t>(read), bytes + read, n)) {
        whole_ = false;
        break;
      }
      read += n;
    }
    // Only lines that end in the bytes read: a line the rest of the file
    // may still lengthen (one with a zero byte before its line feed takes
    // all the rest) waits for the rest.
    while (at < read) {
      size_t next;
      const size_t length = LineLength(bytes + at, read - at, &next);
      if (length == next && read < size) break;
      // The store's load stops at the first empty line.
      if (length == 0) {
        ended = true;
        break;
      }
      ListLineBytes fields;
      if (GetListLine(ByteCursor(bytes + at, length), &fields) && wanted(fields)) {
        heads->Add(fields.number, static_cast<uint32_t>(at));
      }
      at += next;
    }
  }
  heads->Close();
  // The rest of the list, which a load reads too: a read that fails there
  // fails the load.
  while (whole_ && read < size) {
    const size_t n = size - read < LIST_PIECE ? size - read : LIST_PIECE;
    if (!file_.ReadAt(static_cast<off_t>(read), bytes + read, n)) whole_ = false;
    read += n;
  }
}

bool ListReader::Finish() {
  Join();
  return whole_ && !Beside(dirfd_);
}

// Looks no further than the line itself, whose bytes were read before its
// tag was given: the thread may be writing the bytes after it.
std::string_view ListReader::Line(uint32_t tag) const {
  const size_t at = tag;
  const size_t left = static_cast<size_t>(size_) - at;
  size_t next;
  const char* const line = bytes_.get() + at;
  return std::string_view(line, LineLength(line, left < LINE_READ ? left : LINE_READ, &next));
}
