// The piecewise replacement: old content until Commit, never a partial
// file, never a temporary left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/atomicbatch.h"
#include "tests/support/faultfs.h"
#include "tests/support/fewdescriptors.h"
#include "tests/support/inchild.h"
#include "tests/support/tempdir.h"

using coreclasses::internal::AtomicFileBatch;
using coreclasses::internal::IoResult;
using testsupport::FaultFileSystem;

namespace {

class AtomicWriterTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path = dir + "f.txt";
    WriteFile("f.txt", "precious");
  }
  std::string Read() { return TempDirTest::ReadFile("f.txt"); }
  static bool WriteWith(const std::string& at, bool keepexisting) {
    AtomicFileWriter file(at.c_str(), 0666 & ~07, keepexisting);
    return file.Write("new", 3) && file.Commit();
  }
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

// A batch shows nothing before Commit; a file that cannot be put in place
// ends the count there, and it and the files after it keep their old
// contents. No temporary file is left either way.
TEST_F(AtomicWriterTest, BatchPutsFilesInPlaceInOrderUpToTheFirstFailure) {
  WriteFile("a.txt", "old a");
  WriteFile("c.txt", "old c");
  ASSERT_EQ(mkdir((dir + "b.txt").c_str(), 0755), 0);
  AtomicFileBatch batch;
  EXPECT_TRUE(batch.Add((dir + "a.txt").c_str(), "new a", 5, 0644));
  EXPECT_TRUE(batch.Add((dir + "b.txt").c_str(), "new b", 5, 0644));
  EXPECT_TRUE(batch.Add((dir + "c.txt").c_str(), "new c", 5, 0644));
  EXPECT_FALSE(batch.Add((dir + "nodir/d.txt").c_str(), "new d", 5, 0644));
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(TempDirTest::ReadFile("a.txt"), "old a");
  EXPECT_EQ(batch.Commit(), 1u);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(TempDirTest::ReadFile("a.txt"), "new a");
  EXPECT_EQ(TempDirTest::ReadFile("c.txt"), "old c");
  ASSERT_EQ(rmdir((dir + "b.txt").c_str()), 0);
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt", "f.txt"}));

  EXPECT_TRUE(batch.Add((dir + "b.txt").c_str(), "new b", 5, 0644));
  EXPECT_TRUE(batch.Add((dir + "c.txt").c_str(), "new c", 5, 0644));
  EXPECT_EQ(batch.Commit(), 2u);
  EXPECT_EQ(TempDirTest::ReadFile("b.txt") + TempDirTest::ReadFile("c.txt"), "new bnew c");
  {
    AtomicFileBatch dropped;
    EXPECT_TRUE(dropped.Add((dir + "a.txt").c_str(), "never", 5, 0644));
  }
  EXPECT_EQ(TempDirTest::ReadFile("a.txt"), "new a");
  EXPECT_EQ(Names().size(), 4u);
}

