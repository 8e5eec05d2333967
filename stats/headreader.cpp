#include "stats/headreader.h"

#include <unistd.h>

#include <limits>
#include <string>

#include "accountstore/internal/readside.h"

using accountstore::internal::AccountFileBasename;

namespace {

const size_t CHUNK = 16;
const size_t NOBODY = static_cast<size_t>(-1);

}  // namespace

int DefaultReaderJobs() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores < 1 ? 1 : (cores > 8 ? 8 : static_cast<int>(cores));
}

HeadReader::HeadReader(int dirfd, std::vector<int> numbers, int jobs, size_t window)
    : dirfd_(dirfd),
      numbers_(std::move(numbers)),
      window_((window + CHUNK - 1) / CHUNK * CHUNK + CHUNK),
      buffers_(new char[window_ * HEAD_READ_BYTES]),
      slots_(new Slot[window_]),
      waiting_(NOBODY) {
  for (int i = 0; i < jobs; i++) {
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
    while (!stop_ && claimed_ < numbers_.size() && claimed_ + CHUNK > released_ + window_) {
      idle_++;
      space_.wait(lock);
      idle_--;
    }
    if (stop_ || claimed_ >= numbers_.size()) return;
    const size_t first = claimed_;
    const size_t end = first + CHUNK < numbers_.size() ? first + CHUNK : numbers_.size();
    claimed_ = end;
    lock.unlock();
    // These slots are this worker's alone until each is marked done.
    for (size_t i = first; i < end; i++) {
      Slot* slot = &slots_[i % window_];
      ReadInto(numbers_[i], slot, BufferOf(i));
      Finish(i, slot);
    }
    lock.lock();
  }
}

void HeadReader::Finish(size_t index, Slot* slot) {
  slot->done.store(true);
  // Both sides store first and load second, so one of them sees the
  // other: either Next finds the slot done or this finds Next waiting.
  if (waiting_.load() == index) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.notify_one();
  }
}

void HeadReader::ReadInto(int number, Slot* slot, char* buf) const {
  slot->refusal = FileRefusal::kNotFound;
  slot->error = 0;
  slot->size = 0;
  if (dirfd_ < 0) return;
  const std::string name = AccountFileBasename(number);
  // Looked at before it is opened and opened without blocking, so that a
  // FIFO or device in its place is refused untouched. Any size will do:
  // only the head is read.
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
}

HeadReader::Head HeadReader::Next() {
  if (next_ > 0) {
    // The previous head is no longer in use.
    const size_t previous = next_ - 1;
    slots_[previous % window_].done.store(false, std::memory_order_relaxed);
    if (next_ - released_ >= CHUNK) {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = next_;
      if (idle_ > 0) space_.notify_one();
    }
  }
  const size_t index = next_++;
  Slot* slot = &slots_[index % window_];
  if (workers_.empty()) {
    // No thread could be started: read here.
    ReadInto(numbers_[index], slot, BufferOf(index));
    slot->done.store(true);
  }
  if (!slot->done.load()) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.store(index);
    while (!slot->done.load()) ready_.wait(lock);
    waiting_.store(NOBODY);
  }
  return Head{slot->refusal, slot->error, BufferOf(index), slot->size};
}
