// SaveAccounts with the background writer: the changes since the last save
// go to the journal as records of their kind, the list is written whole
// off the game thread only where no records can say what changed, and a
// dropped entry's file number stays taken until its record is durable.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/coding.h"
#include "accountstore/internal/savedlist.h"
#include "accountstore/internal/store.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/accountstore/storethreadstest.h"
#include "tests/support/faultfs.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::TheStore;
using testhost::J;
using testsupport::FaultFileSystem;
using FsOp = FaultFileSystem::Op;

namespace {

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// The records after the head, by the journal's format alone: kind and bytes.
std::vector<std::pair<char, std::string>> RecordsOf(const std::string& journal) {
  std::vector<std::pair<char, std::string>> records;
  size_t at = 0;
  while (at + 8 <= journal.size()) {
    const uint64_t n = GetLE(journal, at, 4);
    if (n == 0 || at + 8 + n > journal.size()) break;
    const std::string payload = journal.substr(at + 8, n);
    if (GetLE(journal, at + 4, 4) != JournalCrc(payload)) break;
    if (at > 0) records.push_back({payload[0], payload.substr(1)});
    at += 8 + n;
  }
  EXPECT_EQ(at, journal.size()) << "bytes that hold no record";
  return records;
}

std::vector<std::string> Lines(const std::string& list) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(list.substr(at, end - at));
  }
  lines.push_back(list.substr(at));
  return lines;
}

class ListSaveTest : public StoreThreadsTest {
 protected:
  // The list file a save without the writer writes for `accounts` now.
  static std::string ListNow() {
    std::string list;
    for (int i = 0; i < accounts->count; i++) list += (i > 0 ? "\n" : "") + ListLineOf(*At(i));
    return list;
  }
  std::vector<std::pair<char, std::string>> Journal() {
    return Exists("accountslist.txt.journal") ? RecordsOf(ReadFile("accountslist.txt.journal"))
                                              : std::vector<std::pair<char, std::string>>{};
  }
};

TEST_F(ListSaveTest, TheFirstSaveWritesTheWholeListOffTheGameThread) {
  LoadAccounts();
  for (int i = 1; i <= 3; i++) NewEntry("p" + Num(i), i);
  testhost::levelfiles = {"img1.gif"};
  ASSERT_TRUE(AddWeapon(J(WeaponEntry("bow", 1))));
  ASSERT_TRUE(StartAccountWriter());
  ASSERT_TRUE(SaveAccounts());
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  EXPECT_EQ(ReadFile("accountslist.txt"), ListLine("p1", "pw", 0, 1) + "\n" +
                                              ListLine("p2", "pw", 0, 2) + "\n" +
                                              ListLine("p3", "pw", 0, 3));
  EXPECT_EQ(ReadFile("weapons.txt"), WeaponEntry("bow", 1));
  EXPECT_TRUE(testhost::errorlog.empty());
}

// Each edit of the host's, and the records a save then appends: the lines
// as they were saved and as they are now.
struct ListEdit {
  const char* name;
  std::function<void()> edit;
  std::function<std::vector<std::pair<char, std::string>>()> records;
  // A restart finds the entry last: its record appends it.
  bool movestolast = false;
};

void PrintTo(const ListEdit& edit, std::ostream* out) { *out << edit.name; }

class ListEditTest : public ListSaveTest, public ::testing::WithParamInterface<ListEdit> {};

const std::string P1 = ListLine("p1", "pw", 0, 1);
const std::string P2 = ListLine("p2", "pw", 0, 2);