// Through the seam: a write cut short is carried on; a write, sync or
// rename that fails keeps the old file and leaves no temporary; a fault
// on one file of a batch ends the count at that file.
TEST_F(AtomicWriterTest, AFailedCallAtAnyStepKeepsTheOldFile) {
  using Op = FaultFileSystem::Op;
  {
    FaultFileSystem fs;
    fs.Short(1, 1);
    EXPECT_TRUE(WriteFileAtomically(path.c_str(), "whole", 5, 0644));
    EXPECT_TRUE(fs.fired());
  }
  EXPECT_EQ(Read(), "whole");
  for (Op op : {Op::kOpen, Op::kChmod, Op::kWrite, Op::kSync, Op::kClose, Op::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    WriteFile("f.txt", "precious");
    {
      FaultFileSystem fs;
      fs.Fail(op, 1, ENOSPC);
      EXPECT_FALSE(WriteFileAtomically(path.c_str(), "new", 3, 0644));
      EXPECT_TRUE(fs.fired());
    }
    EXPECT_EQ(Read(), "precious");
    EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
  }
  WriteFile("a.txt", "old a");
  WriteFile("b.txt", "old b");
  {
    // Installed first: it knows a descriptor's file from its open.
    FaultFileSystem fs;
    fs.Fail(Op::kSync, 1, EIO, "b.txt");
    AtomicFileBatch batch;
    EXPECT_TRUE(batch.Add((dir + "a.txt").c_str(), "new a", 5, 0644));
    EXPECT_TRUE(batch.Add((dir + "b.txt").c_str(), "new b", 5, 0644));
    EXPECT_EQ(batch.Commit(), 1u);
    EXPECT_TRUE(fs.fired());
    EXPECT_EQ(batch.failure().file, dir + "b.txt");
    EXPECT_EQ(batch.failure().error, EIO);
  }
  {
    FaultFileSystem fs;
    fs.Fail(Op::kRename, 1, ENOSPC, "a.txt");
    AtomicFileBatch batch;
    EXPECT_TRUE(batch.Add((dir + "a.txt").c_str(), "new a", 5, 0644));
    EXPECT_EQ(batch.Commit(), 0u);
    EXPECT_EQ(batch.failure().file, dir + "a.txt");
    EXPECT_TRUE(batch.failure().outofspace());
    fs.Fail(Op::kWrite, 1, EDQUOT, "b.txt");
    const IoResult written = batch.Add((dir + "b.txt").c_str(), "new b", 5, 0644);
    EXPECT_EQ(Describe(written.Named("b")), "cannot be written (Disk quota exceeded)");
    // Only a hint to the disk: its failure costs nothing.
    fs.Fail(Op::kSyncRange, 1, EIO, "c.txt");
    EXPECT_TRUE(batch.Add((dir + "c.txt").c_str(), "new c", 5, 0644));
    EXPECT_TRUE(fs.fired());
    EXPECT_EQ(batch.Commit(), 1u);
    EXPECT_TRUE(batch.failure().ok());
  }
  EXPECT_EQ(TempDirTest::ReadFile("a.txt") + TempDirTest::ReadFile("b.txt"), "new aold b");
  EXPECT_EQ(TempDirTest::ReadFile("c.txt"), "new c");
  EXPECT_EQ(Names().size(), 4u);
}

// What body gives, run in a child whose soft limit of descriptors is 64,
// all but `spare` of them taken (0: none).
std::string WithFewDescriptors(int spare, const std::function<std::string()>& body) {
  return testsupport::InChild([&]() {
    if (!testsupport::FewDescriptors(64, spare)) _exit(2);
    return body();
  });
}

// A batch of many more files than the process may hold open: every file
// is written and put in place, and a file whose sync fails, long after
// the first ones were flushed, is dropped as in a small batch. With all
// but a few descriptors taken the batch still goes through.
TEST_F(AtomicWriterTest, ABatchOfManyFilesStaysWithinTheDescriptorLimit) {
  using Op = FaultFileSystem::Op;
  const int FILES = 300;
  struct Case {
    const char* name;
    bool each;    // CommitEach, not Commit
    int spare;    // descriptors left free, 0: the limit alone
    int failing;  // the file whose sync fails, -1: none
  };
  const Case cases[] = {
      {"Commit", false, 0, 100},
      {"CommitEach", true, 0, 100},
      {"CommitBesideManyDescriptors", false, 8, -1},
      {"CommitEachBesideManyDescriptors", true, 8, -1},
  };
  const auto name = [](int i) {
    const std::string digits = std::to_string(i);
    return "f" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < FILES; i++) WriteFile(name(i), "old" + std::to_string(i));
    const std::string out = WithFewDescriptors(c.spare, [&]() {
      FaultFileSystem fs;
      if (c.failing >= 0) fs.Fail(Op::kSync, 1, EIO, name(c.failing) + ".tmp");
      AtomicFileBatch batch;
      std::string result;
      int refused = 0;
      for (int i = 0; i < FILES; i++) {
        const std::string bytes = "new" + std::to_string(i);
        const IoResult added =
            batch.Add((dir + name(i)).c_str(), bytes.data(), static_cast<long>(bytes.size()), 0644);
        if (!added.ok() && refused++ == 0) result += name(i) + " not added: " + Describe(added);
      }
      if (refused > 0) result += ", nor " + std::to_string(refused - 1) + " after it\n";
      if (c.each) {
        const std::vector<IoResult> results = batch.CommitEach();
        for (size_t i = 0; i < results.size(); i++) {
          if (!results[i].ok())
            result += name(static_cast<int>(i)) + ": " + Describe(results[i]) + "\n";
        }
      } else {
        result += "placed " + std::to_string(batch.Commit()) + "\n";
        if (!batch.failure().ok()) {
          result +=
              batch.failure().file.substr(dir.size()) + ": " + Describe(batch.failure()) + "\n";
        }
      }
      return result;
    });
    const std::string failed =
        c.failing < 0 ? "" : name(c.failing) + ": cannot be written (Input/output error)\n";
    const int placed = c.each || c.failing < 0 ? FILES : c.failing;
    EXPECT_EQ(out, (c.each ? "" : "placed " + std::to_string(placed) + "\n") + failed);
    int wrong = 0;
    for (int i = 0; i < FILES; i++) {
      const bool isnew = c.each ? i != c.failing : i < placed;
      if (ReadFile(name(i)) != (isnew ? "new" : "old") + std::to_string(i)) wrong++;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Names().size(), static_cast<size_t>(FILES) + 1) << "a temporary file was left";
  }
}

