// Which directory is read and what in it stops a run: a wrong directory
// or a file that is there but cannot be read exits 1 instead of printing
// a page that looks good.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include "tests/stats/statstest.h"

using statstest::Page;

namespace {

class ServerDirTest : public StatsTest {
 protected:
  // The run of stats must fail with a message and no page.
  void ExpectFailure(const statstest::RunResult& r, const std::string& mentioned) {
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.compare(0, 7, "stats: "), 0) << r.err;
    EXPECT_NE(r.err.find(mentioned), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  std::string AccountFile(const TServerAccount* e) {
    return "accounts/acc" + std::to_string(e->accountfilenumber) + ".txt";
  }
};

TEST_F(ServerDirTest, DirOptionOrWorkingDirectoryMustHoldAServer) {
  AddAccount("a", Kills(4));
  Save();
  const std::string page = Page("Kills", {{"a", "4"}});
  EXPECT_EQ(PageOf({"--dir", testhost::appdir}), page);
  // From elsewhere, with or without the closing slash.
  const std::string dir = testhost::appdir.substr(0, testhost::appdir.size() - 1);
  EXPECT_EQ(RunStatsIn({scratch_, -1}, {"--dir=" + dir}).out, page);

  ExpectFailure(RunStatsIn({scratch_, -1}, {}), "not a server's directory");
  ExpectFailure(RunStats({"--dir", scratch_}), "not a server's directory");
  ExpectFailure(RunStats({"--dir", scratch_ + "/nowhere"}), "No such file or directory");
  ExpectFailure(RunStats({"--dir", Path("accountslist.txt")}), "Not a directory");

  // Either of the two makes a server: a new one has no list yet.
  ASSERT_EQ(mkdir((scratch_ + "/fresh").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((scratch_ + "/fresh/accounts").c_str(), 0755), 0);
  EXPECT_EQ(RunStats({"--dir", scratch_ + "/fresh"}).out, Page("Kills", {}));
}

TEST_F(ServerDirTest, WorkingDirectoryThatIsGoneExitsOne) {
  const std::string gone = scratch_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const int fd = open(gone.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  ExpectFailure(RunStatsIn({"", fd}, {}), "working directory");
  close(fd);
}

// Deeper than a path can name: the page comes out all the same.
TEST_F(ServerDirTest, WorkingDirectoryLongerThanPathMax) {
  AddAccount("deep", [](TServerPlayer* p) {
    p->nickname = "Deep Diver";
    p->kills = 12;
  });
  AddAccount("shallow", Kills(3));
  Save();
  const std::string page = PageOf({});
  ASSERT_EQ(page, Page("Kills", {{"Deep Diver", "12"}, {"shallow", "3"}}));

  int fd = open(scratch_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string step(200, 'd');
  size_t depth = scratch_.size();
  while (depth <= PATH_MAX + 400) {
    ASSERT_EQ(mkdirat(fd, step.c_str(), 0755), 0);
    const int next = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    depth += 1 + step.size();
  }
  const int app = open(testhost::appdir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(app, 0);
  for (const char* name : {"accountslist.txt", "weapons.txt", "accounts"}) {
    ASSERT_EQ(renameat(app, name, fd, name), 0) << name;
  }
  close(app);

  const statstest::RunResult r = RunStatsIn({"", fd}, {"-o", "page.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const int written = openat(fd, "page.html", O_RDONLY);
  ASSERT_GE(written, 0);
  std::string bytes(page.size() + 1, '\0');
  EXPECT_EQ(read(written, &bytes[0], bytes.size()), static_cast<ssize_t>(page.size()));
  bytes.resize(page.size());
  EXPECT_EQ(bytes, page);
  close(written);
  EXPECT_EQ(RunStatsIn({"", fd}, {}).out, page);
  close(fd);
}

// In place of an account file: missing ranks with the defaults, as
// always; anything else that cannot be read as a file fails the run
// rather than ranking the player with defaults, and nothing blocks on it.
TEST_F(ServerDirTest, AccountFileThatCannotBeReadFailsTheRun) {
  AddAccount("first", Kills(9));
  TServerAccount* odd = AddAccount("odd", Kills(5));
  AddAccount("last", Kills(1));
  Save();
  const std::string file = Path(AccountFile(odd));
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* mentioned;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, "not a regular file"},
      {"device", [&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); }, "not a regular file"},
      {"link loop", [&] { ASSERT_EQ(symlink(file.c_str(), file.c_str()), 0); },
       "Too many levels of symbolic links"},
  };
  const std::string saved = ReadFile(AccountFile(odd));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(remove(file.c_str()), 0);
    c.make();
    for (const char* jobs : {"1", "8"}) {
      const statstest::RunResult r = RunStats({"--jobs", jobs});
      ExpectFailure(r, AccountFile(odd));
      EXPECT_NE(r.err.find(c.mentioned), std::string::npos) << r.err;
    }
  }
  ASSERT_EQ(remove(file.c_str()), 0);
  EXPECT_EQ(PageOf({}), Page("Kills", {{"first", "9"}, {"last", "1"}, {"odd", "0"}}));
  WriteFile(AccountFile(odd), saved);

  // accounts/ itself: gone, every file is missing; not a folder, none can
  // be read.
  ASSERT_TRUE(testsupport::RemoveTree(Path("accounts")));
  EXPECT_EQ(PageOf({}), Page("Kills", {{"first", "0"}, {"odd", "0"}, {"last", "0"}}));
  WriteFile("accounts", "");
  ExpectFailure(RunStats({}), "accounts");
}

// Only the head of an account file is read: what follows it, however
// large, costs nothing and changes nothing.
TEST_F(ServerDirTest, OnlyTheHeadOfAnAccountFileIsRead) {
  TServerAccount* giant = AddAccount("giant", [](TServerPlayer* p) {
    p->nickname = "Giant";
    p->kills = 40;
  });
  TServerAccount* lead = AddAccount("lead", Kills(30));
  AddAccount("plain", Kills(20));
  Save();
  // Sparse: four gigabytes on paper, nothing on disk.
  ASSERT_EQ(truncate(Path(AccountFile(giant)).c_str(), 4LL << 30), 0);
  // Line ends before the text are skipped, as the store does.
  WriteFile(AccountFile(lead), std::string(3000, '\n') + ReadFile(AccountFile(lead)));
  const std::string page = Page("Kills", {{"Giant", "40"}, {"lead", "30"}, {"plain", "20"}});
  EXPECT_EQ(PageOf({"--jobs", "1"}), page);
  EXPECT_EQ(PageOf({"--jobs", "8"}), page);
}

}  // namespace
