// What one game tick pays for a store call, on a registry loaded from a
// synthetic server: each call many times, its median and its longest. A
// game server calls these between ticks, so what matters is that none of
// them grows with the registry, and how long the longest one takes.
//
// tick_bench --server=D --scratch=S [--reps=R] [--writer] [--players-out=F]
// D is a server made by makeserver, only read: its list and weapons are
// copied into S, whose accounts/ is a link to D's, and every account file
// the calls write or change there is removed or put back before it exits,
// a failed run included.
// Prints "<call> <accounts> <median us> <max us> <99th percentile us>" per
// call, "rss <accounts> <KB>" for the peak memory after the load and one
// registration, and the floor of a registration, "RegistrationFloor",
// measured between the ReadNewAccounts calls; "RegistrationDurable" is the
// time from the request's line to its leaving cgi-bin, polled every 2 ms;
// "ReadNewAccountsEmptyLines" every call over an 8 MiB request of line
// feeds until it is gone. With --writer the store's background writer runs
// from after the first registration on; "Autosave"
// is 500 SaveAccount calls in a row, "AutosaveDurable" the time until a
// flush after them returns, beside "AutosaveFloor": the same 500 files
// written, synced in parallel and renamed. "SaveAccountsFloor" is the time
// to read once what a comparison of every entry reads (EveryEntryFloor). "DeleteOldAccounts" with
// the writer is every call of rounds whose scans run between them, half of them dropping ten
// entries at the end of the list; "DeleteOldAccountsDropping" those calls,
// "DeleteOldAccountsKeeping" the others. "DeleteOldAccountsEarly..." the same with entries near the
// start of the list, and "GetAccountAfterDrops" the look-ups after both.
// "SaveAccountsDuringRewrite" and "ReadNewAccountsDuringRewrite" (with the
// writer) are a list save after ten edits and the call that applies a
// registration, made 1 ms after the first save of a load, which has the
// writer write the whole list.
// "RoundReadNewAccounts" is the registration of a busy server's round
// (a registration, a warp, a named edit and SaveAccounts), and
// "RoundReadNewAccountsWithNames" the same in rounds that also call
// SaveAccountNames. With --writer, "StartAccountWriter" is that call and
// "SaveAccountsFirst" the list save right after it; at the end
// "StopAccountWriterMidRun", "StartAccountWriterMidRun" and
// "SaveAccountsAfterRestart" a stop, a start and a save after them;
// "SaveAccountsNamedEvery" is every list save with the writer but those
// that compare every entry: the first after each start, and those after
// edits named with AccountChanged.
// --players-out names, one per line, the account files of the autosave's
// players, so that a reference can commit the same records.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/deletionscan.h"
#include "coreclasses/atomicfile.h"
#include "examples/rng.h"
#include "plainhost/plainhost.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

struct Times {
  std::vector<double> us;
  void Add(double t) { us.push_back(t); }
};

std::map<std::string, Times> times;

bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  out->clear();
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  fclose(f);
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// Whether some call failed: the run goes on, so that the files it changed
// are put back, but its figures are not to be trusted and it exits 1.
bool& Failed() {
  static bool failed = false;
  return failed;
}

bool Fail(const std::string& why) {
  fprintf(stderr, "tick_bench: %s\n", why.c_str());
  Failed() = true;
  return false;
}

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// A file's bytes as they were before the run changed them.
struct KeptFile {
  std::string path, bytes;
};

// What the run changed in the server's folder: the account files it made
// go, those it changed get their first bytes back. Put back when Run
// returns, whichever way, so that a failed run leaves the server as it
// found it too.
class ServerChanges {
 public:
  ServerChanges() = default;
  ServerChanges(const ServerChanges&) = delete;
  ServerChanges& operator=(const ServerChanges&) = delete;
  ~ServerChanges() {
    // What the writer still holds would land after the files put back.
    FlushAccountWrites();
    for (const auto& [path, bytes] : kept_) Write(path, bytes);
    for (const int number : made_) unlink(AccountFilePath(number).text());
  }

