#include "accountcheck/accountfilecheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "accountcheck/cannotrun.h"
#include "accountcheck/filemodes.h"
#include "accountcheck/progress.h"
#include "accountcheck/report.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/readside.h"
#include "accountstore/limits.h"
#include "readside/headreader.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::AccountFileName;
using accountstore::internal::AccountFileNumber;
using accountstore::internal::AccountHeadBytes;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::ACCOUNTS_PREFIX;
using accountstore::internal::GetAccountHead;
using accountstore::internal::IMPORT_CLAIMED_FILE;

namespace {

// More orphans than one call registers, all above the list's last line:
// a crash between account files and their records leaves at most the
// call's, while a list cut short at a line end leaves one per line lost.
const long LIST_CUT_ORPHANS = IMPORT_CALL_LINES;

// Enough for the workers to stay busy while the heads are parsed.
const size_t READ_WINDOW = 256;
// Orphans whose heads are read to find the entry that lost them; past
// these they are only reported.
const size_t ORPHANS_TIED_MAX = 1000;

std::string Of(const ListEntry& e) {
  return AccountFileName(e.number) + " (" + WhereOf(e) + " " + Shown(e.name) + ")";
}

// What the read of a head showed, as an entry is judged by it.
struct HeadSeen {
  FileRefusal refusal = FileRefusal::kNone;
  int error = 0;
  size_t size = 0;      // bytes read
  bool parsed = false;  // they begin with an account text's head
  std::string_view name;
  uint64_t password = 0;  // LineHash
};

// Only the name is kept: read in place, with no record made, so any
// thread may call it.
HeadSeen SeenOf(const HeadReader::Head& head) {
  HeadSeen seen;
  seen.refusal = head.refusal;
  seen.error = head.error;
  seen.size = head.size;
  if (head.refusal != FileRefusal::kNone) return seen;
  ByteCursor in(head.data, head.size);
  AccountHeadBytes fields;
  seen.parsed = GetAccountHead(&in, &fields);
  seen.name = fields.name;
  seen.password = LineHash(fields.password);
  return seen;
}

void CheckHead(CheckRun* run, const ListEntry& e, const HeadSeen& head) {
  const auto add = [&](Kind kind, const std::string& example_why, const std::string& why) {
    run->findings.Add(
        kind, Of(e) + ": " + example_why,
        Item{AccountFileName(e.number), e.line, Escaped(e.name, NAME_SHOWN_MAX), why});
  };
  if (head.refusal == FileRefusal::kNotFound) {
    const std::string why = "not there; the account has the player defaults";
    add(Kind::kAccountMissing, why, why);
    return;
  }
  if (head.refusal != FileRefusal::kNone) {
    const std::string why = head.error ? strerror(head.error) : RefusalText(head.refusal);
    add(Kind::kAccountUnreadable, why, why);
    return;
  }
  if (!head.parsed) {
    add(Kind::kAccountUnparsable,
        std::to_string(head.size) + (head.size == HEAD_READ_BYTES ? "+" : "") +
            " bytes that are no account text",
        "no account text");
    return;
  }
  const std::string name(head.name);
  if (run->sharednumbers.count(e.number)) return;
  if (name != e.name) {
    add(Kind::kAccountWrongName, "holds " + Shown(name), "holds " + Shown(name));
  } else if (head.password != e.password) {
    const std::string why =
        "holds another password than its list line; logins use the list's, so a player who "
        "knows only the file's cannot log in";
    add(Kind::kPasswordDiffers, why, why);
  }
}

TempFolder AccountsTemps(int dirfd) { return TempFolder{dirfd, ACCOUNTS_PREFIX, ""}; }

// What lies in accounts/. Runs beside the head reading, so it writes only
// its own findings and reads nothing of the run that changes meanwhile.
struct FolderScan {
  bool orphans = true;  // without the list every file would look unused
  Findings findings;
  long temps = 0;  // while a server runs: counted, and looked for again later
  long accountfiles = 0;
  // While entries share a file: orphans (number, size) reported once their
  // heads tell whose they are.
  std::vector<std::pair<int, off_t>> held;
  std::vector<CheckRun::Linked> linked;
  long orphancount = 0;
  int lowestorphan = 0;  // of them
};

std::string OrphanExample(const std::string& rel, off_t size) {
  return rel + " (" + std::to_string(size) + " bytes)";
}

// A name judged in the folder's order: what its lstat found.
void Judge(const CheckRun& run, const char* name, const struct stat& st, FolderScan* scan) {
  const int dirfd = run.dir->accountsfd();
  if (IsTempName(name)) {
    if (run.dir->live()) {
      scan->temps++;
    } else {
      scan->findings.Add(Kind::kTempFile, TempExample(AccountsTemps(dirfd), name, st),
                         TempItem(AccountsTemps(dirfd), name));
    }
    return;
  }
  const int number = AccountFileNumber(name);
  if (number < 0) return;
  scan->accountfiles++;
  const std::string rel = ACCOUNTS_PREFIX + std::string(name);
  if (scan->orphans && !run.numberowner.count(number)) {
    if (scan->orphancount++ == 0 || number < scan->lowestorphan) scan->lowestorphan = number;
    if (!run.sharednumbers.empty() && scan->held.size() < ORPHANS_TIED_MAX) {
      scan->held.emplace_back(number, st.st_size);
    } else {
      scan->findings.Add(Kind::kOrphan, OrphanExample(rel, st.st_size),
                         Item{rel, 0, "", "no entry uses it"});
    }
  }
  CheckMode(run, &scan->findings, rel, st, true, true);
  struct stat again;
  if (st.st_nlink > 1 && ServerDir::Look(dirfd, name, &again)) {
    scan->linked.push_back(CheckRun::Linked{again.st_dev, again.st_ino, rel});
  }
}

// Names of the folder listed at once, and what their lstat found that
// the judging uses: plain bytes, so that lookers on other threads touch
// nothing else.
struct NameBatch {
  struct Seen {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool linked;  // more than one link
    off_t size;
  };
  std::vector<char> names;      // each ends with a 0
  std::vector<size_t> offsets;  // into names
  std::vector<Seen> seen;
  std::vector<char> there;  // the lstat found it
};

// Takes up to SCAN_BATCH names; false when the folder had none left.
const size_t SCAN_BATCH = 4096;
bool ListBatch(DIR* folder, NameBatch* batch) {
  batch->names.clear();
  batch->offsets.clear();
  while (batch->offsets.size() < SCAN_BATCH) {
    const dirent* d = readdir(folder);
    if (!d) break;
    if (d->d_name[0] == '.') continue;
    batch->offsets.push_back(batch->names.size());
    batch->names.insert(batch->names.end(), d->d_name, d->d_name + strlen(d->d_name) + 1);
  }
  batch->seen.resize(batch->offsets.size());
  batch->there.resize(batch->offsets.size());
  return !batch->offsets.empty();
}

void LookSlice(int dirfd, NameBatch* batch, size_t first, size_t end) {
  for (size_t i = first; i < end; i++) {
    struct stat st;
    batch->there[i] = ServerDir::Look(dirfd, &batch->names[batch->offsets[i]], &st);
    if (batch->there[i]) {
      batch->seen[i] =
          NameBatch::Seen{st.st_mode, st.st_uid, st.st_gid, st.st_nlink > 1, st.st_size};
    }
  }
}

// The lstat of every name of a batch, by threads of their own, a slice
// each.
class Lookers {
 public:
  Lookers(int dirfd, int lookers) : dirfd_(dirfd), lookers_(lookers < 1 ? 1 : lookers) {}
  ~Lookers() { Wait(); }
  Lookers(const Lookers&) = delete;
  Lookers& operator=(const Lookers&) = delete;

