// The floor of `stats`: run in an application directory, it opens and
// reads whole the same files that `stats` reads (accountslist.txt,
// weapons.txt and the account file of every list entry) and does nothing
// with their bytes. It links nothing of the store.
//
//   readfloor              the files one after another, on one thread
//   readfloor --threads N  the account files shared out among N threads
//                          that take them a batch at a time
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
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

long ReadAccount(int number, std::vector<char>* buf) {
  char path[64];
  snprintf(path, sizeof path, "accounts/acc%d.txt", number);
  return ReadWhole(path, buf);
}

// Only the file number is taken from each line: it skips the packed name
// and password and reads the three packed bytes after the flags.
std::vector<int> FileNumbers(const std::vector<char>& list, long size) {
  std::vector<int> numbers;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(list.data());
  const unsigned char* end = p + size;
  while (p < end) {
    const unsigned char* line = p;
    while (p < end && *p != '\n') p++;
    const long len = p - line;
    p++;
    long at = 0;
    for (int field = 0; field < 2 && at < len; field++) at += 1 + (line[at] - 32);
    if (at + 4 > len) continue;
    numbers.push_back((line[at + 1] - 32) * 16384 + (line[at + 2] - 32) * 128 +
                      (line[at + 3] - 32));
  }
  return numbers;
}

// The account files read by threads threads, each taking the next batch
// of numbers until none are left.
long ReadShared(const std::vector<int>& numbers, int threads) {
  const size_t batch = 64;
  std::atomic<size_t> next{0};
  std::atomic<long> total{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; t++) {
    readers.emplace_back([&] {
      std::vector<char> buf;
      long got = 0;
      for (size_t first; (first = next.fetch_add(batch)) < numbers.size();) {
        const size_t end = first + batch < numbers.size() ? first + batch : numbers.size();
        for (size_t i = first; i < end; i++) got += ReadAccount(numbers[i], &buf);
      }
      total += got;
    });
  }
  for (std::thread& t : readers) t.join();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  if (argc == 3 && strcmp(argv[1], "--threads") == 0) {
    threads = atoi(argv[2]);
  } else if (argc != 1) {
    fprintf(stderr, "usage: readfloor [--threads N]\n");
    return 2;
  }
  std::vector<char> list, file;
  long total = ReadWhole("weapons.txt", &file);
  const long size = ReadWhole("accountslist.txt", &list);
  total += size;
  const std::vector<int> numbers = FileNumbers(list, size);
  if (threads < 1) {
    for (const int number : numbers) total += ReadAccount(number, &file);
  } else {
    total += ReadShared(numbers, threads);
  }
  printf("%zu files, %ld bytes\n", numbers.size() + 2, total);
  return 0;
}
