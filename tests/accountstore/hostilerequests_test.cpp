// The web site runs as another user and can leave anything in cgi-bin:
// symlinks and hard links to the server's files, FIFOs, directories,
// sparse giants, files it keeps writing. None of it is read, blocks or
// leaks; the lines of plain request files are all applied, once.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using hostilefiles::HangGuard;
using testhost::Bytes;
using testhost::J;

namespace {

// Unprivileged ids for the web site and for a server without CAP_LEASE.
const uid_t WEB_USER = 65533;
const uid_t SERVER_USER = 65534;
// A child that cannot drop to another user exits with this.
const int CANNOT_DROP = 77;

bool BecomeUser(uid_t id) {
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

enum class Kind { kSymlinkToAccount, kHardLinkToAccount, kFifo, kDirectory, kDevZero, kGiant };

const Kind ALL_KINDS[] = {Kind::kSymlinkToAccount, Kind::kHardLinkToAccount, Kind::kFifo,
                          Kind::kDirectory,        Kind::kDevZero,           Kind::kGiant};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kSymlinkToAccount:
      return "symlink to an account file";
    case Kind::kHardLinkToAccount:
      return "hard link to an account file";
    case Kind::kFifo:
      return "FIFO";
    case Kind::kDirectory:
      return "directory";
    case Kind::kDevZero:
      return "symlink to /dev/zero";
    case Kind::kGiant:
      return "sparse giant";
  }
  return "?";
}

const char* REQUEST_NAMES[] = {"newaccounts.txt", "newaccounts.txt.claimed", "warpaccounts.txt",
                               "warpaccounts.txt.claimed"};

int Wait(pid_t pid) {
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

class HostileRequestsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // ann's file holds her name and password, as every account file does.
    TTempAccount record;
    FillRecord(&record, "ann", 2);
    record.password = J("Secret1");
    record.blocked = false;
    ASSERT_TRUE(SaveAccount(&record, AccountFilePath(1)));
    accountfile = ReadFile("accounts/acc1.txt");
    WriteFile("accountslist.txt", ListLine("ann", "Secret1", PackAccountFlags(false, 2, false), 1));
    LoadAccounts();
    ASSERT_EQ(accounts->count, 1);
  }
  void TearDown() override {
    ClearRegistry();
    StoreTest::TearDown();
  }

  void Make(const std::string& rel, Kind kind) {
    const std::string path = Path(rel);
    hostilefiles::Remove(path);
    switch (kind) {
      case Kind::kSymlinkToAccount:
        ASSERT_EQ(symlink(Path("accounts/acc1.txt").c_str(), path.c_str()), 0);
        break;
      case Kind::kHardLinkToAccount:
        ASSERT_EQ(link(Path("accounts/acc1.txt").c_str(), path.c_str()), 0);
        break;
      case Kind::kFifo:
        hostilefiles::Make(path, hostilefiles::Kind::kFifo);
        break;
      case Kind::kDirectory:
        hostilefiles::Make(path, hostilefiles::Kind::kDirectory);
        break;
      case Kind::kDevZero:
        hostilefiles::Make(path, hostilefiles::Kind::kDevZero);
        break;
      case Kind::kGiant:
        hostilefiles::Make(path, hostilefiles::Kind::kSparseGiant);
        break;
    }
  }

  bool Present(const std::string& rel) const {
    struct stat st;
    return lstat(Path(rel).c_str(), &st) == 0;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (int i = 0; i < accounts->count; i++) {
      out.push_back(Bytes(static_cast<TServerAccount*>((*accounts)[i])->name));
    }
    return out;
  }

  // Makes the directory the server's (SERVER_USER) with a cgi-bin that
  // the web site (WEB_USER) can write, as deployments share it.
  void ShareWithTheWebSite() {
    const std::string root = testhost::appdir;
    ASSERT_EQ(system(("chown -R " + std::to_string(SERVER_USER) + ":" +
                      std::to_string(SERVER_USER) + " '" + root + "'")
                         .c_str()),
              0);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path("cgi-bin").c_str(), 0777), 0);
  }

  std::string accountfile;
};