// A file someone set up passes its mode and group on to its replacement;
// anything else at the path is replaced as if new.
TEST_F(AtomicWriterTest, KeepExistingPassesModeAndGroupOn) {
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const gid_t group = geteuid() == 0 ? 4242 : getegid();
  ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
  EXPECT_TRUE(WriteWith(path, /*keepexisting=*/true));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_gid, group);

  // Never the set-id, sticky or world-write bits of whoever planted it.
  ASSERT_EQ(chmod(path.c_str(), 06777), 0);
  EXPECT_TRUE(WriteWith(path, /*keepexisting=*/true));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);

  // Without it, the given mode less the umask, as ever.
  const mode_t old = umask(022);
  EXPECT_TRUE(WriteWith(path, /*keepexisting=*/false));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link is not followed for its target's mode, and is replaced.
  WriteFile("target", "target");
  ASSERT_EQ(chmod((dir + "target").c_str(), 0600), 0);
  const std::string link = dir + "link";
  ASSERT_EQ(symlink((dir + "target").c_str(), link.c_str()), 0);
  EXPECT_TRUE(WriteWith(link, /*keepexisting=*/true));
  umask(old);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(TempDirTest::ReadFile("target"), "target");
}

// A guarded file never has bits for others nor the guard folder's group:
// made in that group (here the process's own, or as root a set-group-ID
// folder's), it goes to the process's group, and keeps its owner's bits
// alone where that is the same group or the folder cannot be looked at;
// an existing file's mode and group are never passed on to it.
TEST_F(AtomicWriterTest, AGuardedFileIsKeptFromTheFoldersGroup) {
  ASSERT_EQ(mkdir((dir + "web").c_str(), 0770), 0);
  ASSERT_EQ(mkdir((dir + "sub").c_str(), 0770), 0);
  const bool root = geteuid() == 0;
  const gid_t other = 4343;
  struct Case {
    const char* name;
    const char* keepfrom;
    gid_t webgroup;  // of web/
    gid_t subgroup;  // of sub/, which is set-group-ID when it is not ours
    gid_t group;
    mode_t mode;
  };
  std::vector<Case> cases = {
      {"the folder is missing", "missing", getegid(), getegid(), getegid(), 0600},
      {"made in the folder's group", "web", getegid(), getegid(), getegid(), 0600},
  };
  if (root) {
    cases.push_back({"another group", "web", other, getegid(), getegid(), 0660});
    cases.push_back({"the folder's group by set-group-ID", "web", other, other, getegid(), 0660});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown((dir + "web").c_str(), static_cast<uid_t>(-1), c.webgroup), 0);
    ASSERT_EQ(chown((dir + "sub").c_str(), static_cast<uid_t>(-1), c.subgroup), 0);
    ASSERT_EQ(chmod((dir + "sub").c_str(), c.subgroup == getegid() ? 0770 : 02770), 0);
    const std::string at = dir + "sub/f.txt";
    WriteFile("sub/f.txt", "old");
    ASSERT_EQ(chmod(at.c_str(), 0666), 0);
    {
      AtomicFileWriter file(at.c_str(), FileMode(0666, true, dir + c.keepfrom), true);
      ASSERT_TRUE(file.Write("new", 3));
      ASSERT_TRUE(file.Commit());
    }
    struct stat st;
    ASSERT_EQ(stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// In a directory another user can write: the caller's temporary name is
// only ever made afresh, never opened through what lies there.
TEST_F(AtomicWriterTest, ChosenTemporaryInADirectoryIsMadeOnlyWhereNothingIs) {
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  const mode_t old = umask(022);
  {
    AtomicFileWriter file(dirfd, "f.txt", "f.txt.tmpAAAAAA", 0664);
    EXPECT_EQ(file.error(), 0);
    EXPECT_TRUE(file.Write("new", 3));
    EXPECT_EQ(Read(), "precious");
    EXPECT_TRUE(file.Commit());
  }
  umask(old);
  EXPECT_EQ(Read(), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  WriteFile("target", "target");
  ASSERT_EQ(symlink((dir + "target").c_str(), (dir + "f.txt.tmpBBBBBB").c_str()), 0);
  WriteFile("f.txt.tmpCCCCCC", "someone's");
  for (const char* temp : {"f.txt.tmpBBBBBB", "f.txt.tmpCCCCCC"}) {
    SCOPED_TRACE(temp);
    {
      AtomicFileWriter file(dirfd, "f.txt", temp, 0664);
      EXPECT_EQ(file.error(), EEXIST);
      EXPECT_FALSE(file.Write("x", 1));
      EXPECT_FALSE(file.Commit());
    }
    EXPECT_EQ(lstat((dir + temp).c_str(), &st), 0) << "what was there is not removed";
  }
  close(dirfd);
  EXPECT_EQ(Read(), "new");
  EXPECT_EQ(TempDirTest::ReadFile("target"), "target");
  EXPECT_EQ(TempDirTest::ReadFile("f.txt.tmpCCCCCC"), "someone's");
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"f.txt", "f.txt.tmpBBBBBB", "f.txt.tmpCCCCCC", "target"}));
}

