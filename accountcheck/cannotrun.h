// A check that could not run ends with status 3 and says why on standard
// error, never as a crash that monitoring would take for something else.
#ifndef ACCOUNTCHECK_CANNOTRUN_H
#define ACCOUNTCHECK_CANNOTRUN_H

#include <system_error>
#include <thread>
#include <utility>

const int EXIT_CANNOT_RUN = 3;

// Memory that cannot be had: "accountcheck: out of memory", at once.
[[noreturn]] void OutOfMemory();

// A thread of the check's own. One that cannot be made, for want of
// memory for its stack in a limited address space, ends the check as a
// failed allocation does, before anything unwinds past a running thread.
template <class... Args>
std::thread CheckThread(Args&&... args) {
  try {
    return std::thread(std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    OutOfMemory();
  }
}

#endif
