// The journal beside the account list: registrations reach it, not the
// list; a start folds it in once; torn tails, stale journals and failed
// appends lose and double nothing.
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accountstore/internal/listjournal.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::JOURNAL_RESYNC_CRC_BYTES;
using accountstore::internal::JournalScan;
using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::LIST_JOURNAL_LIMIT;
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

  // No registry, no account file and no journal, kept or not.
  void Clean() {
    ClearRegistry();
    EmptyDir("accounts");
    for (const std::string& name : Names()) {
      if (name.compare(0, strlen(JOURNAL), JOURNAL) == 0) unlink(Path(name).c_str());
    }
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

  // Names of the journals kept aside, in order.
  std::vector<std::string> KeptJournals() const {
    std::vector<std::string> out;
    for (const std::string& name : Names()) {
      if (name.compare(0, strlen(LIST_JOURNAL_KEPT_PREFIX), LIST_JOURNAL_KEPT_PREFIX) == 0) {
        out.push_back(name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each file of the directory and of accounts/ by what a change moves:
  // inode, size, mode and times, and the bytes of the small ones.
  std::string Seen() const {
    std::string out;
    for (const char* rel : {"", "accounts/", "cgi-bin/"}) {
      struct stat dirst;
      if (lstat(Path(rel).c_str(), &dirst) == 0) out += Num(dirst.st_mtim.tv_nsec) + "\n";
      for (const std::string& name : Names(rel)) {
        struct stat st;
        if (lstat(Path(rel + name).c_str(), &st) != 0) continue;
        out += rel + name + " " + Num(static_cast<long>(st.st_ino)) + " " + Num(st.st_size) + " " +
               Num(st.st_mode) + " " + Num(st.st_mtim.tv_nsec) + " " + Num(st.st_ctim.tv_nsec) +
               "\n";
        if (S_ISREG(st.st_mode) && st.st_size < 65536) out += ReadFile(rel + name) + "\n";
      }
    }
    return out;
  }

  static std::string Show(const Entries& entries) {
    std::string out;
    for (const auto& e : entries) out += e.first + "#" + Num(e.second) + " ";
    return out;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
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

// What a start finds after a crash: a tail cut anywhere or zero-filled,
// and a journal left behind by a crash after the list that took its
// entries was saved.
TEST_F(JournalTest, AStartAppliesTheWholeRecordsOfAJournalThatExtendsTheList) {
  const std::string ann = JournalRecord('A', Fresh("ann", "1", 4));
  const std::string bob = JournalRecord('A', Fresh("bob", "2", 5));
  const struct {
    const char* what;
    std::string tail;  // after the head and ann's record
    Entries added;
  } cases[] = {
      {"whole", bob, {{"ann", 4}, {"bob", 5}}},
      {"torn in the frame", bob.substr(0, 5), {{"ann", 4}}},
      {"torn in the line", bob.substr(0, bob.size() - 2), {{"ann", 4}}},
      {"zero-filled", std::string(64, '\0'), {{"ann", 4}}},
      {"a length beyond any record at the end",
       B({0xff, 0xff, 0, 0}) + bob.substr(4),
       {{"ann", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRegistry();
    EmptyDir("accounts");
    Start();
    for (int n : {4, 5}) WriteFile("accounts/acc" + Num(n) + ".txt", FreshText("x", "y"));
    WriteFile(JOURNAL, JournalHead(list_) + ann + c.tail);
    testhost::errorlog.clear();
    Restart();
    Entries expected = {{"old1", 1}, {"old2", 2}, {"old3", 3}};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Listed(), expected);
    // A torn tail is how a crash leaves an append: the journal goes as a
    // whole one does.
    EXPECT_FALSE(Exists(JOURNAL));
    EXPECT_EQ(KeptJournals(), std::vector<std::string>{});
    EXPECT_EQ(testhost::errorlog, std::vector<std::string>{});
    Restart();
    EXPECT_EQ(Listed(), expected) << "applied twice";
  }

  // Stale: the list it names was replaced by one that holds its entries.
  // It goes, with one line that says so.
  ClearRegistry();
  Start();
  const std::string old = list_;
  const std::string folded = old + "\n" + Fresh("ann", "1", 4);
  WriteFile("accountslist.txt", folded);
  WriteFile("accounts/acc4.txt", FreshText("ann", "1"));
  WriteFile(JOURNAL, JournalHead(old) + ann);
  testhost::errorlog.clear();
  Restart();
  EXPECT_EQ(Listed(), (Entries{{"old1", 1}, {"old2", 2}, {"old3", 3}, {"ann", 4}}));
  EXPECT_FALSE(Exists(JOURNAL));
  EXPECT_EQ(KeptJournals(), std::vector<std::string>{});
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"accountslist.txt.journal: names another list, which holds "
                                     "all its 1 record; removed"});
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
  const auto collect = [&lines](char, std::string_view line, long, off_t) {
    lines.emplace_back(line);
  };
  ASSERT_EQ(journal.Load(path, list, true, collect), ListJournal::Found::kRead);
  EXPECT_EQ(lines, (std::vector<std::string>{"one"}));
  EXPECT_FALSE(journal.scan().damaged());
  ASSERT_TRUE(journal.Append({"two", "three"}));
  EXPECT_EQ(ReadFile(JOURNAL), whole + JournalRecord('A', "two") + JournalRecord('A', "three"));
  // Read as another list's journal, it gives the same records.
  lines.clear();
  ASSERT_EQ(journal.Load(path, ListId::Of("another list"), false, collect),
            ListJournal::Found::kRead);
  EXPECT_EQ(journal.scan().head, JournalScan::Head::kOtherList);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

// The reader on its own: what it gives of a journal with damage inside,
// and what it says of it.
TEST_F(JournalTest, TheReaderGoesOnPastDamageInBoundedSteps) {
  const ListId list = ListId::Of("some list");
  std::string head;
  {
    std::string id;
    PutLE(&id, list.size, 8);
    PutLE(&id, list.tailcrc, 4);
    head = JournalRecord('L', id);
  }
  const std::string one = JournalRecord('A', "one"), two = JournalRecord('A', "two");
  std::string badcrc = one;
  badcrc[5] ^= 1;
  // Every four bytes a length the reader takes, and checksums over a
  // kilobyte for each: far more than the scan may spend.
  std::string lengths;
  for (int i = 0; i < (256 << 10); i++) lengths += B({0, 4, 0, 0});
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    long stretches, others;
    off_t firststretch, unscanned;
    JournalScan::Head head;
  } cases[] = {
      {"a checksum that does not hold",
       head + badcrc + two,
       {"two"},
       1,
       0,
       static_cast<off_t>(head.size()),
       -1,
       JournalScan::Head::kThisList},
      {"a length beyond any record",
       head + B({0xff, 0xff, 0, 0}) + one + two,
       {"one", "two"},
       1,
       0,
       static_cast<off_t>(head.size()),
       -1,
       JournalScan::Head::kThisList},
      // Longer than one read of the reader: the stretch spans refills.
      {"zeros over many reads",
       head + one + std::string(300000, '\0') + two,
       {"one", "two"},
       1,
       0,
       static_cast<off_t>(head.size() + one.size()),
       -1,
       JournalScan::Head::kThisList},
      {"a kind it does not know, a second head",
       head + JournalRecord('Z', "x") + one + head + two,
       {"one", "two"},
       0,
       2,
       -1,
       -1,
       JournalScan::Head::kThisList},
      {"a head that does not hold",
       B({1}) + head.substr(1) + one,
       {"one"},
       1,
       0,
       0,
       -1,
       JournalScan::Head::kMissing},
      {"lengths everywhere",
       head + B({1}) + lengths + one,
       {},
       0,
       0,
       -1,
       static_cast<off_t>(head.size() + 1 + (JOURNAL_RESYNC_CRC_BYTES / 1028) * 4 + 1),
       JournalScan::Head::kThisList},
  };
  const std::string path = Path(JOURNAL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(JOURNAL, c.bytes);
    ListJournal journal;
    std::vector<std::string> lines;
    ASSERT_EQ(
        journal.Load(path, list, true,
                     [&](char, std::string_view line, long, off_t) { lines.emplace_back(line); }),
        ListJournal::Found::kRead);
    const JournalScan& scan = journal.scan();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(scan.head, c.head);
    EXPECT_EQ(scan.stretches, c.stretches);
    EXPECT_EQ(scan.others, c.others);
    EXPECT_EQ(scan.firststretch, c.firststretch);
    EXPECT_EQ(scan.unscanned, c.unscanned);
    EXPECT_TRUE(scan.damaged());
    // Nothing is appended to a damaged journal: its bytes stay as they are.
    EXPECT_TRUE(journal.stopped());
    EXPECT_FALSE(journal.Append({"more"}));
    EXPECT_EQ(ReadFile(JOURNAL), c.bytes);
  }
}

// The journal, the list or both as a bad day leaves them. Whatever the
// damage, a start loses no account that the list or a whole journal
// record holds, doubles none, brings back no entry that was dropped,
// gives no file number twice, logs what it found, and keeps the journal's
// bytes, with its mode, where an operator finds them. The read-only mode
// gives the same registry and changes nothing.
TEST_F(JournalTest, ADamagedJournalLosesNothingAndIsKept) {
  const std::string list =
      Fresh("old1", "pw", 1) + "\n" + Fresh("old2", "pw", 2) + "\n" + Fresh("old3", "pw", 3);
  // w<i> on file number 3 + i, its account file written.
  const auto record = [this](int i) {
    WriteFile("accounts/acc" + Num(3 + i) + ".txt", FreshText("w" + Num(i), "p" + Num(i)));
    return JournalRecord('A', Fresh("w" + Num(i), "p" + Num(i), 3 + i));
  };
  const auto records = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; i++) out += record(i);
    return out;
  };
  const Entries old = {{"old1", 1}, {"old2", 2}, {"old3", 3}};
  const auto plus = [&old](const Entries& more) {
    Entries out = old;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const Entries w1to8 = plus(
      {{"w1", 4}, {"w2", 5}, {"w3", 6}, {"w4", 7}, {"w5", 8}, {"w6", 9}, {"w7", 10}, {"w8", 11}});
  const struct {
    const char* what;
    std::function<std::string()> make;  // writes the list; gives the journal
    Entries expected;
    std::vector<std::string> gone;  // dropped before; never back
    std::vector<std::string> logged;
  } cases[] = {
      {"one byte changed inside record 4",
       [&]() {
         WriteFile("accountslist.txt", list);
         std::string j = JournalHead(list) + records(1, 8);
         j[JournalHead(list).size() + 3 * record(1).size() + 12] ^= 0x40;
         return j;
       },
       plus({{"w1", 4}, {"w2", 5}, {"w3", 6}, {"w5", 8}, {"w6", 9}, {"w7", 10}, {"w8", 11}}),
       {},
       {Num(record(1).size()) + " bytes at offset " +
        Num(JournalHead(list).size() + 3 * record(1).size()) +
        " hold no whole record, with 4 records after them"}},
      {"one byte appended to the list",
       [&]() {
         WriteFile("accountslist.txt", list + "x");
         return JournalHead(list) + records(1, 8);
       },
       w1to8,
       {},
       {"names another list; 8 of its 8 records applied"}},
      {"every record twice",
       [&]() {
         WriteFile("accountslist.txt", list);
         return JournalHead(list) + records(1, 8) + records(1, 8);
       },
       w1to8,
       {},
       {"8 records doubled (their entry is in already), not applied: the first is record 9"}},
      // Since that journal, w1 and w4 were folded in, w2 and w3 dropped
      // with their files, and w2's number went to zed.
      {"the journal from an older backup",
       [&]() {
         const std::string j = JournalHead(list) + records(1, 4);
         WriteFile("accountslist.txt", list + "\n" + Fresh("w1", "p1", 4) + "\n" +
                                           Fresh("zed", "pz", 5) + "\n" + Fresh("w4", "p4", 7));
         WriteFile("accounts/acc5.txt", FreshText("zed", "pz"));
         unlink(Path("accounts/acc6.txt").c_str());
         return j;
       },
       plus({{"w1", 4}, {"zed", 5}, {"w4", 7}}),
       {"w2", "w3"},
       {"1 record whose file number another entry has, not applied: the first is record 2",
        "1 record whose account file does not hold the name and password, not applied: the "
        "first is record 3"}},
      // The journal extends a list with w1 to w3 that the restore replaced.
      {"the list restored from an older backup",
       [&]() {
         const std::string newer = list + "\n" + Fresh("w1", "p1", 4) + "\n" +
                                   Fresh("w2", "p2", 5) + "\n" + Fresh("w3", "p3", 6);
         records(1, 3);
         WriteFile("accountslist.txt", list);
         return JournalHead(newer) + records(4, 8);
       },
       plus({{"w4", 7}, {"w5", 8}, {"w6", 9}, {"w7", 10}, {"w8", 11}}),
       {},
       {"names another list; 5 of its 5 records applied"}},
      {"the head damaged",
       [&]() {
         WriteFile("accountslist.txt", list);
         std::string j = JournalHead(list) + records(1, 8);
         j[10] ^= 1;
         return j;
       },
       w1to8,
       {},
       {"no record at its start names a list"}},
      {"a sparse giant",
       [&]() {
         WriteFile("accountslist.txt", list);
         return std::string();
       },
       old,
       {},
       {Num(LIST_JOURNAL_LIMIT + 1) + " bytes, more than any journal holds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clean();
    for (int i = 1; i <= 3; i++) {
      WriteFile("accounts/acc" + Num(i) + ".txt", FreshText("old" + Num(i), "pw"));
    }
    const std::string journal = c.make();
    WriteFile(JOURNAL, journal);
    if (journal.empty()) {
      ASSERT_EQ(truncate(Path(JOURNAL).c_str(), LIST_JOURNAL_LIMIT + 1), 0);
    }
    ASSERT_EQ(chmod(Path(JOURNAL).c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(lstat(Path(JOURNAL).c_str(), &before), 0);

    // Read-only first: the same fold, and the directory as it was.
    const std::string seen_before = Seen();
    const std::string readonly = testhost::InChild([this]() {
      ClearRegistry();
      OpenAccountsReadOnly();
      LoadAccounts();
      return Show(Listed());
    });
    EXPECT_EQ(readonly, Show(c.expected)) << "read-only";
    EXPECT_EQ(Seen(), seen_before) << "the read-only load changed the directory";

    testhost::errorlog.clear();
    Restart();
    const Entries got = Listed();
    EXPECT_EQ(got, c.expected);
    std::set<std::string> names;
    std::set<int> numbers;
    for (const auto& e : got) {
      std::string lower = e.first;
      for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(names.insert(lower).second) << e.first << " twice";
      EXPECT_TRUE(numbers.insert(e.second).second) << "number " << e.second << " twice";
    }
    for (const std::string& name : c.gone) EXPECT_EQ(names.count(name), 0u) << name << " is back";
    const std::string log = Joined(testhost::errorlog);
    for (const std::string& line : c.logged) {
      EXPECT_NE(log.find("accountslist.txt.journal: " + line), std::string::npos) << log;
    }

    // The bytes, under a name of their own, as they were.
    EXPECT_FALSE(Exists(JOURNAL));
    const std::vector<std::string> kept = KeptJournals();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(log.find("accountslist.txt.journal: its bytes are kept as " + kept[0]),
              std::string::npos)
        << log;
    struct stat after;
    ASSERT_EQ(lstat(Path(kept[0]).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!journal.empty()) {
      EXPECT_EQ(ReadFile(kept[0]), journal);
    }

    // A second start has nothing to fold, and leaves the kept bytes be.
    Restart();
    EXPECT_EQ(Listed(), c.expected) << "the second start";
    EXPECT_EQ(KeptJournals(), kept);
    // Registrations go on, on a number no file has.
    Register("late:pl\n");
    ASSERT_EQ(Listed().back().first, "late");
    const int late = Listed().back().second;
    EXPECT_EQ(numbers.count(late), 0u);
    EXPECT_EQ(AccountFile(late), FreshText("late", "pl"));
    EXPECT_EQ(KeptJournals(), kept);
  }
}

// A damaged journal whose entries cannot go into the list yet (an entry
// there makes every list save fail) stays exactly as it is: nothing is
// appended to it, and no new journal is renamed over it.
TEST_F(JournalTest, ADamagedJournalStaysWhileTheListCannotBeSaved) {
  std::string bad = Fresh("bad", "pw", 1);
  bad.replace(bad.size() - 3, 3, B({0xff, 0xff, 0xff}));
  list_ = bad + "\n" + Fresh("old2", "pw", 2);
  WriteFile("accountslist.txt", list_);
  WriteFile("accounts/acc3.txt", FreshText("ann", "1"));
  const std::string journal =
      JournalHead(list_) + B({1, 2, 3}) + JournalRecord('A', Fresh("ann", "1", 3));
  WriteFile(JOURNAL, journal);
  Restart();
  ASSERT_EQ(accounts->count, 3);
  EXPECT_EQ(Bytes(At(2)->name), "ann");
  WriteFile("cgi-bin/newaccounts.txt", "bob:2\n");
  for (int i = 0; i < 5; i++) ReadNewAccounts();
  EXPECT_EQ(ReadFile(JOURNAL), journal);
  EXPECT_EQ(KeptJournals(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(std::string(JOURNAL) + ".new"));
  EXPECT_EQ(ReadFile("accountslist.txt"), list_);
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

// Drops and changes: in a journal of this list they apply in order, each
// to the first entry whose line is its first; a journal of another list
// never applies them, and goes only when the list already reflects them.
TEST_F(JournalTest, DropsAndChangesApplyOnlyToTheListTheyName) {
  const std::string old1 = Fresh("old1", "pw", 1), old2 = Fresh("old2", "pw", 2),
                    old3 = Fresh("old3", "pw", 3), ann = Fresh("ann", "1", 4);
  // A new password and blocked.
  const std::string old2b = ListLine("old2", "new", PackAccountFlags(false, 0, true), 2);
  const std::string neo = Fresh("neo", "pw", 1);
  const auto A = [](const std::string& line) { return JournalRecord('A', line); };
  const auto D = [](const std::string& line) { return JournalRecord('D', line); };
  const auto C = [](const std::string& was, const std::string& now) {
    return JournalRecord('C', was + now);
  };
  const std::vector<std::string> olds = {old1, old2, old3};
  const size_t first = JournalHead(list_).size();
  const struct {
    const char* what;
    std::vector<std::string> list;
    bool thislist;  // the head names the list, or another one
    std::string records;
    std::vector<std::string> expected;
    bool kept;
    std::vector<std::string> logged;
  } cases[] = {
      {"added, changed, dropped",
       olds,
       true,
       A(ann) + C(old2, old2b) + D(old1),
       {old2b, old3, ann},
       false,
       {}},
      {"changed, then dropped as changed",
       olds,
       true,
       C(old2, old2b) + D(old2b),
       {old1, old3},
       false,
       {}},
      {"dropped after the journal added it, then registered again",
       olds,
       true,
       A(ann) + D(ann) + A(Fresh("ann", "2", 5)),
       {old1, old2, old3, Fresh("ann", "2", 5)},
       false,
       {}},
      {"changed after the journal added it",
       olds,
       true,
       A(ann) + C(ann, Fresh("ann", "2", 4)),
       {old1, old2, old3, Fresh("ann", "2", 4)},
       false,
       {}},
      {"renamed, then its old name registered",
       olds,
       true,
       C(old1, neo) + A(Fresh("old1", "x", 4)),
       {neo, old2, old3, Fresh("old1", "x", 4)},
       false,
       {}},
      {"renamed in case only",
       olds,
       true,
       C(old1, Fresh("OLD1", "pw", 1)),
       {Fresh("OLD1", "pw", 1), old2, old3},
       false,
       {}},
      {"the new name registered after a rename",
       olds,
       true,
       C(old1, neo) + A(Fresh("NEO", "x", 4)),
       {neo, old2, old3},
       true,
       {"1 record whose name another entry has, not applied: the first is record 2"}},
      // A damaged list where two entries have number 1: each is found by
      // its line.
      {"a number two entries have",
       {old1, Fresh("dup", "pw", 1), old3},
       true,
       D(Fresh("dup", "pw", 1)) + C(old1, Fresh("old1", "new", 1)),
       {Fresh("old1", "new", 1), old3},
       false,
       {}},
      {"drops that match no entry: another password, one done already",
       olds,
       true,
       D(Fresh("old1", "other", 1)) + D(old3) + D(old3),
       {old1, old2},
       true,
       {"2 records whose first line matches no entry, not applied: the first is record 1 at "
        "offset " +
        Num(first) + ", \"old1\""}},
      {"a change that matches no entry: other flags",
       olds,
       true,
       C(ListLine("old2", "pw", PackAccountFlags(false, 2, false), 2), old2b),
       olds,
       true,
       {"1 record whose first line matches no entry, not applied: the first is record 1"}},
      {"a change to a name another entry has",
       olds,
       true,
       C(old1, Fresh("OLD2", "pw", 1)),
       olds,
       true,
       {"1 record whose name another entry has, not applied: the first is record 1"}},
      {"a change of the file number",
       olds,
       true,
       C(old1, Fresh("old1", "pw", 7)),
       olds,
       true,
       {"1 record that hold no list entry, not applied: the first is record 1"}},
      // An old backup's journal restored beside a newer list.
      {"another list's drop and change",
       olds,
       false,
       D(old1) + C(old2, old2b),
       olds,
       true,
       {"2 dropped or changed records of another list, not applied: the first is record 1 at "
        "offset " +
            Num(first) + ", \"old1\"",
        "names another list; 0 of its 2 records applied, 0 in the list already"}},
      {"another list's change back to an old password",
       {old1, old2b, old3},
       false,
       C(old2b, old2),
       {old1, old2b, old3},
       true,
       {"1 dropped or changed record of another list, not applied"}},
      // A crash between a compaction's list rename and the journal's.
      {"another list's records the list reflects",
       {old2b, old3, ann},
       false,
       A(ann) + C(old2, old2b) + D(old1),
       {old2b, old3, ann},
       false,
       {"names another list, which holds all its 3 records; removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clean();
    for (int i = 1; i <= 4; i++) {
      WriteFile("accounts/acc" + Num(i) + ".txt", FreshText(i == 4 ? "ann" : "old" + Num(i), "pw"));
    }
    std::string list;
    for (const std::string& line : c.list) list += (list.empty() ? "" : "\n") + line;
    WriteFile("accountslist.txt", list);
    WriteFile(JOURNAL, JournalHead(c.thislist ? list : list + "\nx") + c.records);
    const auto lines = []() {
      std::vector<std::string> out;
      for (int i = 0; i < accounts->count; i++) {
        if (At(i)) out.push_back(ListLineOf(*At(i)));
      }
      return Joined(out);
    };

    // A reader (stats, a read-only start) sees the same.
    const std::string readonly = testhost::InChild([&]() {
      ClearRegistry();
      OpenAccountsReadOnly();
      LoadAccounts();
      return lines();
    });
    EXPECT_EQ(readonly, Joined(c.expected)) << "read-only";

    testhost::errorlog.clear();
    Restart();
    EXPECT_EQ(lines(), Joined(c.expected));
    const std::string log = Joined(testhost::errorlog);
    for (const std::string& line : c.logged) {
      EXPECT_NE(log.find("accountslist.txt.journal: " + line), std::string::npos) << log;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    }
    EXPECT_FALSE(Exists(JOURNAL));
    EXPECT_EQ(KeptJournals().size(), c.kept ? 1u : 0u);
    // The index knows the names as they are now.
    for (const char* name : {"old1", "neo", "old2"}) {
      bool there = false;
      for (int i = 0; i < accounts->count; i++) {
        there = there || strcasecmp(At(i)->name.text(), name) == 0;
      }
      EXPECT_EQ(AccountExists(J(name)), there) << name;
    }
    Restart();
    EXPECT_EQ(lines(), Joined(c.expected)) << "the second start";
  }
}
