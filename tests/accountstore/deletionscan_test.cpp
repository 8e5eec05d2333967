// DeleteOldAccounts while the background writer runs: the account files
// are looked for off the game thread, and a call drops what the scan the
// previous call started found, each entry checked again first.
#include "accountstore/internal/deletionscan.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/store.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/accountstore/storethreadstest.h"
#include "tests/support/faultfs.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::TheStore;
using testhost::Bytes;
using testhost::J;
using testsupport::FaultFileSystem;

namespace {

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

std::vector<std::string> ListNames() {
  std::vector<std::string> names;
  for (int i = 0; i < accounts->count; i++) names.push_back(At(i) ? Bytes(At(i)->name) : "-");
  return names;
}

// What the clients heard: "<client> <id bytes>".
std::vector<std::string> Heard() {
  std::vector<std::string> heard;
  for (const testhost::SentMessage& m : testhost::sent) {
    EXPECT_EQ(m.id, MSG_ACCOUNT_REMOVED);
    heard.push_back(std::to_string(ServerFrame->remotecontrols->indexOf(m.client)) + " " + m.data);
  }
  return heard;
}

class DeletionScanTest : public StoreThreadsTest {
 protected:
  TServerAccount* Add(const std::string& name, int number, bool withfile) {
    TServerAccount* e = NewEntry(name, number);
    if (withfile) WriteFile("accounts/acc" + Num(number) + ".txt", FreshText(name, "pw"));
    return e;
  }
  static void Clients(int n) {
    for (int i = 0; i < n; i++) ServerFrame->remotecontrols->Add(new TServerPlayer(nullptr, 0));
  }
  static void AwaitScan() {
    auto& scan = TheStore().registry().deletionscan();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!scan.finished() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_TRUE(scan.finished());
  }
};

TEST_F(DeletionScanTest, DropsComeOneCallLateInListOrder) {
  LoadAccounts();
  Clients(2);
  Add("a", 1, true);
  TServerAccount* b = Add("b", 2, false);
  TServerAccount* c = Add("c", 3, false);
  TServerAccount* d = Add("d", 4, true);
  TServerAccount* e = Add("e", 5, false);
  const std::string bid = Bytes(b->GetIDAsJString()), cid = Bytes(c->GetIDAsJString()),
                    eid = Bytes(e->GetIDAsJString());
  const int live = caccounts;
  ASSERT_TRUE(StartAccountWriter());

  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(testhost::sent.empty());
  AwaitScan();
  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(caccounts, live - 3);
  EXPECT_EQ(Heard(), (std::vector<std::string>{"0 " + bid, "1 " + bid, "0 " + cid, "1 " + cid,
                                               "0 " + eid, "1 " + eid}));
  // The index followed the entries that slid down.
  EXPECT_EQ(GetAccount(J("d"), J("pw")), d);
  EXPECT_FALSE(AccountExists(J("b")));
  EXPECT_FALSE(AccountExists(J("e")));
  // The last entry's number is free again, as after a synchronous drop.
  TTempAccount record;
  FillRecord(&record, "new", 1);
  TServerAccount* added = AddTempAccount(&record);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->accountfilenumber, 5);
  EXPECT_TRUE(FlushAccountWrites());
}

// Between the scan and the call that applies it, the host and the writer
// go on; an entry is dropped only if it is still ordinary, offline and
// without a file, written or queued.
TEST_F(DeletionScanTest, AnEntryThatChangedSinceTheScanIsKept) {
  fs.reset(new FaultFileSystem);
  LoadAccounts();
  Add("online", 1, false);
  Add("admin", 2, false);
  Add("back", 3, false);
  Add("queued", 4, false);
  Add("gone", 5, false);
  TheStore().writer().SetRetryDelay(std::chrono::hours(1));
  ASSERT_TRUE(StartAccountWriter());

  DeleteOldAccounts();
  ASSERT_EQ(accounts->count, 5);
  // Right away, while the scan may still be looking: it must not read them.
  At(0)->player = new TServerPlayer(nullptr, 0);
  ServerFrame->players->Add(At(0)->player);
  At(1)->adminlevel = 1;
  At(4)->name = J("gone");
  WriteFile("accounts/acc3.txt", FreshText("back", "pw"));
  fs->Fail(FaultFileSystem::Op::kRename, 1, EIO, "acc4.txt");
  TTempAccount record;
  FillRecord(&record, "queued", 2);
  ASSERT_TRUE(SaveAccount(&record, AccountFilePath(4)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs->fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  ASSERT_TRUE(fs->fired());
  ASSERT_FALSE(Exists("accounts/acc4.txt"));
  AwaitScan();

  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"online", "admin", "back", "queued"}));
  EXPECT_TRUE(FlushAccountWrites());
}

