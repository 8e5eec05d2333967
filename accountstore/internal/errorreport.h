// The host error-log lines of one store call: where and why a request was
// passed over or a file refused. Nothing that could be a password is ever
// given to it; texts taken from files are shown with control bytes
// escaped. After the first ERROR_LINES_MAX lines the rest are only
// counted, and one line with their number goes out when the call ends.
#ifndef ACCOUNTSTORE_ERRORREPORT_H
#define ACCOUNTSTORE_ERRORREPORT_H

#include <string>

#include "coreclasses/internal/ioresult.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

const int ERROR_LINES_MAX = 10;

class ErrorReport {
 public:
  ErrorReport() = default;
  ~ErrorReport();
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;

  // "<file> line <number>: <reason>"; file is relative to the
  // application directory.
  void Line(const char* file, int number, const std::string& reason);
  // "<file>: <reason>"
  void File(const char* file, const std::string& reason);
  // A write that failed for lack of space (ENOSPC, EDQUOT):
  // "<file>: cannot be written (<error text>); <after>", only for the first
  // such write of the call. Other failures are not logged here.
  void OutOfSpace(const IoResult& failure, const std::string& after);

  // text in double quotes, at most 64 of its bytes, with bytes below 32,
  // 127, the backslash and the double quote as \xNN.
  static std::string Quoted(const JString& text);

 private:
  void Send(const std::string& text);

  int sent_ = 0;
  int unsent_ = 0;
  bool outofspace_ = false;
};

}  // namespace accountstore::internal

#endif
