// The store's annotated lock: AssertHeld is a live check in the Debug
// build, and a thread woken from a wait holds the lock again.
#include "accountstore/internal/mutex.h"

#include <gtest/gtest.h>

#include <thread>

using accountstore::internal::CondVar;
using accountstore::internal::Mutex;
using accountstore::internal::MutexLock;

namespace {

TEST(MutexTest, AssertHeldDiesInTheDebugBuildUnlessThisThreadHoldsIt) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    mu.AssertHeld();
    lock.Unlock();
    EXPECT_DEBUG_DEATH(mu.AssertHeld(), "");
    lock.Lock();
    mu.AssertHeld();
  }
  EXPECT_DEBUG_DEATH(mu.AssertHeld(), "");
  // Held by another thread is not held by this one.
  MutexLock lock(&mu);
  std::thread other([&mu]() { EXPECT_DEBUG_DEATH(mu.AssertHeld(), ""); });
  other.join();
}

TEST(MutexTest, AWaitLetsTheLockGoAndHasItAgainWhenWoken) {
  Mutex mu;
  CondVar cv(&mu);
  bool ready = false;
  bool woken = false;
  std::thread waiter([&]() {
    MutexLock lock(&mu);
    while (!ready) cv.Wait();
    mu.AssertHeld();
    woken = true;
  });
  {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  }
  waiter.join();
  MutexLock lock(&mu);
  EXPECT_TRUE(woken);
}

}  // namespace