// Through a folder's descriptor the file lands in the folder opened,
// whatever its path names by the time of the commit, and nothing is left
// beside it.
TEST_F(AtomicWriterTest, AFolderDescriptorKeepsTheFolderItOpened) {
  ASSERT_EQ(mkdir((dir + "site").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "other").c_str(), 0755), 0);
  WriteFile("site/page.html", "old");
  const int site = open((dir + "site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(site, 0);
  {
    AtomicFileWriter file(site, "page.html", 0644, /*keepexisting=*/true);
    EXPECT_EQ(file.path(), "page.html");
    EXPECT_TRUE(file.Write("new", 3));
    ASSERT_EQ(rename((dir + "site").c_str(), (dir + "moved").c_str()), 0);
    ASSERT_EQ(symlink((dir + "other").c_str(), (dir + "site").c_str()), 0);
    EXPECT_TRUE(file.Commit());
  }
  {
    AtomicFileWriter abandoned(site, "page.html", 0644);
    EXPECT_TRUE(abandoned.Write("never", 5));
  }
  AtomicFileWriter nameless(site, "", 0644);
  EXPECT_FALSE(nameless.Write("x", 1));
  EXPECT_FALSE(nameless.Commit());
  close(site);
  EXPECT_EQ(ReadFile("moved/page.html"), "new");
  DIR* moved = opendir((dir + "moved").c_str());
  ASSERT_NE(moved, nullptr);
  std::vector<std::string> names;
  while (const dirent* e = readdir(moved)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(moved);
  EXPECT_EQ(names, std::vector<std::string>{"page.html"});
  EXPECT_EQ(rmdir((dir + "other").c_str()), 0) << "something was written through the link";
}

}  // namespace
