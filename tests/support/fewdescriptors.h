// A process short of descriptors, as a host is whose limit is low or
// whose sockets take most of it: for a test's child process alone.
#ifndef TESTS_SUPPORT_FEWDESCRIPTORS_H
#define TESTS_SUPPORT_FEWDESCRIPTORS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

// The soft limit lowered to `limit` and, when spare > 0, every descriptor
// below limit - spare taken; false when the limit could not be set.
inline bool FewDescriptors(int limit, int spare) {
  rlimit now;
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
  now.rlim_cur = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_NOFILE, &now) != 0) return false;
  if (spare <= 0) return true;
  int fd;
  while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < limit - spare) {
  }
  if (fd >= 0) close(fd);
  return true;
}

}  // namespace testsupport

#endif
