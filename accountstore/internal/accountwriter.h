// The background writer of the store: the game thread hands it immutable
// copies of whole files, and one thread of its own writes them in groups
// (all temporary files written, synced together, renamed in order, each
// directory synced once). A file that cannot be written stays queued and
// is tried again, later and at every flush; what the writer met is logged
// on the game thread, by the next call that reaches the writer. The writer
// touches nothing of the host's and no JString, list or stream.
#ifndef ACCOUNTSTORE_ACCOUNTWRITER_H
#define ACCOUNTSTORE_ACCOUNTWRITER_H

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "accountstore/internal/writequeue.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

class ErrorReport;

// The bytes the queue may hold. While a round is under way the bytes it
// took stay in memory too, so up to twice this can be held.
const size_t WRITE_QUEUE_LIMIT = size_t{64} << 20;

class AccountWriter {
 public:
  explicit AccountWriter(size_t limit = WRITE_QUEUE_LIMIT);
  ~AccountWriter();
  AccountWriter(const AccountWriter&) = delete;
  AccountWriter& operator=(const AccountWriter&) = delete;

  // Everything below is for the game thread.

  // Starts the thread, once; false if it cannot be made.
  bool Start();
  bool running() const { return running_; }
  // Whether the store's saves go to the queue now: while the writer runs,
  // except where a caller needs each write's outcome at once.
  bool queueing() const { return running_ && queueing_; }
  void SetQueueing(bool queueing) { queueing_ = queueing; }
  // Queues bytes as the next content of path; false when the queue is
  // full, with the file left to what was queued or written before.
  bool Put(const std::string& path, std::string bytes, mode_t mode);
  // The bytes queued for path that are not yet in place; null when the
  // file on disk is the newest.
  WriteQueue::Bytes Newest(const std::string& path);
  bool Holds(const std::string& path) { return Newest(path) != nullptr; }
  // Waits until everything queued so far is in place, or one round that
  // tried all of it has ended; true when all of it is in place.
  bool Flush();
  // Logs what the writer met since the last time.
  void Report(ErrorReport* report);
  // Ends the thread without writing what is queued, which is dropped;
  // the store is synchronous again.
  void Stop();
  // How long a failed file first waits before it is tried again; each
  // failure in a row doubles it, up to a few seconds.
  void SetRetryDelay(std::chrono::milliseconds first);

 private:
  static void* Main(void* self);
  void Run();
  // Writes the items; what became of each.
  std::vector<IoResult> Write(const std::vector<WriteQueue::Item>& items) const;
  void Delay(bool failed);
  // The queued lines, logged.
  void ReportLocked(ErrorReport* report);

  // A file that failed, or (done) one written after failing.
  struct Note {
    std::string name;
    IoResult result;
  };

  std::mutex mu_;
  std::condition_variable work_;  // to the writer
  std::condition_variable done_;  // to a flush
  WriteQueue queue_;
  std::vector<Note> notes_;
  bool stop_ = false;
  bool flush_ = false;  // a flush waits: failed files are tried at once
  uint64_t started_ = 0;
  uint64_t ended_ = 0;
  std::chrono::steady_clock::time_point retry_;  // of failed files
  std::chrono::milliseconds first_;
  std::chrono::milliseconds backoff_;
  bool fullreported_ = false;

  // The game thread's alone.
  bool running_ = false;
  bool queueing_ = true;
  mode_t umask_ = 0;
  pthread_t thread_{};
};

}  // namespace accountstore::internal

#endif
