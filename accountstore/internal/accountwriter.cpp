/*
 * Puts whole-file saves through a queue to one thread, which runs rounds. Put, PutNames and Group
 * leave work under mu_ and wake Run. A round writes the queued files first, then settles the
 * groups whose files are in place, then names.txt. Each of the three lets mu_ go for its I/O and
 * looks at the shared state again afterwards. Failures stay in memory behind one shared backoff,
 * and their notes wait until a call on the game thread logs them. Where both locks are needed,
 * journalmu_ is taken before mu_.
 */
#include "accountstore/internal/accountwriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/atomicbatch.h"

namespace accountstore::internal {

using coreclasses::internal::AtomicFileBatch;

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds FIRST_RETRY(50);
// With the default first delay the waits run 50, 100, 200, 400, 800, 1600, 3200 and then 5000 ms,
// since 6400 would pass this cap.
const std::chrono::milliseconds LAST_RETRY(5000);

// How the log names path: below dir when it is.
std::string LogName(const std::string& dir, const std::string& path) {
  // Plain prefix match on the text: with dir "/srv/a/", the path "/srv/a/x" is logged as "x". An
  // empty dir or a path elsewhere leaves the path whole.
  const size_t n = dir.size();
  return n > 0 && path.compare(0, n, dir) == 0 ? path.substr(n) : path;
}

}  // namespace

AccountWriter::AccountWriter(const StoreDir* dir, size_t limit)
    : dir_(dir), queue_(limit), first_(FIRST_RETRY), backoff_(FIRST_RETRY) {}

AccountWriter::~AccountWriter() { Stop(); }

bool AccountWriter::Start() {
  if (running()) return true;
  // Read here once: reading the umask changes it for the process.
  umask_ = umask(0);
  // Puts back the mask that the call above cleared. umask_ is set before the thread exists, so
  // FinalModeOf can read it there without a lock.
  umask(umask_);
  return thread_.Start([this] { Run(); });
}

void AccountWriter::Stop() {
  if (!running()) return;
  // Ended before mu_ is taken here: Run needs that lock again after each write before it can see
  // that it should stop.
  thread_.Stop();
  MutexLock lock(&mu_);
  flush_ = false;
  queue_.Clear();
  groups_.clear();
  fences_.clear();
  held_.clear();
  journal_.Clear();
  rewrite_.Clear();
  // The two counts go back together; a difference between them would mean a save still owed.
  namesasked_ = 0;
  nameswritten_ = 0;
  namesfailing_ = false;
  namesfailure_.Clear();
  namesbytes_ = 0;
  if (names_.stop) names_.stop();
  notes_.clear();
  // first_ survives a stop, so a delay set by SetRetryDelay also holds for the next Start.
  backoff_ = first_;
}

// Affects the next failure; a wait already fixed in retry_ runs out as it was set. A first delay
// above LAST_RETRY is used as given and does not grow.
void AccountWriter::SetRetryDelay(std::chrono::milliseconds first) {
  MutexLock lock(&mu_);
  first_ = first;
  backoff_ = first;
}

bool AccountWriter::Put(const std::string& path, std::string bytes, const FileMode& mode) {
  const std::string name = LogName(dir_->path(), path);
  WriteQueue::Bytes copy = std::make_shared<const std::string>(std::move(bytes));
  ErrorReport report;
  MutexLock lock(&mu_);
  ReportLocked(&report);
  // Held bytes bypass the queue and its limit, and a later Put for the same path replaces them, so
  // just the last save made behind the fence survives.
  if (fences_.count(path) > 0) {
    held_[path] = Held{name, std::move(copy), mode};
    return true;
  }
  if (!queue_.Put(path, name, std::move(copy), mode)) {
    Refused(name, &report);
    return false;
  }
  // A save was taken, so the next refusal is worth a log line again.
  fullreported_ = false;
  lock.Unlock();
  thread_.Wake();
  return true;
}

bool AccountWriter::PutNames() {
  ErrorReport report;
  MutexLock lock(&mu_);
  ReportLocked(&report);
  // namesbytes_ is 0 until a text has been built, so the first save is not refused. Later, with a
  // limit of 64 MiB, 63 MiB queued and a last text of 2 MiB, the sum of 65 refuses it.
  if (namesbytes_ > 0 && queue_.bytes() + namesbytes_ > queue_.limit()) {
    Refused(NAMES_FILE, &report);
    return false;
  }
  namesasked_++;
  // A new save is tried at once, failure or not.
  namesfailing_ = false;
  lock.Unlock();
  thread_.Wake();
  return true;
}

WriteQueue::Bytes AccountWriter::Newest(const std::string& path) {
  if (!running()) return nullptr;
  MutexLock lock(&mu_);
  const auto held = held_.find(path);
  // Held bytes were put after the fence went up, so they are newer than what the queue has for the
  // same path.
  return held != held_.end() ? held->second.bytes : queue_.Newest(path);
}

