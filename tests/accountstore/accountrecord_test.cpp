/*
 * Checks how account entries and temporary records pack themselves into bytes, keep the global
 * counters, and get filled. An entry's LoadAccount builds the record from the attached player if
 * there is one, and otherwise from the account file numbered by accountfilenumber, with the
 * entry's own fields as the fallback. The tests set fields by hand, call one method and compare
 * bytes. Property lists are checked by decoding them through SetProperties on a second player.
 */
#include <string>
#include <vector>

#include "tests/testhost/testhost.h"

using testhost::B;
using testhost::Bytes;
using testhost::J;

namespace {

class AccountRecordTest : public StoreTest {
 protected:
  // A player owned by the frame, so that the fixture destroys it.
  TServerPlayer* OnlinePlayer() {
    TServerPlayer* p = new TServerPlayer(nullptr, 0);
    ServerFrame->players->Add(p);
    return p;
  }
};

// Each byte holds seven bits plus 32, highest group first. 200 is 1 * 128 + 72, so it ends in 33,
// 104. 2097152 is 1 << 21, the first value to reach the top byte. Bit 28 has no room, so (1 << 28)
// + 5 packs like 5.
TEST_F(AccountRecordTest, PackedIdKeepsTheLow28Bits) {
  const struct {
    int id;
    std::string bytes;
  } cases[] = {
      {1, B({32, 32, 32, 33})},
      {200, B({32, 32, 33, 104})},
      {2097152, B({33, 32, 32, 32})},
      {(1 << 28) + 5, B({32, 32, 32, 37})},
  };
  for (const auto& c : cases) {
    TServerAccount e;
    e.id = c.id;
    EXPECT_EQ(Bytes(e.GetIDAsJString()), c.bytes) << c.id;
  }
}

// The byte is 32 + state + 4 * adminlevel, where the state is 0 for onlyload, 2 with a player and
// 1 with neither. Onlyload wins over a player, and blocked does not show. Level 3 without a player
// gives 32 + 1 + 12 = 45.
TEST_F(AccountRecordTest, StatusByteOfEntryAndRecord) {
  TServerPlayer* p = OnlinePlayer();
  const struct {
    bool onlyload;
    TServerPlayer* player;
    int adminlevel;
    bool blocked;
    int byte;
  } cases[] = {
      {false, nullptr, 0, false, 33}, {false, p, 0, false, 34},      {true, p, 0, false, 32},
      {false, nullptr, 3, false, 45}, {false, nullptr, 0, true, 33},
  };
  for (const auto& c : cases) {
    TServerAccount e;
    e.onlyload = c.onlyload;
    e.player = c.player;
    e.adminlevel = c.adminlevel;
    e.blocked = c.blocked;
    EXPECT_EQ(Bytes(e.GetStatus()), B({c.byte}));
    TTempAccount t;
    t.onlyload = c.onlyload;
    t.player = c.player;
    t.adminlevel = c.adminlevel;
    t.blocked = c.blocked;
    EXPECT_EQ(Bytes(t.GetStatus()), B({c.byte}));
  }
}

TEST_F(AccountRecordTest, ConstructionTakesIdsAndCounts) {
  freeaccountid = 1;
  const int entries = caccounts, records = ctempaccounts;
  {
    // The inner block ends these lifetimes before the last two checks, which need the destructors
    // to have lowered the counters again.
    TServerAccount a, b;
    TTempAccount t;
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.id, 2);
    EXPECT_EQ(freeaccountid, 3);
    EXPECT_EQ(caccounts, entries + 2);
    EXPECT_EQ(ctempaccounts, records + 1);
    a.name = "abc";
    // Id 1 takes four bytes, 33 is the status byte, and the name follows without a length byte.
    EXPECT_EQ(Bytes(a.GetJStringRepresentation()), B({32, 32, 32, 33, 33}) + "abc");
  }
  EXPECT_EQ(caccounts, entries);
  EXPECT_EQ(ctempaccounts, records);
}

TEST_F(AccountRecordTest, UpdateKeepsOnlySavedPropertiesAndStatusBits) {
  TServerPlayer* p = OnlinePlayer();
  // With all eight bits set, the decoded value shows exactly which ones the mask lets through.
  p->status = 255;
  p->nickname = "Bob";
  p->kills = 1234;
  p->levelname = "level7.quorl";
  p->curchat = "hello";  // 12
  p->spritenum = 9;      // 17
  p->carrysprite = 4;    // 19
  p->carrynpc = 77;      // 24
  p->udpport = 5000;     // 31
  TTempAccount t;
  t.player = p;
  t.Update();

  TServerPlayer decoded(nullptr, 0);
  decoded.SetProperties(t.proplist);
  EXPECT_EQ(decoded.status, 84);  // 255 AND (4 | 16 | 64)
  EXPECT_EQ(Bytes(decoded.nickname), "Bob");
  EXPECT_EQ(decoded.kills, 1234);
  EXPECT_EQ(Bytes(decoded.levelname), "level7.quorl");
  // An untouched player supplies the defaults, so a property that was left out is recognised
  // without writing its default value here.
  const TServerPlayer fresh(nullptr, 0);
  EXPECT_EQ(Bytes(decoded.curchat), Bytes(fresh.curchat));
  EXPECT_EQ(decoded.spritenum, fresh.spritenum);
  EXPECT_EQ(decoded.carrysprite, fresh.carrysprite);
  EXPECT_EQ(decoded.carrynpc, fresh.carrynpc);
  EXPECT_EQ(decoded.udpport, fresh.udpport);
  // The status pair itself: index 18, then 84 + 32.
  EXPECT_NE(Bytes(t.proplist).find(B({50, 116})), std::string::npos);

  // Without a player there is nothing to rebuild the list from, so Update must leave the loaded
  // one alone.
  TTempAccount detached;
  detached.proplist = "old";
  detached.Update();
  EXPECT_EQ(Bytes(detached.proplist), "old");
}

