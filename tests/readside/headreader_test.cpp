#include "readside/headreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/faultfs.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::FaultFileSystem;

class HeadReaderTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dirfd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override {
    if (dirfd_ >= 0) close(dirfd_);
    TempDirTest::TearDown();
  }
  static std::string Name(int n) { return "acc" + std::to_string(n) + ".txt"; }

  int dirfd_ = -1;
};

struct Expected {
  FileRefusal refusal;
  int error;
  std::string bytes;
};

void ExpectHead(const HeadReader::Head& head, const Expected& want) {
  EXPECT_EQ(head.refusal, want.refusal) << RefusalText(head.refusal);
  EXPECT_EQ(head.error, want.error) << strerror(head.error);
  EXPECT_EQ(std::string(head.data, head.size), want.bytes);
}

// Whatever stands at a name, the head is what the look-first reading of
// the files always gave, for any number of threads and any window, in
// the order asked, repeats included.
TEST_F(HeadReaderTest, EveryKindOfEntryReadsAsBefore) {
  std::vector<Expected> kinds;
  std::vector<int> numbers;
  auto add = [&](int n, Expected e) {
    numbers.push_back(n);
    kinds.push_back(std::move(e));
  };
  // More files than any ring holds, so that slots are used again.
  for (int n = 1; n <= 700; n++) {
    const std::string bytes(static_cast<size_t>(n % 97), static_cast<char>('a' + n % 26));
    WriteFile(Name(n), bytes);
    add(n, {FileRefusal::kNone, 0, bytes});
  }
  WriteFile(Name(701), "");
  add(701, {FileRefusal::kNone, 0, ""});
  add(702, {FileRefusal::kNotFound, 0, ""});
  ASSERT_EQ(mkfifo(Path(Name(703)).c_str(), 0600), 0);
  add(703, {FileRefusal::kNotRegular, 0, ""});
  ASSERT_EQ(mkdir(Path(Name(704)).c_str(), 0700), 0);
  add(704, {FileRefusal::kNotRegular, 0, ""});
  ASSERT_EQ(symlink(Name(5).c_str(), Path(Name(705)).c_str()), 0);
  add(705, {FileRefusal::kNone, 0, kinds[4].bytes});
  ASSERT_EQ(symlink("/dev/zero", Path(Name(706)).c_str()), 0);
  add(706, {FileRefusal::kNotRegular, 0, ""});
  ASSERT_EQ(symlink(Name(707).c_str(), Path(Name(707)).c_str()), 0);
  add(707, {FileRefusal::kOpenFailed, ELOOP, ""});
  // Sparse: only the first HEAD_READ_BYTES are read.
  const int giant = open(Path(Name(708)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(giant, 0);
  ASSERT_EQ(pwrite(giant, "head", 4, 0), 4);
  ASSERT_EQ(ftruncate(giant, 1LL << 32), 0);
  close(giant);
  add(708, {FileRefusal::kNone, 0, "head" + std::string(HEAD_READ_BYTES - 4, '\0')});
  add(3, kinds[2]);
  add(702, kinds[701]);

  for (const int jobs : {1, 3, 8}) {
    for (const size_t window : {size_t{1}, size_t{256}}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + ", window " + std::to_string(window));
      HeadReader reader(dirfd_, numbers, jobs, window);
      for (size_t i = 0; i < numbers.size(); i++) {
        SCOPED_TRACE(Name(numbers[i]));
        ExpectHead(reader.Next(), kinds[i]);
      }
    }
  }
  // Without the folder every file is missing; a reader may also stop
  // before the end.
  HeadReader none(-1, {1, 2}, 8, 256);
  ExpectHead(none.Next(), {FileRefusal::kNotFound, 0, ""});
  HeadReader cut(dirfd_, numbers, 8, 256);
  ExpectHead(cut.Next(), kinds[0]);
}

// A regular file costs one look-up of its name, one fstat, its read and
// its close; a failed call is reported with its errno and touches no
// other file's head.
TEST_F(HeadReaderTest, ARegularFileCostsOneLookUpAndItsFailuresAreItsOwn) {
  std::vector<int> numbers;
  for (int n = 1; n <= 40; n++) {
    WriteFile(Name(n), "file " + std::to_string(n));
    numbers.push_back(n);
  }
  using Op = FaultFileSystem::Op;
  {
    FaultFileSystem fs;
    fs.Fail(Op::kOpen, 1000, EIO);
    {
      // One worker: the file system is called from that thread alone.
      HeadReader reader(dirfd_, numbers, 1, 1);
      for (const int n : numbers)
        ExpectHead(reader.Next(), {FileRefusal::kNone, 0, "file " + std::to_string(n)});
    }
    for (const Op op : {Op::kOpen, Op::kStat, Op::kRead, Op::kClose}) {
      EXPECT_EQ(fs.calls(op), 40) << static_cast<int>(op);
    }
  }
  struct Case {
    Op op;
    int error;
    Expected head;
  };
  const std::vector<Case> cases = {
      // A failed open is judged again by looking first, as every file
      // was before: here the second open works.
      {Op::kOpen, EACCES, {FileRefusal::kNone, 0, "file 7"}},
      {Op::kStat, EIO, {FileRefusal::kReadError, EIO, ""}},
      {Op::kRead, EIO, {FileRefusal::kReadError, EIO, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    FaultFileSystem fs;
    fs.Fail(c.op, 1, c.error, Name(7));
    HeadReader reader(dirfd_, numbers, 1, 1);
    for (const int n : numbers) {
      SCOPED_TRACE(n);
      ExpectHead(reader.Next(),
                 n == 7 ? c.head : Expected{FileRefusal::kNone, 0, "file " + std::to_string(n)});
    }
  }
}

// Files added by another thread while they are being read come back in
// the order added, each with its tag, and the end is told once Close has
// been called: at a batch's end and within one, with workers, without a
// folder, and with nothing added at all.
TEST_F(HeadReaderTest, FilesAddedWhileReadingComeBackInOrderUntilClosed) {
  for (int n = 1; n <= 100; n++) WriteFile(Name(n), "head " + std::to_string(n));
  for (const size_t count : {size_t{0}, size_t{1}, size_t{32}, size_t{75}, size_t{700}}) {
    for (const int dirfd : {dirfd_, -1}) {
      SCOPED_TRACE("count " + std::to_string(count) + (dirfd < 0 ? ", no folder" : ""));
      HeadReader reader(dirfd, count, 3, 1);
      // Now and then the adder waits for Next to catch up with what it
      // was handed, so that Next also meets files not yet added.
      std::atomic<size_t> taken{0};
      std::thread adder([&] {
        for (size_t i = 0; i < count; i++) {
          while (i % 64 == 63 && taken.load() + 40 < i) std::this_thread::yield();
          reader.Add(static_cast<int>(i % 120) + 1, static_cast<uint32_t>(1000 + i));
        }
        reader.Close();
      });
      HeadReader::Head head;
      size_t i = 0;
      for (; reader.Next(&head); i++, taken++) {
        const int n = static_cast<int>(i % 120) + 1;
        ASSERT_EQ(head.number, n);
        ASSERT_EQ(head.tag, 1000 + i);
        const bool there = dirfd >= 0 && n <= 100;
        ASSERT_EQ(head.refusal, there ? FileRefusal::kNone : FileRefusal::kNotFound);
        ASSERT_EQ(std::string(head.data, head.size), there ? "head " + std::to_string(n) : "");
      }
      adder.join();
      EXPECT_EQ(i, count);
      EXPECT_FALSE(reader.Next(&head));
    }
  }
}

}  // namespace
