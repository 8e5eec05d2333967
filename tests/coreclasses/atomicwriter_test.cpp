// The piecewise replacement: old content until Commit, never a partial
// file, never a temporary left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coreclasses/atomicfile.h"
#include "tests/support/tempdir.h"

namespace {

class AtomicWriterTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path = dir + "f.txt";
    WriteFile("f.txt", "precious");
  }
  std::string Read() { return TempDirTest::ReadFile("f.txt"); }
  std::string path;
};

TEST_F(AtomicWriterTest, PiecesShowOnlyAfterCommit) {
  const mode_t old = umask(0);
  {
    AtomicFileWriter file(path.c_str(), 0640);
    EXPECT_TRUE(file.Write("new ", 4));
    EXPECT_TRUE(file.Write("", 0));
    EXPECT_TRUE(file.Write("content", 7));
    EXPECT_EQ(Read(), "precious");
    EXPECT_TRUE(file.Commit());
    EXPECT_FALSE(file.Commit());
  }
  umask(old);
  EXPECT_EQ(Read(), "new content");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

TEST_F(AtomicWriterTest, AbandonedOrFailedWriterKeepsTheOldFile) {
  {
    AtomicFileWriter file(path.c_str(), 0644);
    EXPECT_TRUE(file.Write("half", 4));
  }
  EXPECT_EQ(Read(), "precious");
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});

  AtomicFileWriter nowhere((dir + "nodir/f.txt").c_str(), 0644);
  EXPECT_FALSE(nowhere.Write("x", 1));
  EXPECT_FALSE(nowhere.Commit());

  // The first piece fits the file size limit, the second does not.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool ok = false;
    {
      AtomicFileWriter file(path.c_str(), 0644);
      const std::string piece(3000, 'p');
      const bool first = file.Write(piece.data(), 3000);
      const bool second = file.Write(piece.data(), 3000);
      const bool third = file.Write("p", 1);
      ok = first && !second && !third && !file.Commit();
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed piece went unnoticed";
  EXPECT_EQ(Read(), "precious");
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

}  // namespace