void AccountWriter::Fence(const std::string& path) {
  MutexLock lock(&mu_);
  fences_[path]++;
}

bool AccountWriter::Fenced(const std::string& path) {
  MutexLock lock(&mu_);
  return fences_.count(path) > 0;
}

bool AccountWriter::AnyFenced() {
  MutexLock lock(&mu_);
  return !fences_.empty();
}

void AccountWriter::Unfence(const std::string& path) {
  MutexLock lock(&mu_);
  const auto fence = fences_.find(path);
  // With two fences on a path the first call leaves the count at 1 and returns; the second reaches
  // 0 and releases the held bytes. A path without a fence is ignored.
  if (fence == fences_.end() || --fence->second > 0) return;
  fences_.erase(fence);
  const auto held = held_.find(path);
  if (held == held_.end()) return;
  // Past the bound rather than lost: the host was told it is saved.
  queue_.Put(path, held->second.name, held->second.bytes, held->second.mode, true);
  held_.erase(held);
  lock.Unlock();
  thread_.Wake();
}

bool AccountWriter::Flush() {
  if (!running()) return true;
  ErrorReport report;
  MutexLock lock(&mu_);
  // The marks limit the wait to work handed over before this call; a failed list rewrite has no
  // mark and is waited for whenever it stands.
  const uint64_t mark = queue_.next();
  const uint64_t groupmark = nextgroup_;
  const uint64_t namesmark = namesasked_;
  const auto waiting = [&]() {
    mu_.AssertHeld();
    return queue_.HoldsBefore(mark) || (!groups_.empty() && groups_.front().id < groupmark) ||
           rewrite_.failed() || nameswritten_ < namesmark;
  };
  // A round that started after this call tried everything.
  const uint64_t round = started_ + 1;
  if (waiting()) {
    flush_ = true;
    thread_.Wake();
    while (waiting() && ended_ < round) done_.Wait();
  }
  ReportLocked(&report);
  return !waiting();
}

// Put the files first: a path that is not in the queue counts as in place, so a group handed over
// too early could have its records appended before its files are written.
uint64_t AccountWriter::Group(std::vector<std::string> paths,
                              std::shared_ptr<const ListChanges> changes) {
  MutexLock lock(&mu_);
  const uint64_t id = nextgroup_++;
  groups_.push_back(WriteGroup{id, std::move(paths), std::move(changes)});
  lock.Unlock();
  thread_.Wake();
  return id;
}

bool AccountWriter::GroupsDurable() {
  if (!running()) return true;
  MutexLock lock(&mu_);
  return groups_.empty();
}

bool AccountWriter::HoldsRecords() {
  if (!running()) return false;
  MutexLock lock(&mu_);
  for (const WriteGroup& group : groups_) {
    if (group.changes) return true;
  }
  return false;
}

std::vector<std::string> AccountWriter::QueuedPaths() {
  std::vector<std::string> paths;
  MutexLock lock(&mu_);
  for (const WriteQueue::Item& item : queue_.Take(true)) paths.push_back(item.path);
  // A path queued before its fence and saved again behind it is listed twice.
  for (const auto& held : held_) paths.push_back(held.first);
  return paths;
}

void AccountWriter::SetJournal(Commit append) { append_ = std::move(append); }

void AccountWriter::ListSaved() {
  {
    MutexLock lock(&mu_);
    // Only the records go. The groups stay queued, because GroupsDurable must still wait for their
    // files.
    for (WriteGroup& group : groups_) group.changes.reset();
    journal_.Clear();
    rewrite_.Clear();
  }
  thread_.Wake();
}

void AccountWriter::ForgetGroups() {
  // Waits for an append under way to end, so the groups that SettleGroups counted are not dropped
  // while it works on them.
  MutexLock journal(&journalmu_);
  MutexLock lock(&mu_);
  groups_.clear();
  journal_.Clear();
  rewrite_.Clear();
}

void AccountWriter::Report(ErrorReport* report) {
  if (!running()) return;
  MutexLock lock(&mu_);
  ReportLocked(report);
}

void AccountWriter::ReportLocked(ErrorReport* report) {
  for (const IoResult& note : notes_) {
    report->File(note.file.c_str(), note.ok()
                                        ? std::string("written after all")
                                        : Describe(note) + "; kept in memory and tried again");
  }
  notes_.clear();
}

void AccountWriter::Refused(const std::string& name, ErrorReport* report) {
  if (fullreported_) return;
  fullreported_ = true;
  report->File(name.c_str(), "not saved: the writer's queue holds " +
                                 std::to_string(queue_.bytes()) +
                                 " bytes that cannot be written yet");
}

