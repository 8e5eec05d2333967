// The reading side of the web import's request files: the lines of one
// claimed file cut from where its reading stands, within the budget of
// one call (limits.h) that all claims of the call share, and handed to the
// import's handler. Claiming, holding, settling and removing the files is
// ClaimedFile's.
#ifndef ACCOUNTSTORE_REQUESTREADER_H
#define ACCOUNTSTORE_REQUESTREADER_H

#include <sys/types.h>

#include <utility>
#include <vector>

#include "accountstore/coding.h"
#include "coreclasses/regularfile.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

class ErrorReport;

// A request line of more bytes than this before its line feed is
// unreadable and dropped (the longest
// request the web site writes is about 450 bytes).
const int REQUEST_LINE_MAX = 65536;

struct ClaimedLine {
  ByteCursor text;  // without its line end
  int number;       // from 1, counting every line of the file
  off_t start;      // offsets in the claimed file
  off_t end;
  const char* file;  // the claimed name, relative to the directory
  long long claim;   // which claim of that name: no two claims share it
};

enum class LineOutcome {
  kApplied,  // done with, whatever it did
  kLater,    // not now: it and the lines after it wait for a later call
};

// A web import: its lines one by one, and after the lines of each claim
// that had any, a settle step given the offsets they span. Settle returns
// the offset up to which what they did is durable (`end`, or the start of
// the first line whose effect was not kept, which is then applied again by
// a later call).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual LineOutcome Apply(const ClaimedLine& line) = 0;
  virtual off_t Settle(off_t start, off_t end) = 0;
};

// Where the reading of one claimed file stands; kept across calls.
struct RequestCursor {
  off_t offset = 0;  // applied up to here
  int lines = 0;     // lines before offset
  bool afterempty = false;
  off_t scanned = -1;  // inside a line too long: its end looked for up to here
  JString window;      // bytes of the file from windowstart
  off_t windowstart = 0;
  long long id = 0;  // the claim's, for its lines
};

// The monotonic clock, in milliseconds: the claims' windows and a call's
// time budget go by it.
long NowMs();
// A clock of a test's in its place (nullptr: the monotonic one again), so
// that a window can pass without the test waiting for it.
void SetClockForTesting(long (*now)());

class RequestReader {
 public:
  enum class Pass { kEnd, kLater, kBudget, kError };

  // A new call, started at `startms`, that starts no line after `ms`
  // milliseconds (past the first lines): its budget is whole again.
  void Start(long startms, int ms);
  bool OverBudget();
  // Lines of any kind but empty ones this call, applied or dropped.
  int lines() const { return handedcall_; }
  // Hands the lines of `file` (claimed as `name`) to the handler from
  // `at`, as the reading rule says. A last line without a line feed is
  // handed only when `settled`.
  Pass Apply(RegularFile* file, const char* name, RequestCursor* at, RequestHandler* handler,
             bool settled, ErrorReport* report);
  // The lines handed since ClearHanded: (start, lines before it), to go
  // back to.
  const std::vector<std::pair<off_t, int>>& handed() const { return handed_; }
  void ClearHanded() { handed_.clear(); }

 private:
  // The line from `at`: its end past the line feed, or -1 when the file
  // ends first; *text is the line without its line end. *toolong for a
  // line longer than any request, whose end may be looked for over calls:
  // *end is -1 too when this call's budget ends first, the claim's scan
  // then short of the file's end. False on a read error.
  bool Cut(RegularFile* file, RequestCursor* claim, off_t at, off_t size, ByteCursor* text,
           off_t* end, bool* toolong);
  // The call's time is spent.
  bool TimeUp() const;

  long startms_ = 0;
  int ms_ = 0;
  int handedcall_ = 0;  // request lines handed this call
  int seencall_ = 0;    // lines of any kind this call
  off_t bytescall_ = 0;
  // When the clock was last read for the budget.
  int handedatclock_ = -1;
  int seenatclock_ = 0;
  std::vector<std::pair<off_t, int>> handed_;
};

}  // namespace accountstore::internal

#endif
