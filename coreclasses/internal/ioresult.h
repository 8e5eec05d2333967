// What became of one operation on a file: done, or which operation on
// which file failed and why. The log lines about failed I/O are written
// from it, so each says the same thing the same way.
#ifndef CORECLASSES_IORESULT_H
#define CORECLASSES_IORESULT_H

#include <string>

#include "coreclasses/regularfile.h"

namespace coreclasses::internal {

// As a reader of the log knows it: a write covers the file's syncs and
// its rename into place.
enum class IoOp { kNone, kRead, kWrite, kRemove, kRename, kClaim, kLock };

struct IoResult {
  IoOp op = IoOp::kNone;
  std::string file;   // as the log names it; may be filled in by the caller
  int error = 0;      // the errno of the failed call
  long written = -1;  // for a short write that set no errno, what got out
  // A file its checks refused (a directory, a FIFO, a link where none may
  // be), or the call of RegularFile that failed: what RegularFile said.
  FileRefusal refusal = FileRefusal::kNone;

  bool ok() const { return op == IoOp::kNone; }
  // As the bool the calls it replaces gave: true when done.
  explicit operator bool() const { return ok(); }
  // ENOSPC or EDQUOT: the only failures that a later call may not meet.
  bool outofspace() const;

  static IoResult Done() { return IoResult(); }
  static IoResult Failed(IoOp op, std::string file, int error);
  // With the errno the failed call left.
  static IoResult FromErrno(IoOp op, std::string file = std::string());
  // A file that is there but is no regular file: no call failed.
  static IoResult NotRegular(IoOp op, std::string file);
  // What the last failed call of file came to.
  static IoResult Refused(const RegularFile& file, std::string name);
  // The same failure under the name the log gives the file.
  IoResult Named(std::string name) const;
};

// "cannot be written (No space left on device)"; empty when it went well.
std::string Describe(const IoResult& result);
// Why alone, for a line that names no operation: the errno's text, "Not a
// regular file", or the refusal's text. Static text; null when it went well.
const char* Reason(const IoResult& result);

}  // namespace coreclasses::internal

#endif
