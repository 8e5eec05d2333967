/*
 * A new thread inherits its creator's signal mask, so all signals are blocked around
 * pthread_create, and the caller's mask is restored even when creation fails.
 */
#include "accountstore/internal/storethread.h"

#include <signal.h>

namespace accountstore::internal {

bool StartStoreThread(pthread_t* thread, void* (*main)(void*), void* arg, const char* name) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int error = pthread_create(thread, nullptr, main, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return false;
  pthread_setname_np(*thread, name);
  return true;
}

}  // namespace accountstore::internal
