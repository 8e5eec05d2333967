// The head-only reader that stats ranks with must agree with the full
// parser on everything it reads, and touch nothing else.
#include <memory>
#include <string>
#include <vector>

#include "accountstore/accounttext.h"
#include "tests/testhost/testhost.h"

using testhost::Bytes;
using testhost::J;
using testhost::Packed;

namespace {

// name, password, property list, flags (onlyload, admin 2), then a flag,
// a chest and one full weapon entry that the full parser registers.
std::string FullText() {
  const std::string weapon = Packed("Bow") + " " + Packed("sword") + "body";
  return Packed("hero") + Packed("pw") + Packed("props") + std::string(1, 32 + 1 + 4) +
         std::string(1, 33) + Packed("flag") + std::string(1, 33) + Packed("chest") +
         std::string(1, 33) + std::string(1, 32) + std::string(1, 32 + weapon.size()) + weapon;
}

using Record = std::unique_ptr<TTempAccount>;

class AccountHeadTest : public StoreTest {};

TEST_F(AccountHeadTest, NullExactlyWhenTheFullParseIsNullAndSameHead) {
  const std::string full = FullText();
  std::vector<std::string> texts = {"", std::string("\x01\x1f", 2), std::string("\x05", 1) + full};
  // Every cut of the text, so each header field goes missing in turn.
  for (size_t n = 0; n <= full.size(); n++) texts.push_back(full.substr(0, n));
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Record whole(ParseAccountBytes(text.data(), text.size()));
    Record head(ParseAccountHead(text.data(), text.size()));
    ASSERT_EQ(whole == nullptr, head == nullptr);
    if (!head) continue;
    EXPECT_EQ(Bytes(head->name), Bytes(whole->name));
    EXPECT_EQ(Bytes(head->password), Bytes(whole->password));
    EXPECT_EQ(Bytes(head->proplist), Bytes(whole->proplist));
    EXPECT_EQ(head->onlyload, whole->onlyload);
    EXPECT_EQ(head->adminlevel, whole->adminlevel);
    EXPECT_EQ(head->blocked, whole->blocked);
    EXPECT_EQ(head->player, nullptr);
    EXPECT_EQ(head->actionflags->count + head->openedchests->count + head->weapons->count, 0);
  }
}

TEST_F(AccountHeadTest, LeavesTheWeaponsRegistryAlone) {
  testhost::levelfiles = {"sword.gif"};
  const std::string text = FullText();
  Record whole(ParseAccountBytes(text.data(), text.size()));
  ASSERT_EQ(weapons->count, 1);  // the full parse registers the entry
  weapons->Clear();
  Record head(ParseAccountHead(text.data(), text.size()));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(weapons->count, 0);
}

TEST_F(AccountHeadTest, LoadsLikeLoadAccount) {
  TServerAccount e;
  e.name = "entry";
  e.password = "pw";
  e.adminlevel = 3;
  e.accountfilenumber = 4;

  WriteFile("accounts/acc4.txt", FullText());
  Record head(LoadAccountHead(&e));
  EXPECT_EQ(Bytes(head->name), "hero");
  EXPECT_EQ(Bytes(head->proplist), "props");
  EXPECT_TRUE(head->onlyload);
  EXPECT_EQ(head->adminlevel, 2);

  // Missing or broken file: the entry's own fields, as LoadAccount gives.
  for (const bool present : {false, true}) {
    if (present) {
      WriteFile("accounts/acc4.txt", Packed("hero"));
    } else {
      ASSERT_EQ(remove(Path("accounts/acc4.txt").c_str()), 0);
    }
    head.reset(LoadAccountHead(&e));
    EXPECT_EQ(Bytes(head->name), "entry");
    EXPECT_EQ(Bytes(head->password), "pw");
    EXPECT_EQ(head->adminlevel, 3);
    EXPECT_EQ(Bytes(head->proplist), "");
  }

  // A player in the game: the full record built from the player.
  TServerPlayer* p = new TServerPlayer(nullptr, 0);
  ServerFrame->players->Add(p);
  p->actionflags->Add(J("live"));
  e.player = p;
  head.reset(LoadAccountHead(&e));
  EXPECT_EQ(head->player, p);
  EXPECT_EQ(testhost::Strings(head->actionflags), std::vector<std::string>{"live"});
  e.player = nullptr;
}

}  // namespace
