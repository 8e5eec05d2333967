// One server per application directory. The first writing LoadAccounts
// takes an exclusive open-file-description lock on DIR_LOCK_FILE; a second
// process that loads the directory for writing finds it taken and then
// writes nothing. The lock goes with the process, or with the store when
// another directory is loaded.
#ifndef ACCOUNTSTORE_DIRLOCK_H
#define ACCOUNTSTORE_DIRLOCK_H

#include <string>

#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/ioresult.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;

class DirLock {
 public:
  enum class State {
    kHeld,           // this process holds the lock
    kUnlocked,       // the file system cannot lock; going on without
    kTakenElsewhere  // another process holds it
  };

  explicit DirLock(const StoreDir* dir) : dir_(dir) {}
  ~DirLock();

  // Locks the directory; a lock already held is kept.
  State Take(ErrorReport* report);

 private:
  const StoreDir* dir_;
  int fd_ = -1;
  State state_ = State::kUnlocked;
  // That no lock could be had has been logged.
  bool loggedunlocked_ = false;
};

}  // namespace accountstore::internal

#endif
