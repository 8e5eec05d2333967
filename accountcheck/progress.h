// "accountcheck: 12000 of 100000 account files" on standard error while
// the account files are read, only when standard error is a terminal, at
// most a few times a second; the line is wiped at the end.
#ifndef ACCOUNTCHECK_PROGRESS_H
#define ACCOUNTCHECK_PROGRESS_H

#include <chrono>

class Progress {
 public:
  explicit Progress(long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Step();

 private:
  const long total_;
  const bool shown_;
  long done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point next_;
};

#endif
