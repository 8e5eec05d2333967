// The background writer: saves queued and written in groups, reads that
// meet the newest bytes, every failed write kept, logged and tried again,
// and a process that exits without a flush.
#include "accountstore/internal/accountwriter.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/store.h"
#include "accountstore/internal/writequeue.h"
#include "accountstore/limits.h"
#include "coreclasses/internal/atomicbatch.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/accountstore/storethreadstest.h"
#include "tests/support/faultfs.h"
#include "tests/support/fewdescriptors.h"
#include "tests/support/tempdir.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::AccountWriter;
using accountstore::internal::TheStore;
using accountstore::internal::WriteQueue;
using coreclasses::internal::AtomicFileBatch;
using testhost::J;
using testsupport::FaultFileSystem;
using FsOp = FaultFileSystem::Op;

namespace {

WriteQueue::Bytes Copy(const std::string& bytes) {
  return std::make_shared<const std::string>(bytes);
}

std::vector<std::string> Paths(const std::vector<WriteQueue::Item>& items) {
  std::vector<std::string> paths;
  for (const WriteQueue::Item& item : items) paths.push_back(item.path);
  return paths;
}

TEST(WriteQueueTest, KeepsTheNewestBytesOfEachFileWithinItsBound) {
  WriteQueue queue(10);
  EXPECT_TRUE(queue.Put("a", "a", Copy("1234"), 0600));
  EXPECT_TRUE(queue.Put("b", "b", Copy("12345"), 0600));
  EXPECT_FALSE(queue.Put("c", "c", Copy("12"), 0600));
  EXPECT_EQ(queue.Newest("c"), nullptr);
  // Newer bytes replace the older ones, and only their size counts.
  EXPECT_TRUE(queue.Put("a", "a", Copy("x"), 0600));
  EXPECT_TRUE(queue.Put("c", "c", Copy("1234"), 0600));
  EXPECT_FALSE(queue.Put("a", "a", Copy("xy"), 0600));
  EXPECT_EQ(*queue.Newest("a"), "x");
  EXPECT_EQ(queue.bytes(), 10u);
  // In the order last put.
  EXPECT_EQ(Paths(queue.Take(false)), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(WriteQueueTest, AnEntryGoesOnlyOnceItsNewestBytesAreWritten) {
  WriteQueue queue(100);
  ASSERT_TRUE(queue.Put("a", "a", Copy("old"), 0600));
  const std::vector<WriteQueue::Item> first = queue.Take(false);
  // Put while the round that took the old bytes is under way.
  ASSERT_TRUE(queue.Put("a", "a", Copy("new"), 0600));
  const uint64_t mark = queue.next();
  EXPECT_FALSE(queue.Written(first[0]));
  ASSERT_NE(queue.Newest("a"), nullptr);
  EXPECT_EQ(*queue.Newest("a"), "new");
  EXPECT_TRUE(queue.HoldsBefore(mark));

  // A failure is news once per reason; the entry then waits for a retry.
  const std::vector<WriteQueue::Item> second = queue.Take(false);
  EXPECT_TRUE(queue.Failed(second[0], ENOSPC));
  EXPECT_TRUE(queue.Take(false).empty());
  EXPECT_EQ(queue.fresh(), 0u);
  const std::vector<WriteQueue::Item> third = queue.Take(true);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_FALSE(queue.Failed(third[0], ENOSPC));
  EXPECT_TRUE(queue.Failed(third[0], EIO));
  EXPECT_TRUE(queue.Written(third[0]));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_FALSE(queue.HoldsBefore(mark));
}

// The errno value of each failure, 0 for each file done.
std::vector<int> Errors(const std::vector<coreclasses::internal::IoResult>& results) {
  std::vector<int> errors;
  for (const auto& result : results) errors.push_back(result.ok() ? 0 : result.error);
  return errors;
}

class WriterTest : public StoreThreadsTest {
 protected:
  std::string Account(int number) const { return ReadFile("accounts/acc" + Num(number) + ".txt"); }
  static bool Save(const std::string& name, int variant, int number) {
    TTempAccount record;
    FillRecord(&record, name, variant);
    return SaveAccount(&record, AccountFilePath(number));
  }
  static std::string Loaded(TServerAccount* e) {
    TTempAccount* record = e->LoadAccount();
    const std::string text = AccountText(*record);
    delete record;
    return text;
  }
  bool Logged(const std::string& line) const {
    return std::find(testhost::errorlog.begin(), testhost::errorlog.end(), line) !=
           testhost::errorlog.end();
  }
  // The writer has met the armed fault; with StartWithoutRetries only a
  // flush tries the file again.
  static void AwaitFault(const FaultFileSystem& faults) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!faults.fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_TRUE(faults.fired());
  }
  static void StartWithoutRetries() {
    TheStore().writer().SetRetryDelay(std::chrono::hours(1));
    ASSERT_TRUE(StartAccountWriter());
  }
};

TEST_F(WriterTest, ABatchOfIndependentFilesDropsOnlyTheOneThatFails) {
  FaultFileSystem& faults = Faults();
  const std::string accountsdir = Path("accounts");
  WriteFile("accounts/b", "old");
  const auto add = [&](AtomicFileBatch* batch, const char* name, const std::string& bytes) {
    ASSERT_TRUE(batch->Add((accountsdir + "/" + name).c_str(), bytes.data(),
                           static_cast<long>(bytes.size()), FinalMode{0600}));
  };
  {
    // Never fires: every sync is counted, one per file and one for the
    // directory they share.
    faults.Fail(FsOp::kLink, 1000, EIO);
    AtomicFileBatch batch;
    add(&batch, "a", "a1");
    add(&batch, "c", "c1");
    add(&batch, "d", "d1");
    EXPECT_EQ(Errors(batch.CommitEach()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(faults.calls(FsOp::kSync), 4);
  }
  faults.Fail(FsOp::kRename, 1, EXDEV, "accounts/b");
  AtomicFileBatch batch;
  add(&batch, "a", "a2");
  add(&batch, "b", "b2");
  add(&batch, "c", "c2");
  EXPECT_EQ(Errors(batch.CommitEach()), (std::vector<int>{0, EXDEV, 0}));
  EXPECT_EQ(ReadFile("accounts/a"), "a2");
  EXPECT_EQ(ReadFile("accounts/b"), "old");
  EXPECT_EQ(ReadFile("accounts/c"), "c2");
  EXPECT_EQ(Names("accounts"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(WriterTest, SavesAreQueuedAndAFlushPutsTheNewestOnDisk) {
  LoadAccounts();
  std::vector<TServerAccount*> entries;
  for (int i = 1; i <= 20; i++) entries.push_back(NewEntry("p" + Num(i), i));
  ASSERT_TRUE(StartAccountWriter());
  for (int round = 0; round < 3; round++) {
    for (int i = 1; i <= 20; i++) ASSERT_TRUE(Save("p" + Num(i), 10 * round + i, i));
  }
  // The newest bytes, whether or not they have reached the disk yet.
  for (int i = 1; i <= 20; i++) EXPECT_EQ(Loaded(entries[i - 1]), RecordText("p" + Num(i), 20 + i));
  EXPECT_TRUE(FlushAccountWrites());
  for (int i = 1; i <= 20; i++) EXPECT_EQ(Account(i), RecordText("p" + Num(i), 20 + i)) << i;
  EXPECT_EQ(Names("accounts").size(), 20u);
  EXPECT_TRUE(testhost::errorlog.empty());

  // Queued like a save; the file is on disk after the flush.
  TTempAccount record;
  FillRecord(&record, "newcomer", 3);
  TServerAccount* added = AddTempAccount(&record);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->accountfilenumber, 21);
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Account(21), RecordText("newcomer", 3));
}

// A host that started the writer and loads another directory goes on
// writing in the background there, and its first directory keeps what it
// had flushed.
TEST_F(WriterTest, TheWriterGoesOnInTheDirectoryAHostMovesTo) {
  LoadAccounts();
  NewEntry("first", 1);
  ASSERT_TRUE(StartAccountWriter());
  ASSERT_TRUE(Save("first", 1, 1));
  const std::string first = testhost::appdir;
  std::string other;
  ASSERT_TRUE(testsupport::MakeTempDir("", "moved", &other));
  ASSERT_EQ(mkdir((other + "/accounts").c_str(), 0770), 0);
  testhost::appdir = other + "/";
  ClearRegistry();
  LoadAccounts();
  EXPECT_TRUE(TheStore().writer().running());
  NewEntry("second", 1);
  ASSERT_TRUE(Save("second", 2, 1));
  EXPECT_TRUE(FlushAccountWrites());
  std::ifstream moved(other + "/accounts/acc1.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), RecordText("second", 2));
  testhost::appdir = first;
  EXPECT_EQ(Account(1), RecordText("first", 1));
  ClearRegistry();
  LoadAccounts();
  ASSERT_TRUE(testsupport::RemoveTree(other));
  EXPECT_TRUE(testhost::errorlog.empty()) << testhost::errorlog[0];
}

// An autosave of 300 players and a call's worth of registrations in one
// round, in a process that may hold only 64 descriptors, or that has
// only a few of them left (as to a host whose sockets take the rest):
// with the writer the flush and the stop that follow find everything
// durable; without it, the saves and the one call that applies the
// registrations do.
struct FewDescriptors {
  const char* name;
  bool writer;
  int spare;  // descriptors left free, 0: the limit alone
};

void PrintTo(const FewDescriptors& c, std::ostream* out) { *out << c.name; }

class FewDescriptorsTest : public WriterTest,
                           public ::testing::WithParamInterface<FewDescriptors> {};

TEST_P(FewDescriptorsTest, ARoundOfManyFilesIsWrittenWhole) {
  const FewDescriptors& c = GetParam();
  const int PLAYERS = 300;
  // As many as a call applies whatever the time it takes.
  const int NEWCOMERS = IMPORT_CALL_MIN_LINES;
  LoadAccounts();
  for (int i = 1; i <= PLAYERS; i++) NewEntry("p" + Num(i), i);
  ASSERT_TRUE(SaveAccounts());
  std::string requests;
  for (int i = 1; i <= NEWCOMERS; i++) requests += "web" + Num(i) + ":wp" + Num(i) + "\n";
  WriteFile("cgi-bin/newaccounts.txt", requests);
  const std::string out = testhost::InChild([&]() {
    if (!testsupport::FewDescriptors(64, c.spare)) return std::string("no limit");
    FaultFileSystem faults;
    if (c.writer) {
      // The first save's round waits, so that the next one takes all.
      faults.Block(FsOp::kSync, "acc1.txt");
      TheStore().writer().SetRetryDelay(std::chrono::hours(1));
      if (!StartAccountWriter()) return std::string("no writer");
    }
    std::string result;
    for (int i = 1; i <= PLAYERS; i++) {
      if (!Save("p" + Num(i), i, i)) result += "p" + Num(i) + " not saved\n";
      if (c.writer && i == 1 && !faults.WaitBlocked(std::chrono::seconds(20))) return result;
    }
    ReadNewAccounts();
    faults.Release();
    result += std::string("flush ") + (FlushAccountWrites() ? "true" : "false") + "\n";
    // The request moves on once its registrations are durable.
    if (c.writer) ReadNewAccounts();
    result += std::string("stop ") + (StopAccountWriter() ? "true" : "false") + "\n";
    for (const std::string& line : testhost::errorlog) result += line + "\n";
    return result;
  });
  EXPECT_EQ(out, "flush true\nstop true\n");
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt"));
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  Restart();
  ASSERT_EQ(accounts->count, PLAYERS + NEWCOMERS);
  int wrong = 0;
  for (int i = 1; i <= PLAYERS; i++) {
    if (Account(i) != RecordText("p" + Num(i), i)) wrong++;
  }
  for (int i = 1; i <= NEWCOMERS; i++) {
    TServerAccount* e = GetAccount(J("web" + Num(i)), J("wp" + Num(i)));
    if (!e || Account(e->accountfilenumber) != FreshText("web" + Num(i), "wp" + Num(i))) wrong++;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Names("accounts").size(), static_cast<size_t>(PLAYERS + NEWCOMERS))
      << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(EveryWay, FewDescriptorsTest,
                         ::testing::Values(FewDescriptors{"Synchronous", false, 0},
                                           FewDescriptors{"Writer", true, 0},
                                           FewDescriptors{"SynchronousBesideManySockets", false, 8},
                                           FewDescriptors{"WriterBesideManySockets", true, 8}),
                         [](const testing::TestParamInfo<FewDescriptors>& info) {
                           return std::string(info.param.name);
                         });

// Each write of the writer failed once in turn.
struct WriteFault {
  const char* name;
  FsOp op;
  int error;  // -1: a write that writes nothing
  const char* reason;
};

void PrintTo(const WriteFault& fault, std::ostream* out) { *out << fault.name; }

class WriterFaultTest : public WriterTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriterFaultTest, AFailedWriteIsLoggedKeptReadAndTriedAgain) {
  const WriteFault& fault = GetParam();
  WriteFile("accounts/acc1.txt", RecordText("bob", 1));
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  TServerAccount* bob = NewEntry("bob", 1);
  StartWithoutRetries();
  if (fault.error < 0) {
    faults.Short(1, 0, "acc1.txt");
  } else {
    faults.Fail(fault.op, 1, fault.error, "acc1.txt");
  }
  ASSERT_TRUE(Save("bob", 2, 1));
  AwaitFault(faults);
  EXPECT_EQ(Account(1), RecordText("bob", 1));
  EXPECT_EQ(Loaded(bob), RecordText("bob", 2));

  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Account(1), RecordText("bob", 2));
  EXPECT_EQ(testhost::errorlog,
            (std::vector<std::string>{std::string("accounts/acc1.txt: cannot be written (") +
                                          fault.reason + "); kept in memory and tried again",
                                      "accounts/acc1.txt: written after all"}));
  EXPECT_EQ(Names("accounts"), std::vector<std::string>{"acc1.txt"});
  EXPECT_EQ(Loaded(bob), RecordText("bob", 2));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWrite, WriterFaultTest,
    ::testing::Values(WriteFault{"NoSpace", FsOp::kWrite, ENOSPC, "No space left on device"},
                      WriteFault{"ShortWrite", FsOp::kWrite, -1, "Input/output error"},
                      WriteFault{"Open", FsOp::kOpen, EMFILE, "Too many open files"},
                      WriteFault{"Sync", FsOp::kSync, EIO, "Input/output error"},
                      WriteFault{"Close", FsOp::kClose, EIO, "Input/output error"},
                      WriteFault{"Rename", FsOp::kRename, EXDEV, "Invalid cross-device link"}),
    [](const testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

// A registration whose account file or journal record failed once in
// the writer: the entry is there at once, the request stays claimed until
// both are durable, and a restart finds it once.
class RegistrationFaultTest : public WriterTest, public ::testing::WithParamInterface<FileFault> {};

TEST_P(RegistrationFaultTest, NothingIsLostAndTheRequestStaysUntilDurable) {
  const FileFault& fault = GetParam();
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  StartWithoutRetries();
  if (fault.error < 0) {
    faults.Short(1, 0, fault.file);
  } else {
    faults.Fail(fault.op, 1, fault.error, fault.file);
  }
  WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\nweb1:wp1\n");
  ReadNewAccounts();
  AwaitFault(faults);
  // Later calls, until one logs what the writer met.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    usleep(1000);
    ReadNewAccounts();
  } while (testhost::errorlog.empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(AccountExists(J("web0")));
  EXPECT_TRUE(AccountExists(J("web1")));
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{std::string(fault.logged) +
                                                         "; kept in memory and tried again"});

  EXPECT_TRUE(FlushAccountWrites());
  ReadNewAccounts();
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_EQ(testhost::errorlog.back(),
            std::string(fault.logged).substr(0, std::string(fault.logged).find(':')) +
                ": written after all");
  Restart();
  EXPECT_EQ(accounts->count, 2);
  for (int i = 0; i < 2; i++) {
    TServerAccount* e = GetAccount(J("web" + Num(i)), J("wp" + Num(i)));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(Account(e->accountfilenumber), FreshText("web" + Num(i), "wp" + Num(i)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWrite, RegistrationFaultTest,
    ::testing::ValuesIn(AndJournalFaults(
        {FileFault{"FileNoSpace", FsOp::kWrite, ENOSPC, "acc2.txt",
                   "accounts/acc2.txt: cannot be written (No space left on device)"},
         FileFault{"FileShortWrite", FsOp::kWrite, -1, "acc1.txt",
                   "accounts/acc1.txt: cannot be written (Input/output error)"},
         FileFault{"FileSync", FsOp::kSync, EIO, "acc1.txt",
                   "accounts/acc1.txt: cannot be written (Input/output error)"},
         FileFault{"FileRename", FsOp::kRename, EIO, "acc2.txt",
                   "accounts/acc2.txt: cannot be written (Input/output error)"}})),
    FileFaultName);

// A web-site writer that still holds the claimed file adds a line before
// every call: the lines whose registrations are durable move on all the
// same, and none is made twice.
TEST_F(WriterTest, AClaimedFileThatKeepsGrowingStillMovesOn) {
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  std::string claimed = "web0:wp0\n";
  WriteFile("cgi-bin/newaccounts.txt", claimed);
  ReadNewAccounts();
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(FlushAccountWrites());
    const size_t before = claimed.size();
    claimed += "web" + Num(i) + ":wp" + Num(i) + "\n";
    WriteFile("cgi-bin/newaccounts.txt.claimed", claimed);
    ReadNewAccounts();
    std::istringstream progress(ReadFile("newaccounts.txt.progress"));
    long long dev = 0, ino = 0, offset = -1;
    progress >> dev >> ino >> offset;
    EXPECT_EQ(offset, static_cast<long long>(before)) << i;
  }
  ASSERT_TRUE(FlushAccountWrites());
  ReadNewAccounts();
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  Restart();
  EXPECT_EQ(accounts->count, 4);
}

TEST_F(WriterTest, AFailedWriteIsTriedAgainWithoutAFlush) {
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  NewEntry("bob", 1);
  TheStore().writer().SetRetryDelay(std::chrono::milliseconds(1));
  ASSERT_TRUE(StartAccountWriter());
  faults.Fail(FsOp::kSync, 1, EIO, "acc1.txt");
  ASSERT_TRUE(Save("bob", 2, 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Account(1) != RecordText("bob", 2) && std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(Account(1), RecordText("bob", 2));
}

TEST_F(WriterTest, AFullQueueRefusesSavesRatherThanWaiting) {
  AccountWriter writer(&TheStore().dir(), 100);
  ASSERT_TRUE(writer.Start());
  writer.SetRetryDelay(std::chrono::hours(1));
  // Never written: its directory is not there.
  const std::string stuck = Path("missing/a");
  ASSERT_TRUE(writer.Put(stuck, std::string(60, 'a'), 0600));
  EXPECT_FALSE(writer.Flush());
  EXPECT_TRUE(
      Logged("missing/a: cannot be written (No such file or directory); kept in memory "
             "and tried again"));
  EXPECT_FALSE(writer.Put(Path("accounts/b"), std::string(60, 'b'), 0600));
  EXPECT_TRUE(Logged(
      "accounts/b: not saved: the writer's queue holds 60 bytes that cannot be written yet"));
  EXPECT_FALSE(Exists("accounts/b"));
  // Newer, smaller bytes of the stuck file make room.
  ASSERT_TRUE(writer.Put(stuck, std::string(30, 'a'), 0600));
  EXPECT_FALSE(writer.Put(Path("accounts/b"), std::string(71, 'b'), 0600));
  ASSERT_TRUE(writer.Put(Path("accounts/b"), std::string(70, 'b'), 0600));
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(ReadFile("accounts/b"), std::string(70, 'b'));
  ASSERT_NE(writer.Newest(stuck), nullptr);
  EXPECT_EQ(*writer.Newest(stuck), std::string(30, 'a'));
}

TEST_F(WriterTest, FileNumbersAndDeletionsCountQueuedFiles) {
  for (int i = 1; i <= 3; i++) WriteFile("accounts/acc" + Num(i) + ".txt", RecordText("p", i));
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  for (int i = 1; i <= 3; i++) NewEntry("p" + Num(i), i);
  StartWithoutRetries();
  // The host's own file for number 4, held in the queue.
  faults.Fail(FsOp::kRename, 1, EIO, "acc4.txt");
  ASSERT_TRUE(Save("host", 4, 4));
  AwaitFault(faults);
  ASSERT_FALSE(Exists("accounts/acc4.txt"));

  TTempAccount record;
  FillRecord(&record, "newcomer", 5);
  TServerAccount* added = AddTempAccount(&record);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->accountfilenumber, 5);
  NewEntry("held", 4);
  // The first call starts the scan, the second applies it.
  DeleteOldAccounts();
  auto& scan = TheStore().registry().deletionscan();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!scan.finished() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  ASSERT_TRUE(scan.finished());
  DeleteOldAccounts();
  EXPECT_TRUE(AccountExists(J("held")));
  EXPECT_TRUE(AccountExists(J("newcomer")));
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Account(4), RecordText("host", 4));
  EXPECT_EQ(Account(5), RecordText("newcomer", 5));
}

// A reset made from the queued save, written although that save's own
// write failed; a save after it waits until the reset's request has moved
// on, so that a restart never resets the account again over it.
TEST_F(WriterTest, AWarpStartsFromTheQueuedSaveAndHoldsBackTheSavesAfterIt) {
  WriteFile("accounts/acc1.txt", RecordText("bob", 1));
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  TServerAccount* bob = NewEntry("bob", 1);
  StartWithoutRetries();
  faults.Fail(FsOp::kRename, 1, EIO, "acc1.txt");
  ASSERT_TRUE(Save("bob", 2, 1));
  AwaitFault(faults);
  WriteFile("cgi-bin/warpaccounts.txt", "bob:pw:1\n");
  ReadWarpAccounts();
  TTempAccount reset;
  FillRecord(&reset, "bob", 2);
  reset.proplist = JString();
  reset.actionflags->Clear();
  reset.openedchests->Clear();
  ASSERT_TRUE(Save("bob", 3, 1));
  EXPECT_EQ(Loaded(bob), RecordText("bob", 3));
  // The writer's own flush writes the reset, not the save held behind it.
  EXPECT_TRUE(TheStore().writer().Flush());
  EXPECT_EQ(Account(1), AccountText(reset));
  EXPECT_TRUE(Exists("cgi-bin/warpaccounts.txt.claimed"));

  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt.claimed"));
  EXPECT_EQ(Account(1), RecordText("bob", 3));
}

// The web site may remove a claimed file whose warps have not moved on; a
// new request claimed under that name is another file, and its lines at
// the same offsets are applied, not passed over as the old ones.
TEST_F(WriterTest, AWarpInAFileClaimedAfterAGoneOneIsApplied) {
  WriteFile("accounts/acc1.txt", RecordText("bob", 2));
  WriteFile("accounts/acc2.txt", RecordText("ann", 2));
  LoadAccounts();
  NewEntry("bob", 1);
  NewEntry("ann", 2);
  StartWithoutRetries();
  WriteFile("cgi-bin/warpaccounts.txt", "bob:pw:1\n");
  ReadWarpAccounts();
  ASSERT_TRUE(Exists("cgi-bin/warpaccounts.txt.claimed"));
  ASSERT_EQ(unlink(Path("cgi-bin/warpaccounts.txt.claimed").c_str()), 0);
  WriteFile("cgi-bin/warpaccounts.txt", "ann:pw:1\n");
  for (int call = 0; call < 3; call++) ReadWarpAccounts();
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt"));
  EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt.claimed"));
  for (int number : {1, 2}) {
    SCOPED_TRACE(number);
    TTempAccount* record = ParseAccount(J(Account(number)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->proplist.length(), 0) << "not reset";
    delete record;
  }
}

TEST_F(WriterTest, AListSaveWaitsForTheAccountFilesOfItsEntries) {
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  StartWithoutRetries();
  faults.Fail(FsOp::kRename, 1, EIO, "acc1.txt");
  TTempAccount record;
  FillRecord(&record, "newcomer", 3);
  ASSERT_NE(AddTempAccount(&record), nullptr);
  AwaitFault(faults);
  ASSERT_FALSE(Exists("accounts/acc1.txt"));
  EXPECT_TRUE(SaveAccounts());
  // Only a flush tries the file again; the list waits for it.
  EXPECT_FALSE(TheStore().writer().GroupsDurable());
  EXPECT_FALSE(Exists("accountslist.txt"));
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Account(1), RecordText("newcomer", 3));
  EXPECT_EQ(ReadFile("accountslist.txt"),
            ListLine("newcomer", "pw3", PackAccountFlags(false, 3, true), 1));
}

TEST_F(WriterTest, ABulkImportStillWritesEachAccountFileAtOnce) {
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  StartWithoutRetries();
  WriteFile("accounts.txt", RecordText("bulk0", 1) + "\n" + RecordText("bulk1", 2));
  // The line whose file failed waits for the next start, as without the
  // writer; a queued file would have let it in before its file was there.
  faults.Fail(FsOp::kRename, 1, EIO, "acc1.txt");
  Restart();
  EXPECT_TRUE(faults.fired());
  EXPECT_FALSE(AccountExists(J("bulk0")));
  EXPECT_TRUE(AccountExists(J("bulk1")));
  Restart();
  TServerAccount* e = GetAccount(J("bulk0"), J("pw1"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Account(e->accountfilenumber), RecordText("bulk0", 1));
}

// The variant FillRecord gave the record of bytes, which must be one whole
// record of `name`; -1 when they are not.
int VariantOf(const std::string& name, const std::string& bytes) {
  TTempAccount* record = ParseAccount(J(bytes));
  if (!record) return -1;
  const std::string props = testhost::Bytes(record->proplist);
  delete record;
  if (props.size() < 2 || props[0] != 'v') return -1;
  const int variant = std::atoi(props.c_str() + 1);
  return RecordText(name, variant) == bytes ? variant : -1;
}

// Autosaves, new accounts and list saves in a child killed at random
// moments: every save a flush acknowledged is on disk, every account file
// is one whole save, and the list names only entries whose file holds
// them, each on a file of its own.
TEST_F(WriterTest, KilledAtAnyMomentKeepsEveryFlushedSaveAndEveryFileWhole) {
  const int PLAYERS = 20;
  const int KILLS = 40;
  testsupport::TestSeed seed;
  std::mt19937 random(seed.value());
  LoadAccounts();
  for (int i = 1; i <= PLAYERS; i++) {
    NewEntry("p" + Num(i), i);
    ASSERT_TRUE(Save("p" + Num(i), i, i));
  }
  ASSERT_TRUE(SaveAccounts());
  std::vector<int> acknowledged(PLAYERS + 1, 0);
  for (int kill = 1; kill <= KILLS; kill++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      Restart();
      if (!StartAccountWriter()) _exit(3);
      for (int round = 1;; round++) {
        const int base = (kill * 1000 + round) * 100;
        for (int i = 1; i <= PLAYERS; i++) Save("p" + Num(i), base + i, i);
        TTempAccount record;
        FillRecord(&record, "n" + Num(kill) + "x" + Num(round), 7);
        AddTempAccount(&record);
        if (round % 2 == 1) SaveAccounts();
        if (round % 2 == 0 && FlushAccountWrites()) {
          if (write(fds[1], &base, sizeof base) != sizeof base) _exit(4);
        }
      }
    }
    ASSERT_GT(child, 0);
    close(fds[1]);
    // Some children are killed only after a flush of theirs, so that a busy
    // machine cannot leave every kill before the first one.
    if (kill % 8 == 0) {
      int base;
      if (read(fds[0], &base, sizeof base) == static_cast<ssize_t>(sizeof base)) {
        for (int i = 1; i <= PLAYERS; i++) acknowledged[i] = base + i;
      } else {
        ADD_FAILURE() << "the child of kill " << kill << " ended before its first flush";
      }
    }
    usleep(std::uniform_int_distribution<int>(5000, 150000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    for (int base; read(fds[0], &base, sizeof base) == sizeof base;) {
      for (int i = 1; i <= PLAYERS; i++) acknowledged[i] = base + i;
    }
    close(fds[0]);

    Restart();
    std::set<int> numbers;
    for (int n = 0; n < accounts->count; n++) {
      const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[n]);
      const std::string name = testhost::Bytes(e->name);
      EXPECT_TRUE(numbers.insert(e->accountfilenumber).second) << name;
      const int variant = VariantOf(name, Account(e->accountfilenumber));
      EXPECT_GE(variant, 0) << name << " after kill " << kill;
      if (name[0] == 'p') {
        EXPECT_GE(variant, acknowledged[std::stoi(name.substr(1))]) << name;
      }
    }
    if (HasFailure()) return;
  }
  // The children got as far as flushes and list saves.
  EXPECT_GT(acknowledged[1], 0);
  EXPECT_GT(accounts->count, PLAYERS);
}

// SigBlk of each thread of this process, by thread name.
std::multimap<std::string, unsigned long long> BlockedSignals() {
  std::multimap<std::string, unsigned long long> out;
  for (const std::string& task : testsupport::NamesIn("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + task + "/status");
    std::string name;
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 5, "Name:") == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.compare(0, 7, "SigBlk:") == 0) {
        out.emplace(name, std::stoull(line.substr(7), nullptr, 16));
      }
    }
  }
  return out;
}

TEST_F(WriterTest, TheWriterThreadBlocksSignals) {
  LoadAccounts();
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_TRUE(StartAccountWriter());
  const auto threads = BlockedSignals();
  ASSERT_EQ(threads.count("accountwriter"), 1u);
  const unsigned long long mask = threads.find("accountwriter")->second;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE}) {
    EXPECT_TRUE(mask & (1ull << (sig - 1))) << strsignal(sig);
  }
  // The game thread's own mask is as it was.
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
  }
}

TEST_F(WriterTest, AProcessThatExitsWithoutAFlushNeitherHangsNorAborts) {
  LoadAccounts();
  for (int i = 1; i <= 20; i++) NewEntry("p" + Num(i), i);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!StartAccountWriter()) _exit(3);
    for (int v = 1; v <= 400; v++) {
      if (!Save("p" + Num(v % 20 + 1), v, v % 20 + 1)) _exit(4);
    }
    // Static destructors run while the writer may be in the middle of a round.
    exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the process did not end";
    }
    usleep(1000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Every file there is one whole save.
  for (const std::string& name : Names("accounts")) {
    // A temporary file the exit cut short is never the account's.
    if (name.find(".tmp") != std::string::npos) continue;
    ASSERT_TRUE(IsAccountFileName(name)) << name;
    const int n = std::stoi(name.substr(3));
    std::set<std::string> saved;
    for (int v = 1; v <= 400; v++) {
      if (v % 20 + 1 == n) saved.insert(RecordText("p" + Num(n), v));
    }
    EXPECT_TRUE(saved.count(ReadFile("accounts/" + name))) << name;
  }
}

TEST_F(WriterTest, WithoutTheWriterAFlushHasNothingToWait) {
  LoadAccounts();
  EXPECT_TRUE(FlushAccountWrites());
  const std::string out = testhost::InChild([]() {
    OpenAccountsReadOnly();
    LoadAccounts();
    return std::string(StartAccountWriter() ? "started" : "refused");
  });
  EXPECT_EQ(out, "refused");
}

}  // namespace
