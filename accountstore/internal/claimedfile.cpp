#include "accountstore/internal/claimedfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/requestreader.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/limits.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

// One claimed request file held across calls.
struct ClaimedFile::Claim : RequestCursor {
  Claim(int s, std::string n, std::string p)
      : slot(s), name(std::move(n)), progress(std::move(p)) {}

  int slot;              // 0: the plain names; k: ".k" after them
  std::string name;      // claimed, relative to the directory
  std::string progress;  // its progress file
  RegularFile file;
  long long order = 0;         // saved with the progress
  long long loadedorder = -1;  // as a former run's progress file had it
  off_t saved = 0;             // what its progress file says (none: 0)
  bool progressed = false;     // it has a progress file
  off_t sizeseen = -1;
  long claimedms = 0;
  long changedms = 0;
  bool closing = false;  // settled now, whatever a lease or the time says
  bool stuck = false;    // could not be removed
};

namespace {

// The file's own fault: it will never be read, so a claimed one goes.
bool FileIsAtFault(const IoResult& refused) {
  switch (refused.refusal) {
    case FileRefusal::kSymlink:
    case FileRefusal::kNotRegular:
    case FileRefusal::kLinkedElsewhere:
    case FileRefusal::kTooLarge:
      return true;
    case FileRefusal::kOpenFailed:
      return refused.error == EACCES || refused.error == EPERM || refused.error == ELOOP;
    default:
      return false;
  }
}

// "too large (over 4096 bytes)", "cannot be opened (Permission denied)".
std::string RefusalLine(const IoResult& refused, off_t limit) {
  std::string text = RefusalText(refused.refusal);
  if (refused.refusal == FileRefusal::kTooLarge) {
    text += " (over " + std::to_string(static_cast<long long>(limit)) + " bytes)";
  }
  if (refused.error != 0) text += std::string(" (") + Reason(refused) + ")";
  return text;
}

// Whatever lies at rel (named as the log names it): a symlink is unlinked,
// not followed; an empty directory goes too. Done, or why it is still there.
IoResult RemoveName(const StoreDir& dir, const std::string& rel) {
  const JString path = dir.Path(rel);
  if (Fs().Unlink(path.text()) != 0 && errno != ENOENT) {
    int error = errno;
    if (error != EISDIR && error != EPERM) return IoResult::Failed(IoOp::kRemove, rel, error);
    if (Fs().UnlinkAt(AT_FDCWD, path.text(), AT_REMOVEDIR) != 0) {
      // A directory tells why in rmdir's answer, anything else in unlink's.
      if (error == EISDIR) error = errno;
      return IoResult::Failed(IoOp::kRemove, rel, error);
    }
  }
  SyncDirectoryOf(path.text());
  return IoResult::Done();
}

// A file of the server's replaced whole, named as the log names it.
IoResult WriteServerFile(const StoreDir& dir, const std::string& rel, const char* data, long len) {
  if (WriteFileAtomically(dir.Path(rel).text(), data, len, PasswordFileMode(dir.path()))) {
    return IoResult::Done();
  }
  return IoResult::FromErrno(IoOp::kWrite, rel);
}

bool AtSameFile(const JString& path, const FileIdentity& id, bool follow) {
  struct stat st;
  const int got = Fs().StatAt(AT_FDCWD, path.text(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  return got == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

// A read lease is broken by an open for writing, which tells the holder
// with SIGIO and so ends a process that does not handle it: a signal that
// is ignored unless handled tells instead.
void QuietLeaseSignal(int fd) { Fs().LeaseSignal(fd, SIGWINCH); }

std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

ClaimedFile::ClaimedFile(const StoreDir* dir, const RequestFiles& names, const FileRules& rules,
                         bool requests, const ClaimHold& hold)
    : dir_(dir), names_(names), rules_(rules), requests_(requests), hold_(hold) {}

ClaimedFile::ClaimedFile(ClaimedFile&&) = default;
ClaimedFile& ClaimedFile::operator=(ClaimedFile&&) = default;
ClaimedFile::~ClaimedFile() = default;

FileRules RequestFileRules() {
  FileRules rules;
  rules.follow_symlinks = false;
  rules.single_link = true;
  rules.max_size = REQUEST_FILE_LIMIT;
  return rules;
}

std::string RequestRefusal(const RegularFile& file) {
  return RefusalLine(IoResult::Refused(file, std::string()), REQUEST_FILE_LIMIT);
}

ClaimedFile ClaimedFile::Requests(const StoreDir* dir, const RequestFiles& names,
                                  const ClaimHold& hold) {
  return ClaimedFile(dir, names, RequestFileRules(), true, hold);
}

ClaimedFile ClaimedFile::OwnFile(const StoreDir* dir, const char* request, const char* claimed) {
  FileRules rules;
  rules.max_size = STREAM_WHOLE_LIMIT;
  return ClaimedFile(dir, RequestFiles{request, claimed, nullptr}, rules, false, ClaimHold());
}

bool ClaimedFile::LogNow(const std::string& name, const std::string& reason,
                         const FileIdentity& id) {
  const long nowms = NowMs();
  for (Logged& logged : logged_) {
    if (logged.name != name || logged.reason != reason) continue;
    if (logged.id.SameFile(id) || nowms - logged.ms < REPEAT_LOG_MS) return false;
    logged.id = id;
    logged.ms = nowms;
    return true;
  }
  logged_.push_back(Logged{name, reason, id, nowms});
  return true;
}

void ClaimedFile::Log(const std::string& name, const std::string& reason, const FileIdentity& id,
                      const std::string& after, ErrorReport* report) {
  if (LogNow(name, reason, id)) report->File(name.c_str(), reason + "; " + after);
}

bool ClaimedFile::Refused(const std::string& rel, int slot, const RegularFile& file,
                          ErrorReport* report) {
  const IoResult refused = IoResult::Refused(file, rel);
  std::string reason = RefusalLine(refused, rules_.max_size);
  const char* after = requests_ ? "left for a later call" : "left alone";
  bool free = false;
  if (requests_ && slot >= 0 && FileIsAtFault(refused)) {
    const IoResult removed = RemoveName(*dir_, rel);
    free = removed.ok();
    if (free) {
      after = "removed";
      DropProgress(ProgressName(slot));
    } else {
      reason += "; " + Describe(removed);
      after = "its name is passed over";
    }
  }
  Log(rel, reason, file.identity(), after, report);
  return free;
}

// ---- web requests --------------------------------------------------------

std::string ClaimedFile::ClaimedName(int slot) const { return ClaimSlotName(names_.claimed, slot); }

std::string ClaimedFile::ProgressName(int slot) const {
  return ClaimSlotName(names_.progress, slot);
}

bool ClaimedFile::SlotHeld(int slot) const {
  for (const auto& claim : claims_) {
    if (claim->slot == slot) return true;
  }
  return false;
}

bool ClaimedFile::OpenLeftover(int slot, ErrorReport* report) {
  std::unique_ptr<Claim> claim(new Claim(slot, ClaimedName(slot), ProgressName(slot)));
  if (!claim->file.Open(dir_->Path(claim->name), rules_)) {
    Refused(claim->name, slot, claim->file, report);
    return false;
  }
  LoadProgress(claim.get());
  claim->order = nextorder_++;
  claim->id = ++nextid_;
  claim->claimedms = claim->changedms = NowMs();
  claim->sizeseen = claim->file.size();
  QuietLeaseSignal(claim->file.fd());
  claims_.push_back(std::move(claim));
  return true;
}

void ClaimedFile::PickUpLeftovers(ErrorReport* report) {
  for (int slot = 0; slot < hold_.max; slot++) {
    struct stat st;
    if (Fs().LStat(dir_->Path(ClaimedName(slot)).text(), &st) == 0) {
      OpenLeftover(slot, report);
    } else if (errno == ENOENT) {
      // Left by a kill between the removal of its claimed file and its own.
      DropProgress(ProgressName(slot));
    }
  }
  // In the order they were claimed; one without a progress file had not
  // finished its first call, so it is the newest.
  std::stable_sort(claims_.begin(), claims_.end(),
                   [](const std::unique_ptr<Claim>& a, const std::unique_ptr<Claim>& b) {
                     if ((a->loadedorder < 0) != (b->loadedorder < 0)) return b->loadedorder < 0;
                     return a->loadedorder < b->loadedorder;
                   });
  nextorder_ = 0;
  for (auto& claim : claims_) claim->order = nextorder_++;
}

int ClaimedFile::FreeSlot(bool* leftover, ErrorReport* report) {
  *leftover = false;
  for (int slot = 0; slot < hold_.max; slot++) {
    if (SlotHeld(slot)) continue;
    const JString path = dir_->Path(ClaimedName(slot));
    struct stat st;
    if (Fs().LStat(path.text(), &st) != 0) {
      if (errno == ENOENT) return slot;
      continue;
    }
    // Something no claim holds lies there: it is applied like a claim, or
    // refused and, when it can be, removed.
    if (OpenLeftover(slot, report)) {
      *leftover = true;
      return -1;
    }
    if (Fs().LStat(path.text(), &st) != 0 && errno == ENOENT) return slot;
  }
  return -1;
}

void ClaimedFile::MakeRoom(long nowms, const FileIdentity& request, ErrorReport* report) {
  for (const auto& claim : claims_) {
    if (claim->closing) return;
  }
  for (auto& claim : claims_) {
    if (claim->stuck || nowms - claim->changedms < hold_.quiet_ms) continue;
    claim->closing = true;
    report->File(claim->name.c_str(),
                 "finished before its " + Seconds(hold_.window_ms) + " window, to make room for " +
                     "a newer request file (" + std::to_string(claims_.size()) +
                     " claims held); what a writer still holding it adds is lost");
    return;
  }
  Log(names_.request, "waits: every claimed name is held", request,
      "it is claimed once one is free", report);
}

bool ClaimedFile::ClaimRequest(ErrorReport* report) {
  const long nowms = NowMs();
  // Spaced after the newest claim still waiting for its writers.
  for (auto it = claims_.rbegin(); it != claims_.rend(); ++it) {
    if ((*it)->stuck) continue;
    if (nowms - (*it)->claimedms < hold_.min_age_ms) return false;
    break;
  }
  const JString request = dir_->Path(names_.request);
  RegularFile file;
  if (!file.Open(request, rules_)) {
    if (file.refusal() != FileRefusal::kNotFound) Refused(names_.request, -1, file, report);
    return false;
  }
  // An empty file is most likely one a web-site writer has just created
  // and not yet written to; it is left to that writer.
  if (file.size() == 0) return false;
  bool leftover = false;
  const int slot = FreeSlot(&leftover, report);
  // The lines of a file found at a claimed name go first.
  if (leftover) return false;
  if (slot < 0) {
    MakeRoom(nowms, file.identity(), report);
    return false;
  }
  std::unique_ptr<Claim> claim(new Claim(slot, ClaimedName(slot), ProgressName(slot)));
  // A progress file without its claimed file is left from one that went.
  DropProgress(claim->progress);
  const JString claimed = dir_->Path(claim->name);
  if (Fs().Rename(request.text(), claimed.text()) != 0) {
    Log(names_.request, Describe(IoResult::FromErrno(IoOp::kClaim, names_.request)),
        file.identity(), "left for a later call", report);
    return false;
  }
  // The name may have been swapped between the open and the rename; then
  // what got claimed is a leftover, looked at when its name next is.
  if (!AtSameFile(claimed, file.identity(), false)) return false;
  claim->file = std::move(file);
  claim->order = nextorder_++;
  claim->id = ++nextid_;
  claim->claimedms = claim->changedms = nowms;
  claim->sizeseen = claim->file.size();
  QuietLeaseSignal(claim->file.fd());
  claims_.push_back(std::move(claim));
  return true;
}

bool ClaimedFile::Held(const Claim& claim) const {
  return claim.file.is_open() && AtSameFile(dir_->Path(claim.name), claim.file.identity(), false);
}

bool ClaimedFile::Settled(Claim* claim, long nowms, ErrorReport* report) {
  if (claim->closing) return true;
  // A read lease is granted only while nobody has the file open for
  // writing, and it needs the file's owner or CAP_LEASE. Given back at
  // once: only an open of the claimed name for writing could break it,
  // and the web site never opens that name.
  const int fd = claim->file.fd();
  if (Fs().Lease(fd, F_RDLCK) == 0) {
    Fs().Lease(fd, F_UNLCK);
    // A writer may have written and closed since the last look.
    if (claim->file.Refresh() && claim->file.size() == claim->sizeseen) return true;
    if (claim->file.size() != claim->sizeseen) {
      claim->sizeseen = claim->file.size();
      claim->changedms = nowms;
    }
    return false;
  }
  // A writer holds it (EAGAIN), or no lease can be had: time tells.
  const bool writer = errno == EAGAIN;
  if (nowms - claim->changedms < hold_.window_ms) return false;
  if (!claim->file.Refresh() || claim->file.size() != claim->sizeseen) {
    claim->sizeseen = claim->file.size();
    claim->changedms = nowms;
    return false;
  }
  if (writer) {
    Log(claim->name,
        "still open for writing " + Seconds(hold_.window_ms) + " after its last change",
        claim->file.identity(), "removed; what its writer adds from now on is lost", report);
  }
  return true;
}

ClaimedFile::Turn ClaimedFile::Advance(Claim* claim, RequestHandler* handler, ErrorReport* report) {
  // The web site removed or replaced it: whatever lies there now is
  // another file.
  if (!Held(*claim)) {
    DropProgress(claim->progress);
    return Turn::kGone;
  }
  if (!claim->file.Refresh()) {
    Refused(claim->name, claim->slot, claim->file, report);
    return Turn::kGone;
  }
  const long nowms = NowMs();
  if (claim->file.size() != claim->sizeseen) {
    claim->sizeseen = claim->file.size();
    claim->changedms = nowms;
  }
  const off_t callstart = claim->offset;
  const int linesatstart = claim->lines;
  const bool emptyatstart = claim->afterempty;
  const int linesbefore = reader_.lines();
  reader_.ClearHanded();
  RequestReader::Pass pass =
      reader_.Apply(&claim->file, claim->name.c_str(), claim, handler, false, report);
  bool done = false;
  if (pass == RequestReader::Pass::kEnd && Settled(claim, NowMs(), report)) {
    pass = reader_.Apply(&claim->file, claim->name.c_str(), claim, handler, true, report);
    done = pass == RequestReader::Pass::kEnd && claim->offset >= claim->file.size();
  }
  bool kept = true;
  if (claim->offset != callstart) {
    const off_t upto = handler->Settle(callstart, claim->offset);
    if (upto < claim->offset) {
      // Applied again by a later call, from the first line not kept.
      claim->offset = upto;
      claim->lines = linesatstart;
      claim->afterempty = emptyatstart;
      for (const auto& h : reader_.handed()) {
        if (h.first == upto) {
          claim->lines = h.second;
          claim->afterempty = false;
        }
      }
      claim->scanned = -1;
      done = false;
      kept = false;
    }
  }
  if (done && Finished(claim, report)) return Turn::kGone;
  // Empty lines change nothing: a restart may skip them again, so a call
  // that met only them syncs no progress, once the claim's place is kept.
  const bool met = reader_.lines() != linesbefore || done || !claim->progressed;
  if (claim->offset != claim->saved && met) SaveProgress(claim, report);
  if (!kept || pass != RequestReader::Pass::kEnd) return Turn::kStop;
  // Read again only once the file grows.
  if (claim->offset >= claim->file.size()) {
    claim->window.clear();
    claim->windowstart = 0;
  }
  return Turn::kNext;
}

void ClaimedFile::Run(RequestHandler* handler, ErrorReport* report) {
  reader_.Start(NowMs(), hold_.call_ms);
  // The other claimed names are looked at only when a free one is needed:
  // only a former run leaves claims this one does not hold, and it leaves
  // the first name in use far more often than the others.
  if (!pickedup_) {
    PickUpLeftovers(report);
    pickedup_ = true;
  } else if (!SlotHeld(0)) {
    struct stat st;
    if (Fs().LStat(dir_->Path(ClaimedName(0)).text(), &st) == 0) OpenLeftover(0, report);
  }
  // Oldest first; one whose lines wait holds up the newer ones, so that
  // lines are applied in the order they were written. A claim done with
  // leaves the rest of the budget to the next one.
  for (size_t i = 0; i < claims_.size();) {
    if (reader_.OverBudget()) return;
    const Turn turn = Advance(claims_[i].get(), handler, report);
    if (turn == Turn::kStop) return;
    if (turn == Turn::kGone) {
      claims_.erase(claims_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  if (reader_.OverBudget() || !ClaimRequest(report)) return;
  if (Advance(claims_.back().get(), handler, report) == Turn::kGone) claims_.pop_back();
}

bool ClaimedFile::Finished(Claim* claim, ErrorReport* report) {
  // The claimed file first: a progress file without it is known stale,
  // while a claimed file without its progress would be applied again.
  const IoResult removed = RemoveName(*dir_, claim->name);
  if (removed.ok()) {
    DropProgress(claim->progress);
    return true;
  }
  claim->stuck = true;
  Log(claim->name, Describe(removed), claim->file.identity(),
      "its progress is kept, so none of its lines is applied again", report);
  return false;
}

// "<dev> <ino> <offset> <lines> <after an empty line> <order>\n"; a
// progress file of an older version ends before the order.
void ClaimedFile::SaveProgress(Claim* claim, ErrorReport* report) {
  char text[160];
  const FileIdentity& id = claim->file.identity();
  const int n = snprintf(text, sizeof text, "%" PRIuMAX " %" PRIuMAX " %" PRIdMAX " %d %d %lld\n",
                         static_cast<uintmax_t>(id.dev), static_cast<uintmax_t>(id.ino),
                         static_cast<intmax_t>(claim->offset), claim->lines,
                         claim->afterempty ? 1 : 0, claim->order);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return;
  const IoResult saved = WriteServerFile(*dir_, claim->progress, text, n);
  if (!saved) {
    report->OutOfSpace(saved, "a restart applies its lines again");
    return;
  }
  claim->saved = claim->offset;
  claim->progressed = true;
}

void ClaimedFile::LoadProgress(Claim* claim) {
  TStream stream;
  if (stream.LoadRegularFileWhole(dir_->Path(claim->progress)) != 0 || stream.Size > 159) return;
  char text[160];
  memcpy(text, stream.buf.text(), static_cast<size_t>(stream.Size));
  text[stream.Size] = 0;
  uintmax_t dev = 0, ino = 0;
  intmax_t offset = 0;
  int lines = 0, afterempty = 0;
  long long order = 0;
  const int fields = sscanf(text, "%" SCNuMAX " %" SCNuMAX " %" SCNdMAX " %d %d %lld", &dev, &ino,
                            &offset, &lines, &afterempty, &order);
  if (fields < 5) return;
  // Another file under the same name starts from its beginning.
  const FileIdentity& id = claim->file.identity();
  if (dev != static_cast<uintmax_t>(id.dev) || ino != static_cast<uintmax_t>(id.ino) ||
      offset < 0 || offset > static_cast<intmax_t>(id.size) || lines < 0 || order < 0) {
    return;
  }
  claim->offset = static_cast<off_t>(offset);
  claim->saved = claim->offset;
  claim->progressed = true;
  claim->lines = lines;
  claim->afterempty = afterempty != 0;
  claim->loadedorder = fields == 6 ? order : 0;
}

void ClaimedFile::DropProgress(const std::string& progress) {
  const JString path = dir_->Path(progress);
  if (!Fs().Exists(path.text())) return;
  Fs().Unlink(path.text());
  SyncDirectoryOf(path.text());
}

// ---- the bulk import -----------------------------------------------------

void ClaimedFile::Forget() {
  file_.Close();
  current_ = nullptr;
}

IoResult ClaimedFile::Remove() {
  if (!current_) return IoResult::Failed(IoOp::kRemove, std::string(), 0);
  return RemoveName(*dir_, current_);
}

IoResult ClaimedFile::Rewrite(const std::string& bytes) {
  if (!current_) return IoResult::Failed(IoOp::kWrite, std::string(), 0);
  return WriteServerFile(*dir_, current_, bytes.data(), static_cast<long>(bytes.size()));
}

bool ClaimedFile::ApplyWhole(const WholeFileHandler& handler) {
  JString bytes;
  if (!file_.ReadWhole(&bytes)) return false;
  ByteCursor in(bytes);
  int number = 0;
  const char* base = bytes.text();
  for (;;) {
    const off_t start = in.data() - base;
    std::string_view line;
    if (!GetLine(&in, &line) || line.empty()) break;
    number++;
    const ClaimedLine claimed{ByteCursor(line), number, start, in.data() - base, current_, 0};
    if (handler.Apply(claimed) == LineOutcome::kLater) break;
  }
  return true;
}

bool ClaimedFile::Whole(const char* rel, const WholeFileHandler& handler, ErrorReport* report) {
  current_ = rel;
  if (!ApplyWhole(handler)) {
    Refused(rel, -1, file_, report);
    return false;
  }
  return handler.Finish(true);
}

void ClaimedFile::RunWhole(bool readonly, const WholeFileHandler& handler, ErrorReport* report) {
  Forget();
  const JString claimed = dir_->Path(names_.claimed);
  const bool leftover = Fs().Exists(claimed.text());
  const ResumeAt at = handler.Resume(leftover);
  if (at == ResumeAt::kStop) return;
  if (leftover) {
    bool done = false;
    current_ = names_.claimed;
    if (at == ResumeAt::kApplied) {
      done = handler.Finish(false);
    } else if (!file_.Open(claimed, rules_)) {
      Refused(names_.claimed, -1, file_, report);
    } else {
      done = Whole(names_.claimed, handler, report);
    }
    Forget();
    // A new file waits until the lines before it are in.
    if (!done) return;
  }
  const JString request = dir_->Path(names_.request);
  RegularFile file;
  if (!file.Open(request, rules_)) {
    if (file.refusal() != FileRefusal::kNotFound) {
      Refused(names_.request, -1, file, report);
    }
    return;
  }
  if (readonly) {
    file_ = std::move(file);
    Whole(names_.request, handler, report);
    Forget();
    return;
  }
  if (Fs().Rename(request.text(), claimed.text()) != 0) return;
  if (!AtSameFile(claimed, file.identity(), rules_.follow_symlinks)) return;
  file_ = std::move(file);
  Whole(names_.claimed, handler, report);
  Forget();
}

}  // namespace accountstore::internal
