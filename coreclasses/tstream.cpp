/*
 * Holds a byte buffer in memory with a read position, fills it from disk or by appending, and
 * hands it out as raw bytes or as text lines. The loaders empty the buffer first and then set Size
 * from what was really read, so a failed load can't leave old content behind. Read and readLine
 * both advance the shared Position, so calls to them can be mixed. Saving writes the whole buffer,
 * wherever Position stands.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "coreclasses/atomicfile.h"
#include "coreclasses/coreclasses.h"
#include "coreclasses/regularfile.h"

int cstream = 0;

namespace {

bool IsUnlimitedListFile(const JString& filename) {
  const JString lfile = LowerCaseFilename(filename);
  return lfile == "accounts.txt" || lfile == "accountslist.txt" || lfile == "weapons.txt";
}

}  // namespace

TStream::TStream() : Position(0), Size(0) { cstream++; }

TStream::~TStream() { cstream--; }

// Appends at the end even after a partial read, and leaves Position there, so a Read straight
// afterwards returns 0.
void TStream::Write(JString str) {
  buf << str;
  Size = buf.length();
  Position = Size;
}

int TStream::Read(void* Buffer, int Count) {
  if (Count < 0 || buf.length() == 0 || Position >= Size) return 0;
  // Clamps to what is left: with Size 10 and Position 8, a Count of 5 copies 2 bytes.
  const int n = Count < Size - Position ? Count : Size - Position;
  memcpy(Buffer, buf.text() + Position, static_cast<size_t>(n));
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
  // The operator's own files may be symlinks; anything but a regular file
  // (a FIFO, a directory, a device) loads as empty without being waited on.
  FileRules rules;
  rules.max_size =
      whole || IsUnlimitedListFile(filename) ? STREAM_WHOLE_LIMIT : STREAM_ORDINARY_LIMIT;
  RegularFile file;
  // Read straight into the string: no second block of the file's size.
  // A failed read or missing memory leaves it empty.
  if (file.Open(filename, rules)) file.ReadWhole(&buf);
  Size = buf.length();
}

// Returns 0 on success or an errno value, so unlike Load it lets the caller tell an empty file
// from a failed one.
int TStream::LoadRegularFileWhole(const JString& filename) {
  buf.clear();
  Size = 0;
  Position = 0;
  RegularFile file;
  FileRules rules;
  rules.max_size = STREAM_WHOLE_LIMIT;
  int error = 0;
  if (!file.Open(filename, rules) || !file.ReadWhole(&buf)) {
    switch (file.refusal()) {
      case FileRefusal::kNotFound:
        error = ENOENT;
        break;
      case FileRefusal::kNotRegular:
        error = S_ISDIR(file.identity().mode) ? EISDIR : EINVAL;
        break;
      case FileRefusal::kTooLarge:
        error = EFBIG;
        break;
      case FileRefusal::kNoMemory:
        error = ENOMEM;
        break;
      case FileRefusal::kOpenFailed:
      case FileRefusal::kReadError:
        // A failure with no recorded errno becomes EIO, since 0 would read as success.
        error = file.error() ? file.error() : EIO;
        break;
      default:
        error = EIO;
    }
  }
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

// Returns the line's length without its ending and sets *next to where the following line starts:
// "ab\r\ncd" gives 2 and 4.
size_t LineLength(const char* data, size_t size, size_t* next) {
  const char* lf = size ? static_cast<const char*>(memchr(data, '\n', size)) : nullptr;
  // A zero byte before the line feed makes all the remaining data one line, line feeds included.
  if (lf && memchr(data, 0, static_cast<size_t>(lf - data))) lf = nullptr;
  if (!lf) {
    *next = size;
    return size;
  }
  size_t n = static_cast<size_t>(lf - data);
  *next = n + 1;
  if (n > 0 && data[n - 1] == '\r') n--;
  return n;
}

// An empty result means either a blank line or the end of the data; only Position against Size
// tells them apart.
JString readLine(TStream* data) {
  if (!data || data->Size <= 0 || data->Position >= data->Size || data->buf.length() == 0) {
    return JString();
  }
  const char* start = data->buf.text() + data->Position;
  size_t next;
  const size_t n = LineLength(start, static_cast<size_t>(data->Size - data->Position), &next);
  JString line;
  line.addbuffer(start, static_cast<int>(n));
  data->Position += static_cast<int>(next);
  return line;
}
