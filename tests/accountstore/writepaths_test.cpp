// Every write path of the store with each of its writes, syncs and renames
// failed in turn, in-process: each file is left wholly old or wholly as a
// faultless run leaves it, the failure is reported, and a later start and
// imports lose nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using testhost::Bytes;
using testhost::J;
using testsupport::FaultFileSystem;

namespace {

std::string OldName(int i) { return "old" + Num(i); }
const int OLD = 3;

// The paths that return nothing: what they did shows on disk and in the log.
bool NewAccounts() {
  ReadNewAccounts();
  return false;
}
bool WarpAccounts() {
  ReadWarpAccounts();
  return false;
}
bool StartAgain() {
  Restart();
  return false;
}

// The files a path may leave part way: they are checked for being whole,
// not for their bytes.
bool Growing(const std::string& name) {
  return name == "accountslist.txt.journal" || name.find(".progress") != std::string::npos;
}

struct WritePath {
  const char* name;
  // Set-up after the server has started; may return a descriptor that a
  // web-site writer holds open through the run (or -1).
  std::function<int(const std::string& dir)> setup;
  // Whether it returns its outcome.
  bool reports;
  // Whether a write that failed is logged.
  bool logs;
  std::function<bool()> run;
};

const WritePath PATHS[] = {
    {"list save (SaveAccounts)",
     [](const std::string&) {
       NewEntry("newcomer", 9);
       return -1;
     },
     true, true, []() { return SaveAccounts(); }},
    {"account file (SaveAccount)", [](const std::string&) { return -1; }, true, true,
     []() {
       TTempAccount record;
       FillRecord(&record, OldName(0), 50);
       return SaveAccount(&record, AccountFilePath(1));
     }},
    {"names file (SaveAccountNames)",
     [](const std::string&) {
       NewEntry("newcomer", 9);
       return -1;
     },
     true, true, []() { return SaveAccountNames(); }},
    {"journal created, account file batch (ReadNewAccounts)",
     [](const std::string& dir) {
       std::ofstream(dir + "cgi-bin/newaccounts.txt") << "web0:wp0\nweb1:wp1\nweb2:wp2\n";
       return -1;
     },
     false, true, NewAccounts},
    {"journal appended (ReadNewAccounts)",
     [](const std::string& dir) {
       std::ofstream(dir + "cgi-bin/newaccounts.txt") << "first:wp\n";
       ReadNewAccounts();
       std::ofstream(dir + "cgi-bin/newaccounts.txt") << "web0:wp0\nweb1:wp1\n";
       return -1;
     },
     false, true, NewAccounts},
    {"account file batch (ReadWarpAccounts)",
     [](const std::string& dir) {
       // Reset the first account, warp the third to the start.
       std::ofstream(dir + "cgi-bin/warpaccounts.txt")
           << OldName(0) + ":pw0:1\n" + OldName(2) + ":pw4:2\n";
       return -1;
     },
     false, true, WarpAccounts},
    {"progress file (a claim its writer still holds)",
     [](const std::string& dir) {
       const std::string path = dir + "cgi-bin/newaccounts.txt";
       std::ofstream(path) << "web0:wp0\n";
       return open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
     },
     false, true, NewAccounts},
    {"bulk import (LoadAccounts)",
     [](const std::string& dir) {
       std::ofstream(dir + "accounts.txt") << RecordText("bulk0", 10);
       return -1;
     },
     // A line whose account file cannot be written waits in the claimed
     // file for the next start, unlogged.
     false, false, StartAgain},
};

class WritePathsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = dir;
  }
  void TearDown() override {
    ClearRegistry();
    dir = root_;
    StoreTest::TearDown();
  }

  // A running server with three accounts, its list, names and weapons.
  // Each in a directory of its own: what the store keeps per directory
  // (the lock, claims, what was logged) starts afresh.
  void Prepare() {
    dir = root_ + "run" + Num(runs_++) + "/";
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    for (const char* sub : {"accounts", "cgi-bin", "guilds"}) mkdir(Path(sub).c_str(), 0775);
    testhost::appdir = dir;
    ClearRegistry();
    for (const auto& file : OldServerFiles(OLD, OldName)) WriteFile(file.first, file.second);
    testhost::levelfiles.insert("img1.gif");
    WriteFile("weapons.txt", WeaponEntry("weapon1", 1));
    LoadAccounts();
    ASSERT_EQ(accounts->count, OLD);
  }

  // Every regular file below the directory, by relative path; a claimed
  // request or import counts as the request it is.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const char* rel : {"", "accounts/", "cgi-bin/", "guilds/"}) {
      DIR* d = opendir(Path(rel).c_str());
      while (dirent* e = d ? readdir(d) : nullptr) {
        const std::string name = std::string(rel) + e->d_name;
        struct stat st;
        if (lstat(Path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          files[name] = ReadFile(name);
        }
      }
      if (d) closedir(d);
    }
    for (const char* request : {"cgi-bin/newaccounts.txt", "cgi-bin/warpaccounts.txt"}) {
      const auto claimed = files.find(std::string(request) + ".claimed");
      if (claimed == files.end() || files.count(request) > 0) continue;
      files[request] = claimed->second;
      files.erase(claimed);
    }
    const auto importing = files.find("accounts.txt.importing");
    if (importing != files.end() && files.count("accounts.txt") == 0) {
      files["accounts.txt"] = importing->second;
      files.erase(importing);
    }
    return files;
  }

  // A start and the imports without faults: each account's name and the
  // bytes of its file.
  std::map<std::string, std::string> Recover() {
    Restart();
    EXPECT_TRUE(testhost::ImportAll());
    std::map<std::string, std::string> held;
    for (int i = 0; i < accounts->count; i++) {
      const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
      if (e) held[Bytes(e->name)] = ReadFile("accounts/acc" + Num(e->accountfilenumber) + ".txt");
    }
    return held;
  }

  // Without the files a path may leave part way.
  static std::map<std::string, std::string> Settled(std::map<std::string, std::string> files) {
    for (auto it = files.begin(); it != files.end();) {
      it = Growing(it->first) ? files.erase(it) : std::next(it);
    }
    return files;
  }

  std::string root_;
  int runs_ = 0;

  struct Run {
    bool reported = false;  // false where the path returns it, or a log line
    std::map<std::string, std::string> before, after;
    std::map<std::string, std::string> registered;  // after the recovery
    bool failed = false;                            // the path said so
    bool fired = false;
    bool faileddir = false;
  };

  // The path on a prepared directory, with the nth call of op failed
  // (none for nth 0).
  Run RunPath(const WritePath& path, FaultFileSystem::Op op, int nth) {
    Run r;
    Prepare();
    const int writer = path.setup(dir);
    r.before = Snapshot();
    testhost::errorlog.clear();
    bool ok;
    {
      FaultFileSystem fs;
      fs.Fail(op, nth, ENOSPC);
      ok = path.run();
      r.fired = fs.fired();
      r.faileddir = fs.faileddir();
    }
    r.failed = path.reports && !ok;
    if (writer >= 0) close(writer);
    r.reported = r.failed || !testhost::errorlog.empty();
    r.after = Snapshot();
    r.registered = Recover();
    return r;
  }
};

