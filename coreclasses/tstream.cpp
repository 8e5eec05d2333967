#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coreclasses/atomicfile.h"
#include "coreclasses/coreclasses.h"

int cstream = 0;

namespace {

const int ORDINARY_LIMIT = 64000;

// Reads up to len bytes; stops early at end of file or on an error.
long ReadUpTo(int fd, char* dest, long len) {
  long got = 0;
  while (got < len) {
    const ssize_t n = read(fd, dest + got, static_cast<size_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// Appends len bytes of fd to buf; false when fewer came.
bool ReadInto(int fd, long len, JString* buf) {
  if (len <= FILEBUF_SIZE) {
    // Most files fit the scratch buffer: no heap block to fill and free.
    const long got = ReadUpTo(fd, filebuf, len);
    buf->addbuffer(filebuf, static_cast<int>(got));
    return got == len;
  }
  // Not zero-filled first: read overwrites it, and a list of a million
  // accounts is tens of megabytes. No memory loads as empty.
  char* heap = static_cast<char*>(malloc(static_cast<size_t>(len)));
  if (!heap) return false;
  const long got = ReadUpTo(fd, heap, len);
  buf->addbuffer(heap, static_cast<int>(got));
  free(heap);
  return got == len;
}

bool IsUnlimitedListFile(const JString& filename) {
  const JString lfile = LowerCaseFilename(filename);
  return lfile == "accounts.txt" || lfile == "accountslist.txt" || lfile == "weapons.txt";
}

}  // namespace

TStream::TStream() : Position(0), Size(0) { cstream++; }

TStream::~TStream() { cstream--; }

void TStream::Write(JString str) {
  buf << str;
  Size = buf.length();
  Position = Size;
}

int TStream::Read(void* Buffer, int Count) {
  if (Count < 0 || buf.length() == 0 || Position >= Size) return 0;
  const int n = Count < Size - Position ? Count : Size - Position;
  memcpy(Buffer, buf.text() + Position, n);
  Position += n;
  return n;
}

void TStream::LoadFromFile(const JString& filename) { Load(filename, false); }

void TStream::LoadFromFileWhole(const JString& filename) { Load(filename, true); }

void TStream::Load(const JString& filename, bool whole) {
  buf.clear();
  Size = 0;
  Position = 0;
  if (filename.length() == 0) return;
  const int fd = open(filename.text(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0 && end < 0x7fffffff && lseek(fd, 0, SEEK_SET) == 0) {
    const long insize = static_cast<long>(end);
    if (whole || insize < ORDINARY_LIMIT || IsUnlimitedListFile(filename)) {
      ReadInto(fd, insize, &buf);
    }
  }
  Size = buf.length();
  close(fd);
}

int TStream::LoadRegularFileWhole(const JString& filename) {
  buf.clear();
  Size = 0;
  Position = 0;
  if (filename.length() == 0) return ENOENT;
  const int fd = open(filename.text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_size >= 0x7fffffff) {
    error = EFBIG;
  } else if (st.st_size > 0 && !ReadInto(fd, static_cast<long>(st.st_size), &buf)) {
    error = EIO;
  }
  close(fd);
  if (error != 0) buf.clear();
  Size = buf.length();
  return error;
}

bool TStream::SaveToFile(const JString& filename, mode_t mode) {
  if (filename.length() == 0) return false;
  return WriteFileAtomically(filename.text(), buf.text(), buf.length(), mode);
}

JString TStream::toJString() const { return buf; }

int TStream::getSize() const {
  return static_cast<int>(sizeof(TStream)) + buf.getSize() - static_cast<int>(sizeof(JString));
}

JString readLine(TStream* data) {
  if (!data || data->Size <= 0 || data->Position >= data->Size || data->buf.length() == 0) {
    return JString();
  }
  const char* start = data->buf.text() + data->Position;
  const long rest = data->Size - data->Position;
  const char* lf = static_cast<const char*>(memchr(start, '\n', rest));
  // A zero byte before the line feed means no line feed was found.
  if (lf && memchr(start, 0, lf - start)) lf = nullptr;
  JString line;
  if (lf) {
    long n = lf - start;
    if (n > 0 && start[n - 1] == '\r') n--;
    line.addbuffer(start, static_cast<int>(n));
    data->Position += static_cast<int>(lf - start) + 1;
  } else {
    line.addbuffer(start, static_cast<int>(rest));
    data->Position = data->Size;
  }
  return line;
}
