// The read-only mode: a load that reads the directory as the writing load
// would, in memory only, and writers that change nothing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"
#include "tests/testhost/treesnapshot.h"

using namespace faultfiles;
using testhost::Bytes;
using testhost::J;

namespace {

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// The registry as a program sees it: each entry's name and file number and
// the record that LoadAccount gives, in its stored form.
std::string Registry() {
  std::string out;
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* e = At(i);
    TTempAccount* record = e->LoadAccount();
    std::string text;
    AppendAccountText(*record, &text);
    delete record;
    out += Bytes(e->name) + " " + Num(e->accountfilenumber) + " " + text + "\n";
  }
  return out;
}

// The mode cannot be left again, so it is opened in a child process; what
// `body` returns comes back. Empty, with a failure, when the child fails.
std::string ReadOnlyChild(const std::function<std::string()>& body) {
  return testhost::InChild([&body]() {
    OpenAccountsReadOnly();
    return body();
  });
}

class ReadOnlyTest : public StoreTest {
 protected:
  void TearDown() override {
    ClearRegistry();
    StoreTest::TearDown();
  }
  std::string Root() const { return testhost::appdir.substr(0, testhost::appdir.size() - 1); }
  void Empty() {
    ClearRegistry();
    ASSERT_TRUE(testsupport::RemoveTree(Root()));
    ASSERT_EQ(mkdir(Root().c_str(), 0775), 0);
    mkdir(Path("accounts").c_str(), 0775);
    mkdir(Path("cgi-bin").c_str(), 0775);
  }
};

const char CLAIMED[] = "accounts.txt.importing";
const char JOURNAL[] = "accounts.txt.imported";

// Every state that starts, kills and failed writes leave the import work
// files in. The read-only load gives the registry and the records that the
// writing load gives on the same directory, and changes nothing.
TEST_F(ReadOnlyTest, LoadGivesWhatTheWritingLoadGives) {
  const std::string base = ListLine("old", "pw", 0, 1) + "\n" + ListLine("older", "pw", 0, 2);
  const std::string saved =
      base + "\n" + ListLine("ann", "pw3", 0, 3) + "\n" + ListLine("bob", "pw4", 0, 4);
  // A line refused for the zero byte in its name (which also makes it the
  // last line), an unparsable one, a taken name, and an empty line that
  // ends the import.
  const std::string claimed = RecordText("ann", 3) + "\n" + RecordText("bob", 4) + "\n" +
                              RecordText(std::string("z\0z", 3), 7);
  const std::string pending =
      RecordText("pend", 6) + "\n#x\n" + RecordText("old", 8) + "\n\n" + RecordText("after", 9);
  const std::string journal = ImportJournal({{3, "ann"}, {4, "bob"}}, "");
  const struct {
    const char* what;
    std::string list;
    std::vector<int> files;  // numbers of the import's own files already written
    std::string journal, claimed, pending;
    bool journaldir, claimeddir, pendingdir;
    int entries;
  } cases[] = {
      {"a pending import", base, {}, "", "", pending, false, false, false, 4},
      {"claimed, no journal", base, {3}, "", claimed, pending, false, false, false, 6},
      {"journal written, list not saved",
       base,
       {3, 4},
       journal,
       claimed,
       pending,
       false,
       false,
       false,
       6},
      {"journal of a saved list", saved, {3, 4}, journal, claimed, pending, false, false, false, 6},
      {"journal of a saved list, a line still to import",
       saved,
       {3, 4},
       ImportJournal({{3, "ann"}, {4, "bob"}}, RecordText("late", 5)),
       claimed,
       pending,
       false,
       false,
       false,
       4},
      {"journal that cannot be read", base, {}, "", claimed, pending, true, false, false, 2},
      {"claimed file that cannot be read", base, {}, "", "", pending, false, true, false, 2},
      {"pending import that is no file", base, {}, "", "", "", false, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Empty();
    WriteFile("accountslist.txt", c.list);
    WriteFile("accounts/acc1.txt", RecordText("old", 1));
    WriteFile("accounts/acc2.txt", RecordText("older", 2));
    for (int n : c.files) {
      WriteFile("accounts/acc" + Num(n) + ".txt", RecordText(n == 3 ? "ann" : "bob", n));
    }
    if (!c.journal.empty()) WriteFile(JOURNAL, c.journal);
    if (!c.claimed.empty()) WriteFile(CLAIMED, c.claimed);
    if (!c.pending.empty()) WriteFile("accounts.txt", c.pending);
    if (c.journaldir) mkdir(Path(JOURNAL).c_str(), 0775);
    if (c.claimeddir) mkdir(Path(CLAIMED).c_str(), 0775);
    if (c.pendingdir) mkdir(Path("accounts.txt").c_str(), 0775);

    const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
    const std::string readonly = ReadOnlyChild([]() {
      LoadAccounts();
      return Registry();
    });
    EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
              std::vector<std::string>{});

    LoadAccounts();
    EXPECT_EQ(accounts->count, c.entries);
    EXPECT_EQ(readonly, Registry());
  }
}

// Every writer refuses, and the requests, the list and the account files
// stay as they are for the server.
TEST_F(ReadOnlyTest, WritersChangeNothing) {
  WriteFile("accountslist.txt", ListLine("ann", "pw1", 0, 1) + "\n" + ListLine("gone", "pw", 0, 2));
  WriteFile("accounts/acc1.txt", RecordText("ann", 1));
  WriteFile("cgi-bin/newaccounts.txt", "bob:pw\n");
  WriteFile("cgi-bin/warpaccounts.txt", "ann:pw1:1\n");
  WriteFile("cgi-bin/names.txt", "ann\ngone");
  ServerFrame->remotecontrols->Add(new TServerPlayer(nullptr, 0));

  const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
  const std::string seen = ReadOnlyChild([]() {
    LoadAccounts();
    std::string out = Registry();
    TTempAccount record;
    FillRecord(&record, "new", 1);
    out += "SaveAccounts " + Num(SaveAccounts()) + "\n";
    out += "SaveAccountNames " + Num(SaveAccountNames()) + "\n";
    out += "SaveAccount " + Num(SaveAccount(&record, AccountFilePath(1))) + "\n";
    out += "SaveAccount new " + Num(SaveAccount(&record, AccountFilePath(3))) + "\n";
    out += "AddTempAccount " + Num(AddTempAccount(&record) != nullptr) + "\n";
    ReadNewAccounts();
    ReadWarpAccounts();
    DeleteOldAccounts();
    out += "messages " + Num(static_cast<long>(testhost::sent.size())) + "\n";
    return out + Registry();
  });
  EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
            std::vector<std::string>{});
  // gone has no file: its record is made from the entry.
  const std::string listed =
      "ann 1 " + RecordText("ann", 1) + "\ngone 2 " + FreshText("gone", "pw") + "\n";
  EXPECT_EQ(seen, listed +
                      "SaveAccounts 0\nSaveAccountNames 0\nSaveAccount 0\nSaveAccount new 0\n"
                      "AddTempAccount 0\nmessages 0\n" +
                      listed);
}

}  // namespace
