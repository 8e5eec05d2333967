// The store's own threads (the writer, the deletion scan): each is born
// with every signal blocked, so the host's handlers run on its threads,
// and named, so an operator can tell it in top or a debugger. Its body
// waits on the lock of what it works on, and is woken by a Wake or a Stop.
#ifndef ACCOUNTSTORE_INTERNAL_STORETHREAD_H
#define ACCOUNTSTORE_INTERNAL_STORETHREAD_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "accountstore/internal/mutex.h"

namespace accountstore::internal {

class StoreThread {
 public:
  // The body waits holding mu.
  StoreThread(Mutex* mu, const char* name) : mu_(mu), work_(mu), name_(name) {}
  ~StoreThread() { Stop(); }
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // The owner's. Runs body on a thread of its own, once; false, with
  // nothing started, when no thread can be had.
  bool Start(std::function<void()> body);
  bool running() const { return running_; }
  // Tells the body to end, wakes it and waits until it has; it may be
  // started again after.
  void Stop();
  void Wake() { work_.Signal(); }

  // The body's: waits holding mu until woken (WaitUntil: false when the
  // time came first). stopping() is true once Stop was called; it may be
  // read without mu, between the waits.
  void Wait() { work_.Wait(); }
  bool WaitUntil(std::chrono::steady_clock::time_point until) { return work_.WaitUntil(until); }
  bool stopping() const { return stop_; }

 private:
  static void* Main(void* self);

  Mutex* const mu_;
  CondVar work_;
  const char* const name_;
  // Set under mu_, so that a body that found it false is waiting before
  // the wake comes.
  std::atomic<bool> stop_{false};
  std::function<void()> body_;
  bool running_ = false;
  pthread_t thread_{};
};

}  // namespace accountstore::internal

#endif
