// The command line: help, version, usage errors, and the statistic matched
// as it always was alongside the options.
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

  const statstest::RunResult version = RunStats({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.compare(0, 6, "stats "), 0) << version.out;
  EXPECT_EQ(version.out.find("account names"), std::string::npos);
  const statstest::RunResult other = RunStats({"--version"}, STATS_ACCOUNTNAME_BINARY);
  EXPECT_NE(other.out.find("(account names)"), std::string::npos) << other.out;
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