  void Made(int number) { made_.push_back(number); }
  const std::vector<int>& made() const { return made_; }
  // Reads a file the run is about to change; false when it cannot be read.
  bool Keep(const std::string& path, KeptFile* file) {
    file->path = path;
    if (!ReadFile(path, &file->bytes)) return false;
    kept_.emplace(path, file->bytes);
    return true;
  }
  // Puts a kept file back now, where later calls must find it as it was.
  void PutBack(const std::string& path) {
    const auto it = kept_.find(path);
    if (it == kept_.end()) return;
    Write(it->first, it->second);
    kept_.erase(it);
  }

 private:
  static void Write(const std::string& path, const std::string& bytes) {
    if (!WriteFileAtomically(path.c_str(), bytes.data(), static_cast<long>(bytes.size()),
                             PASSWORD_FILE_MODE)) {
      fprintf(stderr, "tick_bench: cannot put back %s\n", path.c_str());
    }
  }

  std::vector<int> made_;
  // The bytes first read of each file, until put back.
  std::map<std::string, std::string> kept_;
};

// The scratch directory: the server's list and weapons, its account files.
bool Prepare(const std::string& server, const std::string& scratch) {
  std::string list, weaponstext;
  if (!ReadFile(server + "accountslist.txt", &list)) return Fail("no list in " + server);
  ReadFile(server + "weapons.txt", &weaponstext);
  for (const char* sub : {"", "cgi-bin"}) {
    const std::string dir = scratch + sub;
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return Fail("cannot make " + dir);
  }
  const std::string link = scratch + "accounts";
  unlink(link.c_str());
  char* real = realpath((server + "accounts").c_str(), nullptr);
  const bool linked = real && symlink(real, link.c_str()) == 0;
  free(real);
  if (!linked) return Fail("cannot link " + link);
  // A request that an earlier run left would make accounts no call here
  // counts as its own.
  for (const char* name : {"accountslist.txt.journal", "accounts.lock", "cgi-bin/names.txt",
                           "cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed",
                           "cgi-bin/warpaccounts.txt", "cgi-bin/warpaccounts.txt.claimed"}) {
    unlink((scratch + name).c_str());
  }
  return WriteFile(scratch + "accountslist.txt", list) &&
         WriteFile(scratch + "weapons.txt", weaponstext);
}

// Whether a request file of cgi-bin and its claimed copy are both gone.
bool RequestGone(const std::string& scratch, const char* name) {
  struct stat st;
  const std::string path = scratch + "cgi-bin/" + name;
  return stat(path.c_str(), &st) != 0 && stat((path + ".claimed").c_str(), &st) != 0;
}

// One line in cgi-bin/newaccounts.txt, then calls until it is applied and
// every request file is gone. The call that applies it is its figure; a
// later call that only removes the claimed file counts for the longest.
bool Register(ServerChanges& changes, const std::string& scratch, const std::string& name,
              double* applied, double* longest, double* durable) {
  const auto requested = Clock::now();
  if (!WriteFile(scratch + "cgi-bin/newaccounts.txt", name + ":pw" + name + "\n")) {
    return Fail("cannot write the request");
  }
  const int before = accounts->count;
  *applied = -1;
  *longest = 0;
  for (int calls = 0; calls < 100; calls++) {
    const auto start = Clock::now();
    ReadNewAccounts();
    const double t = Micros(start);
    *longest = std::max(*longest, t);
    if (*applied < 0 && accounts->count > before) {
      *applied = t;
      for (int i = before; i < accounts->count; i++) changes.Made(At(i)->accountfilenumber);
    }
    if (*applied >= 0 && RequestGone(scratch, "newaccounts.txt")) {
      *durable = Micros(requested);
      return true;
    }
    usleep(2000);
  }
  return Fail("the request for " + name +
              (*applied < 0 ? " was not applied" : " did not leave cgi-bin"));
}

