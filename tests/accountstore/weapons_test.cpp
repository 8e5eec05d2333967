#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/testhost/testhost.h"

using testhost::Bytes;
using testhost::J;

namespace {

// A weapon entry: packed name, type, packed image name, then the rest.
std::string Entry(const std::string& name, const std::string& image, char type = ' ',
                  const std::string& rest = "") {
  return std::string(1, static_cast<char>(32 + name.size())) + name + type +
         static_cast<char>(32 + image.size()) + image + rest;
}

std::vector<std::string> Registry() { return testhost::Strings(weapons); }

class WeaponsTest : public StoreTest {};

TEST(WeaponName, ReadsTheNameOrNoName) {
  const struct {
    std::string entry, name;
  } cases[] = {
      {"#abc", "abc"},                 // name only
      {"#ab", "(noname)"},             // shorter than promised
      {Entry("abc", "sword"), "abc"},  // complete entry
      {"", "(noname)"},                // empty
      {" abc", "(noname)"},            // length 0
      {"\x1f"
       "abc",
       "(noname)"},                                       // below the space
      {std::string("#a\0c", 4), std::string("a\0c", 3)},  // zero byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(GetWeaponName(J(c.entry))), c.name) << c.entry;
}

TEST_F(WeaponsTest, GifCheckAsksOnlyForWellFormedEntries) {
  const std::string hundred(100, 'h'), hundredone(101, 'h');
  testhost::levelfiles = {"sword.gif", "swo.gif",        "x.gif",
                          ".gif",      hundred + ".gif", hundredone + ".gif"};
  const struct {
    std::string entry;
    bool exists;
  } cases[] = {
      {Entry("abc", "sword"), true},
      {Entry("abc", "sword", '!'), false},               // type 1
      {Entry("abc", "sword", ' ', "more bytes"), true},  // rest is not read
      {"#abc %swo", true},                               // image cut at the end: swo.gif
      {"#abc  ", false},                                 // image length 0
      {Entry("abc", hundredone), false},                 // image length 101
      {Entry("abc", hundred), true},                     // image length 100
      {Entry("abc", "x"), true},                         // image length 1
      {Entry("abc", "shield"), false},                   // host has no shield.gif
      {"#abc", false},                                   // nothing after the name
      {"#abc ", false},                                  // tail of one byte
      {" " + Entry("abc", "sword").substr(1), false},    // name length 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WeaponGifExists(J(c.entry)), c.exists) << c.entry;
    EXPECT_EQ(AddWeapon(J(c.entry)), c.exists) << c.entry;
  }
}

TEST_F(WeaponsTest, RedefinitionReplacesAndMovesToTheEnd) {
  testhost::levelfiles = {"sword.gif"};
  const std::string a1 = Entry("abc", "sword", ' ', "1"), b = Entry("bow", "sword"),
                    upper = Entry("ABC", "sword"), a2 = Entry("abc", "sword", ' ', "2");
  for (const std::string& e : {a1, b, upper, a2}) ASSERT_TRUE(AddWeapon(J(e)));
  EXPECT_EQ(Registry(), (std::vector<std::string>{b, upper, a2}));

  EXPECT_FALSE(AddWeapon(J(Entry("bow", "shield"))));
  EXPECT_EQ(Registry(), (std::vector<std::string>{b, upper, a2}));

  // Re-adding an element of the registry itself.
  ASSERT_TRUE(AddWeapon(*weapons->at(0)));
  EXPECT_EQ(Registry(), (std::vector<std::string>{upper, a2, b}));
}

TEST_F(WeaponsTest, LoadStopsAtTheFirstEmptyLineAndSaveWritesWhatLoaded) {
  testhost::levelfiles = {"sword.gif"};
  const std::string a = Entry("abc", "sword"), b = Entry("bow", "sword"),
                    refused = Entry("axe", "axe"), a2 = Entry("abc", "sword", ' ', "!"),
                    after = Entry("late", "sword");
  WriteFile("weapons.txt", a + "\r\n" + b + "\n" + refused + "\n" + a2 + "\n\n" + after);
  LoadAccounts();
  EXPECT_EQ(Registry(), (std::vector<std::string>{b, a2}));

  const mode_t old = umask(022);
  const bool saved = SaveAccounts();
  umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ReadFile("weapons.txt"), b + "\n" + a2);
  struct stat st;
  ASSERT_EQ(stat(Path("weapons.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  weapons->Clear();
  ASSERT_TRUE(SaveAccounts());
  EXPECT_TRUE(Exists("weapons.txt"));
  EXPECT_EQ(ReadFile("weapons.txt"), "");
}

TEST_F(WeaponsTest, MissingFileLeavesTheRegistryEmpty) {
  testhost::levelfiles = {"sword.gif"};
  ASSERT_TRUE(AddWeapon(J(Entry("abc", "sword"))));
  LoadAccounts();
  EXPECT_EQ(weapons->count, 0);
}

}  // namespace
