// The existence checks of DeleteOldAccounts while the background writer
// runs, off the game thread: a thread of its own looks for the account
// file of every number it was given and keeps those the system says are
// not there. It is given a copy of the numbers, reads the store's
// directory, which never changes, and touches nothing else but the disk,
// so the game thread goes on meanwhile; what it found is only a list of
// candidates, each checked again on the game thread before its entry goes.
#ifndef ACCOUNTSTORE_DELETIONSCAN_H
#define ACCOUNTSTORE_DELETIONSCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "accountstore/internal/mutex.h"
#include "accountstore/internal/storethread.h"

namespace accountstore::internal {

class StoreDir;

class DeletionScan {
 public:
  explicit DeletionScan(const StoreDir* dir) : dir_(dir) {}
  ~DeletionScan() { Cancel(); }
  DeletionScan(const DeletionScan&) = delete;
  DeletionScan& operator=(const DeletionScan&) = delete;

  // Everything below is for the game thread.

  // Looks for the account file of each number whose bit is set; false when a scan is under way or
  // no thread can be made. The thread is made by the first scan and waits for the next one, so that
  // a call pays no thread creation.
  bool Start(std::vector<uint64_t> numbers);
  // A scan was started and its result not yet taken.
  bool started() const { return started_; }
  bool finished();
  // Once finished: the numbers whose file was gone, ascending.
  std::vector<int> Take();
  // Ends a scan under way, dropping what it found, and the thread.
  void Cancel();

 private:
  void Run();

  // Immutable: read by the thread too.
  const StoreDir* dir_;
  // Handed over under the lock: the thread takes a scan's numbers, and
  // gives back what it found.
  Mutex mu_;
  std::vector<uint64_t> numbers_ GUARDED_BY(mu_);
  std::vector<int> gone_ GUARDED_BY(mu_);
  bool job_ GUARDED_BY(mu_) = false;   // a scan waits for the thread
  bool done_ GUARDED_BY(mu_) = false;  // the scan given has finished
  StoreThread thread_{&mu_, "accountscan"};

  // The game thread's alone.
  bool started_ = false;
};

// Whether the scan of the store's last DeleteOldAccounts call is under
// way: for a bench that paces its calls as a timer would, after each
// scan has finished.
bool OldAccountsScanRunning();

}  // namespace accountstore::internal

#endif
