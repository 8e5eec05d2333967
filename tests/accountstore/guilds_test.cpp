/*
 * Checks who counts as a member of a guild and when two nicknames carry the same guild tag. The
 * membership tests look up a guild, nickname and account in guild files that the fixture writes
 * afresh before each test. The tag test needs no files, as it compares two nicknames directly.
 */
#include <sys/stat.h>

#include <string>

#include "tests/testhost/testhost.h"

using testhost::J;

namespace {

class GuildTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A space in the guild name becomes an underscore in the file name, so Dark Knights and
    // Dark_Knights both lead here.
    WriteFile("guilds/guildDark_Knights.txt",
              "acc:Bob\nacc:Big%20Bad Wolf\nacc2:Big%20Bad%20Wolf\nwin:Crlf\r\n"
              "pct:%20lead\n\nlate:Ghost\n");
    // Two spaces as the guild name lead to this file. It has no final line break, so its last line
    // must count without one.
    WriteFile("guilds/guild__.txt", "sp:Ace");
    // Reachable only by a name with a "/" in it.
    mkdir(Path("guilds/guildsub").c_str(), 0775);
    WriteFile("guilds/guildsub/x.txt", "acc:Bob\n");
  }
};

TEST_F(GuildTest, VerifyGuildNameFindsExactMemberLines) {
  struct Case {
    const char* guild;
    const char* nick;
    const char* account;
    bool member;
  };
  const Case cases[] = {
      {"Dark Knights", "Bob", "acc", true},
      {"Dark_Knights", "Bob", "acc", true},
      {"Dark Knights", "bob", "acc", false},
      {"Dark Knights", "Bob", "Acc", false},
      {"dark knights", "Bob", "acc", false},
      {"Dark Knights", "Big Bad Wolf", "acc", true},
      // Only the first %20 of a line stands for a space.
      {"Dark Knights", "Big Bad%20Wolf", "acc2", true},
      {"Dark Knights", "Big Bad Wolf", "acc2", false},
      {"Dark Knights", " lead", "pct", true},
      {"Dark Knights", "Crlf", "win", true},
      // Lines after the first empty line are not members.
      {"Dark Knights", "Ghost", "late", false},
      {"  ", "Ace", "sp", true},
      {" ", "Ace", "sp", false},
      {"", "Bob", "acc", false},
      {"sub/x", "Bob", "acc", false},
      {"Nobody", "Bob", "acc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyGuildName(J(c.guild), J(c.nick), J(c.account)), c.member)
        << "'" << c.guild << "' '" << c.account << ":" << c.nick << "'";
  }
}

TEST_F(GuildTest, VerifyGuildNameLeavesTheCallersNameAndReadsLargeFiles) {
  JString guild("Dark Knights");
  EXPECT_TRUE(VerifyGuildName(guild, J("Bob"), J("acc")));
  EXPECT_EQ(testhost::Bytes(guild), "Dark Knights");

  std::string big;
  while (big.size() < 70000) big += "filler:member" + std::to_string(big.size()) + "\n";
  // The member sought is the last line, behind at least 70000 bytes, so a read that stopped early
  // would miss it.
  WriteFile("guilds/guildBig.txt", big + "last:One\n");
  EXPECT_TRUE(VerifyGuildName(J("Big"), J("One"), J("last")));
}

TEST(GuildTagTest, InSameGuildComparesTrimmedTags) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The first closed pair of brackets gives the tag: Bob (Red) (Blue) is in Red. Outer spaces are
  // trimmed but tabs are not, and an empty tag matches nothing.
  const Case cases[] = {
      {"Bob (Knights)", "Ann ( Knights )", true},
      {"Bob (Knights)", "Ann (knights)", false},
      {"Bob (Knights", "Ann (Knights)", false},
      {"Bob", "Ann", false},
      {"Bob ()", "Ann ()", false},
      {"Bob (  )", "Ann (  )", false},
      {"Bob (Red) (Blue)", "Ann (Red)", true},
      {"Bob (Red) (Blue)", "Ann (Blue)", false},
      {"Bob (Dark Knights)", "Ann(Dark Knights)x", true},
      {"Bob (Dark  Knights)", "Ann (Dark Knights)", false},
      {"Bob (\tKnights)", "Ann (Knights)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InSameGuild(J(c.a), J(c.b)), c.same) << "'" << c.a << "' '" << c.b << "'";
    // The answer must not depend on the order of the two nicknames.
    EXPECT_EQ(InSameGuild(J(c.b), J(c.a)), c.same) << "'" << c.b << "' '" << c.a << "'";
  }
}

}  // namespace
