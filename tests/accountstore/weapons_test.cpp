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
                    malformed = Entry("bad", "sword", '!'), a2 = Entry("abc", "sword", ' ', "!"),
                    after = Entry("late", "sword");
  WriteFile("weapons.txt", a + "\r\n" + b + "\n" + malformed + "\n" + a2 + "\n\n" + after);
  LoadAccounts();
  EXPECT_EQ(Registry(), (std::vector<std::string>{b, a2}));
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{});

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

// Finding: a host whose LevelFileExists looked in a folder it did not
// have refused every line, and the first save emptied weapons.txt for
// good. A line refused only for its image is the file's, not the host's.
TEST_F(WeaponsTest, LinesWhoseImageTheHostLacksAreSavedBackUnchanged) {
  const std::string a = Entry("abc", "sword", ' ', "//rest"), b = Entry("bow", "bow"),
                    c = Entry("axe", "axe", ' ', std::string("\x01\xff\r", 3));
  const std::string file = a + "\n" + b + "\n" + c;
  WriteFile("weapons.txt", file);
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    testhost::errorlog.clear();
    LoadAccounts();
    EXPECT_EQ(weapons->count, 0);
    EXPECT_EQ(testhost::errorlog,
              std::vector<std::string>{"weapons.txt: 3 lines not loaded: LevelFileExists answered "
                                       "false for the image; kept and saved back unchanged"});
    ASSERT_TRUE(SaveAccounts());
    EXPECT_EQ(ReadFile("weapons.txt"), file);
  }

  // A definition of a kept name takes the place of its line.
  testhost::levelfiles = {"bow.gif"};
  const std::string b2 = Entry("bow", "bow", ' ', "2");
  ASSERT_TRUE(AddWeapon(J(b2)));
  ASSERT_TRUE(SaveAccounts());
  EXPECT_EQ(ReadFile("weapons.txt"), b2 + "\n" + a + "\n" + c);

  testhost::levelfiles = {"sword.gif", "bow.gif", "axe.gif"};
  testhost::errorlog.clear();
  LoadAccounts();
  EXPECT_EQ(Registry(), (std::vector<std::string>{b2, a, c}));
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{});
}

// Kept lines go after the registry's own, one per name as in the registry,
// so the saved file loads as the original once the images are there.
TEST_F(WeaponsTest, KeptLinesLoadAsTheOriginalOnceTheImagesAreThere) {
  const std::string x1 = Entry("x", "sword", ' ', "1"), y1 = Entry("y", "gone", ' ', "1"),
                    y2 = Entry("y", "sword", ' ', "2"), x2 = Entry("x", "gone", ' ', "2"),
                    z1 = Entry("z", "gone", ' ', "1"), z2 = Entry("z", "gone", ' ', "2");
  const std::string original = x1 + "\n" + y1 + "\n" + y2 + "\n" + x2 + "\n" + z1 + "\n" + z2 +
                               "\n\n" + Entry("late", "gone");
  WriteFile("weapons.txt", original);
  testhost::levelfiles = {"sword.gif"};
  LoadAccounts();
  EXPECT_EQ(Registry(), (std::vector<std::string>{x1, y2}));
  ASSERT_EQ(testhost::errorlog.size(), 1u);
  EXPECT_EQ(testhost::errorlog[0].compare(0, 34, "weapons.txt: 4 lines not loaded: L"), 0)
      << testhost::errorlog[0];
  ASSERT_TRUE(SaveAccounts());
  const std::string saved = ReadFile("weapons.txt");
  EXPECT_EQ(saved, x1 + "\n" + y2 + "\n" + x2 + "\n" + z2);

  testhost::levelfiles = {"sword.gif", "gone.gif"};
  WriteFile("weapons.txt", original);
  LoadAccounts();
  const std::vector<std::string> fromoriginal = Registry();
  EXPECT_EQ(fromoriginal, (std::vector<std::string>{y2, x2, z2}));
  WriteFile("weapons.txt", saved);
  LoadAccounts();
  EXPECT_EQ(Registry(), fromoriginal);
}

TEST_F(WeaponsTest, MissingFileLeavesTheRegistryEmpty) {
  testhost::levelfiles = {"sword.gif"};
  ASSERT_TRUE(AddWeapon(J(Entry("abc", "sword"))));
  LoadAccounts();
  EXPECT_EQ(weapons->count, 0);
}

}  // namespace
