#include "readside/headreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "accountstore/internal/readside.h"
#include "coreclasses/internal/filesystem.h"

using accountstore::internal::AccountFileBasename;
using accountstore::internal::AccountHeadBytes;
using accountstore::internal::GetAccountHead;
using accountstore::internal::MutexLock;
using accountstore::internal::PlayerNumbers;
using accountstore::internal::SetNumbers;
using coreclasses::internal::Disk;
using coreclasses::internal::Fs;

namespace {

const size_t NOBODY = static_cast<size_t>(-1);

}  // namespace

// Eight, or the cores when fewer: on the 15-core machine of the
// benchmarks, stats Kills over 100,000 accounts took its least time with 6
// to 10 readers (runs with 2 to 16 interleaved, nine of each), and more
// only added contention.
int DefaultReaderJobs() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores < 1 ? 1 : (cores > 8 ? 8 : static_cast<int>(cores));
}

HeadReader::HeadReader(int dirfd, size_t most, int jobs, size_t window,
                       const PlayerNumbers* defaults)
    : dirfd_(dirfd),
      defaults_(defaults),
      most_(most),
      // Without a folder every file is missing, which Next finds as fast.
      threads_(dirfd < 0 ? 0 : (jobs < 1 ? 1 : static_cast<size_t>(jobs))),
      ring_((window + BATCH - 1) / BATCH + static_cast<size_t>(jobs > 1 ? jobs : 1)),
      // Left unwritten: of a bound on a list's entries, only the part
      // added is ever touched.
      items_(new Item[most > 0 ? most : 1]),
      buffers_(new char[ring_ * BATCH * HEAD_READ_BYTES]),
      slots_(new Slot[ring_ * BATCH]),
      done_(new std::atomic<bool>[ring_]),
      count_(new size_t[ring_]),
      waiting_(NOBODY) {
  for (size_t b = 0; b < ring_; b++) done_[b].store(false, std::memory_order_relaxed);
  MutexLock lock(&mutex_);
  alone_ = threads_ == 0;
}

HeadReader::HeadReader(int dirfd, const std::vector<int>& numbers, int jobs, size_t window,
                       const PlayerNumbers* defaults)
    : HeadReader(dirfd, numbers.size(), jobs, window, defaults) {
  for (const int n : numbers) Add(n);
  Close();
}

HeadReader::~HeadReader() {
  {
    MutexLock lock(&mutex_);
    stop_ = true;
  }
  work_.SignalAll();
  for (const pthread_t t : workers_) pthread_join(t, nullptr);
}

void HeadReader::Add(int number, uint32_t tag) {
  if (added_ >= most_) return;
  items_[added_++] = Item{number, tag};
  if (added_ - published_ >= BATCH) Publish(false);
}

void HeadReader::Close() { Publish(true); }

void HeadReader::Publish(bool close) {
  size_t ready;
  bool wake;
  {
    MutexLock lock(&mutex_);
    fed_ = added_;
    closed_ = closed_ || close;
    ready = Ready();
    wake = idle_ > 0;
  }
  published_ = added_;
  // A worker for each batch there is to read, up to threads_.
  while (workers_.size() < threads_ && workers_.size() < ready) {
    pthread_t t;
    if (pthread_create(&t, nullptr, WorkerMain, this) != 0) break;
    pthread_setname_np(t, "stats-read");
    workers_.push_back(t);
  }
  bool alone;
  {
    MutexLock lock(&mutex_);
    // Next reads the files itself when no worker could be had.
    if (workers_.empty() && ready > 0) alone_ = true;
    alone = alone_;
  }
  if (close) work_.SignalAll();
  if (wake && !close) work_.Signal();
  if (close || alone) ready_.Signal();
}

void* HeadReader::WorkerMain(void* self) {
  static_cast<HeadReader*>(self)->Work();
  return nullptr;
}

void HeadReader::Work() {
  MutexLock lock(&mutex_);
  for (;;) {
    while (!stop_ && (claimed_ >= Ready() ? !closed_ : claimed_ >= released_ + ring_)) {
      idle_++;
      work_.Wait();
      idle_--;
    }
    if (stop_ || claimed_ >= Ready()) return;
    const size_t batch = claimed_++;
    const size_t first = batch * BATCH;
    const size_t end = first + BATCH < fed_ ? first + BATCH : fed_;
    lock.Unlock();
    // The batch's slots are this worker's alone until it is marked done.
    ReadBatch(first, end);
    count_[batch % ring_] = end - first;
    lock.Lock();
    done_[batch % ring_].store(true, std::memory_order_release);
    if (waiting_.load(std::memory_order_relaxed) == batch) ready_.Signal();
  }
}

