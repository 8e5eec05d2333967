// One server per directory: a second process that loads a directory
// another one holds writes nothing there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"
#include "tests/testhost/treesnapshot.h"

using namespace faultfiles;

namespace {

class DirLockTest : public StoreTest {
 protected:
  void TearDown() override {
    ClearRegistry();
    StoreTest::TearDown();
  }
  std::string Root() const { return testhost::appdir.substr(0, testhost::appdir.size() - 1); }

  // A first server on the directory in a child of its own, until Stop.
  void StartFirst() {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop_), 0);
    first_ = fork();
    ASSERT_GE(first_, 0);
    if (first_ == 0) {
      close(ready[0]);
      close(stop_[1]);
      LoadAccounts();
      char c = AccountsWritable() ? 'w' : 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // Keeps the lock until told to stop.
      if (read(stop_[0], &c, 1) < 0) _exit(2);
      _exit(0);
    }
    close(ready[1]);
    close(stop_[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'w') << "the first server could not write";
  }
  void StopFirst() {
    close(stop_[1]);
    int status = -1;
    ASSERT_EQ(waitpid(first_, &status, 0), first_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  pid_t first_ = -1;
  int stop_[2] = {-1, -1};
};

TEST_F(DirLockTest, ASecondServerOnTheDirectorySavesAndImportsNothing) {
  alarm(60);
  WriteFile("accountslist.txt", ListLine("ann", "pw1", 0, 1) + "\n" + ListLine("gone", "pw", 0, 2));
  WriteFile("accounts/acc1.txt", RecordText("ann", 1));
  WriteFile("cgi-bin/newaccounts.txt", "bob:pw\n");
  WriteFile("cgi-bin/warpaccounts.txt", "ann:pw1:1\n");
  WriteFile("cgi-bin/names.txt", "ann\ngone");
  StartFirst();
  const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
  const std::string seen = testhost::InChild([]() {
    LoadAccounts();
    std::string out = "writable " + Num(AccountsWritable()) + "\n";
    TTempAccount record;
    FillRecord(&record, "new", 1);
    out += "SaveAccounts " + Num(SaveAccounts()) + "\n";
    out += "SaveAccountNames " + Num(SaveAccountNames()) + "\n";
    out += "SaveAccount " + Num(SaveAccount(&record, AccountFilePath(1))) + "\n";
    out += "AddTempAccount " + Num(AddTempAccount(&record) != nullptr) + "\n";
    ReadNewAccounts();
    ReadWarpAccounts();
    DeleteOldAccounts();
    out += "entries " + Num(accounts->count) + "\n";
    for (const std::string& line : testhost::errorlog) out += line + "\n";
    return out;
  });
  EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
            std::vector<std::string>{});
  EXPECT_EQ(seen,
            "writable 0\nSaveAccounts 0\nSaveAccountNames 0\nSaveAccount 0\nAddTempAccount 0\n"
            "entries 2\naccounts.lock: held by another process on this directory; this one "
            "saves and imports nothing\n");
  StopFirst();

  // Once the first one is gone the directory is free; a server that loads
  // it again keeps its lock, and one that loads another gives it up, so a
  // new first server can have it.
  LoadAccounts();
  EXPECT_TRUE(AccountsWritable());
  ClearRegistry();
  LoadAccounts();
  EXPECT_TRUE(AccountsWritable());
  const std::string first = testhost::appdir;
  std::string other;
  ASSERT_TRUE(testsupport::MakeTempDir("", "dirlock", &other));
  testhost::appdir = other + "/";
  ClearRegistry();
  LoadAccounts();
  EXPECT_TRUE(AccountsWritable());
  testhost::appdir = first;
  StartFirst();
  StopFirst();
  ASSERT_TRUE(testsupport::RemoveTree(other));
  EXPECT_TRUE(testhost::errorlog.empty());
  alarm(0);
}

// Programs beside a live server read through the lock and leave no file.
TEST_F(DirLockTest, TheReadOnlyModeTakesNoLockAndMakesNoFile) {
  alarm(60);
  WriteFile("accountslist.txt", ListLine("ann", "pw1", 0, 1));
  StartFirst();
  EXPECT_EQ(testhost::InChild([]() {
              OpenAccountsReadOnly();
              LoadAccounts();
              return Num(accounts->count) + " " + Num(testhost::errorlog.size());
            }),
            "1 0");
  StopFirst();
  ASSERT_EQ(unlink(Path("accounts.lock").c_str()), 0);
  EXPECT_EQ(testhost::InChild([this]() {
              OpenAccountsReadOnly();
              LoadAccounts();
              return Num(Exists("accounts.lock"));
            }),
            "0");
  alarm(0);
}

// A lock that cannot be had is logged once with why, and the server goes
// on writing: the lock's own answer, or a lock file that is none.
TEST_F(DirLockTest, ALockThatCannotBeHadIsLoggedWithWhy) {
  using testsupport::FaultFileSystem;
  const struct {
    const char* name;
    int error;  // of the lock call; 0: a FIFO lies at the lock file's name
    const char* why;
  } cases[] = {
      {"no locks", ENOLCK, "No locks available"},
      {"an EINVAL of the lock", EINVAL, "Invalid argument"},
      {"a FIFO", 0, "Not a regular file"},
  };
  const std::string first = testhost::appdir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir;
    ASSERT_TRUE(testsupport::MakeTempDir("", "dirlock", &dir));
    testhost::appdir = dir + "/";
    if (c.error == 0) {
      ASSERT_EQ(mkfifo((dir + "/accounts.lock").c_str(), 0600), 0);
    }
    testhost::errorlog.clear();
    {
      FaultFileSystem fs;
      if (c.error != 0) fs.Fail(FaultFileSystem::Op::kLock, 1, c.error);
      ClearRegistry();
      LoadAccounts();
      // Logged once per directory.
      ClearRegistry();
      LoadAccounts();
    }
    EXPECT_TRUE(AccountsWritable());
    EXPECT_EQ(testhost::errorlog,
              std::vector<std::string>{"accounts.lock: cannot be locked (" + std::string(c.why) +
                                       "); going on unlocked"});
    testhost::appdir = first;
    ClearRegistry();
    LoadAccounts();
    ASSERT_TRUE(testsupport::RemoveTree(dir));
  }
}

}  // namespace
