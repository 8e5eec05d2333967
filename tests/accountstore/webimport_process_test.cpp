// The web site and the game server are separate processes, and the game
// server can die at any moment; these tests use real ones.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/support/appendingwriter.h"
#include "tests/support/faultfs.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using testhost::Bytes;
using testhost::J;
using Op = testsupport::FaultFileSystem::Op;

namespace {

class WebImportProcessTest : public StoreTest {
 protected:
  void SetUp() override {
    // Account files are synced to disk one by one; a memory file system
    // keeps these many-file tests fast and changes nothing for a kill.
    const char* old = getenv("TMPDIR");
    if (old) oldtmpdir_ = old;
    hadtmpdir_ = old != nullptr;
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
      setenv("TMPDIR", "/dev/shm", 1);
    }
    StoreTest::SetUp();
    if (hadtmpdir_) {
      setenv("TMPDIR", oldtmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  void ReloadRegistry() {
    for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
    accounts->Clear();
    weapons->Clear();
    LoadAccounts();
  }

  // Name -> (password, how many entries).
  std::map<std::string, std::pair<std::string, int>> Registry() const {
    std::map<std::string, std::pair<std::string, int>> out;
    for (int i = 0; i < accounts->count; i++) {
      TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
      auto& slot = out[Bytes(e->name)];
      slot.first = Bytes(e->password);
      slot.second++;
    }
    return out;
  }

  void RemoveAll(const std::string& rel) {
    DIR* dir = opendir(Path(rel).c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      if (name != "." && name != "..") unlink(Path(rel + "/" + name).c_str());
    }
    closedir(dir);
  }

  std::string oldtmpdir_;
  bool hadtmpdir_ = false;
};

std::string UserLine(int i) {
  return "user" + std::to_string(i) + ":pw" + std::to_string(i) + "\n";
}

TEST_F(WebImportProcessTest, WebSiteAppendingDuringImportsLosesAndDoublesNothing) {
  const int K = 400;
  const int ROUND = 100;
  const std::string path = Path("cgi-bin/newaccounts.txt");
  int paused[2], go[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(go), 0);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(paused[0]);
    close(go[1]);
    // The web site: one open, write and close per line, in rounds. The
    // writer of a round's last line keeps the file open while the site
    // waits to be told to go on, and then writes the next line too.
    int held = -1;
    for (int i = 0; i < K; i++) {
      const std::string line = UserLine(i);
      const int fd =
          held >= 0 ? held : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
      held = -1;
      if (fd < 0) _exit(1);
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
      char c = 0;
      if ((i + 1) % ROUND == 0 && i + 1 < K) {
        if (write(paused[1], "p", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
        held = fd;
      } else {
        close(fd);
      }
      if (i % 4 == 0) usleep(200);
    }
    _exit(0);
  }
  close(paused[1]);
  close(go[0]);
  ASSERT_EQ(fcntl(paused[0], F_SETFL, O_NONBLOCK), 0);

  alarm(60);
  int status = 0;
  pid_t done = 0;
  int rounds = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0) {
    ReadNewAccounts();
    char c = 0;
    if (read(paused[0], &c, 1) != 1) continue;
    // Several imports run while the web site is still writing: at each of
    // its pauses they catch up with it, while a writer holds the file.
    // Each call applies a budget of lines, so this many calls are far more
    // than enough.
    const int written = ++rounds * ROUND;
    for (int calls = 0; accounts->count < written && calls < written; calls++) ReadNewAccounts();
    EXPECT_EQ(accounts->count, written) << "in the pause after line " << written;
    ASSERT_EQ(write(go[1], "g", 1), 1);
  }
  close(go[1]);
  close(paused[0]);
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testhost::ImportAll());
  alarm(0);

  ReloadRegistry();
  const auto registry = Registry();
  EXPECT_EQ(accounts->count, K);
  for (int i = 0; i < K; i++) {
    const auto it = registry.find("user" + std::to_string(i));
    ASSERT_NE(it, registry.end()) << i;
    EXPECT_EQ(it->second, std::make_pair("pw" + std::to_string(i), 1)) << i;
  }
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt"));
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
}

TEST_F(WebImportProcessTest, WriterThatOpenedBeforeTheClaimIsWaitedFor) {
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  const std::string claimed = "cgi-bin/newaccounts.txt.claimed";
  // Opens the request file, then writes only when told, well after it was
  // claimed, and holds it until told again.
  int go[2], wrote[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(wrote), 0);
  const pid_t child = appendingwriter::Start(Path("cgi-bin/newaccounts.txt"), [&](int fd) {
    close(go[1]);
    close(wrote[0]);
    char c = 0;
    return read(go[0], &c, 1) == 1 && appendingwriter::WriteLine(fd, "late:2\n") &&
           write(wrote[1], "w", 1) == 1 && read(go[0], &c, 1) == 1;
  });
  ASSERT_GT(child, 0);
  close(go[0]);
  close(wrote[1]);
  // No call waits for the writer: each applies what is there and returns,
  // and the claimed file stays while the writer holds it.
  alarm(60);
  ReadNewAccounts();
  EXPECT_EQ(Registry().count("ann"), 1u);
  EXPECT_TRUE(Exists(claimed));
  ReadNewAccounts();
  EXPECT_TRUE(Exists(claimed));
  char c = 0;
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(read(wrote[0], &c, 1), 1);
  close(wrote[0]);
  ReadNewAccounts();
  EXPECT_EQ(Registry().count("late"), 1u);
  EXPECT_TRUE(Exists(claimed));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testhost::ImportAll());
  alarm(0);