void HeadReader::ReadBatch(size_t first, size_t end) {
  for (size_t i = first; i < end; i++) {
    Slot* slot = &slots_[SlotOf(i)];
    char* buf = BufferOf(i);
    slot->item = items_[i];
    ReadInto(slot->item.number, slot, buf);
    if (!defaults_) continue;
    slot->numbers = *defaults_;
    ByteCursor in(buf, slot->size);
    AccountHeadBytes head;
    if (slot->refusal == FileRefusal::kNone && GetAccountHead(&in, &head)) {
      SetNumbers(head.proplist, &slot->numbers);
    }
  }
}

void HeadReader::ReadInto(int number, Slot* slot, char* buf) const {
  slot->refusal = FileRefusal::kNotFound;
  slot->error = 0;
  slot->size = 0;
  if (dirfd_ < 0) return;
  const std::string name = AccountFileBasename(number);
  Disk& disk = Fs();
  // One look-up: opened without following a final symlink and without
  // blocking, so that a FIFO or a device opens at once and its fstat
  // refuses it.
  int fd;
  do {
    fd = disk.OpenAt(dirfd_, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    // A symlink, a socket, a file it may not open: rare, and judged as
    // ever by RegularFile, which looks before it opens, follows a link
    // and names a loop. Any size will do: only the head is read.
    FileRules rules;
    rules.max_size = std::numeric_limits<off_t>::max();
    RegularFile file;
    if (file.OpenAt(dirfd_, name.c_str(), rules)) {
      const off_t size = file.size();
      slot->size =
          size < static_cast<off_t>(HEAD_READ_BYTES) ? static_cast<size_t>(size) : HEAD_READ_BYTES;
      if (!file.ReadAt(0, buf, slot->size)) slot->size = 0;
    }
    slot->refusal = file.refusal();
    slot->error = file.error();
    return;
  }
  struct stat st;
  if (disk.Stat(fd, &st) != 0) {
    slot->refusal = FileRefusal::kReadError;
    slot->error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    slot->refusal = FileRefusal::kNotRegular;
  } else {
    const size_t want = st.st_size < static_cast<off_t>(HEAD_READ_BYTES)
                            ? static_cast<size_t>(st.st_size)
                            : HEAD_READ_BYTES;
    size_t got = 0;
    slot->refusal = FileRefusal::kNone;
    while (got < want) {
      const ssize_t n = disk.PRead(fd, buf + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        slot->refusal = n < 0 ? FileRefusal::kReadError : FileRefusal::kShortRead;
        slot->error = n < 0 ? errno : 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    slot->size = slot->refusal == FileRefusal::kNone ? want : 0;
  }
  disk.Close(fd);
}

bool HeadReader::Next(Head* head) {
  const size_t index = next_;
  const size_t batch = index / BATCH;
  std::atomic<bool>& done = done_[batch % ring_];
  if (index % BATCH == 0) {
    if (batch > handed_) {
      // The previous batch, its last head included, is no longer in use.
      handed_ = batch;
      done_[(batch - 1) % ring_].store(false, std::memory_order_relaxed);
      MutexLock lock(&mutex_);
      released_ = batch;
      if (idle_ > 0) work_.Signal();
    }
    if (!done.load(std::memory_order_acquire)) {
      MutexLock lock(&mutex_);
      waiting_.store(batch, std::memory_order_relaxed);
      while (!done.load(std::memory_order_acquire)) {
        if (closed_ && index >= fed_) {
          waiting_.store(NOBODY, std::memory_order_relaxed);
          return false;
        }
        if (alone_ && claimed_ == batch && (closed_ || fed_ >= index + BATCH)) {
          // No worker: this thread reads the batch itself.
          claimed_++;
          const size_t end = index + BATCH < fed_ ? index + BATCH : fed_;
          lock.Unlock();
          ReadBatch(index, end);
          count_[batch % ring_] = end - index;
          done.store(true, std::memory_order_relaxed);
          lock.Lock();
          break;
        }
        ready_.Wait();
      }
      waiting_.store(NOBODY, std::memory_order_relaxed);
    }
  } else if (index % BATCH >= count_[batch % ring_]) {
    return false;
  }
  next_++;
  const Slot& slot = slots_[SlotOf(index)];
  *head = Head{slot.refusal,
               slot.error,
               BufferOf(index),
               slot.size,
               defaults_ ? &slot.numbers : nullptr,
               slot.item.number,
               slot.item.tag};
  return true;
}

HeadReader::Head HeadReader::Next() {
  Head head{};
  Next(&head);
  return head;
}
