// The files the background writer has still to write: for each path only
// the newest bytes given, as an immutable copy, bounded in bytes. An entry
// stays while the writer works on it, so that whoever reads the path meets
// these bytes until the file on disk holds them. Not locked: the writer
// guards it.
#ifndef ACCOUNTSTORE_WRITEQUEUE_H
#define ACCOUNTSTORE_WRITEQUEUE_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

class WriteQueue {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  explicit WriteQueue(size_t limit) : limit_(limit) {}

  // False, with nothing changed, when the entries would then hold more
  // than the limit. `name` is how the log names the file.
  // `force` puts them past the limit.
  bool Put(const std::string& path, const std::string& name, Bytes bytes, const FileMode& mode,
           bool force = false);
  // The newest bytes queued for path; null when none are.
  Bytes Newest(const std::string& path) const;

  // One file of a round, as the writer takes it.
  struct Item {
    std::string path;
    std::string name;
    Bytes bytes;
    FileMode mode;
    uint64_t seq;  // grows with every Put
  };
  // Every entry not failing, and with failed also those whose last write
  // failed, in the order they were last put.
  std::vector<Item> Take(bool failed) const;
  // The item is on disk: its entry goes unless newer bytes came since.
  // True when the entry's last write had failed, so that the log can tell
  // that a file it reported is now in place.
  bool Written(const Item& item);
  // The item could not be written: its entry stays and is taken again
  // only with failed. Whether this is news: the first failure of the
  // entry, or another errno than the last.
  bool Failed(const Item& item, int error);

  // Everything goes, written or not.
  void Clear();

  bool empty() const { return entries_.empty(); }
  // Entries whose last write did not fail.
  size_t fresh() const { return fresh_; }
  size_t bytes() const { return bytes_; }
  size_t limit() const { return limit_; }
  // The seq the next Put gets; entries below it are what is queued now.
  uint64_t next() const { return next_; }
  // Whether some entry put before `seq` is still waiting.
  bool HoldsBefore(uint64_t seq) const;

 private:
  struct Entry {
    std::string name;
    Bytes bytes;
    FileMode mode = FileMode(0);
    uint64_t seq;
    bool failing = false;
    // The last write failed, with this errno value; kept while newer bytes
    // wait.
    bool failed = false;
    int error = 0;
  };

  const size_t limit_;
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  size_t fresh_ = 0;
  uint64_t next_ = 1;
};

}  // namespace accountstore::internal

#endif
