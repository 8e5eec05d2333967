/*
 * Runs a stored function on one joinable pthread; running_ has no lock, so Start and Stop belong
 * to the owner alone.
 */
#include "accountstore/internal/storethread.h"

#include <signal.h>

#include <utility>

namespace accountstore::internal {

bool StoreThread::Start(std::function<void()> body) {
  if (running_) return true;
  body_ = std::move(body);
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so it is set before pthread_create and restored
  // after.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int error = pthread_create(&thread_, nullptr, &StoreThread::Main, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return false;
  pthread_setname_np(thread_, name_);
  running_ = true;
  return true;
}

void StoreThread::Stop() {
  if (!running_) return;
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.SignalAll();
  pthread_join(thread_, nullptr);
  running_ = false;
  // Cleared only after the join, so the body cannot miss it.
  stop_ = false;
}

void* StoreThread::Main(void* self) {
  static_cast<StoreThread*>(self)->body_();
  return nullptr;
}

}  // namespace accountstore::internal
