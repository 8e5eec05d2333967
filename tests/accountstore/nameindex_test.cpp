// The registry's look-ups answer from an index; after every change the
// host or the store makes to `accounts`, each answer must be the one a
// walk over the list gives.
#include "accountstore/internal/nameindex.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "accountstore/internal/filenumbers.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using accountstore::internal::NameIndex;
using accountstore::internal::NumberHolders;
using testhost::Bytes;
using testhost::J;

namespace {

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

bool WalkExists(const std::string& name) {
  const JString lower = LowerCase(J(name));
  for (int i = 0; i < accounts->count; i++) {
    if (At(i) && strcmp(LowerCase(At(i)->name).text(), lower.text()) == 0) return true;
  }
  return false;
}

TServerAccount* WalkGet(const std::string& name, const std::string& password) {
  if (name.empty() || password.empty()) return nullptr;
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* e = At(i);
    if (e && Bytes(e->name) == name && Bytes(e->password) == password) return e;
  }
  return nullptr;
}

class NameIndexTest : public StoreTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < accounts->count; i++) delete At(i);
    accounts->Clear();
    StoreTest::TearDown();
  }

  // Few names, so that duplicates, case twins and names that differ only
  // after a zero byte are common.
  std::string Name() {
    static const char* const stems[] = {"bob", "BOB", "Bob", "al", "AL", "zed", "", "x"};
    std::string s = stems[rng_() % 8];
    if (rng_() % 6 == 0) s += std::string(1, '\0') + (rng_() % 2 ? "tail" : "TAIL");
    if (rng_() % 5 == 0) s += std::to_string(rng_() % 3);
    return s;
  }
  std::string Password() { return rng_() % 3 ? "pw" : "PW"; }

  TServerAccount* Fresh() {
    TServerAccount* e = new TServerAccount;
    e->name = J(Name());
    e->password = J(Password());
    e->accountfilenumber = static_cast<int>(rng_() % 50) + 1;
    return e;
  }

  // One random change of the kinds a host may make, or one the store makes.
  void Change() {
    const int count = accounts->count;
    const int pick = count > 0 ? static_cast<int>(rng_() % count) : 0;
    switch (rng_() % 9) {
      case 0:
      case 1:
        accounts->Add(Fresh());
        break;
      case 2:  // removed, later entries move down
        if (count == 0) break;
        delete At(pick);
        accounts->Delete(pick);
        break;
      case 3:  // nulled in place
        if (count == 0) break;
        delete At(pick);
        (*accounts)[pick] = nullptr;
        break;
      case 4:  // the last one removed, then another appended: same count
        if (count == 0) break;
        delete At(count - 1);
        accounts->Delete(count - 1);
        accounts->Add(Fresh());
        break;
      case 5:  // renamed or replaced in place, as host.h says, then told
        if (count == 0) break;
        if (rng_() % 2 && At(pick)) {
          At(pick)->name = J(Name());
        } else {
          delete At(pick);
          (*accounts)[pick] = Fresh();
        }
        AccountsChanged();
        break;
      case 6: {
        TTempAccount t;
        t.name = J(Name());
        t.password = J(Password());
        AddTempAccount(&t);
        break;
      }
      case 7:
        accounts->Add(nullptr);
        break;
      case 8:
        if (rng_() % 4 == 0) DeleteOldAccounts();
        break;
    }
  }

  void Compare() {
    static const char* const probes[] = {"bob", "BOB", "bOb", "al", "zed", "", "x", "nobody"};
    for (const char* p : probes) {
      for (const std::string& name :
           {std::string(p), std::string(p) + std::string(1, '\0') + "tail", std::string(p) + "1"}) {
        ASSERT_EQ(AccountExists(J(name)), WalkExists(name)) << "name " << name;
        for (const char* pw : {"pw", "PW", ""}) {
          ASSERT_EQ(GetAccount(J(name), J(pw)), WalkGet(name, pw)) << name << " " << pw;
        }
      }
    }
  }

  std::mt19937 rng_;
};

TEST_F(NameIndexTest, EveryAnswerEqualsAWalkAfterEveryChange) {
  testsupport::TestSeed seed;
  rng_.seed(seed.value());
  for (int round = 0; round < 3000; round++) {
    Change();
    ASSERT_NO_FATAL_FAILURE(Compare()) << "after change " << round;
  }
}

