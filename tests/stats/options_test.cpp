// The command line: help, version, usage errors, and the statistic matched
// as it always was alongside the options.
#include "accountstore/version.h"
#include "tests/stats/statstest.h"

using statstest::Page;

namespace {

TEST_F(StatsTest, HelpAndVersionGoToStandardOutput) {
  const statstest::RunResult help = RunStats({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.compare(0, 34, "usage: stats [options] [statistic]"), 0) << help.out;
  for (const char* option : {"-o FILE", "--all DIR", "--dir DIR", "--jobs N", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  for (const char* name : statstest::kNames) {
    EXPECT_NE(help.out.find(std::string(" ") + name), std::string::npos) << name;
  }
  // Help wins wherever it stands, and nothing is loaded for it.
  EXPECT_EQ(RunStats({"Kills", "--help"}).out, help.out);

  // The range --jobs takes is the one it is held to.
  EXPECT_NE(help.out.find("1 to 64"), std::string::npos) << help.out;
}

// Each program names itself and gives the package's version, the one
// CMake configured.
TEST_F(StatsTest, EveryProgramHasHelpAndThePackagesVersion) {
  struct Program {
    std::string binary, name, version;
  };
  const std::string v = ACCOUNTSTORE_VERSION;
  for (const Program& p : {Program{STATS_BINARY, "stats", "stats " + v + "\n"},
                           Program{STATS_ACCOUNTNAME_BINARY, "stats-accountname",
                                   "stats-accountname " + v + " (account names)\n"},
                           Program{MAKESERVER_BINARY, "makeserver", "makeserver " + v + "\n"},
                           Program{GAMELOOP_BINARY, "gameloop", "gameloop " + v + "\n"}}) {
    SCOPED_TRACE(p.name);
    const statstest::RunResult version = RunStats({"--version"}, p.binary);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, p.version);
    EXPECT_EQ(version.err, "");
    const statstest::RunResult help = RunStats({"--help"}, p.binary);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: " + p.name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  }
  // A usage error still goes to standard error with status 2.
  const statstest::RunResult wrong = RunStats({"--nothing"}, MAKESERVER_BINARY);
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err.rfind("usage: makeserver ", 0), 0u) << wrong.err;
}

TEST_F(StatsTest, UsageErrorsExitTwoWithUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"},
      {"--kills"},
      {"-"},
      {"Kills", "--verbose"},
      {"-o"},
      {"-o", ""},
      {"--dir"},
      {"--all="},
      {"--jobs", "0"},
      {"--jobs", "65"},
      {"--jobs", "two"},
      {"--jobs=-1"},
      {"-o", "a.html", "--all", "pages"},
      {"--all", "pages", "Kills"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const statstest::RunResult r = RunStats(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: stats"), std::string::npos) << r.err;
  }
}

// Options take nothing away from how a statistic is named.
TEST_F(StatsTest, StatisticMatchedAsBeforeAmongOptions) {
  AddAccount("a", [](TServerPlayer* p) {
    p->kills = 1;
    p->deaths = 9;
  });
  Save();
  const std::string deaths = Page("Deaths", {{"a", "9"}});
  EXPECT_EQ(PageOf({"--jobs", "2", "deaths"}), deaths);
  EXPECT_EQ(PageOf({"DEATHS", "--jobs=3"}), deaths);
  EXPECT_EQ(PageOf({"--dir", testhost::appdir, "Deaths", "Kills"}), deaths);
  EXPECT_EQ(PageOf({"--jobs", "1", "nothing"}), Page("Kills", {{"a", "1"}}));
}

}  // namespace
