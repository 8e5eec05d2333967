/*
 * Records how a file operation ended and turns that into the wording of a log line. The failure
 * factories pass through Failed, and the op alone tells success from failure, so a failure must
 * carry one other than kNone. Describe puts the verb for the op around a reason, which it takes
 * from Reason unless the result is a short write.
 */
#include "coreclasses/internal/ioresult.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace coreclasses::internal {

namespace {

const char* Verb(IoOp op) {
  switch (op) {
    case IoOp::kRead:
      return "read";
    case IoOp::kWrite:
      return "written";
    case IoOp::kRemove:
      return "removed";
    case IoOp::kRename:
      return "renamed";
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
  // errno is read only here, so this must directly follow the failed call; any call in between may
  // overwrite it.
  return Failed(op, std::move(file), errno);
}

IoResult IoResult::NotRegular(IoOp op, std::string file) {
  IoResult result = Failed(op, std::move(file), 0);
  result.refusal = FileRefusal::kNotRegular;
  return result;
}

IoResult IoResult::Refused(const RegularFile& file, std::string name) {
  if (file.refusal() == FileRefusal::kNone) return Done();
  // error() is 0 when a rule refused the file, and Reason then falls through to the refusal.
  IoResult result = Failed(IoOp::kRead, std::move(name), file.error());
  result.refusal = file.refusal();
  return result;
}

IoResult IoResult::Named(std::string name) const {
  IoResult result = *this;
  result.file = std::move(name);
  return result;
}

std::string Describe(const IoResult& result) {
  if (result.ok()) return std::string();
  // With written 512, no errno and no refusal, this ends as "cannot be written (only 512 bytes
  // written)". The default of -1 keeps 0 free to mean that nothing got out.
  const std::string why =
      result.error == 0 && result.refusal == FileRefusal::kNone && result.written >= 0
          ? "only " + std::to_string(result.written) + " bytes written"
          : Reason(result);
  return std::string("cannot be ") + Verb(result.op) + " (" + why + ")";
}

const char* Reason(const IoResult& result) {
  if (result.ok()) return nullptr;
  if (result.error != 0) return strerror(result.error);
  if (result.refusal == FileRefusal::kNotRegular) return "Not a regular file";
  if (result.refusal != FileRefusal::kNone) return RefusalText(result.refusal);
  return "failed";
}

}  // namespace coreclasses::internal
