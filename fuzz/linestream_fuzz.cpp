// accountcheck's piecewise line reading over an arbitrary file: the same
// lines, in the same order, as the store's GetLine over the whole bytes,
// each kept up to its limit and with its whole length, and whether a CR
// before its LF was dropped, for a kept limit below and above the line
// lengths.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "accountcheck/linestream.h"
#include "accountstore/coding.h"
#include "fuzz/fuzzhost.h"

namespace {

void Compare(const std::string& bytes, int fd, size_t keep) {
  RegularFile file;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(file.Open(path.c_str(), FileRules()));
  LineStream lines(&file, keep);
  ByteCursor in(bytes.data(), bytes.size());
  std::string kept;
  size_t length = 0;
  std::string_view line;
  for (size_t before = in.size(); GetLine(&in, &line); before = in.size()) {
    FUZZ_CHECK(lines.Next(&kept, &length));
    FUZZ_CHECK(length == line.size());
    // A CR went with the LF exactly when two bytes more than the line
    // were consumed.
    FUZZ_CHECK(lines.droppedcr() == (before - in.size() == line.size() + 2));
    const size_t n = line.size() < keep ? line.size() : keep;
    FUZZ_CHECK(kept == line.substr(0, n));
    FUZZ_CHECK(lines.more() == !in.empty());
  }
  FUZZ_CHECK(!lines.Next(&kept, &length) && !lines.failed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int fd = memfd_create("lines", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  Compare(bytes, fd, 3);
  Compare(bytes, fd, 1 << 20);
  close(fd);
  return 0;
}
