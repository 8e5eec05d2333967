/*
 * Keeps one entry per path, with seq giving the order of the puts. Take copies out a round, and
 * Written or Failed then settles each item against what is queued by then: a seq that differs
 * means newer bytes came meanwhile. fresh_ counts the entries not failing, bytes_ the sizes of
 * them all.
 */
#include "accountstore/internal/writequeue.h"

#include <algorithm>
#include <utility>

namespace accountstore::internal {

bool WriteQueue::Put(const std::string& path, const std::string& name, Bytes bytes,
                     const FileMode& mode, bool force) {
  const auto it = entries_.find(path);
  const size_t old = it == entries_.end() ? 0 : it->second.bytes->size();
  // Bytes no larger than those they replace pass even over the limit. With limit 100, 90 queued
  // and 30 of them replaced, 40 fit and 50 are refused.
  if (!force && bytes->size() > old && bytes_ - old + bytes->size() > limit_) return false;
  bytes_ = bytes_ - old + bytes->size();
  Entry& e = it == entries_.end() ? entries_[path] : it->second;
  if (it == entries_.end() || e.failing) fresh_++;
  e.name = name;
  e.bytes = std::move(bytes);
  e.mode = mode;
  e.seq = next_++;
  // New bytes are tried at once, failure or not.
  e.failing = false;
  return true;
}

WriteQueue::Bytes WriteQueue::Newest(const std::string& path) const {
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second.bytes;
}

std::vector<WriteQueue::Item> WriteQueue::Take(bool failed) const {
  std::vector<Item> items;
  for (const auto& [path, e] : entries_) {
    if (!e.failing || failed) items.push_back({path, e.name, e.bytes, e.mode, e.seq});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
  return items;
}

bool WriteQueue::Written(const Item& item) {
  const auto it = entries_.find(item.path);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  const bool failed = e.failed;
  e.failed = false;
  // Newer bytes wait under this path, so the entry and its counts stay.
  if (e.seq != item.seq) return failed;
  if (!e.failing) fresh_--;
  bytes_ -= e.bytes->size();
  entries_.erase(it);
  return failed;
}

bool WriteQueue::Failed(const Item& item, int error) {
  const auto it = entries_.find(item.path);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  const bool news = !e.failed || e.error != error;
  e.failed = true;
  e.error = error;
  // Newer bytes than the ones that failed are tried at once.
  if (e.seq == item.seq && !e.failing) {
    e.failing = true;
    fresh_--;
  }
  return news;
}

// next_ runs on, so an item taken before cannot match an entry put later.
void WriteQueue::Clear() {
  entries_.clear();
  bytes_ = 0;
  fresh_ = 0;
}

// A path put again has a new seq and no longer counts for the old one; failing entries do count.
bool WriteQueue::HoldsBefore(uint64_t seq) const {
  for (const auto& entry : entries_) {
    if (entry.second.seq < seq) return true;
  }
  return false;
}

}  // namespace accountstore::internal
