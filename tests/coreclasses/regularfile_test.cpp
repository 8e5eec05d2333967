/*
 * Opens real files in a temporary directory under differing rules on symlinks, hard links and
 * size, and checks what is refused, with what reason, and what can be read. The flow under test is
 * Open or OpenAt, then reads that trust the size seen at that moment, then Refresh to look again
 * through the same descriptor. The refusal is state kept in the object, which later calls
 * overwrite, so the tests read it straight after the call that set it. The last test turns
 * refusals into I/O results and checks their wording.
 */
#include "coreclasses/regularfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coreclasses/internal/ioresult.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/support/tempdir.h"
#include "tests/support/testbytes.h"

namespace {

using hostilefiles::HangGuard;
using hostilefiles::Kind;

using testsupport::Bytes;

class RegularFileTest : public TempDirTest {
 protected:
  // The name is joined without adding a separator, so an empty name gives the test directory
  // itself rather than an empty path.
  std::string P(const std::string& rel) const { return dir + rel; }
};

// The bound is inclusive: the ten bytes of "plain" pass with a max of 10 and are refused with 9.
FileRules Rules(bool follow, bool single, off_t max) {
  FileRules r;
  r.follow_symlinks = follow;
  r.single_link = single;
  r.max_size = max;
  return r;
}

// "target" and "hard" are two names of one inode, so its link count is 2 and the single-link rule
// refuses it by either name. "zero" is a symlink to a device: followed, it is refused as not
// regular; unfollowed, it is refused as a symlink.
TEST_F(RegularFileTest, RefusesWhatTheRulesRefuseAndSaysWhy) {
  WriteFile("plain", "0123456789");
  WriteFile("target", "secret");
  ASSERT_EQ(symlink((dir + "target").c_str(), (dir + "link").c_str()), 0);
  ASSERT_EQ(link((dir + "target").c_str(), (dir + "hard").c_str()), 0);
  hostilefiles::Make(P("fifo"), Kind::kFifo);
  hostilefiles::Make(P("dir"), Kind::kDirectory);
  hostilefiles::Make(P("zero"), Kind::kDevZero);
  hostilefiles::Make(P("giant"), Kind::kSparseGiant);
  const FileRules own = Rules(true, false, JSTRING_MAX);
  const FileRules hostile = Rules(false, true, 10);
  struct Case {
    const char* name;
    FileRules rules;
    FileRefusal want;
  } cases[] = {
      {"plain", own, FileRefusal::kNone},
      {"plain", hostile, FileRefusal::kNone},  // exactly max_size
      {"plain", Rules(true, false, 9), FileRefusal::kTooLarge},
      {"missing", own, FileRefusal::kNotFound},
      {"plain/below", own, FileRefusal::kNotFound},
      {"", own, FileRefusal::kNotFound},
      {"link", own, FileRefusal::kNone},
      {"link", hostile, FileRefusal::kSymlink},
      {"hard", own, FileRefusal::kNone},
      {"hard", hostile, FileRefusal::kLinkedElsewhere},
      {"target", hostile, FileRefusal::kLinkedElsewhere},  // either name of it
      {"fifo", own, FileRefusal::kNotRegular},
      {"fifo", hostile, FileRefusal::kNotRegular},
      {"dir", own, FileRefusal::kNotRegular},
      {"zero", own, FileRefusal::kNotRegular},
      {"zero", hostile, FileRefusal::kSymlink},
      {"giant", own, FileRefusal::kTooLarge},
  };
  for (const Case& c : cases) {
    // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang here.
    // The guard is made anew for each case, which gives each one its own 30 seconds.
    HangGuard guard;
    RegularFile file;
    // The empty name goes in as it is, since P would turn it into the test directory and the
    // refusal would be for a directory instead of a missing file.
    const bool opened = file.Open(std::string(c.name).empty() ? "" : P(c.name).c_str(), c.rules);
    EXPECT_EQ(opened, c.want == FileRefusal::kNone) << c.name;
    EXPECT_EQ(file.is_open(), opened) << c.name;
    EXPECT_EQ(file.refusal(), c.want) << c.name << ": " << RefusalText(file.refusal());
    // Starts non-empty so that the length check below shows a failed ReadWhole clearing the old
    // content.
    JString out("old");
    EXPECT_EQ(file.ReadWhole(&out), opened) << c.name;
    if (!opened) {
      EXPECT_EQ(out.length(), 0) << c.name;
    }
  }
  // The giant is refused as what it is, with its identity for the log.
  RegularFile giant;
  // Size and identity must stay readable after a refusal, though no descriptor is open.
  EXPECT_FALSE(giant.Open(P("giant").c_str(), own));
  EXPECT_EQ(giant.size(), hostilefiles::kGiantSize);
  EXPECT_NE(giant.identity().ino, 0u);
}

TEST_F(RegularFileTest, ReadsThroughTheDescriptorWhatFstatSaw) {
  WriteFile("f", "first part;");
  RegularFile file;
  ASSERT_TRUE(file.Open(P("f").c_str(), Rules(false, true, 20)));
  struct stat st;
  // This snapshot is taken before the append, so the later comparisons set the file's first state
  // against its refreshed one.
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(file.identity().dev, st.st_dev);
  EXPECT_EQ(file.identity().ino, st.st_ino);
  EXPECT_EQ(file.size(), 11);
  EXPECT_TRUE(file.identity().SameAs(FileIdentity::Of(st)));
  const int flags = fcntl(file.fd(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);

  // The name now points elsewhere; the descriptor still reads the file
  // that was checked, and what was appended to it.
  ASSERT_EQ(rename(P("f").c_str(), P("moved").c_str()), 0);
  WriteFile("f", "an impostor");
  {
    const int fd = open(P("moved").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "second", 6), 6);
    close(fd);
  }
  JString out;
  // The file holds 17 bytes by now, but the size is still the 11 seen at Open, so the appended
  // part is left out until Refresh.
  ASSERT_TRUE(file.ReadWhole(&out));
  EXPECT_EQ(Bytes(out), "first part;");
  ASSERT_TRUE(file.Refresh());
  EXPECT_EQ(file.size(), 17);
  ASSERT_TRUE(file.AppendTo(&out, 11, file.size() - 11));
  EXPECT_EQ(Bytes(out), "first part;second");
  // After the append the file no longer matches the snapshot in SameAs, while SameFile still holds
  // because it is the same inode.
  EXPECT_FALSE(file.identity().SameAs(FileIdentity::Of(st)));
  EXPECT_TRUE(file.identity().SameFile(FileIdentity::Of(st)));

  // Growing past the bound or gaining a link is seen by Refresh.
  ASSERT_EQ(link(P("moved").c_str(), P("second-name").c_str()), 0);
  EXPECT_FALSE(file.Refresh());
  EXPECT_EQ(file.refusal(), FileRefusal::kLinkedElsewhere);
  // The extra name has to go first, or the link count could still be the reason for the next
  // refusal. The 21 bytes then written are one over the limit of 20.
  ASSERT_EQ(unlink(P("second-name").c_str()), 0);
  WriteFile("moved", std::string(21, 'x'));
  EXPECT_FALSE(file.Refresh());
  EXPECT_EQ(file.refusal(), FileRefusal::kTooLarge);
  // A refusal from Refresh leaves the descriptor open, unlike one from Open.
  EXPECT_TRUE(file.is_open());
}

TEST_F(RegularFileTest, AReadThatEndsEarlyIsAFailureNotAPart) {
  WriteFile("f", std::string(5000, 'a'));
  RegularFile file;
  ASSERT_TRUE(file.Open(P("f").c_str(), FileRules()));
  ASSERT_EQ(truncate(P("f").c_str(), 100), 0);  // shrinks after the check
  JString out("kept");
  // size() still says 5000 while 100 bytes are left, so the read comes up short. AppendTo then
  // leaves the string as it was, whereas ReadWhole below empties it.
  EXPECT_FALSE(file.AppendTo(&out, 0, file.size()));
  EXPECT_EQ(file.refusal(), FileRefusal::kShortRead);
  EXPECT_EQ(Bytes(out), "kept");
  EXPECT_FALSE(file.ReadWhole(&out));
  EXPECT_EQ(out.length(), 0);
  char buf[200];
  // From offset 50 the file has 50 bytes left: asking for 51 fails, and asking for 50 ends exactly
  // at byte 100.
  EXPECT_FALSE(file.ReadAt(50, buf, 51));
  EXPECT_TRUE(file.ReadAt(50, buf, 50));
  EXPECT_EQ(std::string(buf, 50), std::string(50, 'a'));
  // A read that succeeds clears the short-read refusal left by the one before.
  EXPECT_EQ(file.refusal(), FileRefusal::kNone);
}

TEST_F(RegularFileTest, TheDescriptorCanBeHandedOnOrMoved) {
  WriteFile("f", "abc");
  int kept = -1;
  {
    RegularFile file;
    ASSERT_TRUE(file.Open(P("f").c_str(), FileRules()));
    RegularFile moved(std::move(file));
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(moved.is_open());
    RegularFile assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.is_open());
    // Release gives up ownership, so the destructors at the end of this block must not close the
    // descriptor and the test has to do it.
    kept = assigned.Release();
    EXPECT_FALSE(assigned.is_open());
  }
  ASSERT_GE(kept, 0);
  char buf[3];
  EXPECT_EQ(pread(kept, buf, 3, 0), 3);  // still open after the objects went
  EXPECT_EQ(close(kept), 0);