  const auto registry = Registry();
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.count("ann"), 1u);
  EXPECT_EQ(registry.count("late"), 1u);
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt"));
  EXPECT_FALSE(Exists(claimed));
}

// Finding: a writer that held its descriptor past the old two seconds
// lost its line, although the lease said all along that it held the file.
// While it holds the claim, a newer request file is claimed under the next
// name and applied; the late line is applied once it comes.
TEST_F(WebImportProcessTest, AWriterThatWritesLongAfterTheClaimLosesNothing) {
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = appendingwriter::Start(Path("cgi-bin/newaccounts.txt"), [&go](int fd) {
    close(go[1]);
    char c = 0;
    return read(go[0], &c, 1) == 1 && appendingwriter::WriteLine(fd, "late:2\n");
  });
  ASSERT_GT(child, 0);
  close(go[0]);
  alarm(60);
  const auto tick = []() {
    ReadNewAccounts();
    usleep(5000);
  };
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start]() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  while (since() < 500) tick();
  EXPECT_EQ(Registry().count("ann"), 1u);
  WriteFile("cgi-bin/newaccounts.txt", "newer:3\n");
  // Past the old settle time of two seconds; the newer request is in
  // meanwhile, under a name of its own.
  while (since() < 2500 || (Registry().count("newer") == 0 && since() < 20000)) tick();
  EXPECT_EQ(Registry().count("newer"), 1u);
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed.1"));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testhost::ImportAll());
  alarm(0);

  ReloadRegistry();
  const auto registry = Registry();
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.count("late"), 1u);
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_FALSE(Exists("newaccounts.txt.progress"));
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{});
}