  void Start(NameBatch* batch) {
    const size_t n = batch->offsets.size();
    const size_t per = (n + static_cast<size_t>(lookers_) - 1) / static_cast<size_t>(lookers_);
    for (size_t first = 0; first < n; first += per) {
      const size_t end = first + per < n ? first + per : n;
      threads_.push_back(CheckThread(LookSlice, dirfd_, batch, first, end));
    }
  }
  void Wait() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  const int dirfd_;
  const int lookers_;
  std::vector<std::thread> threads_;
};

void JudgeBatch(const CheckRun& run, const NameBatch& batch, FolderScan* scan) {
  for (size_t i = 0; i < batch.offsets.size(); i++) {
    if (!batch.there[i]) continue;
    struct stat st {};
    st.st_mode = batch.seen[i].mode;
    st.st_uid = batch.seen[i].uid;
    st.st_gid = batch.seen[i].gid;
    st.st_nlink = batch.seen[i].linked ? 2 : 1;
    st.st_size = batch.seen[i].size;
    Judge(run, &batch.names[batch.offsets[i]], st, scan);
  }
}

// Batches looked at before the list is in, about 20 MB of them: while
// the list is checked the heads are read too, and with fewer the lookers
// stood idle at a million files and finished last.
const size_t AHEAD_BATCHES = 128;

}  // namespace

