// The journal beside the account list: registrations reach it, not the
// list; a start folds it in once; torn tails, stale journals and failed
// appends lose and double nothing.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "accountstore/internal/listjournal.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::ListId;
using accountstore::internal::ListJournal;
using testhost::B;
using testhost::Bytes;
using testhost::J;

namespace {

const char JOURNAL[] = "accountslist.txt.journal";

TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

using Entries = std::vector<std::pair<std::string, int>>;

// A list line of a fresh account.
std::string Fresh(const std::string& name, const std::string& password, int number) {
  return ListLine(name, password, PackAccountFlags(false, 0, false), number);
}

class JournalTest : public StoreTest {
 protected:
  void TearDown() override {
    ClearRegistry();
    StoreTest::TearDown();
  }

  // Three listed accounts with their files, loaded.
  void Start() {
    list_.clear();
    for (int i = 1; i <= 3; i++) {
      WriteFile("accounts/acc" + Num(i) + ".txt", FreshText("old" + Num(i), "pw"));
      if (i > 1) list_.push_back('\n');
      list_ += Fresh("old" + Num(i), "pw", i);
    }
    WriteFile("accountslist.txt", list_);
    Restart();
  }

  void Register(const std::string& lines) {
    WriteFile("cgi-bin/newaccounts.txt", lines);
    ASSERT_TRUE(testhost::ImportAll());
  }

  // Name and file number of every entry.
  Entries Listed() const {
    Entries out;
    for (int i = 0; i < accounts->count; i++) {
      if (At(i)) out.push_back({Bytes(At(i)->name), At(i)->accountfilenumber});
    }
    return out;
  }

  std::string AccountFile(int number) const {
    return ReadFile("accounts/acc" + Num(number) + ".txt");
  }

  std::string list_;
};

TEST_F(JournalTest, RegistrationsGoToTheJournalAndAStartFoldsThemIntoTheList) {
  Start();
  Register("ann:1\nbob:2\n");
  Register("cat:3\n");
  // The list is as it was; the journal names it and holds one record each.
  EXPECT_EQ(ReadFile("accountslist.txt"), list_);
  const std::string lineann = Fresh("ann", "1", 4), linebob = Fresh("bob", "2", 5),
                    linecat = Fresh("cat", "3", 6);
  EXPECT_EQ(ReadFile(JOURNAL), JournalHead(list_) + JournalRecord('A', lineann) +
                                   JournalRecord('A', linebob) + JournalRecord('A', linecat));
  EXPECT_EQ(AccountFile(4), FreshText("ann", "1"));

  // A reader beside the server sees them and writes nothing.
  const std::string seen = testhost::InChild([]() {
    ClearRegistry();
    OpenAccountsReadOnly();
    LoadAccounts();
    std::string names;
    for (int i = 0; i < accounts->count; i++) names += Bytes(At(i)->name) + " ";
    return names;
  });
  EXPECT_EQ(seen, "old1 old2 old3 ann bob cat ");
  EXPECT_TRUE(Exists(JOURNAL));

  // The next start writes one list with them and removes the journal, so
  // that an older program never meets one.
  Restart();
  EXPECT_EQ(Listed(),
            (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}, {"bob", 5}, {"cat", 6}}));
  EXPECT_EQ(ReadFile("accountslist.txt"), list_ + "\n" + lineann + "\n" + linebob + "\n" + linecat);
  EXPECT_FALSE(Exists(JOURNAL));
}

TEST_F(JournalTest, SaveAccountsReplacesTheJournalEvenWhenWeaponsCannotBeSaved) {
  Start();
  Register("ann:1\n");
  ASSERT_TRUE(Exists(JOURNAL));
  // weapons.txt cannot be replaced while a directory has its name.
  ASSERT_EQ(mkdir(Path("weapons.txt").c_str(), 0775), 0);
  EXPECT_FALSE(SaveAccounts());
  EXPECT_EQ(ReadFile("accountslist.txt"), list_ + "\n" + Fresh("ann", "1", 4));
  EXPECT_FALSE(Exists(JOURNAL));
  // The next registration starts a journal on the new list.
  Register("bob:2\n");
  EXPECT_EQ(ReadFile(JOURNAL),
            JournalHead(ReadFile("accountslist.txt")) + JournalRecord('A', Fresh("bob", "2", 5)));
  Restart();
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}, {"bob", 5}}));
}

