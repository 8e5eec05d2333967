// What another user can leave at a file name, made for real: the kinds
// that must never block, never be read and never cost memory.
#ifndef TESTS_CORECLASSES_HOSTILEFILES_H
#define TESTS_CORECLASSES_HOSTILEFILES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/tempdir.h"

namespace hostilefiles {

enum class Kind { kFifo, kDirectory, kDevZero, kSparseGiant };

constexpr Kind kAllKinds[] = {Kind::kFifo, Kind::kDirectory, Kind::kDevZero, Kind::kSparseGiant};

// Above what a string can hold; sparse, so it costs no disk.
constexpr off_t kGiantSize = (off_t{1} << 31) + 4096;

inline const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kFifo:
      return "FIFO";
    case Kind::kDirectory:
      return "directory";
    case Kind::kDevZero:
      return "symlink to /dev/zero";
    case Kind::kSparseGiant:
      return "sparse giant";
  }
  return "?";
}

inline void MakeSparse(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0) << path;
  close(fd);
}

// Whatever is at path, gone; writing to a FIFO left there would block.
inline void Remove(const std::string& path) { ASSERT_TRUE(testsupport::RemoveTree(path)) << path; }

// Replaces whatever is at path by a file of that kind.
inline void Make(const std::string& path, Kind kind) {
  Remove(path);
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0664), 0) << path;
      break;
    case Kind::kDirectory:
      ASSERT_EQ(mkdir(path.c_str(), 0775), 0) << path;
      break;
    case Kind::kDevZero:
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
      break;
    case Kind::kSparseGiant:
      MakeSparse(path, kGiantSize);
      break;
  }
}

// Ends the test program if what follows hangs; not a speed target.
class HangGuard {
 public:
  HangGuard() { alarm(30); }
  ~HangGuard() { alarm(0); }
};

// The address and thread sanitizers reserve far more address space than
// a small limit leaves, so no program of theirs starts under one.
inline bool SanitizerActive() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Runs body in a forked child whose address space is limited to `bytes`;
// the child's exit status is body's result (0 is success). A child killed
// by a signal fails the test.
inline void RunUnderAddressLimit(rlim_t bytes, const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    const rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

}  // namespace hostilefiles

// Memory-limit tests need a build without AddressSanitizer or
// ThreadSanitizer, which cannot run in a small address space; the default
// build runs them.
#define SKIP_UNDER_SANITIZER()                                                \
  do {                                                                        \
    if (hostilefiles::SanitizerActive())                                      \
      GTEST_SKIP() << "a sanitizer cannot run under an address-space limit; " \
                      "a build without sanitizers runs this test";            \
  } while (0)

#endif
