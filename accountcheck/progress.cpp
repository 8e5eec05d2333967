/*
 * Counts steps and redraws one line in place with a carriage return; the first draw waits at least
 * EVERY after construction, so a shorter run prints nothing and leaves the destructor nothing to
 * erase.
 */
#include "accountcheck/progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

const auto EVERY = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(long total)
    : total_(total), shown_(isatty(2) == 1), next_(std::chrono::steady_clock::now() + EVERY) {}

Progress::~Progress() {
  if (drawn_) fprintf(stderr, "\r\033[K");
}

void Progress::Step() {
  done_++;
  // The clock is asked only every 256 files.
  if (!shown_ || (done_ & 255) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + EVERY;
  fprintf(stderr, "\raccountcheck: %ld of %ld account files", done_, total_);
  drawn_ = true;
}
