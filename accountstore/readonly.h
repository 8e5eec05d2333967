// The store's read-only mode, for programs that run beside a live server
// and must leave its directory exactly as they found it. The accounts that
// a pending bulk import would add then exist in memory only: the record
// texts that their account files would hold are kept here, by file number.
#ifndef ACCOUNTSTORE_READONLY_H
#define ACCOUNTSTORE_READONLY_H

#include <string>
#include <unordered_map>

class ReadOnlyMode {
 public:
  // The one mode of this process.
  static ReadOnlyMode& Get();

  bool on() const { return on_; }
  void Open() { on_ = true; }

  // What "accounts/acc<number>.txt" would hold; null when nothing is kept.
  const std::string* RecordOf(int number) const;
  void KeepRecord(int number, std::string text);
  void ForgetRecords() { records_.clear(); }

 private:
  ReadOnlyMode() = default;

  bool on_ = false;
  std::unordered_map<int, std::string> records_;
};

#endif