  RegularFile file;
  ASSERT_TRUE(file.Open(P("f").c_str(), FileRules()));
  const int fd = file.fd();
  file.Close();
  // The number is checked straight after Close, before another open could be given the same one.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by its owner
}

TEST_F(RegularFileTest, OpenAtLooksOnlyAtTheLastComponent) {
  ASSERT_EQ(mkdir(P("real").c_str(), 0775), 0);
  WriteFile("real/req.txt", "line\n");
  // The directory may be an operator's symlink; the file in it may not.
  ASSERT_EQ(symlink(P("real").c_str(), P("cgi").c_str()), 0);
  ASSERT_EQ(symlink(P("real/req.txt").c_str(), P("real/evil.txt").c_str()), 0);
  const FileRules hostile = Rules(false, true, 100);
  RegularFile file;
  EXPECT_TRUE(file.Open(P("cgi/req.txt").c_str(), hostile));
  EXPECT_FALSE(file.Open(P("cgi/evil.txt").c_str(), hostile));
  EXPECT_EQ(file.refusal(), FileRefusal::kSymlink);
  // Opened without O_NOFOLLOW, so the symlink "cgi" is followed here and the no-symlink rule
  // applies to the name below it alone.
  const int dirfd = open(P("cgi").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  EXPECT_TRUE(file.OpenAt(dirfd, "req.txt", hostile));
  JString out;
  EXPECT_TRUE(file.ReadWhole(&out));
  EXPECT_EQ(Bytes(out), "line\n");
  EXPECT_FALSE(file.OpenAt(dirfd, "evil.txt", hostile));
  EXPECT_EQ(file.refusal(), FileRefusal::kSymlink);
  // OpenAt borrows the directory descriptor: it served two calls and is still the caller's to
  // close.
  close(dirfd);
}

// What a refusal or a failed call comes to as one I/O result: the log's
// "why" says "Not a regular file" only for a file that is none, never for
// an EINVAL a call gave.
TEST_F(RegularFileTest, ARefusalIsAnIoResultWithTheLogsWording) {
  using coreclasses::internal::IoOp;
  using coreclasses::internal::IoResult;
  WriteFile("big", "0123456789");
  hostilefiles::Make(P("fifo"), Kind::kFifo);
  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    FileRefusal refusal;
    const char* reason;
  } cases[] = {
      {"fifo", FileRefusal::kNotRegular, "Not a regular file"},
      {"dir", FileRefusal::kNotRegular, "Not a regular file"},
      {"big", FileRefusal::kTooLarge, "too large"},
      {"missing", FileRefusal::kNotFound, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegularFile file;
    // The limit of 4 is what refuses the ten-byte "big"; the other names are refused whatever the
    // limit.
    ASSERT_FALSE(file.Open(P(c.name).c_str(), Rules(true, false, 4)));
    const IoResult refused = IoResult::Refused(file, c.name);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal, c.refusal);
    EXPECT_EQ(refused.file, c.name);
    EXPECT_STREQ(Reason(refused), c.reason);
    EXPECT_EQ(Describe(refused), std::string("cannot be read (") + c.reason + ")");
  }
  RegularFile file;
  ASSERT_TRUE(file.Open(P("big").c_str(), Rules(true, false, 100)));
  // With nothing refused, the same conversion gives an ok result, so it may be called after a
  // successful open too.
  EXPECT_TRUE(IoResult::Refused(file, "big").ok());
  EXPECT_EQ(Reason(IoResult::Done()), nullptr);
  EXPECT_EQ(Describe(IoResult::Done()), "");

  EXPECT_STREQ(Reason(IoResult::NotRegular(IoOp::kLock, "x")), "Not a regular file");
  EXPECT_EQ(Describe(IoResult::NotRegular(IoOp::kLock, "x")),
            "cannot be locked (Not a regular file)");
  EXPECT_STREQ(Reason(IoResult::Failed(IoOp::kLock, "x", EINVAL)), "Invalid argument");
  EXPECT_EQ(Describe(IoResult::Failed(IoOp::kRename, "x", ENOENT)),
            "cannot be renamed (No such file or directory)");
  // An error of 0 means there is no system message to quote. With 3 bytes written the text gives
  // that count; with none it falls back to "failed".
  IoResult cut = IoResult::Failed(IoOp::kWrite, "x", 0);
  cut.written = 3;
  EXPECT_EQ(Describe(cut), "cannot be written (only 3 bytes written)");
  EXPECT_STREQ(Reason(IoResult::Failed(IoOp::kWrite, "x", 0)), "failed");
}

}  // namespace
