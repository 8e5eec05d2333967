// evict DIR: drops the files stats reads in the server directory DIR (the
// list, weapons.txt and every file in accounts/) from the page cache, so
// that the next run reads them from the disk, as a cron run on a busy
// server does. Needs no privileges; dirty pages are written out first,
// since only clean ones can be dropped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

long Evict(int dirfd, const char* name) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  long n = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    fdatasync(fd);
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) n = 1;
  }
  close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: evict DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    perror(argv[1]);
    return 1;
  }
  long files = Evict(top, "accountslist.txt") + Evict(top, "weapons.txt");
  const int accounts = openat(top, "accounts", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = accounts < 0 ? nullptr : fdopendir(accounts);
  while (d) {
    const dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] != '.') files += Evict(accounts, e->d_name);
  }
  if (d) closedir(d);
  close(top);
  printf("%ld files evicted\n", files);
  return 0;
}
