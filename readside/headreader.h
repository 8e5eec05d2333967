// Reads the heads of account files on worker threads, ahead of the one
// thread that parses and ranks them. Workers touch nothing but this
// object's own buffers and the disk's plain system calls, so the store,
// its strings and its counters stay on the calling thread.
#ifndef READSIDE_HEADREADER_H
#define READSIDE_HEADREADER_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "accountstore/accounttext.h"
#include "coreclasses/regularfile.h"
#include "stats/player.h"

// A file is read no further than this: the head itself (at most
// ACCOUNT_HEAD_MAX bytes) behind up to 3423 of the leading bytes below 32
// that the parser skips. A larger file of any size costs no more.
const size_t HEAD_READ_BYTES = 4096;
static_assert(HEAD_READ_BYTES > ACCOUNT_HEAD_MAX, "a read must hold a whole head");

// The reader threads a program takes by default (measured) and the most
// it may be asked for.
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
    // When asked for: the numbers of the player that the head's property
    // list makes of the defaults (the defaults alone when the file is
    // missing or its head does not parse). Valid as data is.
    const accountstore::internal::PlayerNumbers* numbers;
  };

  // Reads "acc<N>.txt" below dirfd for each N of numbers, in that order,
  // with jobs threads and at least window files read ahead. A negative
  // dirfd reads every file as missing. The caller keeps dirfd open. With
  // defaults, the workers also decode each head's numbers from them; the
  // caller keeps *defaults.
  HeadReader(int dirfd, std::vector<int> numbers, int jobs, size_t window,
             const accountstore::internal::PlayerNumbers* defaults = nullptr);
  // Stops the workers and waits for them.
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The head of the next file of numbers; call at most numbers.size()
  // times.
  Head Next();

 private:
  struct Slot {
    FileRefusal refusal = FileRefusal::kNotFound;
    int error = 0;
    size_t size = 0;
    accountstore::internal::PlayerNumbers numbers;
  };

  static void* WorkerMain(void* self);
  void Work();
  // Reads every file of batch number batch into its slots.
  void ReadBatch(size_t batch);
  void ReadInto(int number, Slot* slot, char* buf) const;
  size_t SlotOf(size_t index) const { return index % (ring_ * BATCH); }
  char* BufferOf(size_t index) { return buffers_.get() + SlotOf(index) * HEAD_READ_BYTES; }

  // Files go between the threads a batch at a time: a worker takes a
  // whole batch and marks it done once, and Next waits, if at all, for a
  // whole batch, so no thread sleeps or wakes per file.
  static const size_t BATCH = 32;

  const int dirfd_;
  const std::vector<int> numbers_;
  const accountstore::internal::PlayerNumbers* const defaults_;
  const size_t batches_;             // of numbers_, the last one maybe short
  const size_t ring_;                // batches held at once
  std::unique_ptr<char[]> buffers_;  // ring_ * BATCH buffers of HEAD_READ_BYTES
  std::unique_ptr<Slot[]> slots_;    // slot of index i: SlotOf(i)
  // Of batch b: done_[b % ring_]; set by its worker, cleared by Next.
  std::unique_ptr<std::atomic<bool>[]> done_;
  size_t next_ = 0;              // Next's own: the index it returns next
  std::atomic<size_t> waiting_;  // batch Next sleeps on, or none

  std::mutex mutex_;
  std::condition_variable ready_;  // the batch Next waits for is done
  std::condition_variable space_;  // a batch was handed back
  size_t claimed_ = 0;             // next batch a worker takes
  size_t released_ = 0;            // batches before this are free
  int idle_ = 0;                   // workers waiting for space
  bool stop_ = false;
  std::vector<pthread_t> workers_;
};

#endif
