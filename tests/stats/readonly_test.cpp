// stats runs from cron beside a live server: it only reads the server's
// directory, and it fails loudly instead of publishing an empty page.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/accountstore/faultfiles.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/stats/statstest.h"
#include "tests/testhost/treesnapshot.h"

using statstest::Page;

namespace {

class StatsReadOnlyTest : public StatsTest {
 protected:
  // An account text whose player has `kills`.
  static std::string ImportLine(const std::string& name, int kills) {
    TTempAccount record;
    ShapeRecord(&record, name, Kills(kills));
    return faultfiles::AccountText(record);
  }

  std::string Root() const { return testhost::appdir.substr(0, testhost::appdir.size() - 1); }

  // Two runs print `page`, and the tree is as it was before them.
  void ExpectReadOnlyPage(const std::string& page) {
    const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
    EXPECT_EQ(PageOf({}), page);
    EXPECT_EQ(PageOf({}), page);
    EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
              std::vector<std::string>{});
  }
};

// A start killed after the journal, before the list save, and a new
// import dropped since: both imports are ranked and every file stays.
TEST_F(StatsReadOnlyTest, UnfinishedImportsAreRankedAndNothingChanges) {
  AddAccount("old", Kills(1));
  Save();
  WriteFile("accounts.txt.importing", ImportLine("claimed1", 5) + "\n" + ImportLine("claimed2", 9));
  WriteFile("accounts.txt.imported",
            faultfiles::ImportJournal({{2, "claimed1"}, {3, "claimed2"}}, ""));
  WriteFile("accounts/acc2.txt", ImportLine("claimed1", 5));
  WriteFile("accounts.txt", ImportLine("pending", 7) + "\n");
  ExpectReadOnlyPage(
      Page("Kills", {{"claimed2", "9"}, {"pending", "7"}, {"claimed1", "5"}, {"old", "1"}}));
}

// Killed after the list save: the claimed lines are in the list already
// and are ranked once; the import dropped since is ranked too.
TEST_F(StatsReadOnlyTest, ImportsInTheListAreRankedOnce) {
  AddAccount("old", Kills(1));
  const std::string claimed = ImportLine("claimed", 5);
  TTempAccount* record = ParseAccount(testhost::J(claimed));
  ASSERT_NE(record, nullptr);
  const TServerAccount* entry = AddTempAccount(record);
  delete record;
  ASSERT_NE(entry, nullptr);
  Save();
  WriteFile("accounts.txt.importing", claimed);
  WriteFile("accounts.txt.imported",
            faultfiles::ImportJournal({{entry->accountfilenumber, "claimed"}}, ""));
  WriteFile("accounts.txt", ImportLine("pending", 7));
  ExpectReadOnlyPage(Page("Kills", {{"pending", "7"}, {"claimed", "5"}, {"old", "1"}}));
}

// The list's journal drops one entry and renames another (its account
// file saved under the new name): the page ranks the list as a start
// would leave it, and nothing changes.
TEST_F(StatsReadOnlyTest, TheJournalsDropsAndChangesAreRanked) {
  AddAccount("old", Kills(1));
  const std::string gone = faultfiles::ListLineOf(*AddAccount("gone", Kills(5)));
  TServerAccount* renamed = AddAccount("was", Kills(3));
  const std::string was = faultfiles::ListLineOf(*renamed);
  Save();
  renamed->name = testhost::J("now");
  WriteFile("accounts/acc" + std::to_string(renamed->accountfilenumber) + ".txt",
            ImportLine("now", 3));
  WriteFile("accountslist.txt.journal",
            faultfiles::JournalHead(ReadFile("accountslist.txt")) +
                faultfiles::JournalRecord('D', gone) +
                faultfiles::JournalRecord('C', was + faultfiles::ListLineOf(*renamed)));
  ExpectReadOnlyPage(Page("Kills", {{"now", "3"}, {"old", "1"}}));
}

// A list or journal that is there but cannot be read: nothing on standard
// output, one line on standard error that names the file at fault, and a
// failure for cron to see.
TEST_F(StatsReadOnlyTest, UnreadableListPrintsNothingAndFails) {
  AddAccount("old", Kills(1));
  const struct {
    const char* what;
    const char* file;
    int (*make)(const char*);
    const char* err;
  } cases[] = {
      {"directory", "accountslist.txt", [](const char* p) { return mkdir(p, 0775); },
       "stats: accountslist.txt: Is a directory\n"},
      {"FIFO without a writer", "accountslist.txt", [](const char* p) { return mkfifo(p, 0664); },
       "stats: accountslist.txt: Not a regular file\n"},
      {"journal a FIFO", "accountslist.txt.journal", [](const char* p) { return mkfifo(p, 0660); },
       "stats: accountslist.txt.journal: Not a regular file\n"},
      {"journal a symlink", "accountslist.txt.journal",
       [](const char* p) { return symlink("accountslist.txt", p); },
       "stats: accountslist.txt.journal: Not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"accountslist.txt", "accountslist.txt.journal"}) {
      unlink(Path(f).c_str());
      rmdir(Path(f).c_str());
    }
    Save();
    if (std::string(c.file) == "accountslist.txt") unlink(Path(c.file).c_str());
    ASSERT_EQ(c.make(Path(c.file).c_str()), 0);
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

// A journal of any size costs stats no more than one piece of it: in
// 512 MB of address space, a sparse giant that is refused unread and a
// larger journal than that memory holds both give the list's page. Should memory run out anyway,
// the run fails as any failure does, with a message, never with a crash.
TEST_F(StatsReadOnlyTest, InLittleMemoryJournalsOfAnySizeAreReadInPieces) {
  SKIP_UNDER_SANITIZER();
  AddAccount("old", Kills(3));
  Save();
  const std::string page = Page("Kills", {{"old", "3"}});
  const auto limited = [this](const std::string& kb) {
    return statstest::Run({"/bin/sh", "-c", "ulimit -v " + kb + " && exec \"$0\"", STATS_BINARY},
                          testhost::appdir, scratch_, {});
  };
  for (const off_t size : {off_t{4} << 30, off_t{640} << 20}) {
    SCOPED_TRACE(size);
    WriteFile("accountslist.txt.journal", "");
    ASSERT_EQ(truncate(Path("accountslist.txt.journal").c_str(), size), 0);
    const statstest::RunResult r = limited("524288");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, page);
    struct stat st;
    ASSERT_EQ(stat(Path("accountslist.txt.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
  }
  unlink(Path("accountslist.txt.journal").c_str());

  // Some 300,000 entries, with the threads that read them, do not fit in
  // 24 MB.
  std::string list;
  for (int i = 0; i < 300000; i++) {
    if (i > 0) list += "\n";
    list += faultfiles::ListLine("n" + std::to_string(i), "pw", 0, i + 10);
  }
  WriteFile("accountslist.txt", list);
  const statstest::RunResult r = limited("24576");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stats: out of memory\n");
  // Wherever it runs out, threads that cannot be had among it.
  for (int mb = 16; mb <= 64; mb += 4) {
    SCOPED_TRACE(mb);
    const statstest::RunResult at = limited(std::to_string(mb * 1024));
    if (at.status == 0) {
      EXPECT_EQ(at.err, "");
    } else {
      EXPECT_EQ(at.status, 1);
      EXPECT_EQ(at.err, "stats: out of memory\n");
    }
  }
}

}  // namespace
