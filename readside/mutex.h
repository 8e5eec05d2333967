// A mutex that clang's thread-safety analysis (-Wthread-safety) knows as
// a capability, so that what it guards is checked at compile time; the
// annotations are empty for other compilers.
#ifndef READSIDE_MUTEX_H
#define READSIDE_MUTEX_H

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define READSIDE_TSA(x) __attribute__((x))
#else
#define READSIDE_TSA(x)
#endif

#define CAPABILITY(x) READSIDE_TSA(capability(x))
#define SCOPED_CAPABILITY READSIDE_TSA(scoped_lockable)
#define GUARDED_BY(x) READSIDE_TSA(guarded_by(x))
#define ACQUIRE(...) READSIDE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) READSIDE_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) READSIDE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) READSIDE_TSA(locks_excluded(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Sleeps on cv until notified (or woken spuriously), the mutex let go
  // meanwhile and held again on return.
  void Wait(std::condition_variable* cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    cv->wait(lock);
    lock.release();
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, or for as much of it as it is not let go.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mutex_->Unlock();
  }
  void Lock() ACQUIRE() {
    mutex_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mutex_;
  bool held_ = true;
};

#endif
