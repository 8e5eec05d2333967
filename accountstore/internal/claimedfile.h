// A file of lines that another party drops and this server applies: the
// bulk import accounts.txt and the web site's request files. It is first
// claimed, renamed to a name the other party never writes, so that lines
// dropped from then on start a fresh file; opened once; its lines go one
// by one to a line handler (for request files through RequestReader); a
// settle step makes what they did durable; then it is removed.
//
// Web-site request files are outside input and grow after the claim (a
// writer that opened the file just before it may still append), so for
// them claims are kept open across calls:
// - each call applies at most a budget of lines and bytes (limits.h),
//   shared by all claims of the call, and returns;
// - a claim goes once no writer holds it, as a read lease tells; while a
//   lease says a writer holds it, or where no lease can be had, only once
//   the hold window has passed since its last change (the claim, or the
//   file growing); a last line without a line feed is applied only then;
// - a claim still held does not hold up the next request file: that is
//   claimed under the next free name ("<claimed>.1", "<claimed>.2", ...),
//   at most one per CLAIM_MIN_AGE_MS while claims are held and at most
//   CLAIMS_HELD_MAX in all; older claims' lines go first;
// - how far each claim is applied, with the file's identity and its place
//   among the claims, is kept in a progress file of its own ("<progress>",
//   "<progress>.1", ...) of the server's, synced at the end of every call
//   that leaves the claim in place and kept until the claimed file is
//   removed, so a restart goes on from there and a claimed file that
//   cannot be removed is never applied again;
// - a file that is not a plain regular file of one link within its limit
//   is never read: an unclaimed one waits, a claimed one is removed; what
//   cannot be claimed or removed is skipped. Each such name is logged once
//   per reason and file, and at most once per reason in REPEAT_LOG_MS.
#ifndef ACCOUNTSTORE_CLAIMEDFILE_H
#define ACCOUNTSTORE_CLAIMEDFILE_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "accountstore/coding.h"
#include "accountstore/internal/requestreader.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/limits.h"
#include "coreclasses/internal/ioresult.h"
#include "coreclasses/regularfile.h"
#include "jstrings/jstrings.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;

// How long a claim is held after its last change while a writer holds it
// or no lease can tell: a web-site writer that opened the request file
// before the claim has this long to write each of its lines.
const int CLAIM_WINDOW_MS = 60000;
// While claims of a request name are held, the next claim of it comes at
// least this long after the newest: 30 claims in a window, so a site
// that writes all the time still fits CLAIMS_HELD_MAX.
const int CLAIM_MIN_AGE_MS = 2000;
// When all claims are held, the oldest that has not changed for this long
// is finished early (logged) to make room; one that is being written is
// waited for.
const int CLAIM_QUIET_MS = 1000;
// A name refused for one reason is logged again, for another file, only
// after this long.
const int REPEAT_LOG_MS = 10 * 60 * 1000;

// The rules a web-site request file is opened by, before its claim and
// after: no final symlink, one link, at most REQUEST_FILE_LIMIT bytes.
FileRules RequestFileRules();
// Why a request file was refused, as the log says it: "linked elsewhere",
// "too large (over 2147483646 bytes)", "cannot be opened (Permission denied)".
std::string RequestRefusal(const RegularFile& file);

// How request claims are held: the constants above; and the time budget
// of a call (IMPORT_CALL_MS).
struct ClaimHold {
  int window_ms = CLAIM_WINDOW_MS;
  int min_age_ms = CLAIM_MIN_AGE_MS;
  int max = CLAIMS_HELD_MAX;
  int quiet_ms = CLAIM_QUIET_MS;
  int call_ms = IMPORT_CALL_MS;
};

class ClaimedFile {
 public:
  // Each names its files below dir.
  // A web-site request file: checked as cgi-bin files are, read by the
  // request-file rule, applied within a budget per call, its claims held
  // as `hold` says.
  static ClaimedFile Requests(const StoreDir* dir, const RequestFiles& names,
                              const ClaimHold& hold = ClaimHold());
  // The operator's bulk import: symlinks allowed, read whole at once, its
  // lines as readLine gives them up to the first empty one. Refused files
  // are left where they are.
  static ClaimedFile OwnFile(const StoreDir* dir, const char* request, const char* claimed);

  ClaimedFile(ClaimedFile&&);
  ClaimedFile& operator=(ClaimedFile&&);
  ~ClaimedFile();

  // One web import call.
  void Run(RequestHandler* handler, ErrorReport* report);

  // The bulk import, at a start: a claimed file left from before first,
  // then the request file; its steps are the handler's (see
  // WholeFileHandler). In read-only mode nothing is claimed: the files are
  // read where they lie.
  enum class ResumeAt {
    kLines,    // apply the leftover's lines (or there is none)
    kApplied,  // its lines are in already: only finish it
    kStop,     // cannot tell yet: nothing is done
  };
  class WholeFileHandler;
  void RunWhole(bool readonly, const WholeFileHandler& handler, ErrorReport* report);