TEST_F(AccountRecordTest, OnlineAccountLoadsFromThePlayerNotTheFile) {
  TServerPlayer* p = OnlinePlayer();
  p->nickname = "Live";
  p->actionflags->Add("flag");
  p->openedchests->Add("chest");
  p->myweapons->Add("#bow");
  TServerAccount e;
  e.name = "acc";
  e.password = "pw";
  e.adminlevel = 2;
  e.blocked = true;
  e.accountfilenumber = 1;
  e.player = p;
  // The file's name field reads "file", so a load that used it would fail the name check below.
  WriteFile("accounts/acc1.txt", "$file" + B({32, 32, 32, 32, 32, 32, 32, 32, 32}));

  // The caller owns the returned record and has to delete it.
  TTempAccount* t = e.LoadAccount();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Bytes(t->name), "acc");
  EXPECT_EQ(Bytes(t->password), "pw");
  EXPECT_EQ(t->adminlevel, 2);
  EXPECT_TRUE(t->blocked);
  EXPECT_EQ(t->player, p);
  TServerPlayer decoded(nullptr, 0);
  decoded.SetProperties(t->proplist);
  EXPECT_EQ(Bytes(decoded.nickname), "Live");
  EXPECT_EQ(testhost::Strings(t->actionflags), std::vector<std::string>{"flag"});
  EXPECT_EQ(testhost::Strings(t->openedchests), std::vector<std::string>{"chest"});
  EXPECT_EQ(testhost::Strings(t->weapons), std::vector<std::string>{"#bow"});
  delete t;
}

TEST_F(AccountRecordTest, OfflineAccountLoadsTheFileOrFallsBack) {
  TServerAccount e;
  e.name = "entry";
  e.password = "pw";
  e.onlyload = true;
  e.adminlevel = 1;
  e.accountfilenumber = 7;

  // The file's fields win, also where they differ from the entry.
  WriteFile("accounts/acc7.txt", "%other" + B({32, 33}) + "x" + B({32, 32, 32, 32, 32, 32, 32}));
  // The flags byte in the file is 32, meaning no flags, so onlyload and adminlevel come back
  // cleared although the entry sets both.
  TTempAccount* t = e.LoadAccount();
  EXPECT_EQ(Bytes(t->name), "other");
  EXPECT_EQ(Bytes(t->proplist), "x");
  EXPECT_FALSE(t->onlyload);
  EXPECT_EQ(t->adminlevel, 0);
  EXPECT_EQ(t->player, nullptr);
  delete t;

  // No file, and a file that does not parse, give the entry's fields.
  for (bool present : {false, true}) {
    if (present) {
      // This text ends after the name, before the flags byte that a parse requires.
      WriteFile("accounts/acc7.txt", "%other");
    } else {
      ASSERT_EQ(remove(Path("accounts/acc7.txt").c_str()), 0);
    }
    t = e.LoadAccount();
    EXPECT_EQ(Bytes(t->name), "entry");
    EXPECT_EQ(Bytes(t->password), "pw");
    EXPECT_TRUE(t->onlyload);
    EXPECT_EQ(t->adminlevel, 1);
    EXPECT_EQ(Bytes(t->proplist), "");
    EXPECT_EQ(t->actionflags->count + t->openedchests->count + t->weapons->count, 0);
    delete t;
  }
}

TEST_F(AccountRecordTest, LargeAccountFileLoadsWhole) {
  TTempAccount big;
  big.name = "big";
  // Each flag takes a length byte and 200 characters, so the file has over 201000 bytes. The
  // changing letter makes a lost or swapped flag visible in the comparison.
  for (int i = 0; i < 1000; i++) big.actionflags->Add(J(std::string(200, 'a' + i % 26)));
  ASSERT_TRUE(SaveAccount(&big, J(Path("accounts/acc3.txt"))));
  ASSERT_GT(ReadFile("accounts/acc3.txt").size(), 64000u);

  TServerAccount e;
  e.name = "big";
  e.accountfilenumber = 3;
  TTempAccount* t = e.LoadAccount();
  EXPECT_EQ(t->actionflags->count, 1000);
  EXPECT_EQ(testhost::Strings(t->actionflags), testhost::Strings(big.actionflags));
  delete t;
}

}  // namespace
