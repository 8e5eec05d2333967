// Reads the heads of account files on worker threads, ahead of the one
// thread that parses and ranks them. Workers touch nothing but this
// object's own buffers and the disk's plain system calls, so the store,
// its strings and its counters stay on the calling thread.
#ifndef READSIDE_HEADREADER_H
#define READSIDE_HEADREADER_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/mutex.h"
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
    int number;    // of the file
    uint32_t tag;  // as added
  };

  // Reads "acc<N>.txt" below dirfd for each N added, in that order, with
  // jobs threads and at least window files read ahead; at most most files
  // are added. A negative dirfd reads every file as missing. The caller
  // keeps dirfd open. With defaults, the workers also decode each head's
  // numbers from them; the caller keeps *defaults.
  HeadReader(int dirfd, size_t most, int jobs, size_t window,
             const accountstore::internal::PlayerNumbers* defaults = nullptr);
  // The same with numbers added, in that order, and nothing more.
  HeadReader(int dirfd, const std::vector<int>& numbers, int jobs, size_t window,
             const accountstore::internal::PlayerNumbers* defaults = nullptr);
  // Stops the workers and waits for them. The thread that adds is done
  // adding by then.
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The next file to read, with a tag that its head carries back. One
  // thread adds (it may be another than the one that calls Next), and no
  // more after Close; workers start as files come.
  void Add(int number, uint32_t tag = 0);
  // Nothing more is added.
  void Close() EXCLUDES(mutex_);

  // The head of the next file added; false, with *head untouched, once
  // every file added before Close was given. Waits for the file to be
  // read, or added.
  bool Next(Head* head) EXCLUDES(mutex_);
  // When a file is surely left.
  Head Next() EXCLUDES(mutex_);

 private:
  struct Item {
    int number;
    uint32_t tag;
  };
  struct Slot {
    FileRefusal refusal = FileRefusal::kNotFound;
    int error = 0;
    size_t size = 0;
    accountstore::internal::PlayerNumbers numbers;
    Item item = {0, 0};
  };

  static void* WorkerMain(void* self);
  void Work() EXCLUDES(mutex_);
  // Hands the files added since the last time to the workers.
  void Publish(bool close) EXCLUDES(mutex_);
  // Batches that may be taken: whole ones, and the last one once closed.
  size_t Ready() const REQUIRES(mutex_) {
    return closed_ ? (fed_ + BATCH - 1) / BATCH : fed_ / BATCH;
  }
  // Reads the files from index first to end, one batch, into its slots.
  void ReadBatch(size_t first, size_t end);
  void ReadInto(int number, Slot* slot, char* buf) const;
  size_t SlotOf(size_t index) const { return index % (ring_ * BATCH); }
  char* BufferOf(size_t index) { return buffers_.get() + SlotOf(index) * HEAD_READ_BYTES; }

  // Files go between the threads a batch at a time: a worker takes a
  // whole batch and marks it done once, and Next waits, if at all, for a
  // whole batch, so no thread sleeps or wakes per file.
  static const size_t BATCH = 32;

  const int dirfd_;
  const accountstore::internal::PlayerNumbers* const defaults_;
  const size_t most_;
  const size_t threads_;             // workers to start
  const size_t ring_;                // batches held at once
  std::unique_ptr<Item[]> items_;    // most_ of them, written by the adder only
  std::unique_ptr<char[]> buffers_;  // ring_ * BATCH buffers of HEAD_READ_BYTES
  std::unique_ptr<Slot[]> slots_;    // slot of index i: SlotOf(i)
  // Of batch b: done_[b % ring_], set by its worker, cleared by Next;
  // count_[b % ring_], its files, written before done_.
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::unique_ptr<size_t[]> count_;
  size_t added_ = 0;                // the adder's own: items_ written
  size_t published_ = 0;            // the adder's own: added_ when it last published
  std::vector<pthread_t> workers_;  // started by the adder, joined at the end
  size_t next_ = 0;                 // Next's own: the index it returns next
  size_t handed_ = 0;               // Next's own: batches before this handed back
  std::atomic<size_t> waiting_;     // batch Next sleeps on, or none

  accountstore::internal::Mutex mutex_;
  // A batch Next waits for is done, or none will come.
  accountstore::internal::CondVar ready_{&mutex_};
  // A batch was handed back, or files added.
  accountstore::internal::CondVar work_{&mutex_};
  size_t fed_ GUARDED_BY(mutex_) = 0;  // items_ the workers may read
  bool closed_ GUARDED_BY(mutex_) = false;
  size_t claimed_ GUARDED_BY(mutex_) = 0;   // next batch a worker takes
  size_t released_ GUARDED_BY(mutex_) = 0;  // batches before this are free
  int idle_ GUARDED_BY(mutex_) = 0;         // workers waiting for space or files
  bool stop_ GUARDED_BY(mutex_) = false;
  bool alone_ GUARDED_BY(mutex_) = false;  // no worker: Next reads each batch
};

#endif
