// The background writer of the store: the game thread hands it immutable
// copies of whole files, and one thread of its own writes them in groups
// (all temporary files written, synced together, renamed in order, each
// directory synced once). A file that cannot be written stays queued and
// is tried again, later and at every flush; what the writer met is logged
// on the game thread, by the next call that reaches the writer. The writer
// touches nothing of the host's and no JString, list or stream.
#ifndef ACCOUNTSTORE_ACCOUNTWRITER_H
#define ACCOUNTSTORE_ACCOUNTWRITER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/mutex.h"
#include "accountstore/internal/storethread.h"
#include "accountstore/internal/writequeue.h"
#include "accountstore/internal/writertask.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;
// The list commit's; the writer only carries them to it.
struct ListChanges;

// The bytes the queue may hold. While a round is under way the bytes it
// took stay in memory too, so up to twice this can be held.
const size_t WRITE_QUEUE_LIMIT = size_t{64} << 20;

class AccountWriter {
 public:
  // Paths below dir are logged relative to it.
  explicit AccountWriter(const StoreDir* dir, size_t limit = WRITE_QUEUE_LIMIT);
  ~AccountWriter();
  AccountWriter(const AccountWriter&) = delete;
  AccountWriter& operator=(const AccountWriter&) = delete;

  // Everything below is for the game thread.

  // Starts the thread, once; false if it cannot be made.
  bool Start();
  bool running() const { return thread_.running(); }
  const StoreDir& dir() const { return *dir_; }
  // Whether the store's saves go to the queue now: while the writer runs,
  // except where a caller needs each write's outcome at once.
  bool queueing() const { return running() && queueing_; }
  void SetQueueing(bool queueing) { queueing_ = queueing; }
  // Queues bytes as the next content of path; false when the queue is
  // full, with the file left to what was queued or written before.
  bool Put(const std::string& path, std::string bytes, const FileMode& mode) EXCLUDES(mu_);
  // The bytes queued for path that are not yet in place; null when the
  // file on disk is the newest.
  WriteQueue::Bytes Newest(const std::string& path) EXCLUDES(mu_);
  bool Holds(const std::string& path) { return Newest(path) != nullptr; }
  // names.txt, built and written by its task (set once, before Start)
  // when the writer comes to it; saves while one waits make one write.
  // False when the queue is full, the text counted as big as it was last.
  void SetNames(WriterTask names) { names_ = std::move(names); }
  bool PutNames() EXCLUDES(mu_);
  // Waits until everything queued so far is in place, with the journal
  // records of every group appended, or one round that tried all of it
  // has ended; true when all of it is in place.
  bool Flush() EXCLUDES(mu_);

  // Registrations and list saves: account files put before, and the
  // journal records that name them, appended (one write, one sync for all
  // ready groups) only once every one of those files is in place. A group
  // with a snapshot has the whole list rewritten from it first, and the
  // records of the groups before it are in it. Returns the group's id.
  uint64_t Group(std::vector<std::string> paths,
                 std::shared_ptr<const ListChanges> changes = nullptr) EXCLUDES(mu_);
  // Every path queued now.
  std::vector<std::string> QueuedPaths() EXCLUDES(mu_);
  // Whether every group handed over so far is durable.
  bool GroupsDurable() EXCLUDES(mu_);
  // Whether some group still holds records to append.
  bool HoldsRecords() EXCLUDES(mu_);
  // How the writer appends records; it calls this holding the journal
  // lock. The game thread takes that lock only in a load and a whole-list
  // save, which flush first: list saves and registrations go by what the
  // commit publishes of the journal and never wait for its writes.
  // It gets the changes of the ready groups, in turn. rewrite: what
  // became of a rewrite of the whole list that the records made due, or
  // that failed before; done when none was due.
  using Commit = std::function<IoResult(
      const std::vector<std::shared_ptr<const ListChanges>>& changes, IoResult* rewrite)>;
  void SetJournal(Commit append);
  // The journal lock, for what the commit works on.
  Mutex* journallock() RETURN_CAPABILITY(journalmu_) { return &journalmu_; }
  // The list was saved whole, holding every entry in memory: no record is
  // appended any more, and each group is durable once its files are.
  void ListSaved() REQUIRES(journalmu_) EXCLUDES(mu_);
  // A load reads the directory again: what groups were waiting is
  // dropped.
  void ForgetGroups() EXCLUDES(journalmu_, mu_);
  // Warps: bytes put for a fenced file later than the warp's own wait
  // aside, read as the newest, until the fence goes, so that no save made
  // after a warp lands before the warp's request has moved on. A file
  // fenced n times needs n Unfence calls.
  void Fence(const std::string& path) EXCLUDES(mu_);
  bool Fenced(const std::string& path) EXCLUDES(mu_);
  bool AnyFenced() EXCLUDES(mu_);
  void Unfence(const std::string& path) EXCLUDES(mu_);
  // Logs what the writer met since the last time.
  void Report(ErrorReport* report) EXCLUDES(mu_);
  // Ends the thread without writing what is queued, which is dropped;
  // the store is synchronous again.
  void Stop() EXCLUDES(mu_);
  // How long a failed file first waits before it is tried again; each
  // failure in a row doubles it, up to a few seconds.
  void SetRetryDelay(std::chrono::milliseconds first) EXCLUDES(mu_);
  // The mode a file created by the writer's thread gets.
  FileMode FinalModeOf(FileMode mode) const {
    if (!mode.masked) mode.bits &= ~umask_;
    mode.masked = true;
    return mode;
  }