// What a start finds after a crash: tails cut anywhere, zero-filled, or
// records that do not hold; a journal left behind by a crash after the
// list that took its entries was saved.
TEST_F(JournalTest, AStartAppliesTheWholeRecordsOfAJournalThatExtendsTheList) {
  const std::string ann = JournalRecord('A', Fresh("ann", "1", 4));
  const std::string bob = JournalRecord('A', Fresh("bob", "2", 5));
  std::string badcrc = bob;
  badcrc[9] ^= 1;
  const struct {
    const char* what;
    std::string tail;  // after the head and ann's record
    Entries added;
  } cases[] = {
      {"whole", bob, {{"ann", 4}, {"bob", 5}}},
      {"torn in the frame", bob.substr(0, 5), {{"ann", 4}}},
      {"torn in the line", bob.substr(0, bob.size() - 2), {{"ann", 4}}},
      {"zero-filled", std::string(64, '\0'), {{"ann", 4}}},
      {"checksum does not hold", badcrc + bob, {{"ann", 4}}},
      {"length beyond any record", B({0xff, 0xff, 0, 0}) + bob, {{"ann", 4}}},
      {"unknown kind", JournalRecord('Z', "x") + bob, {{"ann", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRegistry();
    EmptyDir("accounts");
    Start();
    for (int n : {4, 5}) WriteFile("accounts/acc" + Num(n) + ".txt", FreshText("x", "y"));
    WriteFile(JOURNAL, JournalHead(list_) + ann + c.tail);
    Restart();
    Entries expected = {{"old1", 1}, {"old2", 2}, {"old3", 3}};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Listed(), expected);
    EXPECT_FALSE(Exists(JOURNAL));
    Restart();
    EXPECT_EQ(Listed(), expected) << "applied twice";
  }

  // Stale: the list it names was replaced by one that holds its entries.
  ClearRegistry();
  Start();
  const std::string old = list_;
  const std::string folded = old + "\n" + Fresh("ann", "1", 4);
  WriteFile("accountslist.txt", folded);
  WriteFile(JOURNAL, JournalHead(old) + ann);
  Restart();
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}}));
  EXPECT_FALSE(Exists(JOURNAL));
}

// A torn tail that a load could not fold away (the list cannot be saved)
// is cut off before the next record goes on.
TEST_F(JournalTest, AnAppendCutsATornTailBackFirst) {
  const std::string path = Path(JOURNAL);
  const ListId list = ListId::Of("some list");
  ListJournal journal;
  journal.Start(path, list);
  ASSERT_TRUE(journal.Append({"one"}));
  const std::string whole = ReadFile(JOURNAL);
  WriteFile(JOURNAL, whole + JournalRecord('A', "torn").substr(0, 7));
  std::vector<std::string> lines;
  ASSERT_EQ(journal.Load(path, list, true, &lines), ListJournal::Found::kApplies);
  EXPECT_EQ(lines, (std::vector<std::string>{"one"}));
  ASSERT_TRUE(journal.Append({"two", "three"}));
  EXPECT_EQ(ReadFile(JOURNAL), whole + JournalRecord('A', "two") + JournalRecord('A', "three"));
  lines.clear();
  EXPECT_EQ(journal.Load(path, ListId::Of("another list"), false, &lines),
            ListJournal::Found::kStale);
  EXPECT_TRUE(lines.empty());
}

// Dropping the last entry and registering before the list is saved: the
// dropped entry's number is still in the list on disk, so a crash then
// must not leave two entries on one account file.
TEST_F(JournalTest, ANumberTheSavedListHoldsIsNotGivenOut) {
  Start();
  unlink(Path("accounts/acc3.txt").c_str());
  DeleteOldAccounts();
  ASSERT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}}));
  Register("new:1\n");
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"new", 4}}));
  // The crash: no list save. The start finds old3 on 3 and new on 4.
  Restart();
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"new", 4}}));
  EXPECT_EQ(AccountFile(4), FreshText("new", "1"));

  // Once a list without it is saved, the number is free again.
  DeleteOldAccounts();
  ASSERT_TRUE(SaveAccounts());
  TServerAccount* last = At(accounts->count - 1);
  delete last;
  accounts->Delete(accounts->count - 1);
  unlink(Path("accounts/acc4.txt").c_str());
  ASSERT_TRUE(SaveAccounts());
  Register("later:2\n");
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"later", 3}}));
}

// A journal record that cannot be written whole is cut back, its entry
// and account file go, and the request stays for a later call.
TEST_F(JournalTest, ARecordThatCannotBeWrittenKeepsTheRequest) {
  Start();
  Register("ann:1\n");
  const std::string before = ReadFile(JOURNAL);
  const std::string outcome = testhost::InChild([&]() {
    // Account files are small enough; the record would pass the limit.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {before.size() + 5, before.size() + 5};
    setrlimit(RLIMIT_FSIZE, &limit);
    WriteFile("cgi-bin/newaccounts.txt", "bob:2\n");
    for (int i = 0; i < 5; i++) ReadNewAccounts();
    return Num(accounts->count) + (Exists("accounts/acc5.txt") ? " file" : " nofile");
  });
  EXPECT_EQ(outcome, "4 nofile");
  EXPECT_EQ(ReadFile(JOURNAL), before);
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt") || Exists("cgi-bin/newaccounts.txt.claimed"));

  Restart();
  ASSERT_TRUE(testhost::ImportAll());
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}, {"bob", 5}}));
  Restart();
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}, {"bob", 5}}));
}

}  // namespace
