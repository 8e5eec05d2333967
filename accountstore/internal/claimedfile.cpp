#include "accountstore/internal/claimedfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/limits.h"
#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

namespace {

long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The file's own fault: it will never be read, so a claimed one goes.
bool FileIsAtFault(const RegularFile& file) {
  switch (file.refusal()) {
    case FileRefusal::kSymlink:
    case FileRefusal::kNotRegular:
    case FileRefusal::kLinkedElsewhere:
    case FileRefusal::kTooLarge:
      return true;
    case FileRefusal::kOpenFailed:
      return file.error() == EACCES || file.error() == EPERM || file.error() == ELOOP;
    default:
      return false;
  }
}

std::string RefusalLine(const RegularFile& file, off_t limit) {
  std::string text = RefusalText(file.refusal());
  if (file.refusal() == FileRefusal::kTooLarge) {
    text += " (over " + std::to_string(static_cast<long long>(limit)) + " bytes)";
  }
  if (file.error() != 0) text += std::string(" (") + strerror(file.error()) + ")";
  return text;
}

// Whatever lies at path: a symlink is unlinked, not followed; an empty
// directory goes too.
bool RemoveName(const JString& path) {
  if (unlink(path.text()) != 0 && errno != ENOENT) {
    if ((errno != EISDIR && errno != EPERM) || rmdir(path.text()) != 0) return false;
  }
  SyncDirectoryOf(path.text());
  return true;
}

bool AtSameFile(const JString& path, const FileIdentity& id, bool follow) {
  struct stat st;
  const int got = follow ? stat(path.text(), &st) : lstat(path.text(), &st);
  return got == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

}  // namespace

ClaimedFile::ClaimedFile(const Names& names, const FileRules& rules, bool requests)
    : names_(names), rules_(rules), requests_(requests) {}

ClaimedFile ClaimedFile::Requests(const Names& names) {
  FileRules rules;
  rules.follow_symlinks = false;
  rules.single_link = true;
  rules.max_size = REQUEST_FILE_LIMIT;
  return ClaimedFile(names, rules, true);
}

ClaimedFile ClaimedFile::OwnFile(const char* request, const char* claimed) {
  FileRules rules;
  rules.max_size = STREAM_WHOLE_LIMIT;
  return ClaimedFile(Names{request, claimed, nullptr}, rules, false);
}

void ClaimedFile::Forget() {
  file_.Close();
  current_ = nullptr;
  offset_ = 0;
  lines_ = 0;
  afterempty_ = false;
  saved_ = 0;
  sizeseen_ = -1;
  window_.clear();
  windowstart_ = 0;
}

void ClaimedFile::Refused(const char* rel, const RegularFile& file, LoggedRefusal* logged,
                          bool claimed, ErrorReport* report) {
  const bool removed = requests_ && claimed && FileIsAtFault(file) && RemoveName(ServerPath(rel));
  if (removed && names_.progress) DropProgress();
  if (logged->any && logged->why == file.refusal() && logged->id.SameAs(file.identity())) return;
  logged->any = true;
  logged->why = file.refusal();
  logged->id = file.identity();
  const char* after = removed     ? "; removed"
                      : requests_ ? "; left for a later call"
                                  : "; left alone";
  report->File(rel, RefusalLine(file, rules_.max_size) + after);
}

bool ClaimedFile::Held() const {
  return file_.is_open() && current_ &&
         AtSameFile(ServerPath(current_), file_.identity(), rules_.follow_symlinks);
}

// ---- web requests --------------------------------------------------------

bool ClaimedFile::OpenLeftover(ErrorReport* report, bool* blocked) {
  *blocked = false;
  const JString claimed = ServerPath(names_.claimed);
  struct stat st;
  if (lstat(claimed.text(), &st) != 0) {
    *blocked = errno != ENOENT;
    return false;
  }
  if (!file_.Open(claimed, rules_)) {
    Refused(names_.claimed, file_, &loggedclaimed_, true, report);
    *blocked = lstat(claimed.text(), &st) == 0;
    return false;
  }
  current_ = names_.claimed;
  if (names_.progress) LoadProgress();
  claimedms_ = changedms_ = NowMs();
  sizeseen_ = file_.size();
  return true;
}

bool ClaimedFile::Claim(ErrorReport* report) {
  const JString request = ServerPath(names_.request);
  RegularFile file;
  if (!file.Open(request, rules_)) {
    if (file.refusal() != FileRefusal::kNotFound) {
      Refused(names_.request, file, &loggedrequest_, false, report);
    }
    return false;
  }
  // An empty file is most likely one a web-site writer has just created
  // and not yet written to; it is left to that writer.
  if (requests_ && file.size() == 0) return false;
  // A progress file without its claimed file is left from one that went.
  if (names_.progress) DropProgress();
  const JString claimed = ServerPath(names_.claimed);
  if (rename(request.text(), claimed.text()) != 0) return false;
  // The name may have been swapped between the open and the rename; then
  // what got claimed is looked at as a leftover by the next call.
  if (!AtSameFile(claimed, file.identity(), rules_.follow_symlinks)) return false;
  file_ = std::move(file);
  current_ = names_.claimed;
  claimedms_ = changedms_ = NowMs();
  sizeseen_ = file_.size();
  return true;
}

bool ClaimedFile::OpenNext(ErrorReport* report) {
  bool blocked = false;
  if (OpenLeftover(report, &blocked)) return true;
  // Left by a kill between the removal of its claimed file and its own.
  if (!blocked && !lookedforstale_ && names_.progress) DropProgress();
  lookedforstale_ = true;
  // The lines of a leftover go first; a new claim waits behind them.
  return !blocked && Claim(report);
}

bool ClaimedFile::Settled(long nowms) {
  // A read lease is granted only while nobody has the file open for
  // writing, and it needs the file's owner or CAP_LEASE; where it cannot be
  // had, time tells. Given back at once: only an open of the claimed name
  // for writing could break it, and the web site never opens that name.
  // An open for writing in that moment would tell the holder with SIGIO,
  // which ends a process that does not handle it: a signal that is
  // ignored unless handled tells instead.
  fcntl(file_.fd(), F_SETSIG, SIGWINCH);
  if (fcntl(file_.fd(), F_SETLEASE, F_RDLCK) == 0) {
    fcntl(file_.fd(), F_SETLEASE, F_UNLCK);
    // A writer may have written and closed since the last look.
    if (file_.Refresh() && file_.size() == sizeseen_) return true;
    if (file_.size() != sizeseen_) {
      sizeseen_ = file_.size();
      changedms_ = nowms;
    }
    return false;
  }
  return nowms - changedms_ >= CLAIM_QUIET_MS && nowms - claimedms_ >= CLAIM_MIN_AGE_MS;
}

bool ClaimedFile::OverBudget() const {
  if (handedcall_ >= IMPORT_CALL_LINES) return true;
  return handedcall_ >= IMPORT_CALL_MIN_LINES && NowMs() - startms_ >= IMPORT_CALL_MS;
}

bool ClaimedFile::Cut(off_t at, off_t size, ByteCursor* text, off_t* end, bool* toolong) {
  *toolong = false;
  const off_t windowend = windowstart_ + window_.length();
  const bool inside = at >= windowstart_ && at <= windowend;
  const char* lf = nullptr;
  if (inside) {
    lf = static_cast<const char*>(
        memchr(window_.text() + (at - windowstart_), '\n', static_cast<size_t>(windowend - at)));
  }
  if (!lf && (!inside || windowend < size)) {
    window_.clear();
    windowstart_ = at;
    // Room for the longest line and its line feed.
    const off_t len = size - at <= REQUEST_LINE_MAX ? size - at : REQUEST_LINE_MAX + 1;
    if (!file_.AppendTo(&window_, at, len)) return false;
    lf = static_cast<const char*>(memchr(window_.text(), '\n', window_.length()));
  }
  const char* base = window_.text() + (at - windowstart_);
  const off_t filled = windowstart_ + window_.length();
  if (lf) {
    size_t n = static_cast<size_t>(lf - base);
    if (n > 0 && base[n - 1] == '\r') n--;
    *text = ByteCursor(base, n);
    *end = at + (lf - base) + 1;
    return true;
  }
  if (filled >= size && size - at <= REQUEST_LINE_MAX) {
    *text = ByteCursor(base, static_cast<size_t>(size - at));
    *end = -1;
    return true;
  }
  // Longer than any request: only where it ends matters.
  *toolong = true;
  *text = ByteCursor(base, 0);
  for (off_t pos = filled; pos < size;) {
    const off_t len = size - pos < REQUEST_LINE_MAX ? size - pos : REQUEST_LINE_MAX;
    window_.clear();
    windowstart_ = pos;
    if (!file_.AppendTo(&window_, pos, len)) return false;
    lf = static_cast<const char*>(memchr(window_.text(), '\n', window_.length()));
    if (lf) {
      *end = pos + (lf - window_.text()) + 1;
      return true;
    }
    pos += len;
  }
  *end = -1;
  return true;
}

// The reading rule of request files: empty lines are skipped, except that
// one ending at the second-last byte or later ends the reading. A line
// with a zero byte, or longer than any request, is dropped alone.
ClaimedFile::Pass ClaimedFile::ApplyRequests(const LineHandler& apply, bool settled,
                                             ErrorReport* report) {
  const off_t size = file_.size();
  while (true) {
    if (offset_ >= size) return Pass::kEnd;
    if (settled && afterempty_ && size - offset_ <= 1) {
      offset_ = size;
      return Pass::kEnd;
    }
    if (OverBudget()) return Pass::kBudget;
    ByteCursor text(nullptr, 0);
    off_t end = 0;
    bool toolong = false;
    if (!Cut(offset_, size, &text, &end, &toolong)) return Pass::kError;
    if (end < 0) {
      // No line feed yet: the writer may still be at it.
      if (!settled) return Pass::kEnd;
      end = size;
    }
    const int number = lines_ + 1;
    if (toolong || memchr(text.data(), 0, text.size())) {
      report->Line(current_, number,
                   toolong ? "longer than " + std::to_string(REQUEST_LINE_MAX) + " bytes; dropped"
                           : std::string("holds a zero byte; dropped"));
      handedcall_++;
      lines_++;
      offset_ = end;
      afterempty_ = false;
      continue;
    }
    if (text.empty()) {
      lines_++;
      offset_ = end;
      afterempty_ = true;
      if (end >= size - 1) {
        if (settled) offset_ = size;
        return Pass::kEnd;
      }
      continue;
    }
    handed_.emplace_back(offset_, lines_);
    if (apply(ClaimedLine{text, number, offset_, end}) == LineOutcome::kLater) {
      handed_.pop_back();
      return Pass::kLater;
    }
    handedcall_++;
    lines_++;
    offset_ = end;
    afterempty_ = false;
  }
}

void ClaimedFile::FollowDir() {
  const JString dir = ServerFrame->getDir();
  const std::string dirtext(dir.text(), dir.length());
  if (dirtext == dir_) return;
  Forget();
  loggedrequest_ = LoggedRefusal();
  loggedclaimed_ = LoggedRefusal();
  lookedforstale_ = false;
  dir_ = dirtext;
}

void ClaimedFile::Run(const LineHandler& apply, const Settle& settle, ErrorReport* report) {
  FollowDir();
  startms_ = NowMs();
  handedcall_ = 0;
  // A file done with leaves the rest of the budget to the next one.
  for (int file = 0; file < 2; file++) {
    if (!Held()) {
      Forget();
      if (!OpenNext(report)) return;
    }
    if (!file_.Refresh()) {
      Refused(current_, file_, &loggedclaimed_, true, report);
      Forget();
      return;
    }
    const long nowms = NowMs();
    if (file_.size() != sizeseen_) {
      sizeseen_ = file_.size();
      changedms_ = nowms;
    }
    const off_t callstart = offset_;
    const int linesatstart = lines_;
    const bool emptyatstart = afterempty_;
    handed_.clear();
    Pass pass = ApplyRequests(apply, false, report);
    bool done = false;
    if (pass == Pass::kEnd && Settled(NowMs())) {
      pass = ApplyRequests(apply, true, report);
      done = pass == Pass::kEnd && offset_ >= file_.size();
    }
    if (offset_ != callstart) {
      const off_t kept = settle(callstart, offset_);
      if (kept < offset_) {
        // Applied again by a later call, from the first line not kept.
        offset_ = kept;
        lines_ = linesatstart;
        afterempty_ = emptyatstart;
        for (const auto& h : handed_) {
          if (h.first == kept) {
            lines_ = h.second;
            afterempty_ = false;
          }
        }
        done = false;
      }
    }
    if (!done) {
      if (offset_ != saved_) SaveProgress();
      return;
    }
    Finished();
    if (OverBudget()) return;
  }
}

void ClaimedFile::Finished() {
  // The claimed file first: a progress file without it is known stale,
  // while a claimed file without its progress would be applied again.
  RemoveName(ServerPath(names_.claimed));
  if (names_.progress) DropProgress();
  Forget();
}

// "<dev> <ino> <offset> <lines> <after an empty line>\n"
bool ClaimedFile::SaveProgress() {
  char text[128];
  const int n = snprintf(text, sizeof text, "%" PRIuMAX " %" PRIuMAX " %" PRIdMAX " %d %d\n",
                         static_cast<uintmax_t>(file_.identity().dev),
                         static_cast<uintmax_t>(file_.identity().ino),
                         static_cast<intmax_t>(offset_), lines_, afterempty_ ? 1 : 0);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return false;
  if (!WriteFileAtomically(ServerPath(names_.progress).text(), text, n, PASSWORD_FILE_MODE)) {
    return false;
  }
  saved_ = offset_;
  return true;
}

void ClaimedFile::LoadProgress() {
  TStream stream;
  if (stream.LoadRegularFileWhole(ServerPath(names_.progress)) != 0 || stream.Size > 127) return;
  char text[128];
  memcpy(text, stream.buf.text(), static_cast<size_t>(stream.Size));
  text[stream.Size] = 0;
  uintmax_t dev = 0, ino = 0;
  intmax_t offset = 0;
  int lines = 0, afterempty = 0;
  if (sscanf(text, "%" SCNuMAX " %" SCNuMAX " %" SCNdMAX " %d %d", &dev, &ino, &offset, &lines,
             &afterempty) != 5) {
    return;
  }
  // Another file under the same name starts from its beginning.
  if (dev != static_cast<uintmax_t>(file_.identity().dev) ||
      ino != static_cast<uintmax_t>(file_.identity().ino) || offset < 0 ||
      offset > static_cast<intmax_t>(file_.size()) || lines < 0) {
    return;
  }
  offset_ = static_cast<off_t>(offset);
  saved_ = offset_;
  lines_ = lines;
  afterempty_ = afterempty != 0;
}

void ClaimedFile::DropProgress() {
  const JString path = ServerPath(names_.progress);
  if (!PathExists(path)) return;
  unlink(path.text());
  SyncDirectoryOf(path.text());
}

// ---- the bulk import -----------------------------------------------------

bool ClaimedFile::Remove() {
  if (!current_) return false;
  return RemoveName(ServerPath(current_));
}

bool ClaimedFile::Rewrite(const std::string& bytes) {
  if (!current_) return false;
  return WriteFileAtomically(ServerPath(current_).text(), bytes.data(),
                             static_cast<long>(bytes.size()), PASSWORD_FILE_MODE);
}

bool ClaimedFile::ApplyWhole(const LineHandler& apply) {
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
    const ClaimedLine claimed{ByteCursor(line), number, start, in.data() - base};
    if (apply(claimed) == LineOutcome::kLater) break;
  }
  return true;
}

