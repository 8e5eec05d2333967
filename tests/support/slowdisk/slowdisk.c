// Preloaded by run: every fsync, fdatasync and sync_file_range of a process
// takes SLOWDISK_MS milliseconds more (default 3).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

static void Wait(void) {
  // -1 means not read yet, so getenv runs on the first call.
  static long ms = -1;
  if (ms < 0) {
    const char* s = getenv("SLOWDISK_MS");
    ms = s ? atol(s) : 3;
  }
  // 1500 ms gives 1 s and 500000000 ns; tv_nsec must stay below 1000000000.
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // A signal ends nanosleep early with the remainder in t, which the loop then sleeps.
  while (nanosleep(&t, &t) != 0) {
  }
}

// RTLD_NEXT skips this library's own wrapper, which would otherwise call itself without end.
#define PASS(ret, name, params, args)                         \
  ret name params {                                           \
    static ret(*real) params = 0;                             \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
    Wait();                                                   \
    return real args;                                         \
  }

PASS(int, fsync, (int fd), (fd))
PASS(int, fdatasync, (int fd), (fd))
PASS(int, sync_file_range, (int fd, off64_t off, off64_t n, unsigned int flags), (fd, off, n, flags))
