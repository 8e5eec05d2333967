#include "accountstore/internal/readonly.h"

#include <utility>

namespace accountstore::internal {

const std::string* ReadOnlyMode::RecordOf(int number) const {
  if (records_.empty()) return nullptr;
  const auto it = records_.find(number);
  return it == records_.end() ? nullptr : &it->second;
}

void ReadOnlyMode::KeepRecord(int number, std::string text) { records_[number] = std::move(text); }

}  // namespace accountstore::internal
