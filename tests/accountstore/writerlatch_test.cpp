// The writer held inside each write, sync and rename of each of its tasks:
// every call a game thread makes between ticks returns meanwhile, and once
// the writer goes on, what the task and the call saved is all on disk.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/deletionscan.h"
#include "accountstore/internal/store.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/accountstore/storethreadstest.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::OldAccountsScanRunning;
using accountstore::internal::TheStore;
using testhost::J;
using testsupport::FaultFileSystem;
using FsOp = FaultFileSystem::Op;

namespace {

// The test's directory, for the tables' functions.
std::string testdir;

std::string ReadFile(const std::string& rel) {
  std::ifstream in(testdir + rel, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& rel, const std::string& bytes) {
  std::ofstream out(testdir + rel, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << rel;
}

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

TServerAccount* Named(const std::string& name) {
  for (int i = 0; i < accounts->count; i++) {
    if (At(i) && testhost::Bytes(At(i)->name) == name) return At(i);
  }
  return nullptr;
}

bool SaveRecord(const std::string& name, int number, int variant) {
  TTempAccount record;
  FillRecord(&record, name, variant);
  return SaveAccount(&record, AccountFilePath(number));
}

// p2's record as a reset warp leaves it.
std::string ResetText() {
  TTempAccount record;
  FillRecord(&record, "p2", 2);
  record.proplist = JString();
  record.actionflags->Clear();
  record.openedchests->Clear();
  record.weapons->Clear();
  return AccountText(record);
}

// Where the writer is held: the call of op on the file whose name holds
// `file`, in the work that `start` hands it; `durable` checks after a
// restart that this work is on disk.
struct Latch {
  const char* name;
  FsOp op;
  const char* file;
  std::function<void()> start;
  std::function<void()> durable;
};

void PrintTo(const Latch& latch, std::ostream* out) { *out << latch.name; }

void EditP1() {
  At(0)->blocked = true;
  AccountChanged(At(0));
  ASSERT_TRUE(SaveAccounts());
}

void P1Blocked() {
  ASSERT_NE(Named("p1"), nullptr);
  EXPECT_TRUE(Named("p1")->blocked);
}

void AccountFileStart() { ASSERT_TRUE(SaveRecord("p1", 1, 11)); }
void AccountFileDurable() { EXPECT_EQ(ReadFile("accounts/acc1.txt"), RecordText("p1", 11)); }
void NamesStart() { ASSERT_TRUE(SaveAccountNames()); }
void NamesDurable() { EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "p1\np2\np3"); }

const Latch LATCHES[] = {
    {"AccountFileWrite", FsOp::kWrite, "acc1.txt", AccountFileStart, AccountFileDurable},
    {"AccountFileSync", FsOp::kSync, "acc1.txt", AccountFileStart, AccountFileDurable},
    {"AccountFileRename", FsOp::kRename, "acc1.txt", AccountFileStart, AccountFileDurable},
    // The first append after the list was written whole makes the journal.
    {"JournalWrite", FsOp::kWrite, "journal", EditP1, P1Blocked},
    {"JournalSync", FsOp::kSync, "journal", EditP1, P1Blocked},
    {"JournalRename", FsOp::kRename, "journal", EditP1, P1Blocked},
    // Every append makes the list due (the fixture sets the floor to 1).
    {"ListRewriteWrite", FsOp::kWrite, "accountslist.txt.tmp", EditP1, P1Blocked},
    {"ListRewriteSync", FsOp::kSync, "accountslist.txt.tmp", EditP1, P1Blocked},
    {"ListRewriteRename", FsOp::kRename, "accountslist.txt.tmp", EditP1, P1Blocked},
    {"NamesWrite", FsOp::kWrite, "names.txt.tmp", NamesStart, NamesDurable},
    {"NamesSync", FsOp::kSync, "names.txt.tmp", NamesStart, NamesDurable},
    {"NamesRename", FsOp::kRename, "names.txt.tmp", NamesStart, NamesDurable},
};

// A call of the game thread's: `prepare` before the writer is held, `call`
// while it is (false: it did not do its work), `durable` after a restart.
struct Call {
  const char* name;
  std::function<void()> prepare;
  std::function<bool()> call;
  std::function<void()> durable;
};

const Call CALLS[] = {
    {"Registration", []() { WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\n"); },
     []() {
       ReadNewAccounts();
       return GetAccount(J("web0"), J("wp0")) != nullptr;
     },
     []() {
       const TServerAccount* e = GetAccount(J("web0"), J("wp0"));
       ASSERT_NE(e, nullptr);
       EXPECT_EQ(ReadFile("accounts/acc" + Num(e->accountfilenumber) + ".txt"),
                 FreshText("web0", "wp0"));
     }},
    {"Warp", []() { WriteFile("cgi-bin/warpaccounts.txt", "p2:pw:1\n"); },
     []() {
       ReadWarpAccounts();
       return true;
     },
     []() { EXPECT_EQ(ReadFile("accounts/acc2.txt"), ResetText()); }},
    {"SaveAccount", []() {}, []() { return SaveRecord("p3", 3, 13); },
     []() { EXPECT_EQ(ReadFile("accounts/acc3.txt"), RecordText("p3", 13)); }},
    {"SaveAccounts", []() {},
     []() {
       At(1)->adminlevel = 2;
       AccountChanged(At(1));
       return SaveAccounts();
     },
     []() {
       ASSERT_NE(Named("p2"), nullptr);
       EXPECT_EQ(Named("p2")->adminlevel, 2);
     }},
    {"SaveAccountNames", []() {}, []() { return SaveAccountNames(); }, NamesDurable},
    // The scan the first call started has found p3's file gone: this call
    // drops it, and a list save makes that durable.
    {"DeleteOldAccounts",
     []() {
       ASSERT_EQ(unlink((testdir + "accounts/acc3.txt").c_str()), 0);
       DeleteOldAccounts();
       while (OldAccountsScanRunning()) usleep(1000);
     },
     []() {
       DeleteOldAccounts();
       return Named("p3") == nullptr && SaveAccounts();
     },
     []() {
       EXPECT_EQ(Named("p3"), nullptr);
       EXPECT_EQ(accounts->count, 2);
     }},
};

void PrintTo(const Call& call, std::ostream* out) { *out << call.name; }

class WriterLatchTest : public StoreThreadsTest,
                        public ::testing::WithParamInterface<std::tuple<Latch, Call>> {};

TEST_P(WriterLatchTest, TheGameThreadsCallReturnsAndEverythingIsDurable) {
  const Latch& latch = std::get<0>(GetParam());
  const Call& call = std::get<1>(GetParam());
  FaultFileSystem& faults = Faults();
  testdir = dir;
  StartWithThree();
  TheStore().registry().SetCompactionFloor(1);
  call.prepare();
  faults.Block(latch.op, latch.file);
  latch.start();
  ASSERT_TRUE(faults.WaitBlocked(std::chrono::seconds(20))) << "the writer never got there";
  // A hang is the failure: the watchdog lets the writer go to end it.
  auto made = std::async(std::launch::async, call.call);
  const bool returned = made.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  faults.Release();
  EXPECT_TRUE(returned) << call.name << " waited for the writer held in " << latch.name;
  EXPECT_TRUE(made.get());
  ASSERT_TRUE(FlushAccountWrites());
  // The requests move on once what they made is durable.
  ReadNewAccounts();
  ReadWarpAccounts();
  ASSERT_TRUE(FlushAccountWrites());
  for (const char* request : {"newaccounts.txt", "warpaccounts.txt"}) {
    EXPECT_FALSE(Exists(std::string("cgi-bin/") + request)) << request;
    EXPECT_FALSE(Exists(std::string("cgi-bin/") + request + ".claimed")) << request;
  }
  EXPECT_TRUE(testhost::errorlog.empty()) << testhost::errorlog[0];
  // The process ends here: nothing more is written.
  TheStore().registry().deletionscan().Cancel();
  TheStore().writer().Stop();
  Restart();
  latch.durable();
  call.durable();
}

INSTANTIATE_TEST_SUITE_P(HeldWriter, WriterLatchTest,
                         ::testing::Combine(::testing::ValuesIn(LATCHES),
                                            ::testing::ValuesIn(CALLS)),
                         [](const testing::TestParamInfo<std::tuple<Latch, Call>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
