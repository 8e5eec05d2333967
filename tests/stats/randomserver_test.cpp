// Seeded synthetic servers, some of their account files damaged: every way
// of making the pages gives the same bytes, both builds, and the server's
// directory is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "accountstore/accounttext.h"
#include "tests/stats/statstest.h"
#include "tests/testhost/treesnapshot.h"

namespace {

class RandomServerTest : public StatsTest, public ::testing::WithParamInterface<int> {
 protected:
  // Missing, cut, preceded by line ends, or a sparse giant: what a server
  // that crashed or an operator's copy can leave.
  void Damage(const std::string& dir, int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> percent(0, 99);
    const int count = 400;
    for (int n = 1; n <= count; n++) {
      const std::string file = dir + "/accounts/acc" + std::to_string(n) + ".txt";
      const int roll = percent(rng);
      if (roll < 5) {
        ASSERT_EQ(unlink(file.c_str()), 0);
      } else if (roll < 8) {
        ASSERT_EQ(truncate(file.c_str(), percent(rng) % 24), 0);
      } else if (roll < 10) {
        const std::string text = statstest::Slurp(file);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "\r\n" << text;
      } else if (roll < 11) {
        ASSERT_EQ(truncate(file.c_str(), 64LL << 20), 0);
      }
    }
  }

  // The Kills page as the store's own load path gives it, in this process.
  std::string ReferenceKills(const std::string& dir) {
    const std::string saved = testhost::appdir;
    testhost::appdir = dir + "/";
    LoadAccounts();
    struct Ranked {
      int kills;
      std::string name;
    };
    std::vector<Ranked> ranked;
    for (int i = 0; i < accounts->count; i++) {
      TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
      if (e->onlyload || testhost::Bytes(e->name) == "super") continue;
      TTempAccount* record = LoadAccountHead(e);
      TServerPlayer player;
      player.SetProperties(record->proplist);
      ranked.push_back(
          {player.kills,
           testhost::Bytes(player.nickname.length() > 0 ? player.nickname : record->name)});
      delete record;
    }
    for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
    accounts->Clear();
    weapons->Clear();
    testhost::appdir = saved;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.kills > b.kills; });
    std::vector<statstest::Row> rows;
    for (size_t i = 0; i < ranked.size() && i < 50; i++) {
      rows.push_back({ranked[i].name, std::to_string(ranked[i].kills)});
    }
    return statstest::Page("Kills", rows);
  }
};

TEST_P(RandomServerTest, EveryWayGivesTheSamePagesAndTheServerStaysAsItWas) {
  const int seed = GetParam();
  const std::string server = MakeServer(400, seed);
  Damage(server, seed);
  const statstest::Where where{server, -1};
  EXPECT_EQ(RunStatsIn(where, {}).out, ReferenceKills(server));

  // A bulk import waiting for the server's next start is ranked, and left.
  std::string bulk;
  for (int i = 0; i < 3; i++) {
    TTempAccount record;
    ShapeRecord(&record, "newcomer" + std::to_string(i), Kills(100000 * (i + 1)));
    ASSERT_TRUE(AppendAccountText(record, &bulk));
    bulk += "\n";
  }
  std::ofstream(server + "/accounts.txt", std::ios::binary) << bulk;
  const std::string site = server + "/www";  // a web folder inside the server's
  ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
  const testhost::TreeSnapshot before = testhost::SnapshotTree(server);

  for (const char* binary : {STATS_BINARY, STATS_ACCOUNTNAME_BINARY}) {
    SCOPED_TRACE(binary);
    const statstest::RunResult all = RunStatsIn(where, {"--all", "www"}, binary);
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* name : statstest::kNames) {
      SCOPED_TRACE(name);
      const statstest::RunResult single = RunStatsIn(where, {name}, binary);
      EXPECT_EQ(single.status, 0) << single.err;
      EXPECT_EQ(single.err, "");
      EXPECT_EQ(statstest::Slurp(site + "/" + name + ".html"), single.out);
    }
    EXPECT_NE(statstest::Slurp(site + "/Kills.html").find(">newcomer2<"), std::string::npos);
    const std::string one = RunStatsIn(where, {"--jobs", "1", "Onlinetime"}, binary).out;
    EXPECT_EQ(RunStatsIn(where, {"--jobs", "8", "Onlinetime"}, binary).out, one);
    EXPECT_EQ(RunStatsIn(where, {"--jobs=3", "-o", "www/time.html", "Onlinetime"}, binary).status,
              0);
    EXPECT_EQ(statstest::Slurp(site + "/time.html"), one);
  }

  // Nothing changed but the named page files and the folder they are in.
  std::vector<std::string> expected = {"changed www"};
  for (const char* name : statstest::kNames)
    expected.push_back("new www/" + std::string(name) + ".html");
  expected.push_back("new www/index.html");
  expected.push_back("new www/time.html");
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(server)), expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomServerTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
