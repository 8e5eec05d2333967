// A web-site writer in a process of its own: it opens a request file for
// appending, as the web side does, before the test goes on, and then writes
// while the server works. The late and slow writers of the import tests.
#ifndef TESTS_SUPPORT_APPENDINGWRITER_H
#define TESTS_SUPPORT_APPENDINGWRITER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace appendingwriter {

// One whole line in one write, its count checked.
inline bool WriteLine(int fd, const std::string& line) {
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Forks a child that opens `path` (which must exist) for appending and
// then runs `body` with the descriptor; returns its pid once the file is
// open, or -1. The child exits 0, 1 when the open failed, 2 when body
// returned false.
inline pid_t Start(const std::string& path, const std::function<bool(int fd)>& body) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(1);
    close(ready[1]);
    const bool ok = body(fd);
    close(fd);
    _exit(ok ? 0 : 2);
  }
  close(ready[1]);
  char c = 0;
  const bool opened = child > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (child > 0 && !opened) waitpid(child, nullptr, 0);
  return opened ? child : -1;
}

}  // namespace appendingwriter

#endif
