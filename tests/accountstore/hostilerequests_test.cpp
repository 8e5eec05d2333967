// The web site runs as another user and can leave anything in cgi-bin:
// symlinks and hard links to the server's files, FIFOs, directories,
// sparse giants, files it keeps writing. None of it is read, blocks or
// leaks; the lines of plain request files are all applied, once.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/store.h"
#include "accountstore/limits.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/support/appendingwriter.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::REQUEST_LINE_MAX;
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
    // As the server keeps it: one the web site can read is logged.
    ASSERT_EQ(chmod(Path("accountslist.txt").c_str(), 0600), 0);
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

  // Runs body in a child as the unprivileged server user: what it gave,
  // or CANNOT_DROP_TEXT.
  std::string AsServer(const std::function<std::string()>& body) {
    return testhost::InChild([&body]() {
      if (!BecomeUser(SERVER_USER)) return std::string(CANNOT_DROP_TEXT);
      return body();
    });
  }

  // A server process started afresh on the directory: ticks for `ms`.
  std::string StartServerFor(long ms) {
    return AsServer([ms]() {
      ClearRegistry();
      LoadAccounts();
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
        ReadNewAccounts();
        usleep(2000);
      }
      return JoinLines(testhost::errorlog);
    });
  }

  // The registry as a start reads it.
  std::vector<std::string> SortedNames() {
    ClearRegistry();
    LoadAccounts();
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }

  static constexpr const char* CANNOT_DROP_TEXT = "cannot drop to the server user";

  std::string accountfile;
};

// The proplist of account file 1.
std::string PropertiesOfAnn(const std::string& file) {
  TTempAccount* record = ParseAccount(J(file));
  if (!record) return "unreadable";
  const std::string props = Bytes(record->proplist);
  delete record;
  return props;
}

// Sets or clears the immutable flag: such a file cannot be removed, even
// by root. False where the file system or the process cannot.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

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

// Finding: an 8 MiB request file of line feeds was read in one call. No
// content escapes the call's budget: every byte counts, whatever its line
// is, and the end of a line too long is looked for over several calls.
TEST_F(HostileRequestsTest, NoRequestContentEscapesTheCallBudget) {
  alarm(300);
  const std::string tail = "after:pw\n";
  const size_t junk = (size_t{8} << 20) - tail.size();
  std::string crlf, toolong;
  while (crlf.size() + 2 <= junk) crlf += "\r\n";
  while (toolong.size() + 70001 <= junk) toolong += std::string(70000, 'x') + "\n";
  const std::pair<const char*, std::string> cases[] = {
      {"line feeds", std::string(junk, '\n')},
      {"carriage returns and line feeds", crlf},
      {"lines too long", toolong},
      {"one line too long", std::string(junk - 1, 'x') + "\n"},
  };
  // What one call may read: its budget, and at most two pieces of a line
  // past it.
  const long most = IMPORT_CALL_BYTES + 2 * (REQUEST_LINE_MAX + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TearDown();
    SetUp();
    const std::string content = c.second + tail;
    WriteFile("cgi-bin/newaccounts.txt", content);
    long calls = 0;
    while (Present("cgi-bin/newaccounts.txt") || Present("cgi-bin/newaccounts.txt.claimed")) {
      ReadNewAccounts();
      ASSERT_LT(++calls, 100000);
    }
    EXPECT_GE(calls, static_cast<long>(content.size()) / most);
    EXPECT_EQ(Names(), (std::vector<std::string>{"ann", "after"}));
  }
  alarm(0);
}

