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

HeadReader::HeadReader(int dirfd, std::vector<int> numbers, int jobs, size_t window,
                       const PlayerNumbers* defaults)
    : dirfd_(dirfd),
      numbers_(std::move(numbers)),
      defaults_(defaults),
      batches_((numbers_.size() + BATCH - 1) / BATCH),
      ring_((window + BATCH - 1) / BATCH + static_cast<size_t>(jobs > 1 ? jobs : 1)),
      buffers_(new char[ring_ * BATCH * HEAD_READ_BYTES]),
      slots_(new Slot[ring_ * BATCH]),
      done_(new std::atomic<bool>[ring_]),
      waiting_(NOBODY) {
  for (size_t b = 0; b < ring_; b++) done_[b].store(false, std::memory_order_relaxed);
  // Without a folder every file is missing, which Next finds as fast.
  const size_t threads = dirfd_ < 0 ? 0 : (jobs < 1 ? 1 : static_cast<size_t>(jobs));
  for (size_t i = 0; i < threads && i < batches_; i++) {
    pthread_t t;
    if (pthread_create(&t, nullptr, WorkerMain, this) != 0) break;
    pthread_setname_np(t, "stats-read");
    workers_.push_back(t);
  }
}

HeadReader::~HeadReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  space_.notify_all();
  for (const pthread_t t : workers_) pthread_join(t, nullptr);
}

void* HeadReader::WorkerMain(void* self) {
  static_cast<HeadReader*>(self)->Work();
  return nullptr;
}

void HeadReader::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stop_ && claimed_ < batches_ && claimed_ >= released_ + ring_) {
      idle_++;
      space_.wait(lock);
      idle_--;
    }
    if (stop_ || claimed_ >= batches_) return;
    const size_t batch = claimed_++;
    lock.unlock();
    // The batch's slots are this worker's alone until it is marked done.
    ReadBatch(batch);
    lock.lock();
    done_[batch % ring_].store(true, std::memory_order_release);
    if (waiting_.load(std::memory_order_relaxed) == batch) ready_.notify_one();
  }
}

void HeadReader::ReadBatch(size_t batch) {
  const size_t first = batch * BATCH;
  const size_t end = first + BATCH < numbers_.size() ? first + BATCH : numbers_.size();
  for (size_t i = first; i < end; i++) {
    Slot* slot = &slots_[SlotOf(i)];
    char* buf = BufferOf(i);
    ReadInto(numbers_[i], slot, buf);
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

HeadReader::Head HeadReader::Next() {
  const size_t index = next_++;
  const size_t batch = index / BATCH;
  std::atomic<bool>& done = done_[batch % ring_];
  if (index % BATCH == 0) {
    if (batch > 0) {
      // The previous batch, its last head included, is no longer in use.
      done_[(batch - 1) % ring_].store(false, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = batch;
      if (idle_ > 0) space_.notify_one();
    }
    if (workers_.empty()) {
      ReadBatch(batch);
      done.store(true, std::memory_order_relaxed);
    }
    if (!done.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_.store(batch, std::memory_order_relaxed);
      while (!done.load(std::memory_order_acquire)) ready_.wait(lock);
      waiting_.store(NOBODY, std::memory_order_relaxed);
    }
  }
  const Slot& slot = slots_[SlotOf(index)];
  return Head{slot.refusal, slot.error, BufferOf(index), slot.size,
              defaults_ ? &slot.numbers : nullptr};
}