TEST_P(ListEditTest, GoesOutAsItsRecords) {
  StartWithThree();
  const std::string list = ReadFile("accountslist.txt");
  ASSERT_FALSE(Exists("accountslist.txt.journal"));
  GetParam().edit();
  const std::string synchronous = ListNow();
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(ReadFile("accountslist.txt"), list) << "the list was written again";
  EXPECT_EQ(Journal(), GetParam().records());
  // Nothing more goes out for the same edits.
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Journal(), GetParam().records());
  EXPECT_TRUE(testhost::errorlog.empty());
  // A start reads back exactly what the host had.
  std::vector<std::string> expected = {synchronous};
  if (GetParam().movestolast) {
    expected = Lines(synchronous);
    std::rotate(expected.begin() + 1, expected.begin() + 2, expected.end());
  }
  Restart();
  EXPECT_EQ(GetParam().movestolast ? Lines(ListNow()) : std::vector<std::string>{ListNow()},
            expected);
  EXPECT_TRUE(testhost::errorlog.empty()) << testhost::errorlog[0];
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ListEditTest,
    ::testing::Values(
        ListEdit{"Nothing", []() {}, []() { return std::vector<std::pair<char, std::string>>{}; }},
        ListEdit{"Added",
                 []() {
                   TTempAccount record;
                   FillRecord(&record, "new", 2);
                   ASSERT_NE(AddTempAccount(&record), nullptr);
                 },
                 []() {
                   return std::vector<std::pair<char, std::string>>{
                       {'A', ListLine("new", "pw2", PackAccountFlags(false, 2, false), 4)}};
                 }},
        ListEdit{"Dropped",
                 []() {
                   delete At(1);
                   accounts->Delete(1);
                   AccountsChanged();
                 },
                 []() {
                   return std::vector<std::pair<char, std::string>>{{'D', P2}};
                 }},
        // The line as it was saved, not as the host left it.
        ListEdit{"EditedThenDropped",
                 []() {
                   At(1)->password = J("other");
                   delete At(1);
                   accounts->Delete(1);
                   AccountsChanged();
                 },
                 []() {
                   return std::vector<std::pair<char, std::string>>{{'D', P2}};
                 }},
        ListEdit{"Password", []() { At(1)->password = J("secret"); },
                 []() {
                   return std::vector<std::pair<char, std::string>>{
                       {'C', P2 + ListLine("p2", "secret", 0, 2)}};
                 }},
        ListEdit{"Flags",
                 []() {
                   At(0)->blocked = true;
                   At(0)->adminlevel = 3;
                 },
                 []() {
                   return std::vector<std::pair<char, std::string>>{
                       {'C', P1 + ListLine("p1", "pw", PackAccountFlags(false, 3, true), 1)}};
                 }},
        ListEdit{"NameSameBytesLength", []() { At(0)->name = J("q1"); },
                 []() {
                   return std::vector<std::pair<char, std::string>>{
                       {'C', P1 + ListLine("q1", "pw", 0, 1)}};
                 }},
        ListEdit{"Number", []() { At(1)->accountfilenumber = 9; },
                 []() {
                   return std::vector<std::pair<char, std::string>>{
                       {'D', P2}, {'A', ListLine("p2", "pw", 0, 9)}};
                 },
                 true}),
    [](const testing::TestParamInfo<ListEdit>& info) { return std::string(info.param.name); });

// A registration's record went out when it was handed over; the save adds
// none of its own, yet still sees an edit made since.
TEST_F(ListSaveTest, ARegistrationIsNotRecordedTwice) {
  StartWithThree();
  WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\nweb1:wp1\n");
  ReadNewAccounts();
  ASSERT_TRUE(FlushAccountWrites());
  const auto registered = Journal();
  ASSERT_EQ(registered.size(), 2u);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Journal(), registered);
  TServerAccount* web1 = GetAccount(J("web1"), J("wp1"));
  ASSERT_NE(web1, nullptr);
  const std::string before = ListLineOf(*web1);
  web1->blocked = true;
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  auto expected = registered;
  expected.push_back({'C', before + ListLineOf(*web1)});
  EXPECT_EQ(Journal(), expected);
  const std::string list = ListNow();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

// A host that moved entries about: no merge by id holds, so the list goes
// out whole, in the host's order.
TEST_F(ListSaveTest, AReorderedListIsWrittenWhole) {
  StartWithThree();
  At(0)->password = J("edited");
  void* first = (*accounts)[0];
  (*accounts)[0] = (*accounts)[2];
  (*accounts)[2] = first;
  AccountsChanged();
  const std::string synchronous = ListNow();
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  EXPECT_EQ(ReadFile("accountslist.txt"), synchronous);
  // And again, with an edit after it.
  At(1)->blocked = true;
  const std::string again = ListNow();
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(ReadFile("accountslist.txt"), again);
}

