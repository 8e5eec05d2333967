/*
 * Tests the account registry end to end in a temporary server directory: the packed account list,
 * the weapons list, the account files, the names file for the web site and the bulk import. Tests
 * build state either by writing files and calling LoadAccounts, or by adding entries straight to
 * the global accounts list, and then compare both memory and the bytes on disk. A restart is
 * played by emptying the global lists and loading again, while kills and exhausted limits are
 * played in forked children, so the test process keeps its own limits. Because accounts, weapons,
 * freeaccountid and the error log are globals, a test that compares ids or log lines resets them
 * first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/serverfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"

using accountstore::internal::NAMES_TEMPORARIES_FILE;
using accountstore::internal::STALE_TEMPORARY_SECONDS;
using testhost::B;
using testhost::Bytes;
using testhost::J;
using testhost::Packed;

namespace {

// A list line with flags byte 32 and the file number as one packed byte.
std::string Line(const std::string& name, const std::string& password, int number) {
  // The number goes into the lowest of the three number bytes, each offset by 32 and worth 7 bits,
  // so this helper is meant for numbers up to 127. Number 3 gives the bytes 32, 32, 32, 35.
  return Packed(name) + Packed(password) + B({32, 32, 32, 32 + number});
}

// The shortest account text: name, password, empty property list, flags 0.
std::string Text(const std::string& name, const std::string& password) {
  // The two trailing blanks are bytes of value 32, which stand for zero: a property list of length
  // 0 and then flags of 0.
  return Packed(name) + Packed(password) + "  ";
}
// What SaveAccount writes for such a record.
std::string Written(const std::string& name, const std::string& password) {
  // Seven more zero-valued bytes follow the shortest form. An imported record therefore differs on
  // disk from its line in the import, which shows that the file was written from a parsed record
  // and not copied.
  return Text(name, password) + std::string(7, ' ');
}

// A plain copy of the entry fields that the list determines, plus the id given at load. Comparing
// copies lets a test hold the state before a restart after the entries themselves have been
// deleted.
struct Seen {
  std::string name, password;
  bool onlyload;
  int adminlevel;
  bool blocked;
  int number, id;
  bool operator==(const Seen& o) const {
    return name == o.name && password == o.password && onlyload == o.onlyload &&
           adminlevel == o.adminlevel && blocked == o.blocked && number == o.number && id == o.id;
  }
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{" << s.name << "," << s.password << "," << s.onlyload << "," << s.adminlevel
             << "," << s.blocked << "," << s.number << ",id " << s.id << "}";
}

// The list holds untyped pointers, so every access needs this cast; the index must be below
// accounts->count.
TServerAccount* At(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

std::vector<Seen> Entries() {
  std::vector<Seen> out;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = At(i);
    out.push_back({Bytes(e->name), Bytes(e->password), e->onlyload, e->adminlevel, e->blocked,
                   e->accountfilenumber, e->id});
  }
  return out;
}

// File numbers in list order. Order matters to the tests, since the number given to a new account
// starts from the last entry and not from the largest number.
std::vector<int> Numbers() {
  std::vector<int> out;
  for (int i = 0; i < accounts->count; i++) out.push_back(At(i)->accountfilenumber);
  return out;
}

// Shared steps for the registry tests. Entries made by AddEntry exist in memory only until
// something saves the list, so a test can set up combinations of entries and files that a load
// would not produce.
class RegistryTest : public StoreTest {
 protected:
  // The entries are deleted before the list is cleared, because clearing first would lose the
  // pointers needed to delete them.
  void ClearRegistry() {
    for (int i = 0; i < accounts->count; i++) delete At(i);
    accounts->Clear();
    weapons->Clear();
  }
  // A new start of the program on the same directory.
  void Restart() {
    // The id counter is not reset here, so reloaded entries get higher ids than before unless the
    // test sets freeaccountid itself.
    ClearRegistry();
    LoadAccounts();
  }
  // Adds an entry without going through AddTempAccount, so no number is chosen and no list is
  // saved. With withfile the account file gets a short text that is no real record: enough for
  // tests that only ask whether the file is there.
  TServerAccount* AddEntry(const std::string& name, int number, bool withfile) {
    TServerAccount* e = new TServerAccount;
    e->name = J(name);
    e->password = "pw";
    e->accountfilenumber = number;
    accounts->Add(e);
    if (withfile) WriteFile("accounts/acc" + std::to_string(number) + ".txt", "file " + name);
    return e;
  }
  // Adds a player without a connection to the given list, so that it can receive messages that the
  // test host records in testhost::sent.
  TServerPlayer* Player(TList* owner) {
    TServerPlayer* p = new TServerPlayer(nullptr, 0);
    owner->Add(p);
    return p;
  }
  // Only the permission bits are kept, so the result can be compared with an octal mode such as
  // 0600.
  mode_t Mode(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(stat(Path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  }
};

TEST_F(RegistryTest, ListLinesLoad) {
  const std::string a = Line("ann", "pw", 1), b = Line("bob", "x", 2), c = Line("cy", "", 3);
  // The ids expected here, 1 and 2, rely on freeaccountid being set back to 1 before each case.
  const Seen ann{"ann", "pw", false, 0, false, 1, 1}, bob{"bob", "x", false, 0, false, 2, 2};
  // Four bytes must follow the password: flags and a three-byte number. Three bytes reject the
  // line, and a fifth one is ignored. In the flags case 32 + 1 + 10 + 16 means onlyload, admin
  // level 5 shifted left by one, and blocked; the number bytes 32, 33, 34 give 0 * 16384 + 1 * 128
  // + 2 = 130. The rejected line "#ab" uses up id 2, so cy gets id 3 although it is the second
  // entry.
  const struct {
    const char* what;
    std::string list;
    std::vector<Seen> entries;
  } cases[] = {
      {"stops at an empty line", a + "\n" + b + "\n\n" + c, {ann, bob}},
      {"CR LF ends", a + "\r\n" + b + "\r\n", {ann, bob}},
      {"rejected line still takes an id",
       a + "\n" + "#ab" + "\n" + c,
       {ann, {"cy", "", false, 0, false, 3, 3}}},
      {"three bytes after the password", Packed("d") + Packed("p") + B({32, 32, 33}), {}},
      {"five bytes after the password",
       Packed("d") + Packed("p") + B({32, 32, 32, 33, 99}),
       {{"d", "p", false, 0, false, 1, 1}}},
      {"flags and three-byte number",
       Packed("f") + Packed("p") + B({32 + 1 + 10 + 16, 32, 33, 34}),
       {{"f", "p", true, 5, true, 130, 1}}},
      // Why a zero byte never goes into a name: the rest of the file is one line.
      {"zero byte",
       Line(std::string("z\0z", 3), "pw", 1) + "\n" + b,
       {{std::string("z\0z", 3), "pw", false, 0, false, 1, 1}}},
      {"no file", "", {}},
  };
  for (const auto& c : cases) {
    ClearRegistry();
    // Ids are handed out from this global counter, and both the loads and the direct parse below
    // may advance it.
    freeaccountid = 1;
    // The previous case left a list file behind, so it has to be removed; writing an empty one
    // would test an empty list and not a missing one.
    if (std::string(c.what) == "no file") {
      remove(Path("accountslist.txt").c_str());
    } else {
      WriteFile("accountslist.txt", c.list);
    }
    LoadAccounts();
    EXPECT_EQ(Entries(), c.entries) << c.what;
    // The line parser must agree with the whole load about the first line. For the missing file
    // the text is empty, find returns npos and the parser gets an empty line, which it must
    // reject.
    TServerAccount* direct = ParseAccount2(J(c.list.substr(0, c.list.find('\n'))));
    EXPECT_EQ(direct != nullptr, !c.entries.empty()) << c.what;
  }
}

TEST_F(RegistryTest, SaveAccountsWritesTheListAndItLoadsBack) {
  // The two entries added below take ids 1 and 2, and the second reset before the restart makes
  // the reloaded entries take the same ids, so the comparison can include them.
  freeaccountid = 1;
  TServerAccount* f = AddEntry("Ab", 130, false);
  f->password = "c";
  f->onlyload = true;
  f->adminlevel = 5;
  f->blocked = true;
  AddEntry("d", 2, false)->password = "";
  // A fixed umask makes the modes below independent of the environment. With 022 a file created as
  // 0666 would come out as 0644, so 0600 for the list has to come from the store itself.
  const mode_t old = umask(022);
  ASSERT_TRUE(SaveAccounts());
  umask(old);
  // Flags 59 are 32 + 1 for onlyload + 5 * 2 for the admin level + 16 for blocked. Number 130
  // becomes 32, 33, 34. Line feeds stand between lines and none follows the last.
  EXPECT_EQ(ReadFile("accountslist.txt"), Packed("Ab") + Packed("c") + B({59, 32, 33, 34}) + "\n" +
                                              Packed("d") + Packed("") + B({32, 32, 32, 34}));
  // cgi-bin is in the test's own group, so the group may not read it.
  EXPECT_EQ(Mode("accountslist.txt"), 0600u);
  EXPECT_EQ(Mode("weapons.txt"), 0644u);

  const std::vector<Seen> before = Entries();
  freeaccountid = 1;
  Restart();
  EXPECT_EQ(Entries(), before);
}

TEST_F(RegistryTest, SaveAccountsNeverWritesWhatReadsBackDifferently) {
  // One bad entry refuses the whole save: the good entry ann is not written alone, and the list
  // file keeps its old bytes.
  const std::string list = Line("ann", "pw", 1) + "\n" + Line("bob", "pw", 2);
  // Each case spoils one field so that the packed form cannot hold it. 2621440 is 160 * 16384, so
  // its highest group would be 160. A length is stored as one byte offset by 32, so 223 is the
  // longest text, 223 + 32 being 255. Admin level 8 shifted left by one would be 16, which is the
  // blocked bit.
  struct Case {
    const char* what;
    void (*spoil)(TServerAccount*);
  } cases[] = {
      {"file number past three bytes", [](TServerAccount* e) { e->accountfilenumber = 2621440; }},
      {"negative file number", [](TServerAccount* e) { e->accountfilenumber = -1; }},
      {"line feed in the name", [](TServerAccount* e) { e->name = "a\nb"; }},
      {"name over 223 bytes", [](TServerAccount* e) { e->name = J(std::string(224, 'n')); }},
      {"admin level 8", [](TServerAccount* e) { e->adminlevel = 8; }},
  };
  for (const Case& c : cases) {
    WriteFile("accountslist.txt", list);
    // A fresh load per case undoes the damage of the previous one.
    Restart();
    ASSERT_EQ(accounts->count, 2);
    c.spoil(At(1));
    EXPECT_FALSE(SaveAccounts()) << c.what;
    EXPECT_EQ(ReadFile("accountslist.txt"), list) << c.what;
  }
}

TEST_F(RegistryTest, WeaponsThatALineCannotHoldAreLeftOutOfTheFile) {
  // Unlike a bad account, a weapon that cannot be written does not refuse the save. The entries
  // with a zero byte and with a trailing carriage return are missing from the file but stay in
  // memory, hence the count of 4 at the end.
  weapons->Add(J("#abc %sword"));
  weapons->Add(J(std::string("#ab\0d %sword", 12)));
  weapons->Add(J("#abe %sword\r"));
  weapons->Add(J("#abf %sword"));
  EXPECT_TRUE(SaveAccounts());
  EXPECT_EQ(ReadFile("weapons.txt"), "#abc %sword\n#abf %sword");
  EXPECT_EQ(weapons->count, 4);
}

// Out of descriptors at start-up, the list loads as empty; saving that
// registry would write every account out of the list.
TEST_F(RegistryTest, AListThatCouldNotBeReadIsNeverWrittenOver) {
  const std::string list = Line("ann", "pw", 1);
  WriteFile("accountslist.txt", list);
  WriteFile("weapons.txt", "#abc %sword");
  testhost::levelfiles.insert("sword.gif");
  // The limit is lowered in a child process, so the parent can still open files to check the
  // result.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ClearRegistry();
    // dup returns the lowest free descriptor. Once it is closed again and the soft limit set to
    // that number, any new open fails, while descriptors already open keep working. If 3 is the
    // lowest free one, a limit of 3 allows 0 to 2 only.
    const int lowest = dup(0);
    close(lowest);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &tight);
    LoadAccounts();
    // The limit is lifted before the save, so a refusal can only come from the remembered failure
    // of the load and not from a lack of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    const bool loadedempty = accounts->count == 0 && weapons->count == 0;
    // _exit leaves without running the exit handlers and stream flushing that belong to the
    // parent's test run.
    _exit(loadedempty && !SaveAccounts() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile("accountslist.txt"), list);
  EXPECT_EQ(ReadFile("weapons.txt"), "#abc %sword");
}

// A new number is sought upwards from the last entry's number plus one, passing over numbers held
// by an entry or by a file. With entries 1, 2, 3 and files 1 to 5 it tries 4 and 5 and gives 6;
// with entries 4, 3 it tries 4 and gives 5. After the largest number the search goes on from 1.
TEST_F(RegistryTest, NewAccountNumbers) {
  const int kMax = ACCOUNT_NUMBER_MAX;
  const struct {
    const char* what;
    std::vector<int> numbers;  // entries, in list order
    std::vector<int> files;    // account files present
    bool deleteold;            // DeleteOldAccounts before adding
    std::vector<int> afterwards;
  } cases[] = {
      {"after 1 2 3", {1, 2, 3}, {1, 2, 3}, false, {1, 2, 3, 4}},
      {"empty list", {}, {}, false, {1}},
      {"after dropping 3", {1, 2, 3}, {1, 2}, true, {1, 2, 3}},
      {"a file already holds 4", {1, 2, 3}, {1, 2, 3, 4, 5}, false, {1, 2, 3, 6}},
      {"another entry uses 4", {4, 3}, {4, 3}, false, {4, 3, 5}},
      {"last entry is not the largest", {9, 3}, {9, 3}, false, {9, 3, 4}},
      // Past the largest number a line holds, the lowest free one.
      {"the last entry holds the largest", {2, 3, kMax}, {}, false, {2, 3, kMax, 1}},
      {"a file already holds 1", {2, 3, kMax}, {1}, false, {2, 3, kMax, 4}},
      {"a file holds the largest", {2, kMax - 1}, {kMax}, false, {2, kMax - 1, 1}},
      {"after dropping 2", {1, 2, 3, kMax}, {1, 3, kMax}, true, {1, 3, kMax, 2}},
  };
  for (const auto& c : cases) {
    // Entries and account files of the previous case would both count as taken numbers, so both
    // are removed.
    ClearRegistry();
    EmptyDir("accounts");
    // The entries get no files here; the files come from the separate list, so a number can be
    // taken by an entry, by a file or by both.
    for (int n : c.numbers) AddEntry("e" + std::to_string(n), n, false);
    for (int n : c.files) WriteFile("accounts/acc" + std::to_string(n) + ".txt", "kept");
    if (c.deleteold) DeleteOldAccounts();

    TTempAccount t;
    t.name = "new";
    t.password = "pw";
    TServerAccount* e = AddTempAccount(&t);
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(Numbers(), c.afterwards) << c.what;
    const std::string file = "accounts/acc" + std::to_string(e->accountfilenumber) + ".txt";
    EXPECT_EQ(ReadFile(file), Written("new", "pw")) << c.what;
    // Files that were there before must keep their contents: a new account may not take over a
    // file that no entry refers to.
    for (int n : c.files) {
      EXPECT_EQ(ReadFile("accounts/acc" + std::to_string(n) + ".txt"), "kept") << c.what;
    }
  }
}

// A list that ends at the largest number: a number that DeleteOldAccounts
// freed is given again only once a list without it is saved, as below the
// limit.
TEST_F(RegistryTest, PastTheLargestNumberOnlySavedFreeNumbersAreGiven) {
  const int kMax = ACCOUNT_NUMBER_MAX;
  // Packs the number in full, 7 bits to a byte, because kMax does not fit the single byte that
  // Line fills. For 130 the parts are 0, 1 and 2, giving 32, 33, 34.
  const auto line = [](const std::string& name, int number) {
    return Packed(name) + Packed("pw") +
           B({32, 32 + (number >> 14), 32 + ((number >> 7) & 127), 32 + (number & 127)});
  };
  for (const bool saved : {false, true}) {
    ClearRegistry();
    EmptyDir("accounts");
    WriteFile("accountslist.txt", line("a", 1) + "\n" + line("b", 2) + "\n" + line("c", kMax));
    // Account 2 gets no file, so DeleteOldAccounts drops it from memory while the list on disk
    // still names it.
    for (int n : {1, kMax}) WriteFile("accounts/acc" + std::to_string(n) + ".txt", "kept");
    LoadAccounts();
    ASSERT_EQ(Numbers(), (std::vector<int>{1, 2, kMax}));
    DeleteOldAccounts();
    ASSERT_EQ(Numbers(), (std::vector<int>{1, kMax}));
    if (saved) {
      ASSERT_TRUE(SaveAccounts());
    }

    TTempAccount t;
    t.name = "new";
    t.password = "pw";
    ASSERT_NE(AddTempAccount(&t), nullptr) << saved;
    // Before a save the list on disk still gives number 2 to b, so a restart would bring b back
    // onto the new account's file; 3 is given instead. After the save nothing refers to 2 and it
    // is the lowest free number.
    EXPECT_EQ(Numbers(), (std::vector<int>{1, kMax, saved ? 2 : 3})) << saved;
  }
}

TEST_F(RegistryTest, AddTempAccountCopiesTheRecordAndMakesAPrivateFile) {
  TTempAccount t;
  t.name = "new";
  t.password = "secret";
  t.onlyload = true;
  // 7 is the highest admin level that the flags byte can hold.
  t.adminlevel = 7;
  t.blocked = true;
  // Action flags are not part of the list line, so finding them again below shows that the whole
  // record reached the account file.
  t.actionflags->Add("flag");
  const mode_t old = umask(022);
  TServerAccount* e = AddTempAccount(&t);
  umask(old);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(accounts->count, 1);
  EXPECT_EQ(Bytes(e->name), "new");
  EXPECT_EQ(Bytes(e->password), "secret");
  EXPECT_TRUE(e->onlyload);
  EXPECT_EQ(e->adminlevel, 7);
  EXPECT_TRUE(e->blocked);
  EXPECT_EQ(e->player, nullptr);
  // cgi-bin is in the test's own group, so the group may not read it.
  EXPECT_EQ(Mode("accounts/acc1.txt"), 0600u);
  // LoadAccount hands a new record to the caller, who must delete it.
  TTempAccount* back = e->LoadAccount();
  EXPECT_EQ(testhost::Strings(back->actionflags), std::vector<std::string>{"flag"});
  delete back;
  EXPECT_EQ(AddTempAccount(nullptr), nullptr);
}

TEST_F(RegistryTest, AddTempAccountRefusesWhatTheListCannotHold) {
  // Each of these would break a list line or be read back as something else. The property list
  // belongs to the account file alone, yet it has the same length limit of 223 bytes.
  const struct {
    const char* what;
    std::string name, password;
    int adminlevel;
    std::string proplist;
  } cases[] = {
      {"long name", std::string(224, 'n'), "pw", 0, ""},
      {"long password", "n", std::string(224, 'p'), 0, ""},
      {"LF in name", "a\nb", "pw", 0, ""},
      {"LF in password", "n", "p\nw", 0, ""},
      {"zero byte in name", std::string("a\0b", 3), "pw", 0, ""},
      {"zero byte in password", "n", std::string("p\0w", 3), 0, ""},
      {"adminlevel 8", "n", "pw", 8, ""},
      {"adminlevel -1", "n", "pw", -1, ""},
      {"long property list", "n", "pw", 0, std::string(224, 'x')},
  };
  // With number 1 taken, a wrongly accepted account would get number 2, so the check for acc2.txt
  // shows whether a file was made before the refusal.
  AddEntry("old", 1, true);
  for (const auto& c : cases) {
    TTempAccount t;
    t.name = J(c.name);
    t.password = J(c.password);
    t.adminlevel = c.adminlevel;
    t.proplist = J(c.proplist);
    EXPECT_EQ(AddTempAccount(&t), nullptr) << c.what;
    EXPECT_EQ(accounts->count, 1) << c.what;
    EXPECT_FALSE(Exists("accounts/acc2.txt")) << c.what;
  }
  // The largest lengths that are accepted, one byte below the refused ones.
  TTempAccount longest;
  longest.name = J(std::string(223, 'n'));
  longest.password = J(std::string(223, 'p'));
  EXPECT_NE(AddTempAccount(&longest), nullptr);
}

TEST_F(RegistryTest, AddTempAccountAddsNothingWhenTheFileCannotBeWritten) {
  // The entry is added without a file because rmdir works on an empty directory only.
  AddEntry("old", 1, false);
  ASSERT_EQ(rmdir(Path("accounts").c_str()), 0);
  TTempAccount t;
  t.name = "new";
  EXPECT_EQ(AddTempAccount(&t), nullptr);
  EXPECT_EQ(accounts->count, 1);
}

TEST_F(RegistryTest, Lookups) {
  TServerAccount* first = AddEntry("abc", 1, false);
  TServerAccount* second = AddEntry("abc", 2, false);
  TServerAccount* empty = AddEntry("nopw", 3, false);
  empty->password = "";
  AddEntry(std::string("ze\0ro", 5), 4, false);
  (void)second;
  // The two lookups differ in case: AccountExists finds abc under ABC, while GetAccount wants the
  // name as it is stored. Neither accepts a mere prefix such as ab.
  const struct {
    std::string name;
    bool exists;
    std::string password;
    TServerAccount* login;
  } cases[] =
      {
          {"abc", true, "pw", first},  // the earlier of two equal entries
          {"ABC", true, "pw", nullptr},
          {"aBc", true, "wrong", nullptr},
          {"ab", false, "pw", nullptr},
          {"abcd", false, "pw", nullptr},
          {"nopw", true, "", nullptr},  // an empty password never logs in
          {"", false, "pw", nullptr},
          {"ZE", true, "pw", nullptr},  // names compare as texts, up to a zero byte
      };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountExists(J(c.name)), c.exists) << c.name;
    EXPECT_EQ(GetAccount(J(c.name), J(c.password)), c.login) << c.name;
  }
  EXPECT_TRUE(check_password("pw", "pw"));
  EXPECT_FALSE(check_password("pw", "PW"));
  EXPECT_FALSE(check_password(nullptr, "pw"));
  EXPECT_TRUE(Assigned(first));
  EXPECT_FALSE(Assigned(nullptr));
}

TEST_F(RegistryTest, DeleteOldAccountsDropsOrdinaryOfflineEntriesWithoutFiles) {
  TServerPlayer* rc1 = Player(ServerFrame->remotecontrols);
  TServerPlayer* rc2 = Player(ServerFrame->remotecontrols);
  AddEntry("admin", 1, false)->adminlevel = 1;
  AddEntry("online", 2, false)->player = Player(ServerFrame->players);
  TServerAccount* c = AddEntry("c", 3, false);
  TServerAccount* d = AddEntry("d", 4, false);
  AddEntry("kept", 5, true);
  TServerAccount* last = AddEntry("last", 6, false);
  // The ids are read now because the three entries are deleted by the call, and the messages must
  // still carry their ids.
  const std::string cid = Bytes(c->GetIDAsJString()), did = Bytes(d->GetIDAsJString()),
                    lid = Bytes(last->GetIDAsJString());
  // caccounts is expected to fall by exactly the three dropped entries, which shows that they were
  // deleted and not just taken off the list.
  const int live = caccounts;

  DeleteOldAccounts();
  std::vector<std::string> names;
  for (const Seen& s : Entries()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "online", "kept"}));
  EXPECT_EQ(caccounts, live - 3);
  // Entries are dropped in list order, and each removal goes to every remote control before the
  // next one, so even positions belong to rc1 and odd ones to rc2.
  const std::string order[] = {cid, cid, did, did, lid, lid};
  ASSERT_EQ(testhost::sent.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(testhost::sent[i].client, i % 2 == 0 ? rc1 : rc2) << i;
    EXPECT_EQ(testhost::sent[i].id, MSG_ACCOUNT_REMOVED) << i;
    EXPECT_EQ(testhost::sent[i].data, order[i]) << i;
  }
  // The list file is not touched.
  EXPECT_FALSE(Exists("accountslist.txt"));
}

// An entry goes only when its file is gone; a file that is there but
// cannot be opened (a loop of links, no descriptors left) keeps it.
TEST_F(RegistryTest, DeleteOldAccountsKeepsEntriesWhoseFileIsOnlyUnreadable) {
  AddEntry("kept", 1, true);
  AddEntry("gone", 2, false);
  AddEntry("loop", 3, false);
  // The link points to itself, so opening it fails with a loop error although the name is there.
  ASSERT_EQ(symlink("acc3.txt", Path("accounts/acc3.txt").c_str()), 0);
  DeleteOldAccounts();
  std::vector<std::string> names;
  for (const Seen& s : Entries()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "loop"}));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int lowest = dup(0);
    close(lowest);
    rlimit tight;
    getrlimit(RLIMIT_NOFILE, &tight);
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &tight);
    // Two entries are left at this point. Their files cannot be opened under the limit, and that
    // must not count as missing; the count travels back as the exit status.
    DeleteOldAccounts();
    _exit(accounts->count);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "entries dropped for want of a descriptor";
}

// While entries are dropped, the clients hearing of it see each kept
// entry exactly once, and no entry that has already gone.
TEST_F(RegistryTest, DeleteOldAccountsNeverShowsAnEntryTwice) {
  Player(ServerFrame->remotecontrols);
  const std::vector<std::pair<std::string, bool>> list = {
      {"k1", true}, {"d1", false}, {"d2", false}, {"k2", true},
      {"k3", true}, {"d3", false}, {"k4", true}};
  for (size_t i = 0; i < list.size(); i++) {
    AddEntry(list[i].first, static_cast<int>(i + 1), list[i].second);
  }
  std::vector<std::string> seen;
  // Runs inside DeleteOldAccounts, at each message, and records the list as a client's handler
  // would find it at that moment.
  testhost::onsend = [&](const testhost::SentMessage&) {
    std::string names;
    // Empty slots are passed over, so the check concerns which entries are visible and not whether
    // the list has closed its gaps yet.
    for (int i = 0; i < accounts->count; i++) {
      if (At(i)) names += Bytes(At(i)->name) + " ";
    }
    seen.push_back(names);
  };
  DeleteOldAccounts();
  // With one remote control there is one message per dropped entry. At the first one d1 is already
  // off the list while d2 and d3 are still there, so an entry leaves the list before its removal
  // is announced.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"k1 d2 k2 k3 d3 k4 ", "k1 k2 k3 d3 k4 ", "k1 k2 k3 k4 "}));
  std::vector<std::string> names;
  for (const Seen& s : Entries()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
}

TEST_F(RegistryTest, NamesFileListsEveryNameInLowerCase) {
  // An empty registry still writes the file, with no bytes in it, and counts as success.
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_TRUE(Exists("cgi-bin/names.txt"));
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "");
  AddEntry("Alice", 1, false)->onlyload = true;
  AddEntry("BOB", 2, false);
  const mode_t old = umask(022);
  ASSERT_TRUE(SaveAccountNames());
  umask(old);
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "alice\nbob");
  EXPECT_EQ(Mode("cgi-bin/names.txt"), 0644u);
}

// A journal that is no regular file is never read, and the list it may
// extend is never saved over; the log and AccountListError say why.
TEST_F(RegistryTest, AJournalThatIsNoRegularFileKeepsTheListFromBeingSaved) {
  WriteFile("accountslist.txt", faultfiles::ListLine("ann", "pw", 0, 1));
  WriteFile("elsewhere", "");
  // The symlink leads to a readable regular file and is refused all the same, so it is the
  // journal's own name that must be a regular file.
  const struct {
    const char* name;
    std::function<int()> make;
    const char* why;
  } cases[] = {
      {"a FIFO", [this]() { return mkfifo(Path("accountslist.txt.journal").c_str(), 0600); },
       "Not a regular file"},
      {"a symlink",
       [this]() {
         return symlink(Path("elsewhere").c_str(), Path("accountslist.txt.journal").c_str());
       },
       "Not a regular file"},
      {"a directory", [this]() { return mkdir(Path("accountslist.txt.journal").c_str(), 0700); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(), 0);
    testhost::errorlog.clear();
    // The error belongs to the latest load: it is set again in each case and is gone after the
    // last restart, once nothing is left at the journal's name.
    Restart();
    EXPECT_STREQ(AccountListError(), c.why);
    EXPECT_STREQ(AccountListErrorFile(), "accountslist.txt.journal");
    EXPECT_FALSE(SaveAccounts());
    EXPECT_EQ(testhost::errorlog,
              std::vector<std::string>{"accountslist.txt.journal: " + std::string(c.why) +
                                       "; the list is never saved over"});
    // remove takes away the directory as well as the FIFO and the link, which unlink alone would
    // not.
    ASSERT_EQ(remove(Path("accountslist.txt.journal").c_str()), 0);
  }
  Restart();
  EXPECT_EQ(AccountListError(), nullptr);
  EXPECT_EQ(AccountListErrorFile(), nullptr);
}

// The web site would offer every name again if an unread list emptied
// the names file.
TEST_F(RegistryTest, NamesFileIsKeptWhileTheListIsUnread) {
  WriteFile("cgi-bin/names.txt", "ann\nbob");
  // A directory at the list's name exists but cannot be read as a file, which is an error; a list
  // that is simply missing counts as empty, as the second half shows.
  ASSERT_EQ(mkdir(Path("accountslist.txt").c_str(), 0775), 0);
  LoadAccounts();
  EXPECT_STREQ(AccountListError(), "Is a directory");
  EXPECT_FALSE(SaveAccountNames());
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "ann\nbob");
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"accountslist.txt: Is a directory; never saved over"});

  ASSERT_EQ(rmdir(Path("accountslist.txt").c_str()), 0);
  Restart();
  EXPECT_EQ(AccountListError(), nullptr);
  EXPECT_TRUE(SaveAccountNames());
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), "");
}

// The temporaries of names.txt in cgi-bin, by name.
std::set<std::string> NamesTemporaries(const std::string& cgibin) {
  std::set<std::string> out;
  DIR* d = opendir(cgibin.c_str());
  // If the directory cannot be opened the loop ends at once and the set is empty.
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    // 13 is the length of the prefix names.txt.tmp.
    if (n.compare(0, 13, "names.txt.tmp") == 0) out.insert(n);
  }
  if (d) closedir(d);
  return out;
}

// Finding: SaveAccountNames calls killed while writing left their
// temporaries in cgi-bin for good. The next save removes those once they
// are stale, found without listing cgi-bin; whatever the web site put at
// such a name, and anything younger, stays.
TEST_F(RegistryTest, NamesSaveRemovesTheStaleTemporariesOfKilledSaves) {
  std::string names;
  // The names make 10 * 45 + 30 * 46 bytes and 39 line feeds, 1869 in all, so a limit of 1024
  // bytes is sure to be hit in the middle of the file.
  for (int i = 0; i < 40; i++) {
    const std::string name = "name" + std::to_string(i) + std::string(40, 'x');
    AddEntry(name, i + 1, false);
    names += (i > 0 ? "\n" : "") + name;
  }
  // The file size limit kills each save part way through names.txt.
  for (int i = 0; i < 5; i++) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Going over the file size limit raises SIGXFSZ, whose default action ends the process
      // without any cleanup by the store. The core limit of 0 keeps core files from being written.
      const rlimit nocore = {0, 0}, limit = {1024, 1024};
      setrlimit(RLIMIT_CORE, &nocore);
      setrlimit(RLIMIT_FSIZE, &limit);
      SaveAccountNames();
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  const std::string cgibin = Path("cgi-bin/");
  const std::set<std::string> killed = NamesTemporaries(cgibin);
  ASSERT_EQ(killed.size(), 5u);
  // Young ones may still be written: kept.
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_EQ(NamesTemporaries(cgibin), killed);

  // The five names were counted above, so taking five is within range. Each then plays one part:
  // left as it was, replaced by a link, by a directory or by another file, or kept young.
  auto it = killed.begin();
  const std::string stale = *it++, symlinked = *it++, dir = *it++, foreign = *it++, young = *it++;
  const std::string planted = "names.txt.tmpPLANTD";  // never recorded
  WriteFile("outside.txt", "not the server's to remove");
  for (const std::string& name : {symlinked, dir, foreign}) unlink((cgibin + name).c_str());
  ASSERT_EQ(symlink(Path("outside.txt").c_str(), (cgibin + symlinked).c_str()), 0);
  ASSERT_EQ(mkdir((cgibin + dir).c_str(), 0775), 0);
  WriteFile("cgi-bin/" + foreign, "the web site's");
  WriteFile("cgi-bin/" + planted, "the web site's");
  const bool root = geteuid() == 0;
  // Only root can give a file to another user. Otherwise the replacement belongs to the server's
  // own user and is removed like any stale temporary, which is why expected gains it for root
  // only.
  if (root) {
    ASSERT_EQ(chown((cgibin + foreign).c_str(), 65533, 65533), 0);
  }
  // One second past the age limit, for both the access and the modification time.
  const timespec old[2] = {{time(nullptr) - STALE_TEMPORARY_SECONDS - 1, 0},
                           {time(nullptr) - STALE_TEMPORARY_SECONDS - 1, 0}};
  for (const std::string& name : {stale, symlinked, dir, foreign, planted}) {
    // The link itself is aged and not its target; otherwise it would still look young and be kept
    // for the wrong reason.
    ASSERT_EQ(utimensat(AT_FDCWD, (cgibin + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  ASSERT_TRUE(SaveAccountNames());
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), names);
  std::set<std::string> expected = {symlinked, dir, young, planted};
  if (root) expected.insert(foreign);
  EXPECT_EQ(NamesTemporaries(cgibin), expected);
  EXPECT_EQ(ReadFile("outside.txt"), "not the server's to remove");
  EXPECT_TRUE(Exists(NAMES_TEMPORARIES_FILE)) << "the young one is still recorded";

  // Once the last recorded temporary is stale too, the next save removes it and the record file
  // with it. The names that others now occupy stay in cgi-bin but are no longer recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, (cgibin + young).c_str(), old, 0), 0);
  ASSERT_TRUE(SaveAccountNames());
  expected.erase(young);
  EXPECT_EQ(NamesTemporaries(cgibin), expected);
  EXPECT_FALSE(Exists(NAMES_TEMPORARIES_FILE)) << "nothing of the server's is left to record";
  // Comes last, so that all other checks have run by the time the test is marked as skipped.
  if (!root) GTEST_SKIP() << "not root: a file of another user could not be planted";
}

// Starts each import test from a saved list of two accounts with their files. A load takes
// accounts.txt over under the claimed name, writes a journal of the accounts it made, saves the
// list and then removes the work files; the tests stop this at different points and start again.
class BulkImportTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    WriteFile("accountslist.txt", Line("old", "pw", 1) + "\n" + Line("older", "pw", 2));
    WriteFile("accounts/acc1.txt", Written("old", "pw"));
    WriteFile("accounts/acc2.txt", Written("older", "pw"));
    // One text with every kind of line: a good one ended by CR LF, an unparsable one, a name
    // already taken, and an empty line that hides the account late behind it.
    imported =
        Text("ann", "a1") + "\r\n" + "#x" + "\n" + Text("old", "pw2") + "\n\n" + Text("late", "pw");
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Seen& s : Entries()) names.push_back(s.name);
    return names;
  }
  // Nothing of an import is left over.
  void ExpectNoImportFiles(const std::string& what = "") {
    for (const char* rel : {"accounts.txt", CLAIMED, JOURNAL}) {
      EXPECT_FALSE(Exists(rel)) << rel << " " << what;
    }
  }
  static constexpr const char* CLAIMED = "accounts.txt.importing";
  static constexpr const char* JOURNAL = "accounts.txt.imported";
  std::string imported;
};

TEST_F(BulkImportTest, ImportAddsEntriesAndSavesTheListBeforeDeleting) {
  WriteFile("accounts.txt", imported);
  LoadAccounts();
  // The unparsable line is skipped, the import ends at the empty line and a
  // taken name becomes a second entry.
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older", "ann", "old"}));
  EXPECT_EQ(Numbers(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ReadFile("accounts/acc3.txt"), Written("ann", "a1"));
  EXPECT_EQ(ReadFile("accounts/acc4.txt"), Written("old", "pw2"));
  ExpectNoImportFiles();
  EXPECT_EQ(ReadFile("accountslist.txt"), Line("old", "pw", 1) + "\n" + Line("older", "pw", 2) +
                                              "\n" + Line("ann", "a1", 3) + "\n" +
                                              Line("old", "pw2", 4));
  // The import saves the account list alone, so no weapons file appears.
  EXPECT_FALSE(Exists("weapons.txt"));
}

TEST_F(BulkImportTest, ImportSurvivesALoadThatIsNeverSaved) {
  WriteFile("accounts.txt", imported);
  LoadAccounts();
  const std::vector<int> numbers = Numbers();
  // No SaveAccounts call comes before the restart, so the same names and numbers can only come
  // from the list that the import saved.
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older", "ann", "old"}));
  EXPECT_EQ(Numbers(), numbers);
  EXPECT_NE(GetAccount("ann", "a1"), nullptr);
}

TEST_F(BulkImportTest, NothingImportedIsStillDeleted) {
  // Unparsable, and refused for the zero byte in its name.
  WriteFile("accounts.txt", "#x\n" + Text(std::string("n\0l", 3), "pw"));
  LoadAccounts();
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older"}));
  ExpectNoImportFiles();
  // The refused account is logged with its line number and with the zero byte written out as \x00,
  // while the unparsable first line leaves no entry in the log.
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"accounts.txt.importing line 2: account \"n\\x00l\" cannot be "
                                     "stored; passed over"});
}

TEST_F(BulkImportTest, ImportStaysWhenTheListCannotBeSaved) {
  WriteFile("accounts.txt", imported);
  // A directory in the list's place: the list loads empty and cannot be replaced.
  ASSERT_EQ(remove(Path("accountslist.txt").c_str()), 0);
  ASSERT_EQ(mkdir(Path("accountslist.txt").c_str(), 0775), 0);
  // With the list unreadable the registry is empty and numbering would begin at 1. Without the old
  // files at 1 and 2, any file found there afterwards would be left over from the import.
  ASSERT_EQ(remove(Path("accounts/acc1.txt").c_str()), 0);
  ASSERT_EQ(remove(Path("accounts/acc2.txt").c_str()), 0);
  LoadAccounts();
  EXPECT_EQ(accounts->count, 0);
  EXPECT_EQ(ReadFile(CLAIMED), imported);
  EXPECT_FALSE(Exists(JOURNAL));
  EXPECT_FALSE(Exists("accounts/acc1.txt"));
  EXPECT_FALSE(Exists("accounts/acc2.txt"));

  ASSERT_EQ(rmdir(Path("accountslist.txt").c_str()), 0);
  // The missing list now counts as empty and the kept claimed file is imported, so ann and old are
  // the only accounts.
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::string>{"ann", "old"}));
  ExpectNoImportFiles();
}

TEST_F(BulkImportTest, ImportStaysWhenTheJournalCannotBeWritten) {
  // Account files fit under the file size limit, the journal naming all of
  // them does not.
  const long limit = 128;
  std::string bulk;
  std::vector<std::string> names = {"old", "older"};
  for (int i = 0; i < 10; i++) {
    names.push_back("bulk" + std::to_string(i) + std::string(20, 'n'));
    bulk += (i ? "\n" : "") + Text(names.back(), "pw");
  }
  ASSERT_LT(Written(names.back(), "pw").size(), static_cast<size_t>(limit));
  WriteFile("accounts.txt", bulk);
  const std::string list = ReadFile("accountslist.txt");
  const pid_t child = fork();
  if (child == 0) {
    // With the signal ignored, a write past the limit fails with an error instead of killing the
    // process, so the store gets the chance to withdraw the entries.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit fsize = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &fsize);
    LoadAccounts();
    _exit(accounts->count);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << "the entries were not withdrawn";
  EXPECT_EQ(ReadFile(CLAIMED), bulk);
  EXPECT_FALSE(Exists(JOURNAL));
  EXPECT_EQ(ReadFile("accountslist.txt"), list);
  EXPECT_FALSE(Exists("accounts/acc3.txt")) << "a withdrawn entry's file stayed";

  // The parent has not loaded anything yet and has no limit, so this is the next start: it finds
  // the claimed file and imports all ten.
  LoadAccounts();
  EXPECT_EQ(Names(), names);
  ExpectNoImportFiles();
}

TEST_F(BulkImportTest, LinesWhoseFilesFailStayForTheNextStart) {
  WriteFile("accounts.txt", imported);
  // Without the directory no account file can be written, while the list and the claimed file,
  // which lie outside it, still can.
  ASSERT_TRUE(testsupport::RemoveTree(Path("accounts")));
  LoadAccounts();
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older"}));
  // The claimed file is rewritten with just the lines that failed. The unparsable line, the empty
  // line and what followed it are gone, and the CR LF has become a line feed.
  EXPECT_EQ(ReadFile(CLAIMED), Text("ann", "a1") + "\n" + Text("old", "pw2"));
  // The file holds passwords, so users outside its owner and group get no access.
  EXPECT_EQ(Mode(CLAIMED) & 0007, 0u);

  // A new import waits behind the lines still pending.
  WriteFile("accounts.txt", Text("new", "n"));
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older"}));
  EXPECT_EQ(ReadFile(CLAIMED), Text("ann", "a1") + "\n" + Text("old", "pw2"));
  EXPECT_EQ(ReadFile("accounts.txt"), Text("new", "n"));

  ASSERT_EQ(mkdir(Path("accounts").c_str(), 0775), 0);
  Restart();
  // Both imports finish in one start, the older claimed lines first, so new comes last.
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "older", "ann", "old", "new"}));
  ExpectNoImportFiles();
}

// The start after a kill part way through an import: the list, the
// account files, the claimed file and the journal as the kill left them.
TEST_F(BulkImportTest, AKilledImportIsFinishedOnce) {
  using faultfiles::ImportJournal;
  using Files = std::vector<std::pair<int, std::string>>;
  // base is the list before the import and saved the one after it. A journal counts as done when
  // the list holds its names under its numbers; otherwise the claimed lines are imported again
  // under fresh numbers.
  const std::string base = Line("old", "pw", 1) + "\n" + Line("older", "pw", 2);
  const std::string saved = base + "\n" + Line("ann", "a1", 3) + "\n" + Line("old", "pw2", 4);
  const Files written = {{3, Written("ann", "a1")}, {4, Written("old", "pw2")}};
  const std::string journal = ImportJournal({{3, "ann"}, {4, "old"}}, "");
  const std::string late = Text("late", "pw");
  const std::vector<std::string> once = {"old", "older", "ann", "old"};
  const struct {
    const char* what;
    std::string list;
    Files files;  // besides those of old and older
    std::string journal, claimed, dropped;
    std::vector<std::string> names;  // after the start
    // Files left by the killed start are not reused. With the journal written but the list
    // unsaved, files 3 and 4 exist, so the accounts get 5 and 6; with only file 3 there they get 4
    // and 5. Where bob holds number 3 the journal does not match, and the import goes on at 4.
    std::vector<int> numbers;
    std::string pending;                 // left in the claimed file
    std::vector<std::string> nextnames;  // after one more start
  } cases[] = {
      {"list saved, claimed file not yet removed",
       saved,
       written,
       journal,
       imported,
       "",
       once,
       {1, 2, 3, 4},
       "",
       once},
      {"list saved, a line still to import",
       saved,
       written,
       ImportJournal({{3, "ann"}, {4, "old"}}, late),
       imported,
       "",
       once,
       {1, 2, 3, 4},
       late,
       {"old", "older", "ann", "old", "late"}},
      {"journal written, list not saved",
       base,
       written,
       journal,
       imported,
       "",
       once,
       {1, 2, 5, 6},
       "",
       once},
      {"the list holds another name under the journal's number",
       base + "\n" + Line("bob", "pw", 3),
       {{3, Written("bob", "pw")}},
       ImportJournal({{3, "ann"}}, ""),
       imported,
       "",
       {"old", "older", "bob", "ann", "old"},
       {1, 2, 3, 4, 5},
       "",
       {"old", "older", "bob", "ann", "old"}},
      {"claimed file without a journal",
       base,
       {{3, Written("ann", "a1")}},
       "",
       imported,
       "",
       once,
       {1, 2, 4, 5},
       "",
       once},
      {"a new import dropped behind a claimed one",
       base,
       {},
       "",
       Text("ann", "a1"),
       Text("bob", "b"),
       {"old", "older", "ann", "bob"},
       {1, 2, 3, 4},
       "",
       {"old", "older", "ann", "bob"}},
      {"a new import dropped behind a saved one",
       saved,
       written,
       journal,
       imported,
       Text("bob", "b"),
       {"old", "older", "ann", "old", "bob"},
       {1, 2, 3, 4, 5},
       "",
       {"old", "older", "ann", "old", "bob"}},
  };
  for (const auto& c : cases) {
    ClearRegistry();
    EmptyDir("accounts");
    // The fixture's own Names hides the directory listing of the base class, hence the qualified
    // call. The prefix covers the import and its two work files but not accountslist.txt.
    for (const std::string& name : TempDirTest::Names()) {
      if (name.rfind("accounts.txt", 0) != 0) continue;
      ASSERT_TRUE(testsupport::RemoveTree(Path(name))) << name;
    }
    WriteFile("accountslist.txt", c.list);
    WriteFile("accounts/acc1.txt", Written("old", "pw"));
    WriteFile("accounts/acc2.txt", Written("older", "pw"));
    for (const auto& f : c.files)
      WriteFile("accounts/acc" + std::to_string(f.first) + ".txt", f.second);
    if (!c.journal.empty()) WriteFile(JOURNAL, c.journal);
    WriteFile(CLAIMED, c.claimed);
    if (!c.dropped.empty()) WriteFile("accounts.txt", c.dropped);

    LoadAccounts();
    EXPECT_EQ(Names(), c.names) << c.what;
    EXPECT_EQ(Numbers(), c.numbers) << c.what;
    // A missing claimed file and an empty pending text are treated as the same outcome.
    EXPECT_EQ(Exists(CLAIMED) ? ReadFile(CLAIMED) : "", c.pending) << c.what;
    EXPECT_FALSE(Exists(JOURNAL)) << c.what;
    EXPECT_FALSE(Exists("accounts.txt")) << c.what;
    // The second bound keeps the index inside c.names when the count is wrong. Loading each record
    // checks that the entry's number leads to the file of the same account.
    for (int i = 0; i < accounts->count && i < static_cast<int>(c.names.size()); i++) {
      TTempAccount* record = At(i)->LoadAccount();
      EXPECT_EQ(Bytes(record->name), c.names[i]) << c.what << " entry " << i;
      delete record;
    }
    // One more start must add nothing twice, and it takes in a line that the first start left
    // pending, such as late.
    Restart();
    EXPECT_EQ(Names(), c.nextnames) << c.what;
    ExpectNoImportFiles(c.what);
  }
}

}  // namespace