// The lstat of a name costs more than reading a head, so the folder's
// names are looked at by threads a batch at a time, from before the list
// is read, while this thread judges the batch before in the folder's
// order once the list is in: the findings, and the orphans held to be
// tied, are those of one thread looking in turn.
class FolderLook {
 public:
  FolderLook(const CheckRun& run, int lookers) : run_(run), lookers_(lookers) {
    if (run.dir->accountsfd() >= 0) thread_ = CheckThread(&FolderLook::Scan, this);
  }
  ~FolderLook() {
    Release(false);
    Finish();
  }
  FolderLook(const FolderLook&) = delete;
  FolderLook& operator=(const FolderLook&) = delete;

  // Judging may begin, scan set up for it; or, judge false, never will.
  void Release(bool judge) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    judge_ = judge;
    changed_.notify_all();
  }
  // Waits for the end of the scan.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

  FolderScan scan;

 private:
  bool Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  bool WaitJudge() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!released_) changed_.wait(lock);
    return judge_;
  }

  void Scan() {
    const int dirfd = run_.dir->accountsfd();
    DIR* folder = ServerDir::List(dirfd);
    if (!folder) return;
    Lookers looking(dirfd, lookers_);
    std::deque<NameBatch> ahead;
    bool more = true;
    while (more && ahead.size() < AHEAD_BATCHES && !Released()) {
      ahead.emplace_back();
      more = ListBatch(folder, &ahead.back());
      looking.Start(&ahead.back());
      looking.Wait();
    }
    if (WaitJudge()) {
      for (const NameBatch& batch : ahead) JudgeBatch(run_, batch, &scan);
      ahead.clear();
      NameBatch batches[2];
      more = more && ListBatch(folder, &batches[0]);
      if (more) looking.Start(&batches[0]);
      for (size_t k = 0; more; k ^= 1) {
        looking.Wait();
        more = ListBatch(folder, &batches[k ^ 1]);
        if (more) looking.Start(&batches[k ^ 1]);
        JudgeBatch(run_, batches[k], &scan);
      }
    }
    closedir(folder);
  }

  const CheckRun& run_;
  const int lookers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool judge_ = false;
  std::thread thread_;
};

void EndFolderLook::operator()(FolderLook* look) const { delete look; }

// The list's heads are read by the head reader's threads and taken from
// it by a thread of this object's own, which keeps what judging needs:
// the name each head holds, and how any other came out. The list check
// adds the numbers as it reads them.
class HeadsAhead {
 public:
  HeadsAhead(int dirfd, size_t most, int jobs) : reader_(dirfd, most, jobs, READ_WINDOW) {
    thread_ = CheckThread(&HeadsAhead::Read, this);
  }
  ~HeadsAhead() {
    stop_.store(true, std::memory_order_relaxed);
    Close();
    Finish();
  }
  HeadsAhead(const HeadsAhead&) = delete;
  HeadsAhead& operator=(const HeadsAhead&) = delete;