  // For a Finish step: the claimed file goes, or keeps only `bytes` (read
  // through its descriptor before). A directory sync follows either.
  IoResult Remove();
  IoResult Rewrite(const std::string& bytes);
  // The name whose lines are being applied, relative to the directory.
  const char* current() const { return current_; }

 private:
  // What a request claim's turn in a call came to.
  enum class Turn { kNext, kStop, kGone };
  struct Claim;
  struct Logged {
    std::string name;
    std::string reason;
    FileIdentity id;
    long ms = 0;
  };

  ClaimedFile(const StoreDir* dir, const RequestFiles& names, const FileRules& rules, bool requests,
              const ClaimHold& hold);

  // Whether a line about `name` for `reason` goes out now (see above).
  bool LogNow(const std::string& name, const std::string& reason, const FileIdentity& id);
  void Log(const std::string& name, const std::string& reason, const FileIdentity& id,
           const std::string& after, ErrorReport* report);
  // Refused: at a request claim's name (slot 0 or more) it is removed when
  // the fault is the file's; returns whether the name is free now.
  bool Refused(const std::string& rel, int slot, const RegularFile& file, ErrorReport* report);

  // ---- request claims
  std::string ClaimedName(int slot) const;
  std::string ProgressName(int slot) const;
  bool SlotHeld(int slot) const;
  // The claimed files a former run left, in their order.
  void PickUpLeftovers(ErrorReport* report);
  bool OpenLeftover(int slot, ErrorReport* report);
  // A slot whose claimed name is free, or -1; *leftover when a file found
  // at one joined the claims.
  int FreeSlot(bool* leftover, ErrorReport* report);
  // The oldest quiet claim is finished early, for the request file.
  void MakeRoom(long nowms, const FileIdentity& request, ErrorReport* report);
  bool ClaimRequest(ErrorReport* report);
  Turn Advance(Claim* claim, RequestHandler* handler, ErrorReport* report);
  bool Held(const Claim& claim) const;
  bool Settled(Claim* claim, long nowms, ErrorReport* report);
  // The claimed file goes; false, with its progress kept, when it cannot.
  bool Finished(Claim* claim, ErrorReport* report);
  void SaveProgress(Claim* claim, ErrorReport* report);
  void LoadProgress(Claim* claim);
  void DropProgress(const std::string& progress);

  // ---- the bulk import
  void Forget();
  bool ApplyWhole(const WholeFileHandler& handler);
  bool Whole(const char* rel, const WholeFileHandler& handler, ErrorReport* report);

  const StoreDir* dir_;
  RequestFiles names_;
  FileRules rules_;
  bool requests_;
  ClaimHold hold_;
  std::vector<Logged> logged_;

  // Request claims held, oldest first.
  std::vector<std::unique_ptr<Claim>> claims_;
  bool pickedup_ = false;
  long long nextorder_ = 0;
  // Never reset: a file claimed again under a name a gone one had is
  // another claim, whose lines are its own.
  long long nextid_ = 0;
  // This call's budget, shared by its claims.
  RequestReader reader_;

  // The bulk import's file.
  RegularFile file_;
  const char* current_ = nullptr;
};

// The bulk import's steps, as those of any T with these three members:
//   ResumeAt Resume(bool leftover): asked first, told whether a claimed
//     file is left from before;
//   LineOutcome Apply(const ClaimedLine& line): each line of a file;
//   bool Finish(bool applied): after the lines of one file (told whether
//     they were applied or were found in already); it ends the file's work
//     with Remove or Rewrite and returns whether the file is done with.
// Called through plain function pointers, not virtually: the import runs
// at a start that may be out of descriptors, where the sanitizers cannot
// check a virtual call (they probe memory through a pipe).
class ClaimedFile::WholeFileHandler {
 public:
  template <typename T>
  explicit WholeFileHandler(T* steps)
      : steps_(steps), resume_(&ResumeOf<T>), apply_(&ApplyOf<T>), finish_(&FinishOf<T>) {}

  ResumeAt Resume(bool leftover) const { return resume_(steps_, leftover); }
  LineOutcome Apply(const ClaimedLine& line) const { return apply_(steps_, line); }
  bool Finish(bool applied) const { return finish_(steps_, applied); }

 private:
  template <typename T>
  static ResumeAt ResumeOf(void* steps, bool leftover) {
    return static_cast<T*>(steps)->Resume(leftover);
  }
  template <typename T>
  static LineOutcome ApplyOf(void* steps, const ClaimedLine& line) {
    return static_cast<T*>(steps)->Apply(line);
  }
  template <typename T>
  static bool FinishOf(void* steps, bool applied) {
    return static_cast<T*>(steps)->Finish(applied);
  }

  void* steps_;
  ResumeAt (*resume_)(void*, bool);
  LineOutcome (*apply_)(void*, const ClaimedLine&);
  bool (*finish_)(void*, bool);
};

}  // namespace accountstore::internal

#endif
