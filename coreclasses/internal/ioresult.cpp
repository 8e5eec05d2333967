#include "coreclasses/internal/ioresult.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace accountstore::internal {

namespace {

const char* Verb(IoOp op) {
  switch (op) {
    case IoOp::kRead:
      return "read";
    case IoOp::kWrite:
      return "written";
    case IoOp::kRemove:
      return "removed";
    case IoOp::kClaim:
      return "claimed";
    case IoOp::kLock:
      return "locked";
    case IoOp::kNone:
      break;
  }
  return "";
}

}  // namespace

bool IoResult::outofspace() const { return !ok() && (error == ENOSPC || error == EDQUOT); }

IoResult IoResult::Failed(IoOp op, std::string file, int error) {
  IoResult result;
  result.op = op;
  result.file = std::move(file);
  result.error = error;
  return result;
}

IoResult IoResult::FromErrno(IoOp op, std::string file) {
  return Failed(op, std::move(file), errno);
}

IoResult IoResult::Named(std::string name) const {
  IoResult result = *this;
  result.file = std::move(name);
  return result;
}

std::string Describe(const IoResult& result) {
  if (result.ok()) return std::string();
  std::string why;
  if (result.error != 0) {
    why = strerror(result.error);
  } else if (result.written >= 0) {
    why = "only " + std::to_string(result.written) + " bytes written";
  } else {
    why = "failed";
  }
  return std::string("cannot be ") + Verb(result.op) + " (" + why + ")";
}

}  // namespace accountstore::internal