// Finding: a symlink, a hard link or a leftover claimed symlink to an
// account file listed the first field of its lines, name and password,
// in names.txt. Finding: a FIFO hung the imports. Nothing that is not a
// plain file of one link within the limit is read; an unclaimed one waits,
// a claimed one goes; either is logged once, and later requests flow.
TEST_F(HostileRequestsTest, NothingButAPlainFileIsReadAtAnyRequestName) {
  for (const char* name : REQUEST_NAMES) {
    for (Kind kind : ALL_KINDS) {
      const std::string rel = std::string("cgi-bin/") + name;
      SCOPED_TRACE(rel + " as " + KindName(kind));
      TearDown();
      SetUp();
      Make(rel, kind);
      {
        HangGuard guard;
        for (int i = 0; i < 3; i++) {
          ReadNewAccounts();
          ReadWarpAccounts();
        }
        ASSERT_TRUE(SaveAccountNames());
      }
      EXPECT_EQ(Names(), std::vector<std::string>{"ann"});
      EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "ann");
      EXPECT_EQ(ReadFile("accounts/acc1.txt"), accountfile);
      const bool claimed = std::string(name).find(".claimed") != std::string::npos;
      ASSERT_EQ(testhost::errorlog.size(), 1u) << testing::PrintToString(testhost::errorlog);
      const std::string& logged = testhost::errorlog[0];
      EXPECT_EQ(logged.compare(0, rel.size() + 2, rel + ": "), 0) << logged;
      const std::string after = claimed ? "; removed" : "; left for a later call";
      EXPECT_EQ(logged.substr(logged.size() - after.size()), after) << logged;
      EXPECT_EQ(Present(rel), !claimed);
      if (!claimed) continue;
      // The requests behind it are not held up.
      const std::string request = rel.substr(0, rel.size() - 8);
      WriteFile(request,
                request.find("new") != std::string::npos ? "newbie:pw\n" : "ann:Secret1:1\n");
      EXPECT_TRUE(testhost::ImportAll());
      if (request.find("new") != std::string::npos) {
        EXPECT_EQ(Names(), (std::vector<std::string>{"ann", "newbie"}));
      } else {
        EXPECT_NE(ReadFile("accounts/acc1.txt"), accountfile) << "the reset was not applied";
      }
    }
  }
}