// Finding: one write of a registration and 9.8 MB of flood lines was
// never read (a file over 8 MiB waited for ever), or, claimed before the
// flood landed, was removed with what it held. Its lines are all applied,
// in order, a call's budget at a time, whichever way the flood came.
TEST_F(HostileRequestsTest, AFloodPastEightMebibytesLosesNoLine) {
  alarm(300);
  const std::string first = "Legit2:pw\n";
  std::string flood;
  std::vector<std::string> names = {"ann", "Legit2"}, dropped;
  int lines = 1;
  const auto add = [&](const std::string& line) {
    flood += line + "\n";
    lines++;
  };
  for (int k = 0; flood.size() < 9800000; k++) {
    add("Flood" + Num(k) + ":pw");
    names.push_back("Flood" + Num(k));
    add("legit2:taken");
    add(std::string(60000, 'f'));
    add("");
    if (k % 16 == 0) {
      add(std::string(70000, 'x') + ":pw");
      dropped.push_back("cgi-bin/newaccounts.txt.claimed line " + Num(lines) +
                        ": longer than 65536 bytes; dropped");
    }
  }
  add("Legit3:pw");
  names.push_back("Legit3");
  // As the web site writes: opened for appending, each part in one write.
  const auto open_request = [&]() {
    return open(Path("cgi-bin/newaccounts.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                0660);
  };
  const auto write_all = [](int fd, const std::string& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  for (const bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "claimed, then the flood is written" : "written whole, then claimed");
    TearDown();
    SetUp();
    int calls = 0, most = 0;
    const auto call = [&]() {
      const int before = accounts->count;
      ReadNewAccounts();
      calls++;
      most = std::max(most, accounts->count - before);
    };
    const int fd = open_request();
    ASSERT_GE(fd, 0);
    if (grows) {
      ASSERT_TRUE(write_all(fd, first));
      call();
      ASSERT_TRUE(Present("cgi-bin/newaccounts.txt.claimed"));
      ASSERT_TRUE(write_all(fd, flood));
    } else {
      ASSERT_TRUE(write_all(fd, first + flood));
    }
    close(fd);
    while (Present("cgi-bin/newaccounts.txt") || Present("cgi-bin/newaccounts.txt.claimed")) {
      if (calls == 2000) {
        ADD_FAILURE() << "still there: " << testing::PrintToString(testhost::errorlog);
        break;
      }
      call();
    }
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(testhost::errorlog, dropped);
    EXPECT_LE(most, IMPORT_CALL_LINES);
    // A call starts no line past its bytes, and reads at most two pieces
    // of a line past them.
    EXPECT_GE(calls, static_cast<int>((first.size() + flood.size()) /
                                      (IMPORT_CALL_BYTES + 2 * (REQUEST_LINE_MAX + 1))));
    EXPECT_EQ(SortedNames().size(), names.size());
  }
  alarm(0);
}

// Finding: a writer that kept appending kept one call busy for as long as
// it wrote. Calls now return after their budget while it writes on, and
// nothing it wrote is lost.
TEST_F(HostileRequestsTest, AWriterThatKeepsAppendingDoesNotHoldACall) {
  alarm(120);
  const int LINES = 3000;
  const int CHUNK = 100;
  WriteFile("cgi-bin/newaccounts.txt", "first:pw\n");
  // Opened before the claim and kept open while it writes its lines in
  // chunks, each far more than a call's budget: a call starts once a
  // chunk is in, while the next one is being written, and the writer goes
  // on past that only once the call has returned.
  int chunk[2], returned[2];
  ASSERT_EQ(pipe(chunk), 0);
  ASSERT_EQ(pipe(returned), 0);
  const pid_t writer =
      appendingwriter::Start(Path("cgi-bin/newaccounts.txt"), [&chunk, &returned](int fd) {
        close(chunk[0]);
        close(returned[1]);
        for (int i = 0; i < LINES; i++) {
          if (!appendingwriter::WriteLine(fd, "w" + Num(i) + ":pw\n")) return false;
          if ((i + 1) % CHUNK != 0) continue;
          char c = 0;
          if (i + 1 > CHUNK && read(returned[0], &c, 1) != 1) return false;
          if (write(chunk[1], "c", 1) != 1) return false;
        }
        char c = 0;
        return read(returned[0], &c, 1) == 1;
      });
  ASSERT_GT(writer, 0);
  close(chunk[1]);
  close(returned[0]);
  int most = 0;
  char c = 0;
  for (int calls = 0; read(chunk[0], &c, 1) == 1; calls++) {
    const int before = accounts->count;
    ReadNewAccounts();
    if (accounts->count - before > most) most = accounts->count - before;
    ASSERT_EQ(write(returned[1], "r", 1), 1) << "call " << calls;
  }
  close(chunk[0]);
  close(returned[1]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LE(most, IMPORT_CALL_LINES);
  EXPECT_TRUE(testhost::ImportAll());
  EXPECT_EQ(accounts->count, LINES + 2);
  alarm(0);
}

// Finding: without a lease (the web site is another user) a line written
// 50 ms after the writer's open was lost, and later one written 2.5 s
// after it. The server here is an unprivileged user too, so no lease can
// be had; writers that write 50 ms, 500 ms, 1.5 s and 2.5 s after their
// open lose nothing, and the claimed file stays for the window.
TEST_F(HostileRequestsTest, LateWritersOfAnotherUserLoseNothingWithoutALease) {
  alarm(120);
  ShareWithTheWebSite();
  const int delays[] = {50, 500, 1500, 2500};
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
    // Ticks until the writers are gone (their pipe ends close) and every
    // line they wrote is in.
    fcntl(writing[0], F_SETFL, O_NONBLOCK);
    bool writersgone = false;
    for (int tick = 0; tick < 20000; tick++) {
      char c;
      if (!writersgone && read(writing[0], &c, 1) == 0) writersgone = true;
      ReadNewAccounts();
      struct stat st;
      if (writersgone && accounts->count == 9 && lstat(request.c_str(), &st) != 0) _exit(0);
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
  EXPECT_EQ(SortedNames(),
            (std::vector<std::string>{"ann", "early1500", "early2500", "early50", "early500",
                                      "late1500", "late2500", "late50", "late500"}));
  // No lease tells that the writers are gone: the claim and its progress
  // stay until the window has passed.
  EXPECT_TRUE(Present("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_TRUE(Present("newaccounts.txt.progress"));
  alarm(0);
}

// Finding: the claimed file went two seconds after the claim. It stays,
// with its progress, for the whole window: what the writer writes after
// a restart is applied, and what was applied before is not applied again.
TEST_F(HostileRequestsTest, ALateWriterOfAnotherUserIsAppliedAfterARestart) {
  alarm(120);
  ShareWithTheWebSite();
  const std::string request = Path("cgi-bin/newaccounts.txt");
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t web = fork();
  ASSERT_GE(web, 0);
  if (web == 0) {
    close(ready[0]);
    close(go[1]);
    if (!BecomeUser(WEB_USER)) _exit(CANNOT_DROP);
    const int fd = open(request.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    const std::string early = "early:pw\n", late = "late:pw\n";
    if (fd < 0 || write(fd, early.data(), early.size()) != static_cast<ssize_t>(early.size()) ||
        write(ready[1], "r", 1) != 1) {
      _exit(1);
    }
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(2);
    if (write(fd, late.data(), late.size()) != static_cast<ssize_t>(late.size())) _exit(3);
    close(fd);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) {
    const int status = Wait(web);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP) {
      GTEST_SKIP() << "cannot run the web site as user " << WEB_USER;
    }
    FAIL() << "the web site failed: " << status;
  }
  close(ready[0]);
  // Past the old two seconds, then the server stops.
  const std::string first = StartServerFor(2500);
  if (first == CANNOT_DROP_TEXT) {
    kill(web, SIGKILL);
    Wait(web);
    GTEST_SKIP() << "cannot run the server as user " << SERVER_USER;
  }
  EXPECT_EQ(first, "");
  EXPECT_TRUE(Present("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_TRUE(Present("newaccounts.txt.progress"));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int status = Wait(web);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(StartServerFor(500), "");
  EXPECT_EQ(SortedNames(), (std::vector<std::string>{"ann", "early", "late"}));
  EXPECT_TRUE(Present("cgi-bin/newaccounts.txt.claimed"));
  alarm(0);
}

// Finding: in a sticky cgi-bin of the web site's a request file the server
// cannot claim waited without a word. It is logged, once.
TEST_F(HostileRequestsTest, ARequestFileThatCannotBeClaimedIsLoggedOnce) {
  ShareWithTheWebSite();
  ASSERT_EQ(chown(Path("cgi-bin").c_str(), WEB_USER, WEB_USER), 0);
  ASSERT_EQ(chmod(Path("cgi-bin").c_str(), 01777), 0);
  WriteFile("cgi-bin/newaccounts.txt", "newbie:pw\n");
  ASSERT_EQ(chown(Path("cgi-bin/newaccounts.txt").c_str(), WEB_USER, WEB_USER), 0);
  const std::string logged = AsServer([]() {
    ClearRegistry();
    LoadAccounts();
    for (int i = 0; i < 5; i++) ReadNewAccounts();
    return JoinLines(testhost::errorlog);
  });
  if (logged == CANNOT_DROP_TEXT) GTEST_SKIP() << "cannot run the server as user " << SERVER_USER;
  EXPECT_EQ(logged,
            "cgi-bin/newaccounts.txt: cannot be claimed (Operation not permitted); left for a "
            "later call\n");
  EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt"), "newbie:pw\n");
}

// Finding: a claimed file the server could not remove was applied again
// from its first line at every call (one warp rewrote an account six times
// in twelve seconds), no later request was claimed, and nothing was
// logged. Its progress stays until the removal succeeds, also over a
// restart; the failure is logged once; later requests flow.
TEST_F(HostileRequestsTest, AClaimedFileThatCannotBeRemovedIsNeverAppliedTwice) {
  const std::string claimed = "cgi-bin/warpaccounts.txt.claimed";
  WriteFile(claimed, "ann:Secret1:1\n");
  if (!SetImmutable(Path(claimed), true)) GTEST_SKIP() << "no immutable files here";
  ReadWarpAccounts();
  EXPECT_EQ(PropertiesOfAnn(ReadFile("accounts/acc1.txt")), "");
  // Ann plays on; the reset applied again would undo it.
  TTempAccount played;
  FillRecord(&played, "ann", 2);
  played.password = J("Secret1");
  played.blocked = false;
  ASSERT_TRUE(SaveAccount(&played, AccountFilePath(1)));
  for (int i = 0; i < 10; i++) ReadWarpAccounts();
  EXPECT_EQ(ReadFile("accounts/acc1.txt"), accountfile);
  const std::string cannot =
      "cgi-bin/warpaccounts.txt.claimed: cannot be removed (Operation not permitted); its "
      "progress is kept, so none of its lines is applied again";
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{cannot});
  EXPECT_TRUE(Present("warpaccounts.txt.progress"));

  // A restarted server (its own state, the same directory under another
  // name) goes by the kept progress. This one stops first, so the lock is
  // free, and starts again after it.
  const std::string alias = Path("") + "../" + "alias-" + std::to_string(getpid());
  ASSERT_EQ(symlink(Path("").c_str(), alias.c_str()), 0);
  accountstore::internal::ReleaseStore();
  const std::string restarted = testhost::InChild([&alias]() {
    testhost::appdir = alias + "/";
    LoadAccounts();
    testhost::errorlog.clear();
    for (int i = 0; i < 5; i++) ReadWarpAccounts();
    return JoinLines(testhost::errorlog);
  });
  unlink(alias.c_str());
  EXPECT_EQ(restarted, cannot + "\n");
  EXPECT_EQ(ReadFile("accounts/acc1.txt"), accountfile);
  ClearRegistry();
  LoadAccounts();
  testhost::errorlog.clear();

  // A later request is claimed under the next name.
  WriteFile("cgi-bin/warpaccounts.txt", "ann:Secret1:1\n");
  for (int i = 0; i < 5 && Present("cgi-bin/warpaccounts.txt"); i++) ReadWarpAccounts();
  EXPECT_FALSE(Present("cgi-bin/warpaccounts.txt"));
  EXPECT_FALSE(Present("cgi-bin/warpaccounts.txt.claimed.1"));
  EXPECT_EQ(PropertiesOfAnn(ReadFile("accounts/acc1.txt")), "");
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{cannot});

  // Once it can go, it goes with its progress.
  ASSERT_TRUE(SetImmutable(Path(claimed), false));
  ReadWarpAccounts();
  EXPECT_FALSE(Present(claimed));
  EXPECT_FALSE(Present("warpaccounts.txt.progress"));
}

// Finding: a non-empty directory at a claimed name was never removed, so
// every later request waited. The name is logged once and passed over.
TEST_F(HostileRequestsTest, ANonEmptyDirectoryAtAClaimedNameHoldsUpNothing) {
  for (const char* name : {"newaccounts.txt", "warpaccounts.txt"}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    const std::string request = std::string("cgi-bin/") + name;
    const bool isnew = request.find("new") != std::string::npos;
    ASSERT_EQ(mkdir(Path(request + ".claimed").c_str(), 0775), 0);
    WriteFile(request + ".claimed/inside", "x");
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      WriteFile("accounts/acc1.txt", accountfile);
      WriteFile(request, isnew ? "newbie" + Num(round) + ":pw\n" : "ann:Secret1:1\n");
      for (int i = 0; i < 5 && Present(request); i++) {
        ReadNewAccounts();
        ReadWarpAccounts();
      }
      EXPECT_FALSE(Present(request));
      if (isnew) {
        EXPECT_EQ(static_cast<int>(Names().size()), round + 2);
      } else {
        EXPECT_EQ(PropertiesOfAnn(ReadFile("accounts/acc1.txt")), "");
      }
    }
    EXPECT_EQ(testhost::errorlog,
              std::vector<std::string>{request + ".claimed: not a regular file; cannot be removed "
                                                 "(Directory not empty); its name is passed over"});
    EXPECT_TRUE(Present(request + ".claimed/inside"));
  }
}

// Finding: a symlink or a FIFO put afresh at a request name before each
// call logged a line at every call. One line per name and reason now.
TEST_F(HostileRequestsTest, FreshSymlinksAndFifosAreLoggedOncePerNameAndReason) {
  for (Kind kind : {Kind::kSymlinkToAccount, Kind::kFifo}) {
    for (const char* name : {"cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed"}) {
      SCOPED_TRACE(std::string(name) + " as " + KindName(kind));
      TearDown();
      SetUp();
      {
        HangGuard guard;
        for (int i = 0; i < 20; i++) {
          Make(name, kind);
          ReadNewAccounts();
        }
      }
      EXPECT_EQ(testhost::errorlog.size(), 1u) << testing::PrintToString(testhost::errorlog);
      EXPECT_EQ(Names(), std::vector<std::string>{"ann"});
    }
  }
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
