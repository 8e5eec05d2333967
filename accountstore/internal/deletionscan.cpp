/*
 * Checks on a second thread which account files are missing, so that disk lookups never hold up
 * the caller. Start hands over a bitmap of numbers and wakes the thread; Run takes it, looks
 * without the lock, and publishes the list that Take collects. A finished scan still blocks the
 * next Start until Take or Cancel.
 */
#include "accountstore/internal/deletionscan.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

bool DeletionScan::Start(std::vector<uint64_t> numbers) {
  if (started_) return false;
  if (!thread_.Start([this] { Run(); })) return false;
  {
    MutexLock lock(&mu_);
    numbers_ = std::move(numbers);
    gone_.clear();
    done_ = false;
    job_ = true;
  }
  thread_.Wake();
  started_ = true;
  return true;
}

bool DeletionScan::finished() {
  if (!started_) return false;
  MutexLock lock(&mu_);
  return done_;
}

std::vector<int> DeletionScan::Take() {
  MutexLock lock(&mu_);
  if (!started_ || !done_) return {};
  started_ = false;
  return std::move(gone_);
}

void DeletionScan::Cancel() {
  if (!thread_.running()) return;
  thread_.Stop();
  started_ = false;
  // A scan cut short still publishes its partial list and sets done_, so the handover fields are
  // reset only after the stop.
  MutexLock lock(&mu_);
  job_ = false;
  done_ = false;
  gone_.clear();
  numbers_.clear();
}

void DeletionScan::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    while (!job_ && !thread_.stopping()) thread_.Wait();
    if (thread_.stopping()) return;
    job_ = false;
    const std::vector<uint64_t> numbers = std::move(numbers_);
    numbers_.clear();
    lock.Unlock();
    std::vector<int> gone;
    std::string path;
    for (size_t w = 0; w < numbers.size() && !thread_.stopping(); w++) {
      for (uint64_t bits = numbers[w]; bits != 0; bits &= bits - 1) {
        // Bit 3 of word 1 is number 67. Clearing the lowest set bit each round yields the numbers
        // in ascending order.
        const int number = static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        path.assign(dir_->path()).append(AccountFileName(number));
        struct stat st;
        // Only a file the system says is not there; one that merely cannot
        // be looked at is still the account's.
        if (Fs().LStat(path.c_str(), &st) != 0 && errno == ENOENT) gone.push_back(number);
      }
    }
    lock.Lock();
    gone_ = std::move(gone);
    done_ = true;
  }
}

}  // namespace accountstore::internal
