// A file of lines that another party drops and this server applies: the
// bulk import accounts.txt and the web site's request files. It is first
// claimed, renamed to a name the other party never writes, so that lines
// dropped from then on start a fresh file; opened once; its lines go one
// by one to a line handler; a settle step makes what they did durable;
// then it is removed.
//
// Web-site request files are outside input and grow after the claim (a
// writer that opened the file just before it may still append), so for
// them a claimed file is kept open across calls:
// - each call applies at most a budget of lines (limits.h) and returns;
// - it goes only once no writer holds it, as far as a read lease tells,
//   or once its size has not changed for CLAIM_QUIET_MS and CLAIM_MIN_AGE_MS
//   have passed since the claim; a last line without a line feed is
//   applied only then;
// - how far it has been applied, with the file's identity, is kept in a
//   progress file of the server's own, synced at the end of every call
//   that leaves the claimed file in place, so a restart goes on from there;
// - a file that is not a plain regular file of one link within its limit
//   is never read: an unclaimed one waits, a claimed one is removed; either
//   is logged once.
#ifndef ACCOUNTSTORE_CLAIMEDFILE_H
#define ACCOUNTSTORE_CLAIMEDFILE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "accountstore/coding.h"
#include "coreclasses/regularfile.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

class ErrorReport;

const int CLAIM_QUIET_MS = 1000;
const int CLAIM_MIN_AGE_MS = 2000;

// A request line of more bytes than this before its line feed is
// unreadable and dropped (the longest
// request the web site writes is about 450 bytes).
const int REQUEST_LINE_MAX = 65536;

struct ClaimedLine {
  ByteCursor text;  // without its line end
  int number;       // from 1, counting every line of the file
  off_t start;      // offsets in the claimed file
  off_t end;
};

enum class LineOutcome {
  kApplied,  // done with, whatever it did
  kLater,    // not now: it and the lines after it wait for a later call
};

using LineHandler = std::function<LineOutcome(const ClaimedLine& line)>;

class ClaimedFile {
 public:
  // Names relative to the application directory.
  struct Names {
    const char* request;
    const char* claimed;
    const char* progress;
  };

  // A web-site request file: checked as cgi-bin files are, read by the
  // request-file rule, applied within a budget per call.
  static ClaimedFile Requests(const Names& names);
  // The operator's bulk import: symlinks allowed, read whole at once, its
  // lines as readLine gives them up to the first empty one. Refused files
  // are left where they are.
  static ClaimedFile OwnFile(const char* request, const char* claimed);

  ClaimedFile(ClaimedFile&&) = default;
  ClaimedFile& operator=(ClaimedFile&&) = default;

  // One web import call. `settle` runs after this call's lines, given the
  // offsets they span; it returns the offset up to which what they did is
  // durable (`end`, or the start of the first line whose effect was not
  // kept, which is then applied again by a later call).
  using Settle = std::function<off_t(off_t start, off_t end)>;
  void Run(const LineHandler& apply, const Settle& settle, ErrorReport* report);

  // The bulk import, at a start: a claimed file left from before first,
  // then the request file. `resume` is asked first, told whether there is
  // a leftover; `finish` runs after the lines of one file (told whether
  // they were applied or were found in already) and ends its work with
  // Remove or Rewrite, returning whether the file is done with. In
  // read-only mode nothing is claimed: the files are read where they lie.
  enum class ResumeAt {
    kLines,    // apply the leftover's lines (or there is none)
    kApplied,  // its lines are in already: only finish it
    kStop,     // cannot tell yet: nothing is done
  };
  using Resume = std::function<ResumeAt(bool leftover)>;
  using Finish = std::function<bool(bool applied)>;
  void RunWhole(bool readonly, const Resume& resume, const LineHandler& apply, const Finish& finish,
                ErrorReport* report);

  // For a Finish step: the claimed file goes, or keeps only `bytes` (read
  // through its descriptor before). A directory sync follows either.
  bool Remove();
  bool Rewrite(const std::string& bytes);
  // The name whose lines are being applied, relative to the directory.
  const char* current() const { return current_; }

 private:
  enum class Pass { kEnd, kLater, kBudget, kError };
  struct LoggedRefusal {
    bool any = false;
    FileIdentity id;
    FileRefusal why = FileRefusal::kNone;
  };

  ClaimedFile(const Names& names, const FileRules& rules, bool requests);

  void Forget();
  // What a call in another application directory must not reuse is dropped.
  void FollowDir();
  // Opens the claimed file left from before, or claims the request file.
  bool OpenNext(ErrorReport* report);
  bool OpenLeftover(ErrorReport* report, bool* blocked);
  bool Claim(ErrorReport* report);
  // Refused: logged once per file; a claimed one is removed when the
  // fault is the file's.
  void Refused(const char* rel, const RegularFile& file, LoggedRefusal* logged, bool claimed,
               ErrorReport* report);
  bool Held() const;
  bool Settled(long nowms);
  bool OverBudget() const;
  // Hands lines to `apply` from offset_ on.
  Pass ApplyRequests(const LineHandler& apply, bool settled, ErrorReport* report);
  // The line from `at`: its end past the line feed, or -1 when the file
  // ends first; *text is the line without its line end.
  bool Cut(off_t at, off_t size, ByteCursor* text, off_t* end, bool* toolong);
  bool SaveProgress();
  void LoadProgress();
  void DropProgress();
  void Finished();
  // The bulk import's reading of the open file.
  bool ApplyWhole(const LineHandler& apply);
  bool Whole(const char* rel, const LineHandler& apply, const Finish& finish, ErrorReport* report);

  Names names_;
  FileRules rules_;
  bool requests_;
  // The directory of the state below; another one starts afresh.
  std::string dir_;
  RegularFile file_;
  const char* current_ = nullptr;
  off_t offset_ = 0;  // applied up to here
  int lines_ = 0;     // lines before offset_
  bool afterempty_ = false;
  off_t saved_ = 0;  // what the progress file says
  off_t sizeseen_ = -1;
  long claimedms_ = 0;
  long changedms_ = 0;
  JString window_;
  off_t windowstart_ = 0;
  bool lookedforstale_ = false;
  LoggedRefusal loggedrequest_;
  LoggedRefusal loggedclaimed_;
  long startms_ = 0;
  int handedcall_ = 0;
  // This call's handed lines: (start, lines before it), to go back to.
  std::vector<std::pair<off_t, int>> handed_;
};

}  // namespace accountstore::internal

#endif
