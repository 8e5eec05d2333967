// A writer killed with SIGKILL at random moments: after every kill each
// file is one whole version of itself, and no account is lost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/serverfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/support/appendingwriter.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::CLAIM_MIN_AGE_MS;
using accountstore::internal::CLAIMS_HELD_MAX;
using accountstore::internal::NAMES_TEMPORARIES_FILE;
using accountstore::internal::STALE_TEMPORARY_SECONDS;
using testhost::Bytes;
using testhost::J;

namespace {

const int KILLS = 200;
const int OLD = 3;

std::string OldName(int i) { return "old" + Num(i); }

// A bulk import of n records named bulk0, bulk1, ...; their texts join texts.
std::string BulkImportFile(int n, std::map<std::string, std::string>* texts) {
  std::string file;
  for (int i = 0; i < n; i++) {
    const std::string name = "bulk" + Num(i);
    (*texts)[name] = RecordText(name, 100 + i);
    if (i > 0) file.push_back('\n');
    file += (*texts)[name];
  }
  return file;
}

// Runs a writer in child processes and kills them. The children are
// forked by a launcher made when the test starts: forking copies the page
// tables, and the test process grows as the sanitizer keeps freed memory.
class Launcher {
 public:
  // `body` is what every child runs; the child ends when it returns.
  explicit Launcher(std::function<void()> body) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      Serve(in[0], out[1], body);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Launcher() {
    close(to_);
    close(from_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // A child is killed `delayus` after its `steps`-th Step (0: after it
  // started), and goes at most one step further; it is let finish when
  // `delayus` is negative.
  struct Kill {
    long steps;
    long delayus;
  };
  struct Run {
    int status = -1;  // as waitpid gives it
    long us = 0;      // from the child's start to its end
    long steps = 0;   // the Steps it was let past
    // How long the first of them took, as the child timed them from its
    // start or the step before.
    long stepus[16] = {};
  };
  Run Once(Kill kill) {
    Run run;
    if (pid_ <= 0 || write(to_, &kill, sizeof kill) != sizeof kill ||
        read(from_, &run, sizeof run) != sizeof run) {
      ADD_FAILURE() << "the launcher is gone";
    }
    return run;
  }
  Run Once(long delayus) { return Once(Kill{0, delayus}); }

  // In a child: tells the launcher that one more step of its work is
  // done, and waits until it may go on. Nothing elsewhere.
  static void Step() {
    char c = 0;
    if (stepfd_ < 0) return;
    const long us = Us(Clock::now() - since_);
    if (write(stepfd_, &us, sizeof us) != sizeof us || read(gofd_, &c, 1) != 1) _exit(96);
    since_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static long Us(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }

  // A sleep overshoots by some tens of microseconds, more than many a
  // step takes: the end is waited for awake.
  static void Wait(long us) {
    const auto end = Clock::now() + std::chrono::microseconds(us);
    if (us > 200) usleep(static_cast<useconds_t>(us - 200));
    while (Clock::now() < end) {
    }
  }

  [[noreturn]] static void Serve(int in, int out, const std::function<void()>& body) {
    Kill kill{0, 0};
    while (read(in, &kill, sizeof kill) == sizeof kill) {
      Run run;
      int ready[2], steps[2], go[2];
      if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(steps, O_CLOEXEC) != 0 ||
          pipe2(go, O_CLOEXEC) != 0) {
        _exit(91);
      }
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        close(steps[0]);
        close(go[1]);
        stepfd_ = steps[1];
        gofd_ = go[0];
        if (write(ready[1], "r", 1) != 1) _exit(90);
        close(ready[1]);
        since_ = Clock::now();
        body();
        _exit(0);
      }
      close(ready[1]);
      close(steps[1]);
      close(go[0]);
      char c = 0;
      if (child < 0 || read(ready[0], &c, 1) != 1) _exit(92);
      close(ready[0]);
      const auto begin = Clock::now();
      // Past the last step let through the child blocks in its next one,
      // so the kill comes within that step.
      bool ended = false;
      while (kill.delayus < 0 || run.steps < kill.steps) {
        long us = 0;
        if (read(steps[0], &us, sizeof us) != sizeof us) {
          ended = true;
          break;
        }
        if (run.steps < static_cast<long>(std::size(run.stepus))) run.stepus[run.steps] = us;
        run.steps++;
        if (write(go[1], "g", 1) != 1) _exit(95);
      }
      if (kill.delayus >= 0 && !ended) {
        Wait(kill.delayus);
        ::kill(child, SIGKILL);
      }
      if (waitpid(child, &run.status, 0) != child) _exit(93);
      run.us = Us(Clock::now() - begin);
      close(steps[0]);
      close(go[1]);
      if (write(out, &run, sizeof run) != sizeof run) _exit(94);
    }
    _exit(0);
  }

  static inline int stepfd_ = -1;
  static inline int gofd_ = -1;
  static inline Clock::time_point since_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool Finished(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Every save is synced to disk; a memory file system keeps hundreds of
// runs fast and changes nothing for a kill.
std::string MemoryBase() {
  struct stat st;
  const bool shm =
      stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0;
  return shm ? "/dev/shm" : "";
}

class CrashTest : public StoreTest {
 protected:
  CrashTest() : StoreTest(MemoryBase()) {}
  void SetUp() override {
    StoreTest::SetUp();
    seed_ = std::make_unique<testsupport::TestSeed>();
    rng.seed(seed_->value());
  }
  void TearDown() override {
    seed_.reset();
    ClearRegistry();
    StoreTest::TearDown();
  }

  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> out;
    DIR* dir = opendir(Path(rel).c_str());
    if (!dir) return out;
    while (dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      struct stat st;
      if (stat(Path(rel + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(name);
    }
    closedir(dir);
    return out;
  }

  // Every account file holds one of `wholetexts`. A file is read again
  // only when it has been replaced or changed since it was last seen.
  void CheckAccountFiles(const std::set<std::string>& wholetexts) {
    for (const std::string& name : Names("accounts/")) {
      if (!IsAccountFileName(name)) continue;
      struct stat st;
      if (stat(Path("accounts/" + name).c_str(), &st) != 0) continue;
      const std::string seen = Num(static_cast<long>(st.st_ino)) + "/" + Num(st.st_size) + "/" +
                               Num(st.st_mtim.tv_sec) + "." + Num(st.st_mtim.tv_nsec);
      if (checked_[name] == seen) continue;
      EXPECT_EQ(wholetexts.count(ReadFile("accounts/" + name)), 1u) << name;
      checked_[name] = seen;
    }
  }

  void RemoveFiles() {
    checked_.clear();
    for (const char* rel : {"", "accounts/", "cgi-bin/"}) {
      for (const std::string& name : Names(rel)) unlink(Path(rel + name).c_str());
    }
  }

  // Every file is one the store writes, or the temporary file of one
  // ("<name>.tmpXXXXXX") that a kill left; returns how many of those.
  int CheckNames() {
    std::set<std::string> top = {"accountslist.txt",
                                 "accounts.txt",
                                 "accounts.txt.importing",
                                 "accounts.txt.imported",
                                 "weapons.txt",
                                 "accounts.lock",
                                 "accountslist.txt.journal",
                                 "accountslist.txt.journal.new",
                                 "newaccounts.txt.progress",
                                 "warpaccounts.txt.progress",
                                 NAMES_TEMPORARIES_FILE};
    std::set<std::string> cgi = {"names.txt", "newaccounts.txt", "newaccounts.txt.claimed",
                                 "warpaccounts.txt", "warpaccounts.txt.claimed"};
    for (int k = 1; k < CLAIMS_HELD_MAX; k++) {
      for (const char* request : {"newaccounts.txt", "warpaccounts.txt"}) {
        cgi.insert(std::string(request) + ".claimed." + Num(k));
        top.insert(std::string(request) + ".progress." + Num(k));
      }
    }
    int temporaries = 0;
    for (const char* rel : {"", "accounts/", "cgi-bin/"}) {
      for (std::string name : Names(rel)) {
        const size_t n = name.size();
        if (n > 10 && name.compare(n - 10, 4, ".tmp") == 0) {
          name.resize(n - 10);
          temporaries++;
        }
        const std::string r = rel;
        const bool known = r == "accounts/"  ? IsAccountFileName(name)
                           : r == "cgi-bin/" ? cgi.count(name) > 0
                                             : top.count(name) > 0;
        EXPECT_TRUE(known) << r << name;
      }
    }
    return temporaries;
  }

  // Reads the account list the way a start does, then the entries of the
  // journal that extends it; every line must parse, the lines written again
  // give the list file back, and the journal ends with a whole record.
  std::vector<std::pair<std::string, int>> ReadList() {
    const std::string bytes = ReadFile("accountslist.txt");
    const std::string journal = ReadFile("accountslist.txt.journal");
    const JournalRead extra = ReadJournal(journal, bytes);
    EXPECT_EQ(extra.whole, journal.size()) << "the journal is not whole";
    ClearRegistry();
    std::vector<std::pair<std::string, int>> out;
    std::string again;
    for (size_t start = 0; !bytes.empty() && start <= bytes.size();) {
      size_t lf = bytes.find('\n', start);
      if (lf == std::string::npos) lf = bytes.size();
      TServerAccount* e = ParseAccount2(J(bytes.substr(start, lf - start)));
      EXPECT_NE(e, nullptr) << "list line " << out.size();
      if (!e) break;
      if (!again.empty()) again.push_back('\n');
      again += ListLineOf(*e);
      out.push_back({Bytes(e->name), e->accountfilenumber});
      start = lf + 1;
    }
    EXPECT_EQ(again, bytes) << "the account list is not whole";
    for (const std::string& line : extra.lines) {
      TServerAccount* e = ParseAccount2(J(line));
      EXPECT_NE(e, nullptr) << "journal record " << out.size();
      if (!e) break;
      EXPECT_EQ(ListLineOf(*e), line);
      out.push_back({Bytes(e->name), e->accountfilenumber});
    }
    ClearRegistry();
    return out;
  }

  std::string AccountFile(int number) const {
    return ReadFile("accounts/acc" + Num(number) + ".txt");
  }

  // Runs `restart` in a child again and again on the same directory and
  // kills it after a random delay of up to one undisturbed run (timed
  // first, with `timing` set). `check` looks at the disk after every run
  // (`finished`: it ran to its end); after a finished run the directory is
  // prepared afresh. `plan` may change the kill drawn for the next run
  // (a delay of -1: it is let finish); DrawDelay draws another delay.
  void KillRepeatedly(
      const std::function<void()>& prepare, const std::function<void()>& restart,
      const std::function<void(bool finished)>& check,
      const std::function<Launcher::Kill(long delayus)>& plan = [](long d) {
        return Launcher::Kill{0, d};
      }) {
    Launcher launcher(restart);
    long fullus = 0;
    timing = true;
    for (int run = 0; run < 3; run++) {
      prepare();
      const Launcher::Run timed = launcher.Once(-1);
      ASSERT_TRUE(Finished(timed.status)) << timed.status;
      if (run == 0 || timed.us < fullus) fullus = timed.us;
    }
    timing = false;
    SCOPED_TRACE("undisturbed run " + Num(fullus) + " us");
    delay_ = std::uniform_int_distribution<long>(0, fullus);
    prepare();
    int kills = 0, finishes = 0, sincefinish = 0;
    while (kills < KILLS && !HasFailure()) {
      // Now and then a run is let finish, so that every chain of restarts
      // is seen to complete.
      const Launcher::Run run = launcher.Once(plan(sincefinish < 20 ? DrawDelay() : -1));
      const bool finished = Finished(run.status);
      if (!finished) {
        ASSERT_TRUE(Killed(run.status)) << run.status;
        kills++;
        sincefinish++;
      }
      SCOPED_TRACE("kill " + Num(kills) + (finished ? ", finished" : ""));
      check(finished);
      if (finished) {
        finishes++;
        sincefinish = 0;
        prepare();
      }
    }
    EXPECT_GE(kills, KILLS);
    EXPECT_GT(finishes, 0);
  }

  // The directory before an import: three listed accounts with their files.
  void WriteOldAccounts() {
    std::string list;
    for (int i = 0; i < OLD; i++) {
      WriteFile("accounts/acc" + Num(i + 1) + ".txt", RecordText(OldName(i), i));
      if (i > 0) list.push_back('\n');
      list += ListLine(OldName(i), "pw" + Num(i), PackAccountFlags(false, i % 8, i % 2), i + 1);
    }
    WriteFile("accountslist.txt", list);
  }

  // Registrations from a request file, killed at any moment; through the
  // background writer when `writer`.
  void WebImportLosesNoAccount(bool writer);
  // Players reset from a request file and playing on, killed at any
  // moment; through the background writer when `writer`.
  void WarpImportAppliesNoLineTwice(bool writer);

  // Up to one undisturbed run of the loop KillRepeatedly is in.
  long DrawDelay() { return delay_(rng); }

  std::mt19937 rng;
  bool timing = false;

 private:
  std::uniform_int_distribution<long> delay_;
  std::unique_ptr<testsupport::TestSeed> seed_;
  std::map<std::string, std::string> checked_;
};

// Generation g of every file the saves write; each carries g in a name.
const int K = 4;

std::string EntryName(int i, int g) { return "U" + Num(i) + "G" + Num(g); }

void FillGeneration(TTempAccount* record, int i, int g) {
  FillRecord(record, EntryName(i, g), g * 7 + i);
}

std::string GenerationText(int file, int g) {
  std::string text;
  if (file < K) {
    TTempAccount record;
    FillGeneration(&record, file + 1, g);
    return AccountText(record);
  }
  for (int i = 1; i <= K; i++) {
    if (i > 1) text.push_back('\n');
    if (file == K) {
      text += WeaponEntry("wpn" + Num(g) + "_" + Num(i), i);
    } else if (file == K + 1) {
      text += ListLine(EntryName(i, g), "pw" + Num(g), PackAccountFlags(false, g % 8, g % 2), i);
    } else {
      text += "u" + Num(i) + "g" + Num(g);
    }
  }
  return text;
}

// In the order the saves write them.
std::vector<std::string> GenerationFiles() {
  std::vector<std::string> files;
  for (int i = 1; i <= K; i++) files.push_back("accounts/acc" + Num(i) + ".txt");
  files.push_back("weapons.txt");
  files.push_back("accountslist.txt");
  files.push_back("cgi-bin/names.txt");
  return files;
}

std::string GenerationMarker(int file) {
  if (file < K) return "U" + Num(file + 1) + "G";
  return file == K ? "wpn" : file == K + 1 ? "U1G" : "u1g";
}

// The generation number after the first marker, or -1.
long GenerationOf(const std::string& bytes, const std::string& marker) {
  const size_t at = bytes.find(marker);
  if (at == std::string::npos) return -1;
  const size_t digits = at + marker.size();
  const size_t end = bytes.find_first_not_of("0123456789", digits);
  if (end == digits) return -1;
  return atol(bytes.substr(digits, end - digits).c_str());
}

// The saves of one generation, each a Step: the account files, the list
// with the weapons, the names.
const int STEPS = K + 2;

bool SaveGeneration(int g) {
  for (int i = 1; i <= K; i++) {
    TTempAccount record;
    FillGeneration(&record, i, g);
    if (!SaveAccount(&record, AccountFilePath(i))) return false;
    TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i - 1]);
    e->name = J(EntryName(i, g));
    e->password = J("pw" + Num(g));
    e->adminlevel = g % 8;
    e->blocked = g % 2 == 1;
    Launcher::Step();
  }
  weapons->Clear();
  for (int i = 1; i <= K; i++) weapons->Add(J(WeaponEntry("wpn" + Num(g) + "_" + Num(i), i)));
  if (!SaveAccounts()) return false;
  Launcher::Step();
  if (!SaveAccountNames()) return false;
  Launcher::Step();
  return true;
}

TEST_F(CrashTest, SavesLeaveEveryFileOneWholeGenerationInWritingOrder) {
  for (int i = 1; i <= K; i++) {
    TServerAccount* e = new TServerAccount;
    e->onlyload = false;
    e->accountfilenumber = i;
    accounts->Add(e);
  }
  ASSERT_TRUE(SaveGeneration(0));
  const std::vector<std::string> files = GenerationFiles();

  // A restarted writer redoes the newest generation it finds, so at any
  // moment the files, in writing order, hold g...g then g-1...g-1.
  Launcher launcher([]() {
    TStream first;
    first.LoadFromFileWhole(AccountFilePath(1));
    long g = GenerationOf(Bytes(first.buf), "U1G");
    if (g < 0) _exit(4);
    for (;; g++) {
      if (!SaveGeneration(static_cast<int>(g))) _exit(3);
    }
  });
  long start = 0;
  int torn = 0, temporaries = 0;
  // The disk after a kill.
  auto check = [&]() {
    std::vector<long> gens;
    for (size_t f = 0; f < files.size(); f++) {
      const std::string bytes = ReadFile(files[f]);
      const long g = GenerationOf(bytes, GenerationMarker(static_cast<int>(f)));
      ASSERT_GE(g, 0) << files[f] << " holds no generation: " << bytes.size() << " bytes";
      ASSERT_EQ(bytes, GenerationText(static_cast<int>(f), static_cast<int>(g)))
          << files[f] << " is not the whole of generation " << g;
      gens.push_back(g);
      if (f < K) {
        TTempAccount* record = ParseAccount(J(bytes));
        ASSERT_NE(record, nullptr) << files[f];
        EXPECT_EQ(Bytes(record->name), EntryName(static_cast<int>(f) + 1, static_cast<int>(g)));
        delete record;
      }
    }
    EXPECT_GE(gens[0], start) << "a save went back";
    for (size_t f = 1; f < gens.size(); f++) {
      EXPECT_LE(gens[f], gens[f - 1]) << files[f] << " is ahead of " << files[f - 1];
    }
    EXPECT_GE(gens.back(), gens[0] - 1) << "a generation was left unfinished";
    if (gens.back() != gens[0]) torn++;
    temporaries = CheckNames();
    start = gens[0];
  };

  // Each kill comes after some of the child's saves, within the next one:
  // the delay is up to what that save took in undisturbed runs. A run
  // redoes the generation it finds first, so a kill in its second before
  // the list save tears one.
  const int SAVES = 2 * STEPS + 1;
  std::vector<long> saveus(SAVES);
  for (int run = 0; run < 3; run++) {
    const Launcher::Run timed = launcher.Once(Launcher::Kill{SAVES, 0});
    ASSERT_TRUE(Killed(timed.status)) << "the writer stopped by itself: " << timed.status;
    SCOPED_TRACE("timed run " + Num(run));
    check();
    if (HasFailure()) return;
    for (int k = 0; k < SAVES; k++) {
      if (run == 0 || timed.stepus[k] < saveus[k]) saveus[k] = timed.stepus[k];
    }
  }
  std::string undisturbed = "undisturbed saves (us):";
  for (const long us : saveus) undisturbed += " " + Num(us);
  SCOPED_TRACE(undisturbed);
  std::uniform_int_distribution<long> steps(0, SAVES - 1);
  for (int kills = 0; kills < KILLS && !HasFailure(); kills++) {
    const long after = steps(rng);
    const long delay = std::uniform_int_distribution<long>(0, saveus[after])(rng);
    const int status = launcher.Once(Launcher::Kill{after, delay}).status;
    ASSERT_TRUE(Killed(status)) << "the writer stopped by itself: " << status;
    SCOPED_TRACE("kill " + Num(kills) + " after " + Num(after) + " saves");
    check();
  }
  SCOPED_TRACE(Num(torn) + " kills inside a generation, " + Num(temporaries) +
               " temporary files left");
  EXPECT_GT(torn, 0);
  EXPECT_GT(start, 0);
  RecordProperty("kills_inside_a_generation", torn);
  RecordProperty("temporary_files_left", temporaries);
  RecordProperty("undisturbed_saves", undisturbed);

  // A start reads the last whole generation; the leftovers are not taken
  // for accounts, and the next new account gets the next number.
  for (int i = 1; i <= K; i++) testhost::levelfiles.insert("img" + Num(i) + ".gif");
  Restart();
  ASSERT_EQ(accounts->count, K);
  const long listed = GenerationOf(ReadFile("accountslist.txt"), "U1G");
  for (int i = 1; i <= K; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i - 1]);
    EXPECT_EQ(Bytes(e->name), EntryName(i, static_cast<int>(listed)));
    EXPECT_EQ(e->accountfilenumber, i);
  }
  EXPECT_EQ(weapons->count, K);
  DeleteOldAccounts();
  EXPECT_EQ(accounts->count, K);
  TTempAccount newcomer;
  FillRecord(&newcomer, "newcomer", 1);
  const TServerAccount* added = AddTempAccount(&newcomer);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->accountfilenumber, K + 1);