  void Add(int number) {
    numbers_.push_back(number);
    reader_.Add(number);
  }
  // Nothing more is added.
  void Close() {
    if (closed_) return;
    closed_ = true;
    reader_.Close();
  }
  // Waits until every head is in.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Index i is a head of the file of number.
  bool Has(size_t i, int number) const { return i < numbers_.size() && numbers_[i] == number; }
  // Its head; after Finish.
  HeadSeen Seen(size_t i) const {
    const auto odd = std::lower_bound(
        odd_.begin(), odd_.end(), i,
        [](const std::pair<size_t, HeadSeen>& o, size_t index) { return o.first < index; });
    if (odd != odd_.end() && odd->first == i) return odd->second;
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    HeadSeen seen;
    seen.parsed = true;
    seen.name = std::string_view(names_).substr(start, ends_[i] - start);
    seen.password = passwords_[i];
    return seen;
  }

 private:
  void Read() {
    HeadReader::Head head;
    for (size_t i = 0; !stop_.load(std::memory_order_relaxed) && reader_.Next(&head); i++) {
      HeadSeen seen = SeenOf(head);
      if (seen.refusal == FileRefusal::kNone && seen.parsed) {
        names_.append(seen.name);
      } else {
        seen.name = std::string_view();
        odd_.emplace_back(i, seen);
      }
      ends_.push_back(names_.size());
      passwords_.push_back(seen.password);
    }
  }

  std::vector<int> numbers_;  // the adder's own
  bool closed_ = false;       // the adder's own
  HeadReader reader_;
  std::atomic<bool> stop_{false};
  std::string names_;                // the names the heads hold, one after another
  std::vector<size_t> ends_;         // where the name of each index ends in names_
  std::vector<uint64_t> passwords_;  // of each index
  // Heads missing, unreadable or unparsable, by index.
  std::vector<std::pair<size_t, HeadSeen>> odd_;
  std::thread thread_;
};

void EndHeadsAhead::operator()(HeadsAhead* heads) const { delete heads; }

void BeginHeadsAhead(CheckRun* run, size_t most) {
  if (run->dir->accountsfd() < 0) return;
  run->headsahead.reset(new HeadsAhead(run->dir->accountsfd(), most, run->jobs));
}

void HeadAhead(CheckRun* run, int number) {
  if (run->headsahead) run->headsahead->Add(number);
}

void HeadsAheadListed(CheckRun* run) {
  if (run->headsahead) run->headsahead->Close();
}

FolderLookPtr BeginFolderLook(const CheckRun& run) {
  // Half as many lookers as readers: as many as readers measured no
  // faster beside them.
  return FolderLookPtr(new FolderLook(run, run.jobs / 2 > 1 ? run.jobs / 2 : 1));
}

