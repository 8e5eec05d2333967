// The store's read-only mode, for programs that run beside a live server
// and must leave its directory exactly as they found it. The accounts that
// a pending bulk import would add then exist in memory only: the record
// texts that their account files would hold are kept here, by file number.
// A server that finds its directory locked by another one works the same
// way until it loads another directory.
#ifndef ACCOUNTSTORE_READONLY_H
#define ACCOUNTSTORE_READONLY_H

#include <string>
#include <unordered_map>

namespace accountstore::internal {

class ReadOnlyMode {
 public:
  // Nothing may be written: opened read-only, or locked out.
  bool on() const { return on_ || lockedout_; }
  // OpenAccountsReadOnly was called: no lock is taken and no file created.
  bool requested() const { return on_; }
  void Open() { on_ = true; }
  void SetLockedOut(bool lockedout) { lockedout_ = lockedout; }

  // What "accounts/acc<number>.txt" would hold; null when nothing is kept.
  const std::string* RecordOf(int number) const;
  void KeepRecord(int number, std::string text);
  void ForgetRecords() { records_.clear(); }

 private:
  bool on_ = false;
  bool lockedout_ = false;
  std::unordered_map<int, std::string> records_;
};

}  // namespace accountstore::internal

#endif