  // What the kills left in cgi-bin goes with the next names save once stale.
  const time_t stale = time(nullptr) - STALE_TEMPORARY_SECONDS - 1;
  const timespec times[2] = {{stale, 0}, {stale, 0}};
  for (const std::string& name : Names("cgi-bin/")) {
    ASSERT_EQ(utimensat(AT_FDCWD, Path("cgi-bin/" + name).c_str(), times, 0), 0) << name;
  }
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_EQ(Names("cgi-bin/"), std::vector<std::string>{"names.txt"});
}

TEST_F(CrashTest, BulkImportLosesNoAccount) {
  const int M = 60;
  std::map<std::string, std::string> texts;  // name -> its account text
  for (int i = 0; i < OLD; i++) texts[OldName(i)] = RecordText(OldName(i), i);
  const std::string importfile = BulkImportFile(M, &texts);
  std::set<std::string> wholetexts;
  for (const auto& t : texts) wholetexts.insert(t.second);

  auto prepare = [&]() {
    RemoveFiles();
    WriteOldAccounts();
    WriteFile("accounts.txt", importfile);
  };
  const std::string claimedname = "accounts.txt.importing", journalname = "accounts.txt.imported";
  int afterlistsave = 0;
  auto check = [&](bool finished) {
    const bool dropped = Exists("accounts.txt");
    const bool claimed = Exists(claimedname);
    const bool journal = Exists(journalname);
    EXPECT_FALSE(dropped && claimed) << "the import is in two files";
    if (dropped) {
      EXPECT_EQ(ReadFile("accounts.txt"), importfile) << "the import is not whole";
    }
    if (claimed) {
      EXPECT_EQ(ReadFile(claimedname), importfile) << "the claimed import is not whole";
    }
    const auto list = ReadList();
    ASSERT_TRUE(list.size() == OLD || list.size() == OLD + M)
        << "the import reached the list in part or twice: " << list.size();
    std::set<int> numbers;
    std::vector<std::pair<int, std::string>> added;
    for (size_t j = 0; j < list.size(); j++) {
      const std::string expected =
          j < OLD ? OldName(static_cast<int>(j)) : "bulk" + Num(static_cast<long>(j - OLD));
      ASSERT_EQ(list[j].first, expected) << "list entry " << j;
      if (j < OLD) {
        EXPECT_EQ(list[j].second, static_cast<int>(j + 1));
      } else {
        added.push_back({list[j].second, expected});
      }
      EXPECT_TRUE(numbers.insert(list[j].second).second) << "number used twice";
      EXPECT_EQ(AccountFile(list[j].second), texts[expected]) << expected;
    }
    const bool imported = !added.empty();
    if (!imported) {
      EXPECT_TRUE(dropped || claimed) << "imported accounts lost";
    } else if (dropped || claimed) {
      // Killed after the list save: only the journal keeps the next start
      // from importing the lines again.
      afterlistsave++;
      EXPECT_TRUE(claimed && journal) << "the next start would import the accounts twice";
      if (journal) {
        EXPECT_EQ(ReadFile(journalname), ImportJournal(added, ""));
      }
    }
    if (finished) {
      EXPECT_TRUE(imported);
      EXPECT_FALSE(dropped || claimed || journal);
    }
    // So are the files of killed runs that no entry names.
    CheckAccountFiles(wholetexts);
    CheckNames();
  };
  KillRepeatedly(prepare, Restart, check);
  RecordProperty("kills_after_list_save", afterlistsave);
}

void CrashTest::WebImportLosesNoAccount(bool writer) {
  const int M = 60;
  std::string request;
  std::set<std::string> wholetexts;
  for (int i = 0; i < OLD; i++) wholetexts.insert(RecordText(OldName(i), i));
  for (int i = 0; i < M; i++) {
    request += "web" + Num(i) + ":wp" + Num(i) + "\n";
    wholetexts.insert(FreshText("web" + Num(i), "wp" + Num(i)));
  }
  std::string weaponfile;
  for (int k = 1; k <= 2; k++) {
    testhost::levelfiles.insert("img" + Num(k) + ".gif");
    if (k > 1) weaponfile.push_back('\n');
    weaponfile += WeaponEntry("weapon" + Num(k), k);
  }

  auto prepare = [&]() {
    RemoveFiles();
    WriteOldAccounts();
    WriteFile("weapons.txt", weaponfile);
    WriteFile("cgi-bin/newaccounts.txt", request);
  };
  auto restart = [writer]() {
    Restart();
    if (writer && !StartAccountWriter()) _exit(8);
    // A request moves on only once what it did is durable: the writer is
    // waited for between rounds of calls, so that a slow disk cannot use
    // up the calls.
    for (int round = 0; !testhost::ImportAll(100); round++) {
      if (round == 20) _exit(5);
      FlushAccountWrites();
    }
  };
  auto check = [&](bool finished) {
    EXPECT_EQ(ReadFile("weapons.txt"), weaponfile);
    const bool pending = Exists("cgi-bin/newaccounts.txt");
    const bool claimed = Exists("cgi-bin/newaccounts.txt.claimed");
    EXPECT_FALSE(pending && claimed);
    if (pending) {
      EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt"), request);
    }
    // Never rewritten: the progress file says how far it is applied.
    if (claimed) {
      EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt.claimed"), request);
    }
    // Each call makes the lines it applied durable, or the writer does
    // before the claimed file moves on (the journal, or the list a start
    // folded it into): list and journal hold the first k requests, in
    // order, each once.
    const auto list = ReadList();
    ASSERT_GE(list.size(), static_cast<size_t>(OLD));
    ASSERT_LE(list.size(), static_cast<size_t>(OLD + M));
    for (size_t j = 0; j < list.size(); j++) {
      const int i = static_cast<int>(j) - OLD;
      const std::string expected = i < 0 ? OldName(static_cast<int>(j)) : "web" + Num(i);
      ASSERT_EQ(list[j].first, expected) << "list entry " << j;
      EXPECT_EQ(AccountFile(list[j].second), i < 0 ? RecordText(expected, static_cast<int>(j))
                                                   : FreshText(expected, "wp" + Num(i)));
    }
    if (list.size() < static_cast<size_t>(OLD + M)) {
      EXPECT_TRUE(pending || claimed) << "requests lost";
    }
    if (pending) {
      EXPECT_EQ(list.size(), static_cast<size_t>(OLD)) << "a request file applied but not claimed";
    }
    if (finished) {
      EXPECT_EQ(list.size(), static_cast<size_t>(OLD + M));
      EXPECT_FALSE(claimed);
      EXPECT_FALSE(Exists("newaccounts.txt.progress"));
    }
    CheckAccountFiles(wholetexts);
    CheckNames();
  };
  KillRepeatedly(prepare, restart, check);
}

TEST_F(CrashTest, WebImportLosesNoAccount) { WebImportLosesNoAccount(false); }

// The writer appends the journal records off the game thread; the claimed
// file moves on only once they are durable.
TEST_F(CrashTest, WebImportThroughTheWriterLosesNoAccount) { WebImportLosesNoAccount(true); }

// Players play on between import calls; a reset applied a second time
// after a kill would undo what they did since.
void CrashTest::WarpImportAppliesNoLineTwice(bool writer) {
  const int N = 80;
  const std::string original = " $Orig";  // a nickname in the property list
  const std::string played = " &Played";
  std::string request;
  for (int i = 0; i < N; i++) request += "p" + Num(i) + ":pw" + Num(i) + ":1\n";
  auto prepare = [&]() {
    RemoveFiles();
    std::string list;
    for (int i = 0; i < N; i++) {
      TTempAccount record;
      record.name = J("p" + Num(i));
      record.password = J("pw" + Num(i));
      record.proplist = J(original);
      record.onlyload = false;
      record.adminlevel = 0;
      WriteFile("accounts/acc" + Num(i + 1) + ".txt", AccountText(record));
      if (i > 0) list.push_back('\n');
      list += ListLine("p" + Num(i), "pw" + Num(i), PackAccountFlags(false, 0, false), i + 1);
    }
    WriteFile("accountslist.txt", list);
    WriteFile("cgi-bin/warpaccounts.txt", request);
  };
  // The server: imports between ticks, and whoever was reset plays on.
  auto restart = [writer]() {
    Restart();
    if (writer && !StartAccountWriter()) _exit(8);
    for (int calls = 0; calls < 2000; calls++) {
      // As in the import above: the writer is waited for now and then.
      if (calls % 100 == 99) FlushAccountWrites();
      ReadWarpAccounts();
      for (int i = 0; i < accounts->count; i++) {
        TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
        TTempAccount* record = e->LoadAccount();
        if (record->proplist.length() == 0) {
          record->proplist = J(" &Played");
          if (!SaveAccount(record, AccountFilePath(e->accountfilenumber))) _exit(6);
        }
        delete record;
      }
      struct stat st;
      if (lstat((testhost::appdir + "cgi-bin/warpaccounts.txt").c_str(), &st) != 0 &&
          lstat((testhost::appdir + "cgi-bin/warpaccounts.txt.claimed").c_str(), &st) != 0) {
        if (!FlushAccountWrites()) _exit(9);
        return;
      }
    }
    _exit(7);
  };
  std::set<int> seenplayed;
  auto check = [&](bool finished) {
    if (Exists("cgi-bin/warpaccounts.txt.claimed")) {
      EXPECT_EQ(ReadFile("cgi-bin/warpaccounts.txt.claimed"), request);
    }
    for (int i = 0; i < N; i++) {
      TTempAccount* record = ParseAccount(J(AccountFile(i + 1)));
      ASSERT_NE(record, nullptr) << i;
      const std::string props = Bytes(record->proplist);
      delete record;
      EXPECT_TRUE(props == original || props.empty() || props == played) << i;
      if (props == played) {
        seenplayed.insert(i);
      } else {
        EXPECT_EQ(seenplayed.count(i), 0u) << "p" << i << " was reset again after playing";
      }
      if (finished) {
        EXPECT_EQ(props, played) << "the reset of p" << i << " was lost";
      }
    }
    if (finished) {
      EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt"));
      EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt.claimed"));
      EXPECT_FALSE(Exists("warpaccounts.txt.progress"));
      seenplayed.clear();
    }
    CheckNames();
  };
  KillRepeatedly(prepare, restart, check);
}

TEST_F(CrashTest, WarpImportAppliesNoLineTwice) { WarpImportAppliesNoLineTwice(false); }

// The writer writes the warps; a player's save after a warp waits until
// the warp's request has moved on.
TEST_F(CrashTest, WarpImportThroughTheWriterAppliesNoLineTwice) {
  WarpImportAppliesNoLineTwice(true);
}

// Whether the registry has an entry of this name.
bool Listed(const std::string& name) {
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (e && Bytes(e->name) == name) return true;
  }
  return false;
}

}  // namespace

