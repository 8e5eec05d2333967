// The store's locks, in a form clang's thread-safety analysis checks
// (-Wthread-safety): libstdc++'s std::mutex carries no capability, so
// annotations naming one would check nothing. A field GUARDED_BY a Mutex
// is read or written only holding it, a function that REQUIRES one is
// called only holding it, and ACQUIRED_BEFORE gives the order of two. In
// the Debug build a Mutex also knows its holder, so that AssertHeld is a
// live check where the analysis cannot follow (a lambda, say).
#ifndef ACCOUNTSTORE_MUTEX_H
#define ACCOUNTSTORE_MUTEX_H

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define ACCOUNTSTORE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ACCOUNTSTORE_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) ACCOUNTSTORE_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ACCOUNTSTORE_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) ACCOUNTSTORE_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ACCOUNTSTORE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ACCOUNTSTORE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) ACCOUNTSTORE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) ACCOUNTSTORE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) ACCOUNTSTORE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) ACCOUNTSTORE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) ACCOUNTSTORE_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) ACCOUNTSTORE_THREAD_ANNOTATION(lock_returned(x))
#endif

namespace accountstore::internal {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    Own();
  }
  void Unlock() RELEASE() {
    Disown();
    mu_.unlock();
  }
  // Dies in the Debug build unless this thread holds it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_ == std::this_thread::get_id());
#endif
  }

 private:
  friend class CondVar;
  void Own() {
#ifndef NDEBUG
    owner_ = std::this_thread::get_id();
#endif
  }
  void Disown() {
#ifndef NDEBUG
    owner_ = std::thread::id();
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  std::thread::id owner_;
#endif
};

// Holds mu from construction to destruction; Unlock and Lock let it go
// and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable of one Mutex, waited on holding it (checked in
// the Debug build: the analysis cannot tie the two together).
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    mu_->AssertHeld();
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    mu_->Disown();
    cv_.wait(lock);
    mu_->Own();
    lock.release();
  }
  // False when the time came first.
  bool WaitUntil(std::chrono::steady_clock::time_point until) {
    mu_->AssertHeld();
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    mu_->Disown();
    const bool woken = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    mu_->Own();
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace accountstore::internal

#endif