TEST_F(WebImportProcessTest, ImportKilledAtAnyMomentIsCompletedByTheNextCall) {
  const int M = 200;
  const int ITERATIONS = 30;
  std::string request;
  for (int i = 0; i < M; i++) request += UserLine(i);
  // Names that already exist are skipped, also on the replay.
  request += "OLD0:other\nuser1:again\n";

  // A call inside an import at which a child waits, told through `told`,
  // to be killed; without one it runs free.
  struct Hold {
    Op op;
    const char* file;
  };
  const Hold holds[] = {
      {Op::kSync, "accounts/acc"},
      {Op::kSync, "accountslist.txt"},
      {Op::kRename, "newaccounts.txt.progress"},
      {Op::kUnlink, "newaccounts.txt.claimed"},
  };
  auto runchild = [](const Hold* hold, int told) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (hold) {
        // Never destroyed: the child is killed while it waits.
        auto* faults = new testsupport::FaultFileSystem;
        faults->Block(hold->op, hold->file);
        std::thread([faults, told]() {
          if (faults->WaitBlocked(std::chrono::hours(1))) {
            const ssize_t n = write(told, "h", 1);
            (void)n;
          }
        }).detach();
      }
      _exit(testhost::ImportAll() ? 0 : 1);
    }
    return pid;
  };
  auto prepare = [&]() {
    RemoveAll("accounts");
    RemoveAll("cgi-bin");
    for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
    accounts->Clear();
    for (int i = 0; i < 3; i++) {
      TTempAccount rec;
      rec.name = J("old" + std::to_string(i));
      rec.password = J("secret");
      rec.onlyload = false;
      rec.adminlevel = 0;
      ASSERT_NE(AddTempAccount(&rec), nullptr);
    }
    ASSERT_TRUE(SaveAccounts());
    WriteFile("cgi-bin/newaccounts.txt", request);
  };

  // How long an undisturbed import takes (the quickest of a few), to
  // spread the kills over it.
  long fullus = 0;
  for (int run = 0; run < 3; run++) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const pid_t timed = runchild(nullptr, -1);
    ASSERT_GT(timed, 0);
    int status = 0;
    ASSERT_EQ(waitpid(timed, &status, 0), timed);
    const long us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (run == 0 || us < fullus) fullus = us;
  }

  const testsupport::TestSeed seed;
  SCOPED_TRACE("full import " + std::to_string(fullus) + "us");
  std::mt19937 rng(seed.value());
  std::uniform_int_distribution<long> delay(0, fullus);
  int killedmidway = 0;
  for (int iter = 0; iter < ITERATIONS; iter++) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    prepare();
    // Some children are killed only once they wait at a call inside the
    // import, so that a busy machine cannot leave every kill outside one.
    const Hold* hold = iter % 5 == 0 ? &holds[(iter / 5) % 4] : nullptr;
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t pid = runchild(hold, told[1]);
    ASSERT_GT(pid, 0);
    close(told[1]);
    if (hold) {
      char c = 0;
      if (read(told[0], &c, 1) != 1) {
        ADD_FAILURE() << "the import ended before it came to " << hold->file;
      }
    } else {
      usleep(static_cast<useconds_t>(delay(rng)));
    }
    close(told[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (Exists("cgi-bin/newaccounts.txt.claimed")) {
      killedmidway++;
    } else if (hold) {
      ADD_FAILURE() << "killed at " << hold->file << " with no claimed file";
    }

    // A restarted server: the registry as the disk has it, then the import.
    ReloadRegistry();
    EXPECT_TRUE(testhost::ImportAll());

    const auto registry = Registry();
    EXPECT_EQ(accounts->count, M + 3);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(registry.at("old" + std::to_string(i)), std::make_pair(std::string("secret"), 1));
    }
    for (int i = 0; i < M; i++) {
      const auto it = registry.find("user" + std::to_string(i));
      ASSERT_NE(it, registry.end()) << i;
      EXPECT_EQ(it->second, std::make_pair("pw" + std::to_string(i), 1)) << i;
    }
    // Every entry's account file is whole and is its own.
    for (int i = 0; i < accounts->count; i++) {
      TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
      TStream file;
      file.LoadFromFileWhole(AccountFilePath(e->accountfilenumber));
      TTempAccount* rec = ParseAccount(file.toJString());
      ASSERT_NE(rec, nullptr) << Bytes(e->name);
      EXPECT_EQ(Bytes(rec->name), Bytes(e->name));
      EXPECT_EQ(Bytes(rec->password), Bytes(e->password));
      delete rec;
    }
    // So is every other account file the killed import may have left.
    DIR* dir = opendir(Path("accounts").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      const size_t digits = name.size() > 7 ? name.size() - 7 : 0;
      if (name.compare(0, 3, "acc") != 0 || name.size() < 8 ||
          name.compare(name.size() - 4, 4, ".txt") != 0 ||
          name.find_first_not_of("0123456789", 3) != 3 + digits) {
        continue;
      }
      TStream file;
      file.LoadFromFileWhole(J(Path("accounts/" + name)));
      TTempAccount* rec = ParseAccount(file.toJString());
      EXPECT_NE(rec, nullptr) << name;
      delete rec;
    }
    closedir(dir);
    EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt"));
    EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
    if (HasFailure()) break;
  }
  // The kills did land inside imports, not only before or after them.
  EXPECT_GT(killedmidway, 0);
}

}  // namespace
