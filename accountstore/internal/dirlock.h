// One server per application directory. The first writing LoadAccounts
// takes an exclusive open-file-description lock on DIR_LOCK_FILE; a second
// process that loads the directory for writing finds it taken and then
// writes nothing. The lock goes with the process, or when another
// directory is loaded.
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
    kUnlocked,       // the file system cannot lock (failure()); going on without
    kTakenElsewhere  // another process holds it
  };

  // Locks dir (ending in "/"). A directory already held is kept; taking
  // another one gives the old one up first.
  State Take(const JString& dir, ErrorReport* report);
  void Release();
  // Why the last Take could not lock: for kUnlocked, and the lock's answer
  // for kTakenElsewhere.
  const IoResult& failure() const { return failure_; }

 private:
  int fd_ = -1;
  std::string dir_;
  State state_ = State::kUnlocked;
  IoResult failure_;
  // The directory whose missing lock has been logged.
  std::string loggedunlocked_;
};

}  // namespace accountstore::internal

#endif