// Until the dropped record is durable a restart would find the entry
// still on its number, so no new entry may have it.
TEST_F(ListSaveTest, ADroppedNumberIsTakenUntilItsRecordIsDurable) {
  FaultFileSystem& faults = Faults();
  StartWithThree();
  TheStore().writer().SetRetryDelay(std::chrono::hours(1));
  delete At(2);
  accounts->Delete(2);
  AccountsChanged();
  unlink(Path("accounts/acc3.txt").c_str());
  faults.Fail(FsOp::kSync, 1, EIO, "journal");
  ASSERT_TRUE(SaveAccounts());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!faults.fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  ASSERT_TRUE(faults.fired());
  TTempAccount record;
  FillRecord(&record, "new", 2);
  TServerAccount* added = AddTempAccount(&record);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->accountfilenumber, 4);
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Journal(),
            (std::vector<std::pair<char, std::string>>{{'D', ListLine("p3", "pw", 0, 3)}}));
  // Durable now: the number is free again.
  delete At(2);
  accounts->Delete(2);
  AccountsChanged();
  TServerAccount* next = AddTempAccount(&record);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->accountfilenumber, 3);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  const std::string list = ListNow();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

}  // namespace

namespace {

// Many saves with edits, additions and drops between them: the journal
// never holds more than its bound, and each time the list is written whole
// it is the one a save without the writer writes.
TEST_F(ListSaveTest, TheJournalStaysWithinItsBoundAndGoesIntoTheList) {
  StartWithThree();
  const size_t FLOOR = 400;
  TheStore().registry().SetCompactionFloor(FLOOR);
  int rewrites = 0;
  for (int round = 1; round <= 60; round++) {
    SCOPED_TRACE(round);
    At(round % accounts->count)->password = J("pw" + Num(round));
    if (round % 3 == 0) {
      TTempAccount record;
      FillRecord(&record, "r" + Num(round), round);
      ASSERT_NE(AddTempAccount(&record), nullptr);
    }
    if (round % 7 == 0) {
      delete At(1);
      accounts->Delete(1);
      AccountsChanged();
    }
    ASSERT_TRUE(SaveAccounts());
    ASSERT_TRUE(FlushAccountWrites());
    const std::string list = ListNow();
    if (!Exists("accountslist.txt.journal")) {
      rewrites++;
      EXPECT_EQ(ReadFile("accountslist.txt"), list);
      continue;
    }
    EXPECT_LE(ReadFile("accountslist.txt.journal").size(), std::max(FLOOR, list.size() / 4));
  }
  EXPECT_GT(rewrites, 3);
  EXPECT_TRUE(testhost::errorlog.empty());
  const std::string list = ListNow();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

// The records' append or the list's rewrite failing once: the failure is
// logged, a flush is false while it fails, and once it is tried again
// nothing is lost.
class ListFaultTest : public ListSaveTest, public ::testing::WithParamInterface<FileFault> {
 protected:
  void Arm(FaultFileSystem* faults) {
    const FileFault& fault = GetParam();
    if (fault.error < 0) {
      faults->Short(1, 0, fault.file);
    } else {
      faults->Fail(fault.op, 1, fault.error, fault.file);
    }
  }
};

TEST_P(ListFaultTest, NothingIsLostAndTheFlushIsFalseUntilItIsWritten) {
  FaultFileSystem& faults = Faults();
  StartWithThree();
  TheStore().writer().SetRetryDelay(std::chrono::hours(1));
  // Every append makes the list due.
  TheStore().registry().SetCompactionFloor(1);
  At(1)->password = J("secret");
  Arm(&faults);
  ASSERT_TRUE(SaveAccounts());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!faults.fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  ASSERT_TRUE(faults.fired());
  // Failing again in the flush's own try.
  Arm(&faults);
  EXPECT_FALSE(FlushAccountWrites());
  EXPECT_TRUE(faults.fired());
  const std::string logged = GetParam().logged;
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{logged + "; kept in memory and tried again"});
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(testhost::errorlog.back(), logged.substr(0, logged.find(':')) + ": written after all");
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  EXPECT_EQ(ReadFile("accountslist.txt"), ListNow());
  const std::string list = ListNow();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWrite, ListFaultTest,
    ::testing::ValuesIn(AndJournalFaults(
        {FileFault{"ListNoSpace", FsOp::kWrite, ENOSPC, "accountslist.txt.tmp",
                   "accountslist.txt: cannot be written (No space left on device)"},
         FileFault{"ListShortWrite", FsOp::kWrite, -1, "accountslist.txt.tmp",
                   "accountslist.txt: cannot be written (Input/output error)"},
         FileFault{"ListSync", FsOp::kSync, EIO, "accountslist.txt.tmp",
                   "accountslist.txt: cannot be written (Input/output error)"},
         FileFault{"ListRename", FsOp::kRename, EIO, "accountslist.txt.tmp",
                   "accountslist.txt: cannot be written (Input/output error)"}})),
    FileFaultName);

// The writer's disk held up in the middle of its commit: a list save and
// a registration on the game thread go on without waiting for it, and
// nothing of either is lost once it goes on.
struct HeldWrite {
  const char* name;
  FsOp op;
  const char* file;
};

void PrintTo(const HeldWrite& held, std::ostream* out) { *out << held.name; }

class HeldWriteTest : public ListSaveTest, public ::testing::WithParamInterface<HeldWrite> {};

TEST_P(HeldWriteTest, TheGameThreadDoesNotWaitForIt) {
  FaultFileSystem& faults = Faults();
  StartWithThree();
  // Every append makes the list due.
  TheStore().registry().SetCompactionFloor(1);
  At(1)->password = J("secret");
  faults.Block(GetParam().op, GetParam().file);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(faults.WaitBlocked(std::chrono::seconds(20)));
  WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\n");
  // A hang is the failure: the watchdog lets the writer go to end it.
  auto calls = std::async(std::launch::async, []() {
    At(2)->blocked = true;
    const bool saved = SaveAccounts();
    ReadNewAccounts();
    return saved;
  });
  const bool returned = calls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  faults.Release();
  EXPECT_TRUE(returned) << "the game thread waited for the writer's disk";
  EXPECT_TRUE(calls.get());
  EXPECT_NE(GetAccount(J("web0"), J("wp0")), nullptr);
  ASSERT_TRUE(FlushAccountWrites());
  // The registration's request moves on once its record is durable.
  ReadNewAccounts();
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt"));
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_TRUE(testhost::errorlog.empty()) << testhost::errorlog[0];
  const std::string list = ListNow();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

INSTANTIATE_TEST_SUITE_P(
    WhileItWrites, HeldWriteTest,
    ::testing::Values(HeldWrite{"TheJournalSync", FsOp::kSync, "journal"},
                      HeldWrite{"TheListRewrite", FsOp::kSync, "accountslist.txt.tmp"}),
    [](const testing::TestParamInfo<HeldWrite>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The journal holds records of every kind when the host stops the writer:
// none is left, and the list is what a save without the writer writes.
TEST_F(ListSaveTest, StoppingTheWriterLeavesTheListWholeAndNoJournal) {
  FaultFileSystem& faults = Faults();
  StartWithThree();
  TheStore().writer().SetRetryDelay(std::chrono::hours(1));
  WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\n");
  ReadNewAccounts();
  At(0)->blocked = true;
  delete At(1);
  accounts->Delete(1);
  AccountsChanged();
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  ASSERT_TRUE(Exists("accountslist.txt.journal"));
  // Edits after the last save are in the list too.
  At(1)->password = J("late");
  faults.Fail(FsOp::kSync, 1, EIO, "acc");
  TTempAccount record;
  FillRecord(&record, "new", 2);
  ASSERT_NE(AddTempAccount(&record), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!faults.fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  faults.Fail(FsOp::kSync, 1, EIO, "acc");
  EXPECT_FALSE(StopAccountWriter());
  EXPECT_TRUE(TheStore().writer().running());

  EXPECT_TRUE(StopAccountWriter());
  EXPECT_FALSE(TheStore().writer().running());
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  const std::string list = ReadFile("accountslist.txt");
  EXPECT_EQ(list, ListNow());
  // A save without the writer now writes the same bytes.
  ASSERT_TRUE(SaveAccounts());
  EXPECT_EQ(ReadFile("accountslist.txt"), list);
  Restart();
  EXPECT_EQ(ListNow(), list);
  const TServerAccount* added = GetAccount(J("new"), J("pw2"));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(ReadFile("accounts/acc" + Num(added->accountfilenumber) + ".txt"),
            RecordText("new", 2));
}

}  // namespace

namespace {

// A host that names its edits: only those, the entries added and the
// store's own drops go out; an edit it did not name waits for the stop,
// which looks at everything.
TEST_F(ListSaveTest, NamedEditsAreTheOnlyOnesLookedAt) {
  StartWithThree();
  NewEntry("p4", 4);
  WriteFile("accounts/acc4.txt", RecordText("p4", 4));
  NewEntry("p5", 5);
  WriteFile("accounts/acc5.txt", RecordText("p5", 5));
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  const auto before = Journal();
  const std::string P3 = ListLine("p3", "pw", 0, 3), P4 = ListLine("p4", "pw", 0, 4);
  // p4's file goes: the store drops it, two calls later.
  unlink(Path("accounts/acc4.txt").c_str());
  DeleteOldAccounts();
  auto& scan = TheStore().registry().deletionscan();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!scan.finished() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  DeleteOldAccounts();
  ASSERT_FALSE(AccountExists(J("p4")));
  At(0)->password = J("unnamed");
  At(1)->password = J("named");
  AccountChanged(At(1));
  At(2)->accountfilenumber = 9;  // p3, named twice
  AccountChanged(At(2));
  AccountChanged(At(2));
  AccountChanged(At(3));  // p5, named but not edited
  TTempAccount record;
  FillRecord(&record, "new", 2);
  TServerAccount* added = AddTempAccount(&record);
  ASSERT_NE(added, nullptr);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  auto expected = before;
  for (const auto& record :
       std::vector<std::pair<char, std::string>>{{'D', P4},
                                                 {'C', P2 + ListLine("p2", "named", 0, 2)},
                                                 {'D', P3},
                                                 {'A', ListLine("p3", "pw", 0, 9)},
                                                 {'A', ListLineOf(*added)}}) {
    expected.push_back(record);
  }
  EXPECT_EQ(Journal(), expected);
  // The next save has nothing named.
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(Journal(), expected);

  EXPECT_TRUE(StopAccountWriter());
  EXPECT_EQ(ReadFile("accountslist.txt"), ListNow());
  EXPECT_NE(ListNow().find(ListLine("p1", "unnamed", 0, 1)), std::string::npos);
}

// The copy of the list the first save hands over is taken when the writer
// starts: what changed between the two, by the web site, the host or the
// store, is in the list that save writes, named or not.
class FirstSaveTest : public ListSaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstSaveTest, TheListWrittenHoldsEveryChangeSinceTheStart) {
  const bool named = GetParam();
  LoadAccounts();
  for (int i = 1; i <= 5; i++) {
    NewEntry("p" + Num(i), i);
    WriteFile("accounts/acc" + Num(i) + ".txt", RecordText("p" + Num(i), i));
    // p5 is not in the list on disk yet.
    if (i == 4) {
      ASSERT_TRUE(SaveAccounts());
    }
  }
  ASSERT_TRUE(StartAccountWriter());
  WriteFile("cgi-bin/newaccounts.txt", "web0:wp0\n");
  ReadNewAccounts();
  ASSERT_NE(GetAccount(J("web0"), J("wp0")), nullptr);
  unlink(Path("accounts/acc3.txt").c_str());
  DeleteOldAccounts();
  auto& scan = TheStore().registry().deletionscan();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!scan.finished() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  DeleteOldAccounts();
  ASSERT_FALSE(AccountExists(J("p3")));
  At(1)->password = J("edited");
  At(2)->accountfilenumber = 9;  // p4
  if (named) {
    AccountChanged(At(1));
    AccountChanged(At(2));
  }
  TTempAccount record;
  FillRecord(&record, "new", 2);
  ASSERT_NE(AddTempAccount(&record), nullptr);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  const std::string list = ListNow();
  EXPECT_EQ(ReadFile("accountslist.txt"), list);
  EXPECT_NE(list.find(ListLine("p2", "edited", 0, 2)), std::string::npos);
  EXPECT_NE(list.find(ListLine("p4", "pw", 0, 9)), std::string::npos);
  // The request moves on once its record is durable.
  ReadNewAccounts();
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_TRUE(testhost::errorlog.empty()) << testhost::errorlog[0];
  TheStore().writer().Stop();
  Restart();
  EXPECT_EQ(ListNow(), list);
}

INSTANTIATE_TEST_SUITE_P(NamedOrNot, FirstSaveTest, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Named" : "Compared");
                         });

// Entries moved about: a named one is not where its id says, and the
// list goes out whole.
TEST_F(ListSaveTest, NamingFallsBackToTheWholeListForAReorderedOne) {
  StartWithThree();
  AccountChanged(At(0));
  ASSERT_TRUE(SaveAccounts());
  At(0)->blocked = true;
  AccountChanged(At(0));
  void* first = (*accounts)[0];
  (*accounts)[0] = (*accounts)[2];
  (*accounts)[2] = first;
  AccountsChanged();
  ASSERT_TRUE(SaveAccounts());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_FALSE(Exists("accountslist.txt.journal"));
  EXPECT_EQ(ReadFile("accountslist.txt"), ListNow());
}

}  // namespace

namespace {

// The writer's copy makes room for the lines it replaces and drops again
// and again: what it writes is always the newest line of every entry that
// is left, in id order, however often it has packed its bytes.
TEST(SavedListTest, TheNewestLinesSurviveEveryPacking) {
  accountstore::internal::SavedList copy;
  std::vector<std::string> newest(6);
  for (int id = 1; id <= 5; id++) {
    newest[id] = "entry" + std::to_string(id) + "-0";
    ASSERT_TRUE(copy.Add(id, newest[id]));
  }
  bool dropped = false;
  for (int round = 1; round <= 3000; round++) {
    const int id = 1 + round % 5;
    if (id == 3 && !dropped) {
      if (round > 1000) {
        copy.Drop(3);
        dropped = true;
      }
    }
    if (id == 3 && dropped) continue;
    newest[id] = "entry" + std::to_string(id) + "-" + std::to_string(round);
    copy.Change(id, newest[id]);
    ASSERT_EQ(copy.Line(id), newest[id]) << "round " << round;
  }
  std::string text;
  for (int id = 1; id <= 5; id++) {
    if (id == 3) continue;
    if (!text.empty()) text += "\n";
    text += newest[id];
  }
  EXPECT_EQ(copy.Text(), text);
  EXPECT_EQ(copy.count(), 4u);
  EXPECT_EQ(copy.bytes(), text.size());
}

// The game thread finds a host's edits by a hash of each entry: a change
// of any one byte of a name or password, of their lengths, or of where one
// ends and the other starts, must show, at every length the hash reads in
// its own way.
TEST(ListMirrorTest, EveryByteAndFieldOfAnEntryCounts) {
  using accountstore::internal::Mirrored;
  using accountstore::internal::MirrorOf;
  const auto same = [](const Mirrored& a, const Mirrored& b) {
    return a.numberflags == b.numberflags && a.hash == b.hash;
  };
  TServerAccount e;
  e.accountfilenumber = 77;
  e.onlyload = false;
  e.adminlevel = 1;
  e.blocked = false;
  for (const int length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 33, 40, 223}) {
    std::string text;
    for (int i = 0; i < length; i++) text.push_back(static_cast<char>('a' + i % 26));
    for (const bool name : {true, false}) {
      JString& field = name ? e.name : e.password;
      JString& other = name ? e.password : e.name;
      other = ToJString("other");
      field = ToJString(text);
      const Mirrored was = MirrorOf(e);
      for (int i = 0; i < length; i++) {
        std::string changed = text;
        changed[static_cast<size_t>(i)] ^= 0x20;
        field = ToJString(changed);
        EXPECT_FALSE(same(MirrorOf(e), was))
            << (name ? "name" : "password") << " of " << length << ", byte " << i;
      }
      field = ToJString(text + "a");
      EXPECT_FALSE(same(MirrorOf(e), was)) << "longer, " << length;
      if (length > 0) {
        field = ToJString(text.substr(0, text.size() - 1));
        EXPECT_FALSE(same(MirrorOf(e), was)) << "shorter, " << length;
      }
      field = ToJString(text);
      EXPECT_TRUE(same(MirrorOf(e), was)) << length;
    }
  }
  e.name = ToJString("ab");
  e.password = ToJString("c");
  const Mirrored split = MirrorOf(e);
  e.name = ToJString("a");
  e.password = ToJString("bc");
  EXPECT_FALSE(same(MirrorOf(e), split));
  const Mirrored was = MirrorOf(e);
  const std::vector<std::function<void(TServerAccount*)>> edits = {
      [](TServerAccount* a) { a->accountfilenumber++; },
      [](TServerAccount* a) { a->accountfilenumber += 1 << 24; },
      [](TServerAccount* a) { a->onlyload = !a->onlyload; },
      [](TServerAccount* a) { a->blocked = !a->blocked; },
      [](TServerAccount* a) { a->adminlevel++; },
      [](TServerAccount* a) { a->adminlevel += 64; },
  };
  for (size_t k = 0; k < edits.size(); k++) {
    TServerAccount edited;
    edited.name = e.name;
    edited.password = e.password;
    edited.accountfilenumber = e.accountfilenumber;
    edited.onlyload = e.onlyload;
    edited.adminlevel = e.adminlevel;
    edited.blocked = e.blocked;
    edited.id = e.id;
    edits[k](&edited);
    EXPECT_FALSE(same(MirrorOf(edited), was)) << "edit " << k;
  }
}

// List saves through the writer, with host edits, new entries, drops,
// registrations and rewrites of the list between them, in a child killed at
// random moments: after each restart no name is there twice, no two
// entries share a file number, and every edit, entry and drop that a
// flush acknowledged is there.
TEST_F(ListSaveTest, KilledAtAnyMomentLosesNoAcknowledgedListChange) {
  const int PLAYERS = 12;
  const int KILLS = 25;
  testsupport::TestSeed seed;
  std::mt19937 random(seed.value());
  LoadAccounts();
  for (int i = 1; i <= PLAYERS; i++) {
    NewEntry("p" + Num(i), i);
    WriteFile("accounts/acc" + Num(i) + ".txt", RecordText("p" + Num(i), i));
  }
  ASSERT_TRUE(SaveAccounts());
  int acknowledged = 0;  // the last round a flush acknowledged, over all kills
  for (int kill = 1; kill <= KILLS; kill++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      Restart();
      if (!StartAccountWriter()) _exit(3);
      TheStore().registry().SetCompactionFloor(600);
      for (int r = 1;; r++) {
        const int round = kill * 1000 + r;
        // Every player's password says the round; one new entry a round,
        // and the one of two rounds before dropped every third round, as
        // DeleteOldAccounts would.
        for (int i = 0; i < accounts->count; i++) {
          TServerAccount* e = At(i);
          if (testhost::Bytes(e->name)[0] == 'p') e->password = J("r" + Num(round));
        }
        TTempAccount record;
        FillRecord(&record, "n" + Num(round), 1);
        AddTempAccount(&record);
        if (r % 3 == 0) {
          for (int i = 0; i < accounts->count; i++) {
            if (testhost::Bytes(At(i)->name) == "n" + Num(round - 2)) {
              // As DeleteOldAccounts drops it: its file is gone first (and
              // written before, by the flush of the round between).
              unlink(AccountFilePath(At(i)->accountfilenumber).text());
              delete At(i);
              accounts->Delete(i);
              AccountsChanged();
              break;
            }
          }
        }
        WriteFile("cgi-bin/newaccounts.txt", "w" + Num(round) + ":wp\n");
        ReadNewAccounts();
        SaveAccounts();
        if (r % 2 == 0 && FlushAccountWrites()) {
          if (write(fds[1], &round, sizeof round) != sizeof round) _exit(4);
        }
      }
    }
    ASSERT_GT(child, 0);
    close(fds[1]);
    int last = 0;
    // Some children are killed only after a flush of theirs, so that a busy
    // machine cannot leave every kill before the first one.
    if (kill % 5 == 0 && read(fds[0], &last, sizeof last) != static_cast<ssize_t>(sizeof last)) {
      ADD_FAILURE() << "the child of kill " << kill << " ended before its first flush";
      last = 0;
    }
    usleep(std::uniform_int_distribution<int>(10000, 250000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    for (int round; read(fds[0], &round, sizeof round) == sizeof round;) last = round;
    close(fds[0]);
    if (last > 0) acknowledged = last;
    Restart();
    SCOPED_TRACE("after kill " + Num(kill) + ", acknowledged round " + Num(acknowledged));
    std::set<std::string> names;
    std::set<int> numbers;
    for (int n = 0; n < accounts->count; n++) {
      const TServerAccount* e = At(n);
      const std::string name = testhost::Bytes(e->name);
      EXPECT_TRUE(names.insert(name).second) << name << " twice";
      EXPECT_TRUE(numbers.insert(e->accountfilenumber).second) << name;
      if (name[0] == 'p' && acknowledged > 0) {
        EXPECT_GE(std::stoi(testhost::Bytes(e->password).substr(1)), acknowledged) << name;
      }
    }
    // This kill's rounds up to the acknowledged one.
    for (int round = kill * 1000 + 1; last > 0 && round <= last; round++) {
      const bool dropping = (round - kill * 1000) % 3 == 1;
      // Dropped after the acknowledged round: there or not.
      if (dropping && round + 2 > last) continue;
      const bool dropped = dropping;
      EXPECT_EQ(names.count("n" + Num(round)), dropped ? 0u : 1u) << round;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