// A round without failures does not move retry_, so once that time has passed this stays true
// until the next failure.
bool AccountWriter::RetryDue() const { return flush_ || Clock::now() >= retry_; }

bool AccountWriter::FilesDue() const {
  // Fresh files do not wait for the backoff; only those that failed before do.
  return queue_.fresh() > 0 || (!queue_.empty() && RetryDue());
}

bool AccountWriter::GroupsDue() const {
  return (ReadyGroups() > 0 && (!journal_.failed() || RetryDue())) ||
         (rewrite_.failed() && RetryDue());
}

bool AccountWriter::NamesDue() const {
  return nameswritten_ < namesasked_ && (!namesfailing_ || RetryDue());
}

bool AccountWriter::Holding() const {
  return !queue_.empty() || !groups_.empty() || rewrite_.failed() || nameswritten_ < namesasked_;
}

void AccountWriter::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    if (Holding()) {
      // A wait that ends at retry_ leaves this loop too, and the Due check below decides whether
      // there is a round to run.
      while (!thread_.stopping() && !Due() && thread_.WaitUntil(retry_)) {
      }
    } else {
      while (!thread_.stopping() && !Due()) thread_.Wait();
    }
    if (thread_.stopping()) return;
    if (!Due()) continue;
    // Read before flush_ is cleared, or the flush's demand to try failed files now would be lost.
    // A flush that arrives during the round sets flush_ again for the next one.
    const bool retry = RetryDue();
    flush_ = false;
    started_++;
    bool failed = false;
    if (queue_.fresh() > 0 || (!queue_.empty() && retry)) {
      const std::vector<WriteQueue::Item> items = queue_.Take(retry);
      // Put may queue newer bytes for the same path during the write. The results are therefore
      // handed to the queue item by item, which settles what each one still means.
      lock.Unlock();
      const std::vector<IoResult> results = Write(items);
      lock.Lock();
      for (size_t i = 0; i < items.size(); i++) {
        if (results[i].ok()) {
          if (queue_.Written(items[i])) notes_.push_back(results[i].Named(items[i].name));
          continue;
        }
        failed = true;
        if (queue_.Failed(items[i], results[i].error)) {
          notes_.push_back(results[i].Named(items[i].name));
        }
      }
    }
    // Comes after the files, so a group whose last file has just landed is settled in this same
    // round.
    if (!SettleGroups(retry)) failed = true;
    if (!WriteNames(retry)) failed = true;
    Delay(failed);
    ended_++;
    done_.SignalAll();
  }
}

// Stops at the first group with a file still queued, which keeps the records in order: if group 2
// of 3 is waiting the result is 1, even when group 3 has its files.
size_t AccountWriter::ReadyGroups() const {
  size_t n = 0;
  for (const WriteGroup& group : groups_) {
    for (const std::string& path : group.paths) {
      if (queue_.Newest(path)) return n;
    }
    n++;
  }
  return n;
}

bool AccountWriter::SettleGroups(bool retry) {
  const bool rewrite = rewrite_.failed() && retry;
  if (ReadyGroups() == 0 && !rewrite) return true;
  // True means that this round met no failure here, not that the records are in; they wait for the
  // retry.
  if (journal_.failed() && !retry) return true;
  // The journal lock comes first; a list save may take the records
  // meanwhile, so the groups are looked at again under both.
  mu_.Unlock();
  MutexLock journal(&journalmu_);
  mu_.Lock();
  const size_t ready = ReadyGroups();
  if (ready == 0 && !rewrite) return true;
  // The groups stay while the lock is let go: the game thread only adds
  // groups, and takes records out only holding the journal lock.
  std::vector<std::shared_ptr<const ListChanges>> changes;
  for (size_t i = 0; i < ready; i++) {
    if (groups_[i].changes) changes.push_back(groups_[i].changes);
  }
  // Ids rise from 1, so 0 lets no group go. Groups added during the append have higher ids than
  // this and stay for a later round.
  const uint64_t last = ready > 0 ? groups_[ready - 1].id : 0;
  IoResult appended = IoResult::Done();
  IoResult rewritten = IoResult::Done();
  // Groups without records, such as those ListSaved has emptied, are let go without touching the
  // journal.
  if (!changes.empty() || rewrite) {
    mu_.Unlock();
    // An append that wrote nothing sets no errno.
    errno = 0;
    appended = append_ ? append_(changes, &rewritten)
                       : IoResult::Failed(IoOp::kWrite, LIST_JOURNAL_FILE, 0);
    mu_.Lock();
  }
  const std::string file = appended.file.empty() ? LIST_JOURNAL_FILE : appended.file;
  if (!appended.ok()) {
    if (journal_.Changed(appended.Named(file))) notes_.push_back(journal_.last());
    return false;
  }
  // Taken before Changed overwrites the last result: the note of success has to name the file
  // whose failure was logged.
  const std::string failed = journal_.last().file;
  if (journal_.Changed(appended) && !changes.empty()) {
    notes_.push_back(appended.Named(failed));
  }
  while (!groups_.empty() && groups_.front().id <= last) groups_.pop_front();
  // The records are in; a list that could not be rewritten from them
  // leaves the journal as it is, and is tried again.
  if (!rewrite && rewritten.ok()) return true;
  if (rewrite_.Changed(rewritten.Named(ACCOUNT_LIST_FILE))) notes_.push_back(rewrite_.last());
  return rewritten.ok();
}