// The same with a registry big enough that probe runs in the table are long
// and the table grows while entries come and go.
TEST_F(NameIndexTest, ManyEntriesAddedAndWithdrawn) {
  testsupport::TestSeed seed;
  rng_.seed(seed.value());
  for (int i = 0; i < 5000; i++) {
    TServerAccount* e = new TServerAccount;
    e->name = J("user" + std::to_string(i % 1700));
    e->password = J("pw");
    accounts->Add(e);
  }
  for (int round = 0; round < 400; round++) {
    const std::string name = "user" + std::to_string(rng_() % 2000);
    ASSERT_EQ(AccountExists(J(name)), WalkExists(name)) << name;
    ASSERT_EQ(GetAccount(J(name), J("pw")), WalkGet(name, "pw")) << name;
    const int count = accounts->count;
    if (rng_() % 2) {
      const int pick = static_cast<int>(rng_() % count);
      delete At(pick);
      (*accounts)[pick] = nullptr;
    } else {
      TServerAccount* e = new TServerAccount;
      e->name = J(name);
      e->password = J("pw");
      accounts->Add(e);
    }
  }
}

// An index and the holders of each file number over `accounts`, fed as
// the registry feeds them.
struct Tracked {
  Tracked() {
    holders.Track();
    index.Update();
  }
  // What the index holds, (slot now, id), in slot order.
  std::vector<std::pair<int, int>> Held() {
    index.Update();
    std::vector<std::pair<int, int>> held;
    index.Each([&](int pos, int id) { held.emplace_back(pos, id); });
    std::sort(held.begin(), held.end());
    return held;
  }
  std::vector<int> HoldersOf(int number) const {
    std::vector<int> slots;
    holders.Holders(number, &slots);
    std::sort(slots.begin(), slots.end());
    return slots;
  }

  NumberHolders holders;
  NameIndex index{
      [this]() { holders.Clear(); },
      [this](const TServerAccount& e, int pos) { holders.Set(e.accountfilenumber, pos); }};
};

// Drops leave the slots stored in the index and the holders as they were,
// and map them to where the entries are now; what that mapping gives must
// be what an index made afresh holds.
class DroppedSlotsTest : public NameIndexTest {
 protected:
  // Unique passwords, so a look-up says which entry it found. A third
  // share a few names: long probe runs in the table, which a rewrite
  // under way cuts through and a drop shifts back. File numbers shared
  // now and then.
  void Append() {
    TServerAccount* e = new TServerAccount;
    const bool twin = rng_() % 3 == 0;
    e->name = J(twin ? "twin" + std::to_string(made_ % 4) : "u" + std::to_string(made_));
    e->password = J("p" + std::to_string(made_++));
    e->accountfilenumber = static_cast<int>(rng_() % NUMBERS) + 1;
    accounts->Add(e);
  }

  // As the registry drops them: each forgotten with its slot while it is
  // alive, the rest sliding down, then the slots told at once.
  void Drop(Tracked* t, std::vector<int> slots) {
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    for (const int pos : slots) {
      t->index.Forget(At(pos), pos);
      gone_.emplace_back(Bytes(At(pos)->name), Bytes(At(pos)->password));
    }
    for (size_t k = slots.size(); k-- > 0;) {
      delete At(slots[k]);
      accounts->Delete(slots[k]);
    }
    t->index.Dropped(slots);
    t->holders.Dropped(slots);
  }
  // As each DeleteOldAccounts call does.
  static void Settle(Tracked* t) {
    t->index.Settle();
    t->holders.Settle();
  }

  std::vector<int> RandomSlots(size_t n) {
    std::vector<int> slots;
    for (size_t k = 0; k < n && accounts->count > 0; k++) {
      slots.push_back(static_cast<int>(rng_() % static_cast<unsigned>(accounts->count)));
    }
    return slots;
  }

  // Every entry found where it is, every dropped one missed, and the
  // index and the holders equal to ones made from the list as it is.
  void Check(Tracked* t) {
    for (int i = 0; i < accounts->count; i++) {
      ASSERT_EQ(t->index.Find(At(i)->name, At(i)->password), At(i)) << "slot " << i;
    }
    // The latest drops: their table slots were freed and may be taken.
    for (size_t k = gone_.size() > 100 ? gone_.size() - 100 : 0; k < gone_.size(); k++) {
      const auto& [name, password] = gone_[k];
      // Another entry may have a twin's name.
      if (name[0] == 'u') {
        ASSERT_FALSE(t->index.Contains(J(name))) << name;
      }
      ASSERT_EQ(t->index.Find(J(name), J(password)), nullptr) << name << " " << password;
    }
    Tracked fresh;
    ASSERT_EQ(t->Held(), fresh.Held());
    for (int number = 0; number <= NUMBERS; number++) {
      ASSERT_EQ(t->HoldersOf(number), fresh.HoldersOf(number)) << "number " << number;
    }
    // Answered through the mapping, never by starting afresh.
    ASSERT_EQ(t->index.starts(), 1u);
  }

