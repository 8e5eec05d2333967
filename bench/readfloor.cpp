// The floor of `stats`: run in an application directory, it opens and
// reads whole the same files that `stats` reads (accountslist.txt,
// weapons.txt and the account file of every list entry) and does nothing
// with their bytes. It links nothing of the store.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Reads the file into *buf the way the store's stream does: size by
// seeking to the end, then one read loop.
long ReadWhole(const char* path, std::vector<char>* buf) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long got = 0;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0 && lseek(fd, 0, SEEK_SET) == 0) {
    if (buf->size() < static_cast<size_t>(size)) buf->resize(static_cast<size_t>(size));
    ssize_t n;
    while (got < size && (n = read(fd, buf->data() + got, size - got)) > 0) got += n;
  }
  close(fd);
  return got;
}

}  // namespace

int main() {
  std::vector<char> list, file;
  long total = ReadWhole("weapons.txt", &file);
  const long size = ReadWhole("accountslist.txt", &list);
  total += size;
  // Only the file number is taken from each line: it skips the packed
  // name and password and reads the three packed bytes after the flags.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(list.data());
  const unsigned char* end = p + size;
  long files = 0;
  char path[64];
  while (p < end) {
    const unsigned char* line = p;
    while (p < end && *p != '\n') p++;
    const long len = p - line;
    p++;
    long at = 0;
    for (int field = 0; field < 2 && at < len; field++) at += 1 + (line[at] - 32);
    if (at + 4 > len) continue;
    const int number =
        (line[at + 1] - 32) * 16384 + (line[at + 2] - 32) * 128 + (line[at + 3] - 32);
    snprintf(path, sizeof path, "accounts/acc%d.txt", number);
    total += ReadWhole(path, &file);
    files++;
  }
  printf("%ld files, %ld bytes\n", files + 2, total);
  return 0;
}
