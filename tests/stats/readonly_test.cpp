// stats runs from cron beside a live server: it only reads the server's
// directory, and it fails loudly instead of publishing an empty page.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/stats/statstest.h"
#include "tests/testhost/treesnapshot.h"

namespace {

class StatsReadOnlyTest : public StatsTest {
 protected:
  std::string Root() const { return testhost::appdir.substr(0, testhost::appdir.size() - 1); }
};

// A list that is there but cannot be read: nothing on standard output,
// one line on standard error, and a failure for cron to see.
TEST_F(StatsReadOnlyTest, UnreadableListPrintsNothingAndFails) {
  AddAccount("old", Kills(1));
  const struct {
    const char* what;
    int (*make)(const char*);
    const char* err;
  } cases[] = {
      {"directory", [](const char* p) { return mkdir(p, 0775); },
       "stats: accountslist.txt: Is a directory\n"},
      {"FIFO without a writer", [](const char* p) { return mkfifo(p, 0664); },
       "stats: accountslist.txt: Not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Path("accountslist.txt").c_str());
    rmdir(Path("accountslist.txt").c_str());
    ASSERT_EQ(c.make(Path("accountslist.txt").c_str()), 0);
    const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
    const statstest::RunResult r = RunStats({});
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
              std::vector<std::string>{});
  }
}

}  // namespace
