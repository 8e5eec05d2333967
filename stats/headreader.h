// Reads the heads of account files on worker threads, ahead of the one
// thread that parses and ranks them. Workers touch nothing but this
// object's own buffers and RegularFile's plain system calls, so the store,
// its strings and its counters stay on the calling thread.
#ifndef STATS_HEADREADER_H
#define STATS_HEADREADER_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "accountstore/accounttext.h"
#include "coreclasses/regularfile.h"

// A file is read no further than this: the head itself (at most
// ACCOUNT_HEAD_MAX bytes) behind up to 3423 of the leading bytes below 32
// that the parser skips. A larger file of any size costs no more.
const size_t HEAD_READ_BYTES = 4096;
static_assert(HEAD_READ_BYTES > ACCOUNT_HEAD_MAX, "a read must hold a whole head");

// The reader threads a program takes by default (the cores, at most 8)
// and the most it may be asked for.
int DefaultReaderJobs();
const int READER_JOBS_MAX = 64;

class HeadReader {
 public:
  struct Head {
    // kNone: read; kNotFound: no such file, the entry ranks with the
    // player defaults; anything else: there but unreadable.
    FileRefusal refusal;
    int error;         // errno, when there is one
    const char* data;  // valid until the next call of Next
    size_t size;
  };

  // Reads "acc<N>.txt" below dirfd for each N of numbers, in that order,
  // with jobs threads and at most window files read ahead. A negative
  // dirfd reads every file as missing. The caller keeps dirfd open.
  HeadReader(int dirfd, std::vector<int> numbers, int jobs, size_t window);
  // Stops the workers and waits for them.
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The head of the next file of numbers; call at most numbers.size()
  // times.
  Head Next();

 private:
  struct Slot {
    std::atomic<bool> done{false};
    FileRefusal refusal = FileRefusal::kNotFound;
    int error = 0;
    size_t size = 0;
  };

  static void* WorkerMain(void* self);
  void Work();
  void ReadInto(int number, Slot* slot, char* buf) const;
  void Finish(size_t index, Slot* slot);
  char* BufferOf(size_t index) { return buffers_.get() + (index % window_) * HEAD_READ_BYTES; }

  const int dirfd_;
  const std::vector<int> numbers_;
  const size_t window_;              // a whole number of chunks
  std::unique_ptr<char[]> buffers_;  // window_ buffers of HEAD_READ_BYTES
  std::unique_ptr<Slot[]> slots_;    // slot of index i: i % window_
  size_t next_ = 0;                  // Next's own: the index it returns next
  std::atomic<size_t> waiting_;      // index Next sleeps on, or none

  // Workers take files a chunk at a time, and Next hands slots back a
  // chunk at a time, so the lock is taken once per chunk, not per file.
  std::mutex mutex_;
  std::condition_variable ready_;  // the slot Next waits for is done
  std::condition_variable space_;  // a chunk of slots was handed back
  size_t claimed_ = 0;             // next index a worker takes
  size_t released_ = 0;            // slots of indexes before this are free
  int idle_ = 0;                   // workers waiting for space
  bool stop_ = false;
  std::vector<pthread_t> workers_;
};

#endif