namespace {

// Two entries on one file leave the file of one of them unused: an orphan
// that holds the name of an entry which reads a shared file is that
// entry's.
// The list's tail lost, as orphans above its last line tell; an import a
// start did not finish writes account files before their lines.
void CheckCutShort(CheckRun* run, const FolderScan& scan) {
  struct stat st;
  if (scan.orphancount <= LIST_CUT_ORPHANS ||
      ServerDir::Look(run->dir->fd(), IMPORT_CLAIMED_FILE, &st)) {
    return;
  }
  int last = 0;
  for (auto e = run->entries.rbegin(); e != run->entries.rend(); ++e) {
    if (!e->journal) {
      last = e->number;
      break;
    }
  }
  if (scan.lowestorphan <= last) return;
  const std::string what = "the list looks cut short: restore it from a backup";
  run->findings.Add(Kind::kListCut,
                    std::string(ACCOUNT_LIST_FILE) + ": " + std::to_string(scan.orphancount) +
                        " account files that no entry uses, all above file number " +
                        std::to_string(last) + " of its last line; " + what,
                    Item{ACCOUNT_LIST_FILE, 0, "",
                         "the account files that no entry uses all lie above its last line's "
                         "file number; " +
                             what});
}

void TieOrphans(CheckRun* run, const std::vector<std::pair<int, off_t>>& held) {
  std::vector<int> numbers;
  for (const auto& h : held) numbers.push_back(h.first);
  HeadReader reader(run->dir->accountsfd(), std::move(numbers), run->jobs, READ_WINDOW);
  for (const auto& h : held) {
    const HeadReader::Head head = reader.Next();
    const std::string rel = AccountFileName(h.first);
    std::string name, tie;
    TTempAccount* record =
        head.refusal == FileRefusal::kNone ? ParseAccountHead(head.data, head.size) : nullptr;
    if (record) {
      name.assign(record->name.text(), static_cast<size_t>(record->name.length()));
      delete record;
      const auto it = run->lowernames.find(LowerName(name));
      if (it != run->lowernames.end()) {
        const ListEntry& e = run->entries[it->second];
        if (e.name == name && run->sharednumbers.count(e.number)) {
          tie = "; holds " + Shown(name) + ", whose entry at " + WhereOf(e) + " reads " +
                AccountFileName(e.number) + ", another entry's too (duplicate-number)";
        }
      }
    }
    run->findings.Add(
        Kind::kOrphan, OrphanExample(rel, h.second) + tie,
        Item{rel, 0, tie.empty() ? "" : Escaped(name, NAME_SHOWN_MAX), "no entry uses it" + tie});
  }
}

}  // namespace

bool CheckAccountFiles(CheckRun* run, FolderLook* look, std::string* error) {
  const ServerDir& dir = *run->dir;
  if (dir.accountserror() != 0) {
    *error = dir.path() + ACCOUNTS_DIR + ": " + strerror(dir.accountserror());
    return false;
  }
  // The heads not read ahead: the journal's entries', and any whose line
  // read otherwise the second time.
  HeadsAhead* const ahead = run->headsahead.get();
  const auto read_ahead = [&](size_t i) { return ahead && ahead->Has(i, run->entries[i].number); };
  std::vector<int> numbers;
  for (size_t i = 0; i < run->entries.size(); i++) {
    if (!read_ahead(i)) numbers.push_back(run->entries[i].number);
  }
  FolderScan& scan = look->scan;
  scan.findings = run->findings.Sibling();
  scan.orphans = run->findings.count(Kind::kListUnreadable) == 0;
  look->Release(true);
  {
    Progress progress(static_cast<long>(run->entries.size()));
    HeadReader reader(dir.accountsfd(), std::move(numbers), run->jobs, READ_WINDOW);
    if (ahead) ahead->Finish();
    for (size_t i = 0; i < run->entries.size(); i++) {
      const ListEntry& e = run->entries[i];
      CheckHead(run, e, read_ahead(i) ? ahead->Seen(i) : SeenOf(reader.Next()));
      progress.Step();
    }
  }
  run->headsahead.reset();
  look->Finish();
  run->findings.Merge(scan.findings);
  if (!scan.held.empty()) TieOrphans(run, scan.held);
  CheckCutShort(run, scan);
  if (dir.live() && dir.accountsfd() >= 0) {
    run->tempsseen += scan.temps;
    run->tempfolders.push_back(AccountsTemps(dir.accountsfd()));
  }
  run->accountfiles = scan.accountfiles;
  run->linkedaccounts = std::move(scan.linked);
  struct stat st;
  if (dir.accountsfd() >= 0 && fstat(dir.accountsfd(), &st) == 0) {
    CheckMode(*run, &run->findings, ACCOUNTS_PREFIX, st, false, true);
  }
  return true;
}