TEST_F(WritePathsTest, EachWriteSyncAndRenameFailedInTurnKeepsEveryFileWholeAndLosesNothing) {
  const std::pair<FaultFileSystem::Op, const char*> OPS[] = {
      {FaultFileSystem::Op::kSync, "sync"},
      {FaultFileSystem::Op::kRename, "rename"},
      {FaultFileSystem::Op::kWrite, "write"}};
  for (const WritePath& path : PATHS) {
    const Run good = RunPath(path, FaultFileSystem::Op::kSync, 0);
    ASSERT_FALSE(good.reported) << path.name << ": " << testing::PrintToString(testhost::errorlog);
    for (const auto& op : OPS) {
      int nth = 1;
      for (;; nth++) {
        SCOPED_TRACE(std::string(path.name) + ", " + op.second + " " + Num(nth) + " fails");
        const Run r = RunPath(path, op.first, nth);
        if (!r.fired) break;
        std::set<std::string> names;
        for (const auto* files : {&r.before, &r.after, &good.after}) {
          for (const auto& f : *files) names.insert(f.first);
        }
        for (const std::string& name : names) {
          const auto now = r.after.find(name);
          const auto old = r.before.find(name);
          const auto want = good.after.find(name);
          if (now == r.after.end()) {
            EXPECT_TRUE(old == r.before.end() || want == good.after.end()) << name << " is gone";
            continue;
          }
          if (old == r.before.end() && want == good.after.end() && !Growing(name)) {
            ADD_FAILURE() << name << " was left behind";
          } else if (name == "accountslist.txt.journal") {
            EXPECT_EQ(ReadJournal(now->second, r.after.at("accountslist.txt")).whole,
                      now->second.size())
                << "the journal is not whole";
          } else if (!Growing(name)) {
            EXPECT_TRUE((old != r.before.end() && now->second == old->second) ||
                        (want != good.after.end() && now->second == want->second))
                << name << " is neither old nor new";
          }
        }
        // A failed write, rename or sync of a file is always told; a failed
        // directory sync only where it changed the outcome.
        if (path.logs && (op.first == FaultFileSystem::Op::kRename || !r.faileddir)) {
          EXPECT_TRUE(r.reported) << "not reported";
        } else if (path.logs) {
          EXPECT_TRUE(Settled(r.after) == Settled(good.after) || r.reported) << "not reported";
        }
        if (r.failed) {
          // Only what the failed call was to store may be missing; the
          // old accounts are as before or as the call made them.
          for (const auto& e : r.registered) {
            EXPECT_EQ(good.registered.count(e.first), 1u) << e.first;
          }
          for (int i = 0; i < OLD; i++) {
            const std::string file = "accounts/acc" + Num(i + 1) + ".txt";
            ASSERT_EQ(r.registered.count(OldName(i)), 1u);
            EXPECT_TRUE(r.registered.at(OldName(i)) == r.before.at(file) ||
                        r.registered.at(OldName(i)) == good.after.at(file));
          }
        } else {
          EXPECT_TRUE(r.registered == good.registered) << "lost, doubled or changed";
        }
      }
      // Each path reaches at least one call of each kind.
      EXPECT_GT(nth, 1) << path.name << " never reached a " << op.second;
    }
  }
}

}  // namespace

// The store's other calls on files reach the disk through the seam as
// well: the look for a leftover import, the lease's signal, the writer's
// mode and the batch's early start on the disk.
TEST_F(WritePathsTest, TheStoresLooksModesAndLeaseSignalGoThroughTheSeam) {
  using Op = FaultFileSystem::Op;
  Prepare();
  {
    FaultFileSystem fs;
    fs.Fail(Op::kStat, 0, 0, "accounts.txt.importing");
    Restart();
    EXPECT_GE(fs.calls(Op::kStat), 1);
  }
  {
    FaultFileSystem fs;
    fs.Fail(Op::kOpen, 0, 0);
    WriteFile("cgi-bin/newaccounts.txt", "seam:pw\n");
    ReadNewAccounts();
    EXPECT_TRUE(AccountExists(J("seam")));
    EXPECT_GE(fs.calls(Op::kLeaseSignal), 1);
    EXPECT_GE(fs.calls(Op::kChmod), 1);
    EXPECT_GE(fs.calls(Op::kSyncRange), 1);
  }
}