bool ClaimedFile::Whole(const char* rel, const LineHandler& apply, const Finish& finish,
                        ErrorReport* report) {
  current_ = rel;
  if (!ApplyWhole(apply)) {
    Refused(rel, file_, &loggedclaimed_, false, report);
    return false;
  }
  return finish(true);
}

void ClaimedFile::RunWhole(bool readonly, const Resume& resume, const LineHandler& apply,
                           const Finish& finish, ErrorReport* report) {
  Forget();
  const JString claimed = ServerPath(names_.claimed);
  const bool leftover = PathExists(claimed);
  const ResumeAt at = resume(leftover);
  if (at == ResumeAt::kStop) return;
  if (leftover) {
    bool done = false;
    current_ = names_.claimed;
    if (at == ResumeAt::kApplied) {
      done = finish(false);
    } else if (!file_.Open(claimed, rules_)) {
      Refused(names_.claimed, file_, &loggedclaimed_, false, report);
    } else {
      done = Whole(names_.claimed, apply, finish, report);
    }
    Forget();
    // A new file waits until the lines before it are in.
    if (!done) return;
  }
  const JString request = ServerPath(names_.request);
  RegularFile file;
  if (!file.Open(request, rules_)) {
    if (file.refusal() != FileRefusal::kNotFound) {
      Refused(names_.request, file, &loggedrequest_, false, report);
    }
    return;
  }
  if (readonly) {
    file_ = std::move(file);
    Whole(names_.request, apply, finish, report);
    Forget();
    return;
  }
  if (rename(request.text(), claimed.text()) != 0) return;
  if (!AtSameFile(claimed, file.identity(), rules_.follow_symlinks)) return;
  file_ = std::move(file);
  Whole(names_.claimed, apply, finish, report);
  Forget();
}

}  // namespace accountstore::internal