// names.txt is only ever replaced: whatever lies there is not written
// through and does not block.
TEST_F(HostileRequestsTest, NamesFileReplacesWhatLiesAtItsName) {
  for (Kind kind : ALL_KINDS) {
    SCOPED_TRACE(KindName(kind));
    Make("cgi-bin/names.txt", kind);
    bool saved = false;
    {
      HangGuard guard;
      saved = SaveAccountNames();
    }
    EXPECT_EQ(ReadFile("accounts/acc1.txt"), accountfile);
    // A directory cannot be replaced by a file.
    EXPECT_EQ(saved, kind != Kind::kDirectory);
    if (saved) {
      struct stat st;
      ASSERT_EQ(lstat(Path("cgi-bin/names.txt").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
      EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "ann");
    }
  }
}

// Finding: a zero byte made the rest of the file one line, so the
// requests after it were lost.
TEST_F(HostileRequestsTest, AnUnreadableLineCostsOnlyItself) {
  const std::string longline(70000, 'x');
  WriteFile("cgi-bin/newaccounts.txt", std::string("before:pw\nevil\0name:pw\nafter1:pw\n", 33) +
                                           longline + ":pw\nafter2:pw\n");
  ReadNewAccounts();
  EXPECT_EQ(Names(), (std::vector<std::string>{"ann", "before", "after1", "after2"}));
  EXPECT_EQ(testhost::errorlog,
            (std::vector<std::string>{
                "cgi-bin/newaccounts.txt.claimed line 2: holds a zero byte; dropped",
                "cgi-bin/newaccounts.txt.claimed line 4: longer than 65536 bytes; dropped"}));
  EXPECT_FALSE(Present("cgi-bin/newaccounts.txt.claimed"));
}

// Finding: 10,000 lines were applied in one call with one sync per line.
// Each call applies at most its budget, and the next calls go on.
TEST_F(HostileRequestsTest, ALongRequestFileIsAppliedOverManyCalls) {
  alarm(300);
  const int LINES = 10000;
  std::string request;
  for (int i = 0; i < LINES; i++) request += "u" + Num(i) + ":p\n";
  WriteFile("cgi-bin/newaccounts.txt", request);
  int calls = 0, most = 0;
  while (Present("cgi-bin/newaccounts.txt") || Present("cgi-bin/newaccounts.txt.claimed")) {
    const int before = accounts->count;
    ReadNewAccounts();
    calls++;
    if (accounts->count - before > most) most = accounts->count - before;
    ASSERT_LT(calls, 2 * LINES);
  }
  EXPECT_EQ(accounts->count, LINES + 1);
  EXPECT_LE(most, IMPORT_CALL_LINES);
  RecordProperty("calls", calls);
  ClearRegistry();
  LoadAccounts();
  EXPECT_EQ(accounts->count, LINES + 1);
  alarm(0);
}

// Finding: a writer that kept appending kept one call busy for as long as
// it wrote. Calls now return after their budget while it writes on, and
// nothing it wrote is lost.
TEST_F(HostileRequestsTest, AWriterThatKeepsAppendingDoesNotHoldACall) {
  alarm(120);
  const int LINES = 3000;
  WriteFile("cgi-bin/newaccounts.txt", "first:pw\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Opened before the claim and kept open for about a second.
    const int fd = open(Path("cgi-bin/newaccounts.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(1);
    for (int i = 0; i < LINES; i++) {
      const std::string line = "w" + Num(i) + ":pw\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
      if (i % 10 == 0) usleep(3000);
    }
    close(fd);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int calls = 0, most = 0, status = 0;
  pid_t done = 0;
  while ((done = waitpid(writer, &status, WNOHANG)) == 0) {
    const int before = accounts->count;
    ReadNewAccounts();
    calls++;
    if (accounts->count - before > most) most = accounts->count - before;
  }
  ASSERT_EQ(done, writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(calls, 1);
  EXPECT_LE(most, IMPORT_CALL_LINES);
  EXPECT_TRUE(testhost::ImportAll());
  EXPECT_EQ(accounts->count, LINES + 2);
  alarm(0);
}

// Finding: without a lease (the web site is another user) a line written
// 50 ms after the writer's open was lost. The server here is an
// unprivileged user too, so no lease can be had; writers that write 50 ms,
// 500 ms and 1.5 s after their open lose nothing.
TEST_F(HostileRequestsTest, LateWritersOfAnotherUserLoseNothingWithoutALease) {
  alarm(120);
  ShareWithTheWebSite();
  const int delays[] = {50, 500, 1500};
  const std::string request = Path("cgi-bin/newaccounts.txt");
  int writing[2];
  ASSERT_EQ(pipe(writing), 0);
  std::vector<pid_t> writers;
  for (int delay : delays) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(writing[0]);
      if (!BecomeUser(WEB_USER)) _exit(CANNOT_DROP);
      const int fd = open(request.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
      if (fd < 0) _exit(1);
      const std::string early = "early" + Num(delay) + ":pw\n";
      const std::string late = "late" + Num(delay) + ":pw\n";
      if (write(fd, early.data(), early.size()) != static_cast<ssize_t>(early.size())) _exit(2);
      usleep(static_cast<useconds_t>(delay) * 1000);
      if (write(fd, late.data(), late.size()) != static_cast<ssize_t>(late.size())) _exit(3);
      close(fd);
      _exit(0);
    }
    writers.push_back(pid);
  }
  close(writing[1]);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    if (!BecomeUser(SERVER_USER)) _exit(CANNOT_DROP);
    ClearRegistry();
    LoadAccounts();
    // Ticks until the writers are gone (their pipe ends close) and the
    // claimed files have settled.
    fcntl(writing[0], F_SETFL, O_NONBLOCK);
    bool writersgone = false;
    for (int tick = 0; tick < 20000; tick++) {
      char c;
      if (!writersgone && read(writing[0], &c, 1) == 0) writersgone = true;
      ReadNewAccounts();
      struct stat st;
      if (writersgone && lstat(request.c_str(), &st) != 0 &&
          lstat((request + ".claimed").c_str(), &st) != 0) {
        _exit(0);
      }
      usleep(2000);
    }
    _exit(4);
  }
  close(writing[0]);
  for (pid_t pid : writers) {
    const int status = Wait(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP) {
      kill(server, SIGKILL);
      Wait(server);
      GTEST_SKIP() << "cannot run the web site as user " << WEB_USER;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const int status = Wait(server);
  if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP) {
    GTEST_SKIP() << "cannot run the server as user " << SERVER_USER;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ClearRegistry();
  LoadAccounts();
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "early1500", "early50", "early500", "late1500",
                                             "late50", "late500"}));
  alarm(0);
}

// Finding: swapping the claimed name for a symlink while a warp was kept
// copied a server-only file into cgi-bin. The web site, another user,
// swaps every request name for symlinks to a secret while imports run;
// afterwards the secret's bytes are nowhere under cgi-bin.
TEST_F(HostileRequestsTest, SymlinksSwappedInDuringImportsNeverCopyASecret) {
  alarm(120);
  const std::string canary = "CANARY-5e1f-never-in-cgi-bin";
  WriteFile("secret.txt", canary + ":x:1\n" + canary + ":y\n");
  ASSERT_EQ(chmod(Path("secret.txt").c_str(), 0600), 0);
  // ann's file cannot be replaced: her warps fail and wait, as the warp
  // whose kept rest was copied did.
  ASSERT_EQ(unlink(Path("accounts/acc1.txt").c_str()), 0);
  ASSERT_EQ(mkdir(Path("accounts/acc1.txt").c_str(), 0775), 0);
  ShareWithTheWebSite();
  ASSERT_EQ(chown(Path("secret.txt").c_str(), 0, 0), 0);
  const pid_t web = fork();
  ASSERT_GE(web, 0);
  if (web == 0) {
    if (!BecomeUser(WEB_USER)) _exit(CANNOT_DROP);
    const std::string cgi = Path("cgi-bin/");
    for (int i = 0; i < 3000; i++) {
      const std::string lines[] = {"newaccounts.txt", "web" + Num(i) + ":pw\n", "warpaccounts.txt",
                                   "ann:Secret1:" + Num(1 + i % 3) + "\n"};
      for (int k = 0; k < 4; k += 2) {
        const int fd =
            open((cgi + lines[k]).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) continue;
        if (write(fd, lines[k + 1].data(), lines[k + 1].size()) < 0) _exit(1);
        close(fd);
      }
      const char* name = REQUEST_NAMES[i % 4];
      const std::string temp = cgi + "swap" + Num(i);
      if (symlink(Path("secret.txt").c_str(), temp.c_str()) == 0 &&
          rename(temp.c_str(), (cgi + name).c_str()) != 0) {
        unlink(temp.c_str());
      }
      if (i % 8 == 0) usleep(200);
    }
    _exit(0);
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(web, &status, WNOHANG)) == 0) {
    ReadNewAccounts();
    ReadWarpAccounts();
    SaveAccountNames();
  }
  ASSERT_EQ(done, web);
  if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP) {
    GTEST_SKIP() << "cannot run the web site as user " << WEB_USER;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  testhost::ImportAll(50);
  SaveAccountNames();
  // Every file under cgi-bin, read without following a link.
  int files = 0;
  DIR* dir = opendir(Path("cgi-bin").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* d = readdir(dir)) {
    const std::string rel = std::string("cgi-bin/") + d->d_name;
    struct stat st;
    if (lstat(Path(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files++;
    EXPECT_EQ(ReadFile(rel).find("CANARY"), std::string::npos) << rel;
  }
  closedir(dir);
  EXPECT_GT(files, 0);
  for (const std::string& name : Names()) EXPECT_EQ(name.find("CANARY"), std::string::npos);
  alarm(0);
}

}  // namespace