// Registrations through the journal, entries dropped, a bulk import at
// every other start and list saves at random moments, killed at any of
// them; in the rounds without the bulk import a web-site writer that
// opened the request file holds it past the settle time and only then
// writes its line. After every kill: each account whose request line is
// gone is there once with its own file, no entry is doubled, no two share
// a file number, list and journal read whole, and the file the writer
// holds has a name until its line is in.
TEST_F(CrashTest, RegistrationsThroughTheJournalLoseAndDoubleNothing) {
  const int M = 40, BULK = 3, DOOMED = 2;
  const int LATE_MS = CLAIM_MIN_AGE_MS + 500;
  std::string request, importfile;
  std::map<std::string, std::string> texts;  // name -> its account text
  for (int i = 0; i < OLD; i++) texts[OldName(i)] = RecordText(OldName(i), i);
  for (int i = 0; i < M; i++) {
    request += "web" + Num(i) + ":wp" + Num(i) + "\n";
    texts["web" + Num(i)] = FreshText("web" + Num(i), "wp" + Num(i));
  }
  texts["late"] = FreshText("late", "lp");
  importfile = BulkImportFile(BULK, &texts);
  std::set<std::string> wholetexts;
  for (const auto& t : texts) wholetexts.insert(t.second);

  // The writer of this round, and the request file it holds; a few rounds
  // have one, as each takes the writer's time.
  const int WRITER_ROUNDS = 5;
  int writerrounds = 0;
  pid_t writer = -1;
  ino_t held = 0;
  auto reap = [&](bool wait) {
    if (writer <= 0) return true;
    int status = 0;
    const pid_t done = waitpid(writer, &status, wait ? 0 : WNOHANG);
    if (done == 0) return false;
    EXPECT_TRUE(done == writer && Finished(status)) << "the writer failed: " << status;
    writer = -1;
    return true;
  };
  // Every other round has no bulk import, so the dropped entries are the
  // last ones when the registrations come.
  bool withbulk = false;
  bool longrun = false;
  auto prepare = [&]() {
    // Not killed: one that has written its line may not have exited yet,
    // and every writer ends by itself.
    reap(true);
    longrun = false;
    RemoveFiles();
    WriteOldAccounts();
    withbulk = !withbulk;
    // Listed last, their files gone: DeleteOldAccounts drops them, and
    // the next number asked for is then one the saved list still holds.
    std::string list = ReadFile("accountslist.txt");
    for (int i = 0; i < DOOMED; i++) {
      list +=
          "\n" + ListLine("doom" + Num(i), "pw", PackAccountFlags(false, 0, false), OLD + 1 + i);
    }
    WriteFile("accountslist.txt", list);
    if (withbulk) WriteFile("accounts.txt", importfile);
    WriteFile("cgi-bin/newaccounts.txt", request);
    held = 0;
    if (withbulk || timing || writerrounds == WRITER_ROUNDS) return;
    writerrounds++;
    struct stat st;
    ASSERT_EQ(stat(Path("cgi-bin/newaccounts.txt").c_str(), &st), 0);
    held = st.st_ino;
    writer = appendingwriter::Start(Path("cgi-bin/newaccounts.txt"), [](int fd) {
      usleep(static_cast<useconds_t>(LATE_MS) * 1000);
      return appendingwriter::WriteLine(fd, "late:lp\n");
    });
    ASSERT_GT(writer, 0);
  };
  auto restart = []() {
    Restart();
    // The writer's line applied is a step.
    bool late = Listed("late");
    std::mt19937 r(static_cast<unsigned>(getpid()));
    for (int calls = 0; calls < 20000; calls++) {
      if (r() % 2 == 0) DeleteOldAccounts();
      ReadNewAccounts();
      if (!late && Listed("late")) {
        late = true;
        Launcher::Step();
      }
      if (r() % 4 == 0) SaveAccounts();
      struct stat st;
      if (lstat((testhost::appdir + "cgi-bin/newaccounts.txt").c_str(), &st) != 0 &&
          lstat((testhost::appdir + "cgi-bin/newaccounts.txt.claimed").c_str(), &st) != 0) {
        _exit(0);
      }
      usleep(1000);
    }
    _exit(5);
  };
  auto check = [&](bool finished) {
    const bool pending = Exists("cgi-bin/newaccounts.txt");
    const bool claimed = Exists("cgi-bin/newaccounts.txt.claimed");
    const bool bulkwaits = Exists("accounts.txt") || Exists("accounts.txt.importing");
    const auto entries = ReadList();
    std::set<std::string> names;
    std::set<int> numbers;
    int web = 0, bulk = 0, late = 0;
    for (const auto& e : entries) {
      EXPECT_TRUE(names.insert(e.first).second) << e.first << " twice";
      EXPECT_TRUE(numbers.insert(e.second).second) << "number " << e.second << " twice";
      if (e.first.compare(0, 4, "doom") == 0) {
        // Its file is gone; one there now is another account's.
        EXPECT_FALSE(Exists("accounts/acc" + Num(e.second) + ".txt")) << e.first;
        continue;
      }
      ASSERT_EQ(texts.count(e.first), 1u) << e.first;
      EXPECT_EQ(AccountFile(e.second), texts[e.first]) << e.first;
      web += e.first.compare(0, 3, "web") == 0;
      bulk += e.first.compare(0, 4, "bulk") == 0;
      late += e.first == "late";
    }
    if (held != 0 && late == 0) {
      // Not applied yet: the file the writer holds is still at a name the
      // server reads.
      bool named = false;
      for (int k = -1; k < CLAIMS_HELD_MAX && !named; k++) {
        const std::string rel = k < 0    ? "cgi-bin/newaccounts.txt"
                                : k == 0 ? "cgi-bin/newaccounts.txt.claimed"
                                         : "cgi-bin/newaccounts.txt.claimed." + Num(k);
        struct stat st;
        named = lstat(Path(rel).c_str(), &st) == 0 && st.st_ino == held;
      }
      EXPECT_TRUE(named) << "the file the writer holds was removed before its line was in";
    }
    for (int i = 0; i < OLD; i++) EXPECT_EQ(names.count(OldName(i)), 1u);
    // The lines are applied in order: the first `web` of them are in.
    for (int i = 0; i < web; i++) EXPECT_EQ(names.count("web" + Num(i)), 1u) << "web" << i;
    EXPECT_TRUE(web == M || pending || claimed) << "requests lost";
    EXPECT_TRUE(!pending || web == 0) << "a request file applied but not claimed";
    EXPECT_TRUE(bulk == 0 || bulk == BULK) << bulk;
    EXPECT_TRUE(bulk == (withbulk ? BULK : 0) || bulkwaits) << "imported accounts lost";
    if (finished) {
      EXPECT_EQ(web, M);
      EXPECT_EQ(bulk, withbulk ? BULK : 0);
      EXPECT_EQ(late, held != 0 ? 1 : 0);
      EXPECT_FALSE(pending || claimed || bulkwaits);
    }
    CheckAccountFiles(wholetexts);
    CheckNames();
  };
  // The first run of a round with the writer lives past the settle time
  // and the writer's line: it is killed only after it applied that line.
  // No run is let finish while the writer lives.
  auto plan = [&](long delayus) {
    if (reap(false)) return Launcher::Kill{0, delayus};
    if (!longrun) {
      longrun = true;
      return Launcher::Kill{1, DrawDelay()};
    }
    return Launcher::Kill{0, delayus >= 0 ? delayus : DrawDelay()};
  };
  KillRepeatedly(prepare, restart, check, plan);
  reap(true);
  EXPECT_EQ(writerrounds, WRITER_ROUNDS);
}