  static const int NUMBERS = 300;
  int made_ = 0;
  std::vector<std::pair<std::string, std::string>> gone_;
};

TEST_F(DroppedSlotsTest, DropsAtRandomSlotsAmongAppendsMatchAFreshIndex) {
  testsupport::TestSeed seed(2121);
  rng_.seed(seed.value());
  for (int i = 0; i < 300; i++) Append();
  Tracked t;
  bool mapped = false, midway = false;
  // Passes of one slot up to more than the record takes; a rewrite under
  // way meets drops, appends (the table grows) and the next rewrite.
  static const size_t sizes[] = {1, 3, 12, 70};
  for (int round = 0; round < 60; round++) {
    // Now and then many at once, so the table grows under a rewrite.
    const int joining =
        static_cast<int>(round % 10 == 9 && accounts->count < 300 ? 150 : rng_() % 40);
    for (int k = joining; k > 0 || accounts->count < 100; k--) Append();
    if (rng_() % 4 == 0) {
      ASSERT_NO_FATAL_FAILURE(Check(&t)) << "appended, round " << round;
    }
    Drop(&t, RandomSlots(sizes[rng_() % 4]));
    mapped = mapped || t.index.dropped() > 0;
    if (rng_() % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(Check(&t)) << "round " << round;
    }
    for (int k = static_cast<int>(rng_() % 7); k > 0; k--) Settle(&t);
    midway = midway || (t.index.rewriting() && t.holders.rewriting());
    ASSERT_NO_FATAL_FAILURE(Check(&t)) << "settled, round " << round;
  }
  // Every state was compared: a record, and a rewrite under way.
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(midway);
  EXPECT_GT(t.index.rewrites(), 0u);
  EXPECT_GT(t.holders.rewrites(), 0u);
}

// One drop and one step a call: the record grows by one until a rewrite
// begins and empties it; the rewrite takes several calls (unless the
// table grows, which finishes it) and is over long before the next; the
// answers are right after every call.
TEST_F(DroppedSlotsTest, TheRewriteComesOnlyPastTheBound) {
  testsupport::TestSeed seed(2122);
  rng_.seed(seed.value());
  for (int i = 0; i < 200; i++) Append();
  Tracked t;
  std::vector<size_t> between, steps;
  size_t since = 0;
  for (int drop = 0; drop < 220; drop++) {
    const size_t rewrites = t.index.rewrites();
    Drop(&t, RandomSlots(1));
    since++;
    if (t.index.rewrites() > rewrites) {
      ASSERT_EQ(t.index.rewrites(), rewrites + 1);
      EXPECT_EQ(t.index.dropped(), 0u);
      EXPECT_EQ(t.holders.rewrites(), t.index.rewrites());
      between.push_back(since);
      since = 0;
      steps.push_back(0);
      ASSERT_NO_FATAL_FAILURE(Check(&t)) << "drop " << drop;
    } else {
      EXPECT_EQ(t.index.dropped(), since);
    }
    if (t.index.rewriting() || t.holders.rewriting()) steps.back()++;
    Settle(&t);
    ASSERT_NO_FATAL_FAILURE(Check(&t)) << "step after drop " << drop;
    // The table grows under the first rewrite, two steps in.
    if (steps.size() == 1 && steps[0] == 2 && t.index.rewriting()) {
      for (int k = 0; k < 300; k++) Append();
      ASSERT_NO_FATAL_FAILURE(Check(&t)) << "grown after drop " << drop;
      EXPECT_FALSE(t.index.rewriting());
    }
    // An append lands after every slot the record names.
    if (drop % 5 == 0) {
      Append();
      ASSERT_NO_FATAL_FAILURE(Check(&t)) << "append after drop " << drop;
    }
  }
  ASSERT_GE(between.size(), 3u);
  for (const size_t n : between) EXPECT_GT(n, 1u);
  for (size_t k = 0; k < steps.size(); k++) {
    EXPECT_GT(steps[k], 1u) << "rewrite " << k;
    if (k + 1 < steps.size()) {
      EXPECT_LT(steps[k], between[k + 1]) << "rewrite " << k;
    }
  }
}

}  // namespace