// Two calls with the writer drop what one synchronous call drops, and
// leave the index, the clients and the free numbers where it leaves them.
TEST_F(DeletionScanTest, TwoCallsMatchOneSynchronousCall) {
  struct Made {
    std::string name;
    int number;
    bool file, admin, online;
  };
  std::mt19937 rng(2112);
  std::vector<Made> made;
  for (int i = 0; i < 600; i++) {
    // Some numbers shared by two entries, as a hand-edited list has.
    const int number = i % 97 == 5 ? i : i + 1;
    made.push_back({"p" + Num(i), number, rng() % 3 == 0, rng() % 17 == 0, rng() % 19 == 0});
  }
  const auto build = [&](const std::string& sub) {
    ClearRegistry();
    for (const Made& m : made) {
      TServerAccount* e = NewEntry(m.name, m.number);
      e->adminlevel = m.admin ? 2 : 0;
      if (m.online) {
        e->player = new TServerPlayer(nullptr, 0);
        ServerFrame->players->Add(e->player);
      }
    }
    AccountsChanged();
    for (const Made& m : made) {
      if (m.file) WriteFile(sub + "accounts/acc" + Num(m.number) + ".txt", "x");
    }
  };
  LoadAccounts();
  Clients(1);
  build("");
  // The synchronous run first, ids aside: they are handed out afresh.
  DeleteOldAccounts();
  const std::vector<std::string> want = ListNames();
  const size_t heard = testhost::sent.size();
  ASSERT_GT(heard, 100u);
  ASSERT_LT(want.size(), made.size());

  testhost::sent.clear();
  while (ServerFrame->players->count > 0)
    delete static_cast<TServerPlayer*>((*ServerFrame->players)[0]);
  build("");
  std::vector<std::string> ids;
  for (int i = 0; i < accounts->count; i++) ids.push_back(Bytes(At(i)->GetIDAsJString()));
  ASSERT_TRUE(StartAccountWriter());
  DeleteOldAccounts();
  EXPECT_EQ(static_cast<size_t>(accounts->count), made.size());
  AwaitScan();
  const size_t starts = TheStore().registry().names().starts();
  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), want);
  ASSERT_EQ(testhost::sent.size(), heard);
  // In list order.
  std::vector<std::string> expected;
  for (size_t i = 0, k = 0; i < made.size(); i++) {
    if (k < want.size() && want[k] == made[i].name) {
      k++;
      continue;
    }
    expected.push_back(ids[i]);
  }
  std::vector<std::string> got;
  for (const auto& m : testhost::sent) got.push_back(m.data);
  EXPECT_EQ(got, expected);
  for (int i = 0; i < accounts->count; i++) {
    EXPECT_EQ(GetAccount(At(i)->name, J("pw")), At(i)) << Bytes(At(i)->name);
  }
  for (const Made& m : made) {
    const bool kept = std::find(want.begin(), want.end(), m.name) != want.end();
    EXPECT_EQ(AccountExists(J(m.name)), kept) << m.name;
  }
  // The index followed the drops entry by entry; it was not made again.
  EXPECT_EQ(TheStore().registry().names().starts(), starts);
  // Nothing left to drop.
  AwaitScan();
  testhost::sent.clear();
  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), want);
  EXPECT_TRUE(testhost::sent.empty());
}

// Round after round, entries at random slots lose their files while new
// ones join at the end: each call drops exactly those the scan it applies
// found gone, and the index follows every drop without being made again.
TEST_F(DeletionScanTest, RoundsOfDropsAmongAppendsKeepTheIndexExact) {
  testsupport::TestSeed seed(2123);
  std::mt19937 rng(seed.value());
  LoadAccounts();
  int made = 0;
  const auto add = [&](int n) {
    for (; n > 0; n--, made++) Add("r" + Num(made), made + 1, true);
  };
  add(400);
  ASSERT_TRUE(StartAccountWriter());
  DeleteOldAccounts();
  ASSERT_NO_FATAL_FAILURE(AwaitScan());
  const auto& names = TheStore().registry().names();
  const size_t starts = names.starts();
  std::vector<std::string> gone;
  bool mapped = false;
  static const size_t drops[] = {1, 5, 30, 80};
  for (int round = 0; round < 12; round++) {
    const std::vector<std::string> before = ListNames();
    std::vector<std::string> want = before;
    for (size_t k = drops[rng() % 4]; k > 0 && want.size() > 50; k--) {
      const size_t pick = rng() % want.size();
      gone.push_back(want[pick]);
      const int number = std::stoi(want[pick].substr(1)) + 1;
      ASSERT_EQ(unlink(Path("accounts/acc" + Num(number) + ".txt").c_str()), 0);
      want.erase(want.begin() + static_cast<long>(pick));
    }
    // Its scan ran before the files went.
    DeleteOldAccounts();
    ASSERT_EQ(ListNames(), before) << "round " << round;
    ASSERT_NO_FATAL_FAILURE(AwaitScan());
    const int joined = static_cast<int>(rng() % 20);
    for (int k = 0; k < joined; k++) want.push_back("r" + Num(made + k));
    add(joined);
    DeleteOldAccounts();
    ASSERT_EQ(ListNames(), want) << "round " << round;
    mapped = mapped || names.dropped() > 0;
    ASSERT_NO_FATAL_FAILURE(AwaitScan());
    for (int i = 0; i < accounts->count; i++) {
      ASSERT_EQ(GetAccount(At(i)->name, J("pw")), At(i)) << Bytes(At(i)->name);
    }
    for (const std::string& name : gone) {
      ASSERT_FALSE(AccountExists(J(name))) << name;
      ASSERT_EQ(GetAccount(J(name), J("pw")), nullptr) << name;
    }
  }
  EXPECT_EQ(names.starts(), starts);
  EXPECT_TRUE(mapped);
  EXPECT_GT(names.rewrites(), 0u);
  EXPECT_TRUE(FlushAccountWrites());
}

TEST_F(DeletionScanTest, WithoutTheWriterACallDropsAtOnce) {
  LoadAccounts();
  Add("kept", 1, true);
  Add("gone", 2, false);
  ASSERT_TRUE(StartAccountWriter());
  DeleteOldAccounts();
  TheStore().writer().Stop();
  DeleteOldAccounts();
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"kept"}));
}

}  // namespace