 private:
  void Run();
  // Writes the items; what became of each.
  std::vector<IoResult> Write(const std::vector<WriteQueue::Item>& items) const;
  void Delay(bool failed) REQUIRES(mu_);
  // The number of groups, from the oldest, whose files are all in place.
  size_t ReadyGroups() const REQUIRES(mu_);
  // Appends the records of the ready groups and lets them go; false when
  // the journal failed. Lets mu_ go and takes it again.
  bool SettleGroups(bool retry) REQUIRES(mu_) EXCLUDES(journalmu_);
  // The queued lines, logged.
  void ReportLocked(ErrorReport* report) REQUIRES(mu_);
  // A save the full queue refused, logged once until one is taken.
  void Refused(const std::string& name, ErrorReport* report) REQUIRES(mu_);
  // Writes names.txt if it is due, else folds in what changed in the
  // names; false when the write failed. Lets mu_ go and takes it again.
  bool WriteNames(bool retry) REQUIRES(mu_);
  // What a round of the writer's thread is due for.
  bool RetryDue() const REQUIRES(mu_);
  bool FilesDue() const REQUIRES(mu_);
  bool GroupsDue() const REQUIRES(mu_);
  bool NamesDue() const REQUIRES(mu_);
  bool Due() const REQUIRES(mu_) { return FilesDue() || GroupsDue() || NamesDue(); }
  // Whether something is queued or waiting to be tried again.
  bool Holding() const REQUIRES(mu_);

  // The last failure of a task: a result is news for the log when it is
  // a failure after none, or of another errno or file than the last, or
  // a success after a failure. Retries wait for the round's backoff.
  class FailureRecord {
   public:
    bool failed() const { return !last_.ok(); }
    const IoResult& last() const { return last_; }
    // result becomes the last; whether it is news.
    bool Changed(const IoResult& result);
    void Clear() { last_ = IoResult::Done(); }

   private:
    IoResult last_;
  };

  struct WriteGroup {
    uint64_t id;
    std::vector<std::string> paths;
    std::shared_ptr<const ListChanges> changes;  // null: no records
  };

  const StoreDir* dir_;
  // Held through the commit's writes, which only the writer's thread
  // makes; the game thread takes it only where it waits for the writer
  // anyway (a load, a whole-list save).
  Mutex journalmu_ ACQUIRED_BEFORE(mu_);
  Commit append_;  // set before Start
  // Never held across a write, a sync or a rename.
  Mutex mu_;
  StoreThread thread_{&mu_, "accountwriter"};
  CondVar done_{&mu_};  // to a flush
  WriteQueue queue_ GUARDED_BY(mu_);
  // Files that failed, or (done) were written after failing, as the log
  // names them.
  std::vector<IoResult> notes_ GUARDED_BY(mu_);
  // A flush waits: failed files are tried at once.
  bool flush_ GUARDED_BY(mu_) = false;
  uint64_t started_ GUARDED_BY(mu_) = 0;
  uint64_t ended_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point retry_ GUARDED_BY(mu_);  // of failed files
  std::chrono::milliseconds first_ GUARDED_BY(mu_);
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_);
  bool fullreported_ GUARDED_BY(mu_) = false;
  std::deque<WriteGroup> groups_ GUARDED_BY(mu_);
  struct Held {
    std::string name;
    WriteQueue::Bytes bytes;
    FileMode mode = FileMode(0);
  };
  std::unordered_map<std::string, int> fences_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Held> held_ GUARDED_BY(mu_);
  uint64_t nextgroup_ GUARDED_BY(mu_) = 1;
  FailureRecord journal_ GUARDED_BY(mu_);
  // The list could not be rewritten: a flush waits for it.
  FailureRecord rewrite_ GUARDED_BY(mu_);
  // names.txt: the saves asked for and the last one written, counted.
  WriterTask names_;  // set before Start
  uint64_t namesasked_ GUARDED_BY(mu_) = 0;
  uint64_t nameswritten_ GUARDED_BY(mu_) = 0;
  bool namesfailing_ GUARDED_BY(mu_) = false;  // waits for a retry
  FailureRecord namesfailure_ GUARDED_BY(mu_);
  size_t namesbytes_ GUARDED_BY(mu_) = 0;  // of the last text built

  // The game thread's alone.
  bool queueing_ = true;
  mode_t umask_ = 0;
};

// SaveAccountFile past the read-only mode: to the writer while it queues
// (none before a store is made), else written at once.
SaveOutcome SaveAccountText(AccountWriter* writer, TTempAccount* account, const JString& filename);

}  // namespace accountstore::internal

#endif
