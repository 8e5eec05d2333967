/*
 * Checks the text helpers of stats/player.h with tables of inputs and expected results. Strings go
 * in through J and come back through Bytes, so the results are compared byte by byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/player.h"
#include "tests/testhost/testhost.h"

using testhost::Bytes;
using testhost::J;

namespace {

// Either slash ends a folder and the cut is at the first dot after it: Big.Sword.PNG gives big.
TEST(PlayerHelpers, RemoveExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Swords/Big.Sword.PNG", "big"},
      {"sword1.gif", "sword1"},
      {"NoDot", "nodot"},
      {"a\\B.gif", "b"},
      {".gif", ""},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(RemoveExtension(J(c.first))), c.second) << c.first;
}

// No match or no digits gives -1, but other text after the leading word, as in swordx, gives 0.
TEST(PlayerHelpers, GetGifNumber) {
  struct Case {
    const char* name;
    const char* leading;
    int number;
  };
  const std::vector<Case> cases = {
      {"Sword3.GIF", "sword", 3},  {"sword.gif", "sword", -1}, {"shield12.png", "shield", 12},
      {"head", "head", -1},        {"he.gif", "head", -1},     {"xsword3.gif", "sword", -1},
      {"Sword3.GIF", "Sword", -1},  // the name is lower-cased, the leading text is not
      {"swordx.gif", "sword", 0},  {"7.gif", "", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getGifNumber(J(c.name), J(c.leading)), c.number) << c.name << " " << c.leading;
  }
}

// A carriage return with no newline after it becomes a space.
TEST(PlayerHelpers, RemoveLineEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a \r\nb",
       "a\xba"
       "b"},
      {"one  \ntwo \n\nend ",
       "one\xbatwo\xba\xba"
       "end "},
      {"  \nx", "\xbax"},
      {"\r\r", "  "},
      {"tab\t\n", "tab\t\xba"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(RemoveLineEnds(J(c.first))), c.second) << c.first;
}

TEST(PlayerHelpers, ChestTexts) {
  TServerChest chest;
  chest.x = 10;
  chest.y = 61;
  chest.itemindex = 3;
  chest.signindex = 0;
  // Each number is packed as value + 32: 10 is *, 61 is ], 3 is #, 0 is a space.
  EXPECT_EQ(Bytes(chest.GetClosed()), std::string(" *]# "));
  EXPECT_EQ(Bytes(chest.GetOpened()), std::string("!*]"));
}

}  // namespace
