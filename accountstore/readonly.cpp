/*
 * Holds the process's one read-only switch and the account records kept in memory, by file number.
 */
#include "accountstore/internal/readonly.h"

#include <utility>

#include "accountstore/accountstore.h"

using namespace accountstore::internal;

ReadOnlyMode& ReadOnlyMode::Get() {
  static ReadOnlyMode mode;
  return mode;
}

const std::string* ReadOnlyMode::RecordOf(int number) const {
  if (records_.empty()) return nullptr;
  const auto it = records_.find(number);
  return it == records_.end() ? nullptr : &it->second;
}

void ReadOnlyMode::KeepRecord(int number, std::string text) { records_[number] = std::move(text); }

// Comes before LoadAccounts, since a load with the mode off may already save the list.
void OpenAccountsReadOnly() { ReadOnlyMode::Get().Open(); }