// An 8 MiB request file of line feeds, a call's budget at a time: every
// call until it is gone is a figure.
bool EmptyLines(const std::string& scratch) {
  if (!WriteFile(scratch + "cgi-bin/newaccounts.txt", std::string(8 << 20, '\n'))) {
    return Fail("cannot write the request of empty lines");
  }
  for (int calls = 0; !RequestGone(scratch, "newaccounts.txt"); calls++) {
    if (calls == 10000) return Fail("the request of empty lines did not leave cgi-bin");
    const auto start = Clock::now();
    ReadNewAccounts();
    times["ReadNewAccountsEmptyLines"].Add(Micros(start));
  }
  return true;
}

// The durable writes of one registration and nothing else: the account
// file replaced atomically, one journal record appended and synced.
class RegistrationFloor {
 public:
  explicit RegistrationFloor(const std::string& dir) : dir_(dir) {
    journal_ = open((dir + "floor.journal").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  }
  ~RegistrationFloor() {
    if (journal_ >= 0) close(journal_);
    unlink((dir_ + "floor.journal").c_str());
    unlink((dir_ + "floor.txt").c_str());
  }
  double Once(const std::string& name) {
    TTempAccount record;
    record.name = ToJString(name);
    record.password = ToJString("pw" + name);
    std::string text;
    AppendAccountText(record, &text);
    // As many bytes as the journal record of a list line of this name:
    // its frame, its kind, the line.
    const std::string frame(8 + 1 + name.size(), 'A');
    const auto start = Clock::now();
    const bool ok =
        WriteFileAtomically((dir_ + "floor.txt").c_str(), text.data(),
                            static_cast<long>(text.size()), PASSWORD_FILE_MODE) &&
        pwrite(journal_, frame.data(), frame.size(), end_) == static_cast<ssize_t>(frame.size()) &&
        fdatasync(journal_) == 0;
    const double t = Micros(start);
    end_ += static_cast<off_t>(frame.size());
    return ok ? t : -1;
  }

 private:
  std::string dir_;
  int journal_;
  off_t end_ = 0;
};

template <typename F>
void Repeat(const char* call, int reps, F body) {
  for (int i = 0; i < reps; i++) {
    const auto start = Clock::now();
    body(i);
    times[call].Add(Micros(start));
  }
}

void Print(int n) {
  for (auto& [call, t] : times) {
    std::vector<double> us = t.us;
    std::sort(us.begin(), us.end());
    const size_t k = us.size();
    const double median = k % 2 ? us[k / 2] : (us[k / 2 - 1] + us[k / 2]) / 2;
    const double p99 = us[std::min(k - 1, (k * 99 + 99) / 100 - 1)];
    printf("%s %d %.3f %.3f %.3f\n", call.c_str(), n, median, us.back(), p99);
  }
}

const int AUTOSAVE_PLAYERS = 500;

// The autosave's files written as fast as the disk allows: every temporary
// file written, all synced at once from threads of their own, renamed in
// order, the directory synced once.
double AutosaveFloor(const std::vector<KeptFile>& files) {
  const auto start = Clock::now();
  std::vector<int> fds(files.size(), -1);
  bool ok = true;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string temp = files[i].path + ".floor";
    fds[i] = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    ok = fds[i] >= 0 &&
         write(fds[i], files[i].bytes.data(), files[i].bytes.size()) ==
             static_cast<ssize_t>(files[i].bytes.size()) &&
         ok;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> synced{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&]() {
      for (size_t i; (i = next++) < fds.size();) {
        if (fds[i] >= 0 && fsync(fds[i]) != 0) synced = false;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < files.size(); i++) {
    if (fds[i] >= 0) close(fds[i]);
    ok = rename((files[i].path + ".floor").c_str(), files[i].path.c_str()) == 0 && ok;
  }
  SyncDirectoryOf(files.empty() ? std::string(".") : files[0].path);
  const double t = Micros(start);
  return ok && synced ? t : -1;
}

// 500 offline players saved: "Autosave" the calls, "AutosaveDurable" until
// they are on disk, paired with the floor.
void Autosave(const std::vector<KeptFile>& files, int reps, bool writer) {
  std::vector<TTempAccount*> records;
  for (const KeptFile& file : files) {
    TTempAccount* record = ParseAccount(ToJString(file.bytes));
    records.push_back(record ? record : new TTempAccount);
  }
  for (int i = 0; i < reps; i++) {
    const bool floorfirst = i % 2;
    if (floorfirst) times["AutosaveFloor"].Add(AutosaveFloor(files));
    const auto start = Clock::now();
    for (size_t k = 0; k < files.size(); k++) {
      if (!SaveAccount(records[k], ToJString(files[k].path))) Fail("an autosave failed");
    }
    times["Autosave"].Add(Micros(start));
    if (writer) {
      if (!FlushAccountWrites()) Fail("an autosave was not written");
      times["AutosaveDurable"].Add(Micros(start));
    }
    if (!floorfirst) times["AutosaveFloor"].Add(AutosaveFloor(files));
  }
  for (TTempAccount* record : records) delete record;
}

// With the writer a call applies what the scan the last one started found:
// rounds as a timer makes them, each after that scan has finished. Before
// every other round remove() takes the files of a few accounts away, so
// half the calls drop entries.
void DeleteOldRounds(int rounds, const std::string& call, const std::function<void()>& remove) {
  if (!FlushAccountWrites()) Fail("the new accounts were not written");
  for (int i = 0; i < rounds; i++) {
    while (accountstore::internal::OldAccountsScanRunning()) usleep(1000);
    if (i % 2 == 1) remove();
    const int before = accounts->count;
    const auto start = Clock::now();
    DeleteOldAccounts();
    const double t = Micros(start);
    times[call].Add(t);
    times[call + (accounts->count < before ? "Dropping" : "Keeping")].Add(t);
  }
}

// Ten host edits of entries picked at random, each named to the store
// when named is set.
void EditTen(Rng& rng, bool named) {
  const int n = accounts->count;
  for (int k = 0; k < 10; k++) {
    TServerAccount* e = At(static_cast<int>(rng.Next() % static_cast<uint64_t>(n)));
    if (!e) continue;
    e->blocked = !e->blocked;
    if (named) AccountChanged(e);
  }
}

// A record of an entry as a list save keeps it, as large as the store's:
// its id, its number and flags, a sum standing for the hash of its name and
// password.
struct SavedEntry {
  int32_t id;
  uint32_t numberflags;
  uint64_t sum;
};

SavedEntry SavedOf(const TServerAccount& e) {
  const unsigned char* name = reinterpret_cast<const unsigned char*>(e.name.text());
  const unsigned char* password = reinterpret_cast<const unsigned char*>(e.password.text());
  const int nl = e.name.length();
  const int pl = e.password.length();
  uint64_t sum = 0;
  if (nl > 0) sum += name[0] + name[nl - 1];
  if (pl > 0) sum += password[0] + password[pl - 1];
  const uint32_t flags =
      static_cast<uint32_t>(e.accountfilenumber) ^ (static_cast<uint32_t>(e.onlyload) << 22) ^
      (static_cast<uint32_t>(e.blocked) << 23) ^ (static_cast<uint32_t>(e.adminlevel) << 24);
  return SavedEntry{e.id, flags, sum};
}

// Reads what any comparison of every entry with what was last saved must
// read, and does nothing else with it: each entry's saved fields, the
// first and last byte of its name and password, which touches every cache
// line they are in, and its record in a saved copy of the list's size.
// The host's objects lie where its allocator put them, so this is the
// memory's floor, not the store's.
class EveryEntryFloor {
 public:
  // The copy as the list stands now, not timed: a save made it.
  void Save() {
    saved_.clear();
    const int count = accounts->count;
    for (int i = 0; i < count; i++) {
      const TServerAccount* e = At(i);
      if (e) saved_.push_back(SavedOf(*e));
    }
  }
  // The entries that differ from the copy, plus a sum of what was read so
  // that none of it is left unread.
  uint64_t Read() const {
    uint64_t differ = 0, sum = 0;
    const int count = accounts->count;
    void* const* slots = count > 0 ? &(*accounts)[0] : nullptr;
    size_t r = 0;
    for (int i = 0; i < count && r < saved_.size(); i++) {
      const TServerAccount* e = static_cast<const TServerAccount*>(slots[i]);
      if (!e) continue;
      const SavedEntry now = SavedOf(*e);
      const SavedEntry& was = saved_[r++];
      differ += now.id != was.id || now.numberflags != was.numberflags || now.sum != was.sum;
      sum += now.sum;
    }
    return (differ << 48) + sum;
  }

 private:
  std::vector<SavedEntry> saved_;
};

// With the writer: the first save hands over the whole list; each later
// one follows ten edits of the host's (a block) and finds them by
// comparing every entry with what was last saved ("SaveAccounts"), beside
// "SaveAccountsFloor", EveryEntryFloor, in the same rounds; then, in as
// many rounds, with the host naming each edit ("SaveAccountsNamed").
void SaveListRounds(int rounds, Rng& rng) {
  if (!SaveAccounts() || !FlushAccountWrites()) Fail("SaveAccounts failed");
  EveryEntryFloor copy;
  copy.Save();
  for (int round = 0; round < rounds; round++) {
    EditTen(rng, false);
    // Which goes first alternates, so that a busy moment hits both.
    const auto floor = [&]() {
      const auto start = Clock::now();
      const uint64_t sum = copy.Read();
      times["SaveAccountsFloor"].Add(Micros(start));
      if (sum == 0) Fail("no entry was read");
      copy.Save();
    };
    if (round % 2) floor();
    const auto start = Clock::now();
    if (!SaveAccounts()) Fail("SaveAccounts failed");
    times["SaveAccounts"].Add(Micros(start));
    if (round % 2 == 0) floor();
    // Each round's records are appended before the next round's edits.
    if (!FlushAccountWrites()) Fail("the list records were not written");
  }
  // The same with each edit named: no walk.
  for (int round = 0; round < rounds; round++) {
    EditTen(rng, true);
    const auto start = Clock::now();
    if (!SaveAccounts()) Fail("SaveAccounts failed");
    times["SaveAccountsNamed"].Add(Micros(start));
    times["SaveAccountsNamedEvery"].Add(times["SaveAccountsNamed"].us.back());
    if (!FlushAccountWrites()) Fail("the list records were not written");
  }
}

// With the writer: each round loads the list again, so that its first
// save hands the whole list over and the writer writes it; the calls timed
// come 1 ms after it, in turns which goes first.
bool RewriteRounds(ServerChanges& changes, const std::string& scratch, int rounds, Rng& rng) {
  for (int round = 0; round < rounds; round++) {
    plainhost::ClearRegistry();
    LoadAccounts();
    const int n = accounts->count;
    if (n == 0 || AccountListError()) return Fail("the list did not load again");
    if (!SaveAccounts()) Fail("SaveAccounts failed");
    usleep(1000);
    const auto save = [&]() {
      EditTen(rng, false);
      const auto start = Clock::now();
      if (!SaveAccounts()) Fail("SaveAccounts failed");
      times["SaveAccountsDuringRewrite"].Add(Micros(start));
    };
    const std::string name = "rewrite" + std::to_string(round);
    if (!WriteFile(scratch + "cgi-bin/newaccounts.txt", name + ":pw" + name + "\n")) {
      return Fail("cannot write the request");
    }
    if (round % 2) save();
    const auto call = Clock::now();
    ReadNewAccounts();
    times["ReadNewAccountsDuringRewrite"].Add(Micros(call));
    if (accounts->count == n) return Fail("the request for " + name + " was not applied");
    for (int i = n; i < accounts->count; i++) changes.Made(At(i)->accountfilenumber);
    if (round % 2 == 0) save();
    if (!FlushAccountWrites()) return Fail("the list was not written");
    // The request moves on once its record is durable.
    for (int calls = 0;; calls++) {
      ReadNewAccounts();
      if (RequestGone(scratch, "newaccounts.txt")) break;
      if (calls == 100) return Fail("the request for " + name + " did not move on");
      FlushAccountWrites();
    }
  }
  return true;
}

// A busy server's rounds, as the host of a game does them between ticks:
// one registration line in cgi-bin and ReadNewAccounts until it is
// applied ("RoundReadNewAccounts", the call that applies it), a warp of an
// offline entry, ten edits named with AccountChanged and SaveAccounts;
// then as many rounds that also save the names ("...WithNames"). The
// requests move on afterwards.
bool BusyRounds(ServerChanges& changes, const std::string& scratch, int rounds, Rng& rng,
                bool writer) {
  const int n = accounts->count;
  for (const bool names : {false, true}) {
    const std::string suffix = names ? "WithNames" : "";
    for (int round = 0; round < rounds; round++) {
      const std::string name = "round" + suffix + std::to_string(round);
      if (!WriteFile(scratch + "cgi-bin/newaccounts.txt", name + ":pw" + name + "\n")) {
        return Fail("cannot write the request");
      }
      const int before = accounts->count;
      for (int calls = 0; accounts->count == before; calls++) {
        if (calls == 100) return Fail("the request for " + name + " was not applied");
        if (calls > 0) usleep(2000);
        const auto start = Clock::now();
        ReadNewAccounts();
        const double t = Micros(start);
        if (accounts->count > before) times["RoundReadNewAccounts" + suffix].Add(t);
      }
      for (int i = before; i < accounts->count; i++) changes.Made(At(i)->accountfilenumber);
      const TServerAccount* e = At(static_cast<int>(rng.Next() % static_cast<uint64_t>(n)));
      KeptFile file;
      if (e && changes.Keep(AccountFilePath(e->accountfilenumber).text(), &file)) {
        WriteFile(scratch + "cgi-bin/warpaccounts.txt",
                  std::string(e->name.text(), e->name.length()) + ":" +
                      std::string(e->password.text(), e->password.length()) + ":2\n");
        const auto start = Clock::now();
        ReadWarpAccounts();
        times["RoundReadWarpAccounts" + suffix].Add(Micros(start));
      }
      EditTen(rng, true);
      auto start = Clock::now();
      if (!SaveAccounts()) Fail("SaveAccounts failed");
      times["RoundSaveAccounts" + suffix].Add(Micros(start));
      if (writer)
        times["SaveAccountsNamedEvery"].Add(times["RoundSaveAccounts" + suffix].us.back());
      if (!names) continue;
      start = Clock::now();
      if (!SaveAccountNames()) Fail("SaveAccountNames failed");
      times["RoundSaveAccountNames"].Add(Micros(start));
    }
  }
  // Every request moves on once what it made is durable.
  for (int calls = 0;
       !RequestGone(scratch, "newaccounts.txt") || !RequestGone(scratch, "warpaccounts.txt");
       calls++) {
    if (calls == 100) return Fail("the rounds' requests did not leave cgi-bin");
    FlushAccountWrites();
    ReadNewAccounts();
    ReadWarpAccounts();
  }
  return true;
}

bool Run(const std::string& server, const std::string& scratch, int reps, bool writer,
         const std::string& playersout) {
  ServerChanges changes;
  if (!Prepare(server, scratch)) return false;
  plainhost::SetDir(scratch);
  LoadAccounts();
  const int n = accounts->count;
  if (n == 0 || AccountListError() || !AccountsWritable()) return Fail("the list did not load");
  double applied = 0, longest = 0, durable = 0;
  if (!Register(changes, scratch, "tickfirst", &applied, &longest, &durable)) return false;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("rss %d %ld\n", n, ru.ru_maxrss);
  if (!EmptyLines(scratch)) return false;
  if (writer) {
    auto start = Clock::now();
    if (!StartAccountWriter()) return Fail("the writer did not start");
    times["StartAccountWriter"].Add(Micros(start));
    // What the first list save after the start costs the game thread.
    start = Clock::now();
    if (!SaveAccounts()) Fail("SaveAccounts failed");
    times["SaveAccountsFirst"].Add(Micros(start));
    times["SaveAccountsNamedEvery"].Add(times["SaveAccountsFirst"].us.back());
  }

  RegistrationFloor floor(scratch);
  for (int i = 0; i < reps; i++) {
    const std::string name = "tick" + std::to_string(i);
    // Which goes first alternates, so that a busy moment hits both.
    const bool floorfirst = i % 2;
    if (floorfirst) times["RegistrationFloor"].Add(floor.Once(name));
    if (!Register(changes, scratch, name, &applied, &longest, &durable)) return false;
    times["ReadNewAccounts"].Add(applied);
    times["RegistrationDurable"].Add(durable);
    times["ReadNewAccountsLongest"].Add(longest);
    if (!floorfirst) times["RegistrationFloor"].Add(floor.Once(name));
  }

  // Entries of the loaded list, offline, with the account file they name.
  Rng rng(static_cast<uint64_t>(n));
  std::vector<int> picks;
  for (int i = 0; i < 1000; i++) picks.push_back(static_cast<int>(rng.Next() % n));
  Repeat("GetAccount", 20000, [&](int i) {
    const TServerAccount* e = At(picks[i % picks.size()]);
    if (e && !GetAccount(e->name, e->password)) Fail("a login failed");
  });
  Repeat("AccountExists", 20000, [&](int i) {
    if (AccountExists(ToJString("free" + std::to_string(i)))) Fail("a free name is taken");
  });
  TSocket sock;
  sock.ip = 0x0100007f;
  Repeat("IsBannedIP", 20000, [&](int) { IsBannedIP(&sock); });

  for (int i = 0; i < reps; i++) {
    const TServerAccount* e = At(picks[i % picks.size()]);
    KeptFile file;
    if (!e || !changes.Keep(AccountFilePath(e->accountfilenumber).text(), &file)) continue;
    const std::string line = std::string(e->name.text(), e->name.length()) + ":" +
                             std::string(e->password.text(), e->password.length()) + ":2\n";
    WriteFile(scratch + "cgi-bin/warpaccounts.txt", line);
    bool gone = false;
    for (int calls = 0; calls < 100 && !gone; calls++) {
      const auto start = Clock::now();
      ReadWarpAccounts();
      const double t = Micros(start);
      if (calls == 0) times["ReadWarpAccounts"].Add(t);
      gone = RequestGone(scratch, "warpaccounts.txt");
      if (!gone) usleep(2000);
    }
    // A warp still waiting may yet write the file: it is put back at the
    // end, after the writer's last flush.
    if (gone) {
      changes.PutBack(file.path);
    } else {
      Fail("the warp of " + file.path + " did not leave cgi-bin");
    }
  }

  // Offline players whose files the saves replace, put back at the end.
  std::vector<KeptFile> players;
  std::set<int> numbers;
  for (size_t i = 0; players.size() < AUTOSAVE_PLAYERS && i < 4 * AUTOSAVE_PLAYERS; i++) {
    const TServerAccount* e = At(static_cast<int>(rng.Next() % n));
    if (!e || !numbers.insert(e->accountfilenumber).second) continue;
    KeptFile file;
    if (changes.Keep(AccountFilePath(e->accountfilenumber).text(), &file)) players.push_back(file);
  }
  if (!playersout.empty()) {
    FILE* out = fopen(playersout.c_str(), "w");
    if (!out) return Fail("cannot write the players' file");
    for (const KeptFile& file : players) {
      char* real = realpath(file.path.c_str(), nullptr);
      fprintf(out, "%s\n", real ? real : file.path.c_str());
      free(real);
    }
    if (fclose(out) != 0) return Fail("cannot write the players' file");
  }
  std::vector<TTempAccount*> parsed;
  for (const KeptFile& file : players) parsed.push_back(ParseAccount(ToJString(file.bytes)));
  Repeat("SaveAccount", reps, [&](int i) {
    const size_t k = static_cast<size_t>(i) % players.size();
    if (parsed[k] && !SaveAccount(parsed[k], ToJString(players[k].path))) Fail("a save failed");
  });
  for (TTempAccount* record : parsed) delete record;
  Autosave(players, n >= 1000000 ? 7 : 11, writer);
  if (!FlushAccountWrites()) Fail("the saves were not written");
  for (const KeptFile& file : players) changes.PutBack(file.path);

  Repeat("AddTempAccount", reps, [&](int i) {
    TTempAccount t;
    t.name = ToJString("temp" + std::to_string(i));
    t.password = ToJString("pw");
    TServerAccount* e = AddTempAccount(&t);
    if (e) changes.Made(e->accountfilenumber);
  });

  const int slow = n >= 1000000 ? 3 : 5;
  if (writer) {
    SaveListRounds(21, rng);
    if (!RewriteRounds(changes, scratch, n >= 1000000 ? 5 : 11, rng)) return false;
  } else {
    Repeat("SaveAccounts", slow, [&](int) {
      if (!SaveAccounts()) Fail("SaveAccounts failed");
    });
  }
  // After the list saves that compare every entry: the rounds name their
  // edits, and from then on a save looks only at the entries named.
  if (!BusyRounds(changes, scratch, n >= 1000000 ? 15 : 31, rng, writer)) return false;
  Repeat("SaveAccountNames", slow, [&](int) {
    if (!SaveAccountNames()) Fail("SaveAccountNames failed");
  });
  if (writer) {
    size_t next = 0;
    DeleteOldRounds(n >= 1000000 ? 11 : 41, "DeleteOldAccounts", [&]() {
      for (int k = 0; k < 10 && next < changes.made().size(); k++)
        unlink(AccountFilePath(changes.made()[next++]).text());
    });
    // The same with entries of the loaded list near its start, whose drops
    // slide nearly all of it; their files are put back afterwards.
    std::vector<std::string> early;
    int from = 0;
    DeleteOldRounds(n >= 1000000 ? 11 : 41, "DeleteOldAccountsEarly", [&]() {
      for (int k = 0; k < 10 && from < accounts->count; from += 7) {
        const TServerAccount* e = At(from);
        if (!e || e->adminlevel > 0) continue;
        KeptFile file;
        if (!changes.Keep(AccountFilePath(e->accountfilenumber).text(), &file) ||
            unlink(file.path.c_str()) != 0) {
          continue;
        }
        early.push_back(file.path);
        k++;
      }
    });
    for (const std::string& path : early) changes.PutBack(path);
    // Look-ups while the index maps the slots of the entries dropped.
    Repeat("GetAccountAfterDrops", 20000, [&](int i) {
      const TServerAccount* e = At(picks[i % picks.size()] % accounts->count);
      if (e && !GetAccount(e->name, e->password)) Fail("a login failed");
    });
  } else {
    Repeat("DeleteOldAccounts", slow, [&](int) { DeleteOldAccounts(); });
  }
  if (!FlushAccountWrites()) Fail("the new accounts were not written");
  if (writer) {
    // A stop and a start in the middle of a run, then the save after it.
    auto start = Clock::now();
    if (!StopAccountWriter()) Fail("the writer did not stop");
    times["StopAccountWriterMidRun"].Add(Micros(start));
    start = Clock::now();
    if (!StartAccountWriter()) return Fail("the writer did not start again");
    times["StartAccountWriterMidRun"].Add(Micros(start));
    start = Clock::now();
    if (!SaveAccounts()) Fail("SaveAccounts failed");
    times["SaveAccountsAfterRestart"].Add(Micros(start));
    times["SaveAccountsNamedEvery"].Add(times["SaveAccountsAfterRestart"].us.back());
  }
  Print(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, scratch, playersout;
  int reps = 101;
  bool writer = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--writer") == 0) {
      writer = true;
      continue;
    }
    if (strncmp(argv[i], "--server=", 9) == 0) {
      server = argv[i] + 9;
    } else if (strncmp(argv[i], "--scratch=", 10) == 0) {
      scratch = argv[i] + 10;
    } else if (strncmp(argv[i], "--reps=", 7) == 0) {
      reps = atoi(argv[i] + 7);
    } else if (strncmp(argv[i], "--players-out=", 14) == 0) {
      playersout = argv[i] + 14;
    } else {
      fprintf(stderr, "tick_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (server.empty() || scratch.empty() || reps < 1) return 2;
  if (server.back() != '/') server += '/';
  if (scratch.back() != '/') scratch += '/';
  plainhost::Start();
  plainhost::onerror = [](const JString& line) {
    fprintf(stderr, "tick_bench: %s\n", line.text());
  };
  const bool ran = Run(server, scratch, reps, writer, playersout);
  plainhost::ClearRegistry();
  return ran && !Failed() ? 0 : 1;
}
