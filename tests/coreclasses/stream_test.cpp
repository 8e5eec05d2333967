/*
 * Checks how TStream holds bytes in memory, splits them into lines, and loads and saves them as
 * files. Write appends and leaves Position at the end, so tests set it back before reading; loads
 * leave it at 0. Streams are filled with old text before many loads, so that a failed load is seen
 * to clear them. The saving tests look at content, mode and directory listing to show that a file
 * is replaced whole or not touched. The last part puts FIFOs, devices and the like in a file's
 * place and expects empty streams without waiting.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coreclasses/coreclasses.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/support/tempdir.h"
#include "tests/support/testbytes.h"

namespace {

using testsupport::Bytes;
using testsupport::J;

using StreamFiles = TempDirTest;

// Reads from the current Position, so callers rewind first. The loop tests Position because an
// empty result may equally be a blank line.
std::vector<std::string> Lines(TStream& s) {
  std::vector<std::string> lines;
  while (s.Position < s.Size) lines.push_back(Bytes(readLine(&s)));
  return lines;
}

// A carriage return is dropped only right before a line feed, so "last\r" keeps its own. A zero
// byte makes the rest one line: the seven bytes a, LF, b, 0, c, LF, d give "a" and then five
// bytes, the second line feed included.
TEST(ReadLine, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  struct Case {
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\r\n\r\nc", {"a", "b", "", "c"}},
      {"last\r", {"last\r"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {std::string("a\nb\0c\nd", 7), {"a", std::string("b\0c\nd", 5)}},
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    TStream s;
    s.Write(J(c.content));
    s.Position = 0;
    EXPECT_EQ(Lines(s), c.want);
    EXPECT_EQ(s.Position, s.Size);
    EXPECT_EQ(Bytes(readLine(&s)), "");
  }
  EXPECT_EQ(Bytes(readLine(nullptr)), "");
}

TEST(TStreamTest, WriteMovesToEndAndReadClamps) {
  // cstream counts live streams across the process, so only the difference is tested.
  const int before = cstream;
  TStream* s = new TStream;
  EXPECT_EQ(cstream, before + 1);
  s->Write(JString("abc"));
  s->Write(JString("de"));
  EXPECT_EQ(s->Size, 5);
  EXPECT_EQ(s->Position, 5);
  EXPECT_EQ(Bytes(readLine(s)), "");
  char out[8] = {};
  EXPECT_EQ(s->Read(out, 3), 0);
  s->Position = 1;
  EXPECT_EQ(s->Read(out, -1), 0);
  // From Position 1 of 5 bytes, a request for 100 is cut to the 4 that remain, and a negative
  // count reads nothing.
  EXPECT_EQ(s->Read(out, 100), 4);
  EXPECT_EQ(std::string(out, 4), "bcde");
  EXPECT_EQ(s->Read(out, 1), 0);
  EXPECT_EQ(Bytes(s->toJString()), "abcde");
  // The 6 is the five bytes of text plus their terminator.
  EXPECT_EQ(s->getSize(), static_cast<int>(sizeof(TStream)) + 6);
  delete s;
  EXPECT_EQ(cstream, before);
}

TEST_F(StreamFiles, OrdinaryFilesStopAt64000BytesListFilesDoNot) {
  WriteFile("small.txt", std::string(63999, 'x'));
  WriteFile("big.txt", std::string(64000, 'x'));
  // The mixed case shows that list file names are matched without regard to case.
  WriteFile("AccountsList.TXT", std::string(100000, 'y'));
  WriteFile("weapons.txt", std::string(70000, 'w'));
  WriteFile("accounts.txt", std::string(70000, 'a'));
  struct Case {
    const char* name;
    int size;
  } cases[] = {{"small.txt", 63999},   {"big.txt", 0},          {"AccountsList.TXT", 100000},
               {"weapons.txt", 70000}, {"accounts.txt", 70000}, {"missing.txt", 0}};
  // A file at the limit is not cut short: 63999 bytes load in full, 64000 give an empty stream.
  for (const Case& c : cases) {
    TStream s;
    s.Write(JString("old"));
    s.LoadFromFile(J(dir + c.name));
    EXPECT_EQ(s.Size, c.size) << c.name;
    EXPECT_EQ(s.buf.length(), c.size) << c.name;
    EXPECT_EQ(s.Position, 0);
  }
  TStream whole;
  // The same 64000 bytes load here because this call does not apply the limit.
  whole.LoadFromFileWhole(J(dir + "big.txt"));
  EXPECT_EQ(whole.Size, 64000);
  TStream none;
  none.LoadFromFile(JString());
  EXPECT_EQ(none.Size, 0);
  EXPECT_EQ(Bytes(readLine(&none)), "");
}

// A directory or a FIFO in a file's place loads as empty with the reason,
// and a FIFO without a writer does not hold the reader up.
TEST_F(StreamFiles, LoadRegularFileWholeTellsWhyAFileWasNotRead) {
  // One byte more than FILEBUF_SIZE, so a load that stopped after one buffer would show up as a
  // wrong size.
  WriteFile("big.txt", std::string(FILEBUF_SIZE + 1, 'b'));
  WriteFile("small.txt", "line\n");
  WriteFile("empty.txt", "");
  ASSERT_EQ(mkdir((dir + "dir.txt").c_str(), 0775), 0);
  ASSERT_EQ(mkfifo((dir + "fifo.txt").c_str(), 0664), 0);
  // The return value is an errno code, which tells an empty file (0, size 0) from one that could
  // not be read (non-zero, size 0).
  const struct {
    const char* name;
    int error;
    int size;
  } cases[] = {{"big.txt", 0, FILEBUF_SIZE + 1}, {"small.txt", 0, 5},    {"empty.txt", 0, 0},
               {"missing.txt", ENOENT, 0},       {"dir.txt", EISDIR, 0}, {"fifo.txt", EINVAL, 0}};
  for (const auto& c : cases) {
    TStream s;
    s.Write(JString("old"));
    EXPECT_EQ(s.LoadRegularFileWhole(J(dir + c.name)), c.error) << c.name;
    EXPECT_EQ(s.Size, c.size) << c.name;
    EXPECT_EQ(s.buf.length(), c.size) << c.name;
    EXPECT_EQ(s.Position, 0) << c.name;
  }
  TStream s;
  ASSERT_EQ(s.LoadRegularFileWhole(J(dir + "small.txt")), 0);
  EXPECT_EQ(Bytes(s.buf), "line\n");
}

TEST_F(StreamFiles, SaveReplacesWholeFileWithRequestedMode) {
  WriteFile("f.txt", "old content that is longer");
  // The mask belongs to the whole process, so it is saved here and put back after the mode checks.
  const mode_t old = umask(022);
  TStream s;
  // The length 9 is given because the text holds a zero byte: 3 + 1 + 5.
  s.Write(J(std::string("new\0bytes", 9)));
  // Saving writes the whole buffer whatever Position is; starting from 2 would lose "ne".
  s.Position = 2;
  EXPECT_TRUE(s.SaveToFile(J(dir + "f.txt")));
  EXPECT_EQ(ReadFile("f.txt"), std::string("new\0bytes", 9));
  struct stat st;
  ASSERT_EQ(stat((dir + "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0664 less the mask

  umask(0);
  EXPECT_TRUE(s.SaveToFile(J(dir + "secret.txt"), 0660));
  ASSERT_EQ(stat((dir + "secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  umask(old);

  TStream empty;
  EXPECT_TRUE(empty.SaveToFile(J(dir + "f.txt")));
  EXPECT_EQ(ReadFile("f.txt"), "");
  EXPECT_FALSE(empty.SaveToFile(JString()));
  EXPECT_EQ(Names().size(), 2u);  // no temporary files left
}

TEST_F(StreamFiles, FailedSaveKeepsOldContentAndLeavesNoTemporary) {
  WriteFile("f.txt", "precious");
  TStream s;
  s.Write(J(std::string(100000, 'n')));
  // The directory does not exist: nothing can be created.
  EXPECT_FALSE(s.SaveToFile(J(dir + "nodir/f.txt")));

  // The file size limit makes the write itself fail part way.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Passing the file size limit raises SIGXFSZ, which ends a process by default. Ignored, it
    // lets the write fail with an error that SaveToFile can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 4096 bytes is far below the 100000 to be saved. It is set in a child so that
    // the test process keeps its own limits.
    rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Uses _exit so that the child does not run the parent's exit handlers or flush its copied
    // output. Code 1 means the save wrongly claimed success.
    _exit(s.SaveToFile(J(dir + "f.txt")) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
  EXPECT_EQ(ReadFile("f.txt"), "precious");
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

}  // namespace

namespace {

using hostilefiles::HangGuard;
using hostilefiles::Kind;

// The store's own files may be anything a user left there: none of it is
// waited on or read, and a symlink to a real file still is.
TEST_F(StreamFiles, OnlyRegularFilesAreReadAndNothingBlocks) {
  // whole selects the loader: LoadFromFileWhole when true, LoadFromFile otherwise.
  struct Name {
    const char* name;
    bool whole;
  } names[] = {{"accountslist.txt", false},
               {"weapons.txt", false},
               {"acc1.txt", true},
               {"guildKnights.txt", true},
               {"other.txt", false}};
  for (const Name& n : names) {
    for (Kind kind : hostilefiles::kAllKinds) {
      // The kinds take turns under one name, so Make has to replace what the previous round left
      // there.
      hostilefiles::Make(dir + n.name, kind);
      HangGuard guard;
      TStream s;
      s.Write(JString("old"));
      if (n.whole) {
        s.LoadFromFileWhole(J(dir + n.name));
      } else {
        s.LoadFromFile(J(dir + n.name));
      }
      EXPECT_EQ(s.Size, 0) << n.name << " as " << hostilefiles::Name(kind);
      EXPECT_EQ(s.buf.length(), 0) << n.name << " as " << hostilefiles::Name(kind);
      EXPECT_EQ(s.Position, 0);
    }
  }
  WriteFile("real.txt", "a\nb\n");
  ASSERT_EQ(symlink((dir + "real.txt").c_str(), (dir + "weapons.txt.link").c_str()), 0);
  TStream s;
  s.LoadFromFile(J(dir + "weapons.txt.link"));
  EXPECT_EQ(Bytes(s.buf), "a\nb\n");
}

TEST_F(StreamFiles, FileExistsDoesNotWaitForAFifoWriter) {
  hostilefiles::Make(dir + "fifo", Kind::kFifo);
  HangGuard guard;
  // It can be opened for reading, so it exists.
  EXPECT_TRUE(FileExists(J(dir + "fifo")));
}

}  // namespace