bool AccountWriter::WriteNames(bool retry) {
  if (!names_.write) return true;
  if (nameswritten_ >= namesasked_ || (namesfailing_ && !retry)) {
    // The idle work runs without mu_, so the game thread can go on queueing meanwhile.
    mu_.Unlock();
    names_.idle();
    mu_.Lock();
    return true;
  }
  // Fixed before the lock goes. If 5 saves were asked for and a sixth comes during the write,
  // nameswritten_ becomes 5 and another write is due; saves 3 to 5 waiting together cost one
  // write.
  const uint64_t asked = namesasked_;
  mu_.Unlock();
  size_t bytes = 0;
  const IoResult written = names_.write(*dir_, FinalModeOf(PUBLIC_FILE_MODE).bits, &bytes);
  mu_.Lock();
  namesbytes_ = bytes;
  // Told apart by errno alone: its two files make one save.
  if (namesfailure_.Changed(written.Named(NAMES_FILE))) {
    notes_.push_back(written.ok() ? written.Named(NAMES_FILE) : written);
  }
  if (written.ok()) {
    nameswritten_ = asked;
    return true;
  }
  // Asked again meanwhile: tried at once.
  if (namesasked_ == asked) namesfailing_ = true;
  return false;
}

// For the results ENOSPC, ENOSPC, done, done on one file, the first and third are news, so
// repeated retries do not fill the log.
bool AccountWriter::FailureRecord::Changed(const IoResult& result) {
  const bool news = result.ok()
                        ? failed()
                        : !failed() || result.error != last_.error || result.file != last_.file;
  last_ = result;
  return news;
}

void AccountWriter::Delay(bool failed) {
  if (!failed) {
    backoff_ = first_;
    return;
  }
  // The wait uses the current backoff and only then doubles it, so the first failure waits first_
  // itself.
  retry_ = Clock::now() + backoff_;
  if (backoff_ < LAST_RETRY) backoff_ = backoff_ * 2 < LAST_RETRY ? backoff_ * 2 : LAST_RETRY;
}

std::vector<IoResult> AccountWriter::Write(const std::vector<WriteQueue::Item>& items) const {
  std::vector<IoResult> results(items.size());
  std::vector<size_t> added;
  AtomicFileBatch batch;
  for (size_t i = 0; i < items.size(); i++) {
    const WriteQueue::Item& item = items[i];
    // A write that wrote nothing sets no errno.
    errno = 0;
    results[i] = batch.Add(item.path.c_str(), item.bytes->data(),
                           static_cast<long>(item.bytes->size()), FinalModeOf(item.mode));
    if (results[i].ok()) added.push_back(i);
  }
  const std::vector<IoResult> committed = batch.CommitEach();
  // Only items that Add accepted are committed, so the indexes differ: if item 1 of 0, 1, 2
  // failed, added is {0, 2} and committed[1] belongs to results[2], while results[1] keeps its own
  // failure.
  for (size_t j = 0; j < added.size(); j++) results[added[j]] = committed[j];
  return results;
}

// The text is built before the filename is looked at, so an account that cannot be stored gives
// kUnstorable even with an empty name. Through the queue, kSaved means the bytes were accepted,
// not that they are on disk; a later write failure shows only in the log.
SaveOutcome SaveAccountText(AccountWriter* writer, TTempAccount* account, const JString& filename) {
  if (!account) return SaveOutcome::kUnstorable;
  std::string text;
  if (!AppendAccountText(*account, &text)) return SaveOutcome::kUnstorable;
  if (filename.length() == 0) return SaveOutcome::kWriteFailed;
  const FileMode mode = writer ? PasswordFileMode(writer->dir().path()) : PasswordFileMode();
  if (writer && writer->queueing()) {
    return writer->Put(filename.text(), std::move(text), mode) ? SaveOutcome::kSaved
                                                               : SaveOutcome::kWriteFailed;
  }
  return WriteFileAtomically(filename.text(), text.data(), static_cast<long>(text.size()), mode)
             ? SaveOutcome::kSaved
             : SaveOutcome::kWriteFailed;
}

}  // namespace accountstore::internal
