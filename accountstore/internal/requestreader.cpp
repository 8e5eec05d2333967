#include "accountstore/internal/requestreader.h"

#include <time.h>

#include <cstring>
#include <string>

#include "accountstore/internal/errorreport.h"
#include "accountstore/limits.h"

namespace accountstore::internal {

namespace {
long (*testclock)() = nullptr;
}  // namespace

void SetClockForTesting(long (*now)()) { testclock = now; }

long NowMs() {
  if (testclock) return testclock();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void RequestReader::Start(long startms, int ms) {
  startms_ = startms;
  ms_ = ms;
  handedcall_ = 0;
  seencall_ = 0;
  bytescall_ = 0;
  handedatclock_ = -1;
  seenatclock_ = 0;
}

bool RequestReader::OverBudget() {
  if (handedcall_ >= IMPORT_CALL_LINES || bytescall_ >= IMPORT_CALL_BYTES) return true;
  if (seencall_ < IMPORT_CALL_MIN_LINES) return false;
  // The clock costs as much as an empty line: lines no handler saw are
  // looked at in runs between two readings.
  if (handedcall_ == handedatclock_ && seencall_ - seenatclock_ < 64) return false;
  handedatclock_ = handedcall_;
  seenatclock_ = seencall_;
  return TimeUp();
}

bool RequestReader::TimeUp() const { return NowMs() - startms_ >= ms_; }

bool RequestReader::Cut(RegularFile* file, RequestCursor* claim, off_t at, off_t size,
                        ByteCursor* text, off_t* end, bool* toolong) {
  *toolong = false;
  JString& window = claim->window;
  off_t pos = 0;
  // Where this call's look for the end starts; the fresh window counts.
  off_t from = -1;
  if (claim->scanned > at) {
    // A line too long whose end a former call looked for.
    *toolong = true;
    pos = claim->scanned;
    from = pos;
  } else {
    const off_t windowend = claim->windowstart + window.length();
    const bool inside = at >= claim->windowstart && at <= windowend;
    const char* lf = nullptr;
    if (inside) {
      lf = static_cast<const char*>(memchr(window.text() + (at - claim->windowstart), '\n',
                                           static_cast<size_t>(windowend - at)));
    }
    if (!lf && (!inside || windowend < size)) {
      window.clear();
      claim->windowstart = at;
      // Room for the longest line and its line feed.
      const off_t len = size - at <= REQUEST_LINE_MAX ? size - at : REQUEST_LINE_MAX + 1;
      if (!file->AppendTo(&window, at, len)) return false;
      lf = static_cast<const char*>(
          memchr(window.text(), '\n', static_cast<size_t>(window.length())));
    }
    const char* base = window.text() + (at - claim->windowstart);
    const off_t filled = claim->windowstart + window.length();
    if (lf) {
      size_t n = static_cast<size_t>(lf - base);
      if (n > 0 && base[n - 1] == '\r') n--;
      *text = ByteCursor(base, n);
      *end = at + (lf - base) + 1;
      bytescall_ += *end - at;
      return true;
    }
    if (filled >= size && size - at <= REQUEST_LINE_MAX) {
      *text = ByteCursor(base, static_cast<size_t>(size - at));
      *end = -1;
      return true;
    }
    // Longer than any request: only where it ends matters.
    *toolong = true;
    bytescall_ += filled - at;
    pos = filled;
  }
  *text = ByteCursor(window.text(), 0);
  // Once this call has read a piece of it, its time ends the look too; a
  // slow disk still lets every call go on.
  while (pos < size) {
    if (bytescall_ >= IMPORT_CALL_BYTES || (pos > from && TimeUp())) break;
    const off_t len = size - pos < REQUEST_LINE_MAX ? size - pos : REQUEST_LINE_MAX;
    window.clear();
    claim->windowstart = pos;
    if (!file->AppendTo(&window, pos, len)) return false;
    const char* lf =
        static_cast<const char*>(memchr(window.text(), '\n', static_cast<size_t>(window.length())));
    if (lf) {
      *end = pos + (lf - window.text()) + 1;
      bytescall_ += *end - pos;
      claim->scanned = -1;
      return true;
    }
    bytescall_ += len;
    pos += len;
  }
  // Looked for up to here: the file ends, or this call's budget does.
  claim->scanned = pos;
  *end = -1;
  return true;
}

// The reading rule of request files: empty lines are skipped, except that
// one ending at the second-last byte or later ends the reading. A line
// with a zero byte, or longer than any request, is dropped alone. Every
// byte counts against the call's budget, whatever its line is.
RequestReader::Pass RequestReader::Apply(RegularFile* file, const char* name, RequestCursor* claim,
                                         RequestHandler* handler, bool settled,
                                         ErrorReport* report) {
  const off_t size = file->size();
  while (true) {
    if (claim->offset >= size) return Pass::kEnd;
    if (settled && claim->afterempty && size - claim->offset <= 1) {
      claim->offset = size;
      return Pass::kEnd;
    }
    if (OverBudget()) return Pass::kBudget;
    ByteCursor text(nullptr, 0);
    off_t end = 0;
    bool toolong = false;
    if (!Cut(file, claim, claim->offset, size, &text, &end, &toolong)) return Pass::kError;
    if (end < 0) {
      if (toolong && claim->scanned < size) return Pass::kBudget;
      // No line feed yet: the writer may still be at it.
      if (!settled) return Pass::kEnd;
      if (!toolong) bytescall_ += size - claim->offset;
      claim->scanned = -1;
      end = size;
    }
    seencall_++;
    const int number = claim->lines + 1;
    if (toolong || memchr(text.data(), 0, text.size())) {
      report->Line(name, number,
                   toolong ? "longer than " + std::to_string(REQUEST_LINE_MAX) + " bytes; dropped"
                           : std::string("holds a zero byte; dropped"));
      handedcall_++;
      claim->lines++;
      claim->offset = end;
      claim->afterempty = false;
      continue;
    }
    if (text.empty()) {
      claim->lines++;
      claim->offset = end;
      claim->afterempty = true;
      if (end >= size - 1) {
        if (settled) claim->offset = size;
        return Pass::kEnd;
      }
      continue;
    }
    handed_.emplace_back(claim->offset, claim->lines);
    if (handler->Apply(ClaimedLine{text, number, claim->offset, end, name, claim->id}) ==
        LineOutcome::kLater) {
      handed_.pop_back();
      return Pass::kLater;
    }
    handedcall_++;
    claim->lines++;
    claim->offset = end;
    claim->afterempty = false;
  }
}

}  // namespace accountstore::internal
