/*
 * Checks the account text format both ways: records go through SaveAccount and are compared byte
 * for byte or parsed back, and hand-built texts go straight to ParseAccount. A text holds three
 * length-prefixed strings, a flags byte, flag and chest sections with one-byte counts, at most 200
 * weapons, then flag and chest sections with two-byte counts; stored numbers are offset by 32.
 * Weapons depend on shared state, the global registry and testhost::levelfiles, which a test must
 * fill before it parses. Other tests cover refused and interrupted saves, file permissions, and
 * random records whose expected weapons are modelled beside the input.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using testhost::B;
using testhost::Bytes;
using testhost::J;
using testhost::Packed;
using testhost::Strings;

namespace {

// Two bytes, high part first, each offset by 32. For 300, 300 >> 7 is 2 and 300 & 127 is 44, which
// gives the bytes 34 and 76.
std::string Field2(size_t n) {
  return B({32 + static_cast<int>(n >> 7), 32 + static_cast<int>(n & 127)});
}

// A weapons-registry entry of type 0 with image sword.
std::string Complete(const std::string& name, const std::string& image = "sword") {
  // Complete("new") is "#new", the type byte, "%sword" and "rest", 15 bytes in all. Only the
  // leading packed name is what a parsed record keeps of it.
  return Packed(name) + " " + Packed(image) + "rest";
}

using Record = std::unique_ptr<TTempAccount>;

// Names the fields that differ, so a failed comparison with "" prints which ones. The lists must
// match in order as well as in content.
std::string Differences(const TTempAccount& a, const TTempAccount& b) {
  std::string out;
  if (Bytes(a.name) != Bytes(b.name)) out += "name ";
  if (Bytes(a.password) != Bytes(b.password)) out += "password ";
  if (Bytes(a.proplist) != Bytes(b.proplist)) out += "proplist ";
  if (a.onlyload != b.onlyload || a.adminlevel != b.adminlevel || a.blocked != b.blocked) {
    out += "flags ";
  }
  if (a.player != b.player) out += "player ";
  if (Strings(a.actionflags) != Strings(b.actionflags)) out += "actionflags ";
  if (Strings(a.openedchests) != Strings(b.openedchests)) out += "openedchests ";
  if (Strings(a.weapons) != Strings(b.weapons)) out += "weapons ";
  return out;
}

class AccountTextTest : public StoreTest {
 protected:
  // A refused save is reported without ending the test, because a method that returns a value
  // cannot use ASSERT. The record stays the caller's.
  std::string Save(TTempAccount* t) {
    EXPECT_TRUE(SaveAccount(t, J(Path("accounts/acc1.txt"))));
    return ReadFile("accounts/acc1.txt");
  }
  // The Record takes ownership of the parsed account and is null when the text does not parse, so
  // callers test it before use.
  Record Parse(const std::string& text) { return Record(ParseAccount(J(text))); }
};

TEST_F(AccountTextTest, SeventeenByteExample) {
  TTempAccount t;
  t.name = "abc";
  t.adminlevel = 2;
  t.blocked = true;
  t.actionflags->Add("xy");
  const std::string text = Save(&t);
  // After the name come an empty password and proplist, then flags 52 = 32 + 2 * 2 + 16 for admin
  // level 2 and blocked. Three zero counts follow for the short sections and the weapons, then the
  // two-byte count 32, 33 for one flag, 34 for its length of 2, and a zero chest count.
  EXPECT_EQ(text, B({35}) + "abc" + B({32, 32, 52, 32, 32, 32, 32, 33, 34}) + "xy" + B({32, 32}));
  Record back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(Differences(*back, t), "");
}

TEST_F(AccountTextTest, CountsTakeTwoBytesAndWeaponsStopAt200) {
  testhost::levelfiles = {"sword.gif"};
  TTempAccount t;
  t.name = "n";
  for (int i = 0; i < 300; i++) t.actionflags->Add(J(std::to_string(i)));
  for (int i = 0; i < 250; i++) {
    const std::string name = "w" + std::to_string(i);
    // The registry gets the whole definition while the record holds just the packed name; without
    // the registry entry the parser would drop the weapon.
    ASSERT_TRUE(AddWeapon(J(Complete(name))));
    t.weapons->Add(J(Packed(name)));
  }
  // Offset 7 is the weapon count: the name "n" takes two bytes, and password, proplist, flags and
  // the two short counts take one each.
  const std::string text = Save(&t);
  // name, password, proplist, flags, two short sections, then the weapons.
  EXPECT_EQ(static_cast<unsigned char>(text[7]), 200 + 32);
  size_t weaponbytes = 0;
  // Each written weapon is a two-byte length and the entry itself, so the sum leads to the flag
  // count that follows: 300, stored as 34, 76.
  for (int i = 0; i < 200; i++) weaponbytes += 2 + (*t.weapons)[i].length();
  EXPECT_EQ(text.substr(8 + weaponbytes, 2), B({34, 76}));

  Record back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(Strings(back->actionflags), Strings(t.actionflags));
  ASSERT_EQ(back->weapons->count, 200);
  EXPECT_EQ(Bytes((*back->weapons)[199]), Packed("w199"));
}

TEST_F(AccountTextTest, ReadingRulesAndShortTexts) {
  const std::string head = "#abc" + Packed("pw") + Packed("props");
  // Leading bytes below the space are skipped, but a text that ends before its flags byte gives
  // null. Once the flags are there, missing sections simply read as empty. In the case with flags
  // "2", 50 - 32 = 18 means admin level 1 and blocked.
  const struct {
    std::string text;
    bool parses;
    std::string name, password, proplist;
    int flags;  // onlyload + 2 * adminlevel + 16 * blocked
    std::vector<std::string> actionflags, openedchests;
  } cases[] = {
      {"", false, "", "", "", 0, {}, {}},
      {B({13, 10, 1, 31}), false, "", "", "", 0, {}, {}},
      {"#abc" + Packed("pw"), false, "", "", "", 0, {}, {}},
      {"#abc" + Packed("pw") + Packed("props"), false, "", "", "", 0, {}, {}},
      {head + "!", true, "abc", "pw", "props", 1, {}, {}},
      {B({13, 10}) + head + "!", true, "abc", "pw", "props", 1, {}, {}},
      // Short sections are read into the same lists as the long ones.
      {head + "2" + "!" + Packed("s") + "!" + Packed("c") + " " + B({32, 33}) + Packed("l") +
           B({32, 33}) + Packed("o"),
       true,
       "abc",
       "pw",
       "props",
       18,
       {"s", "l"},
       {"c", "o"}},
      // A count that promises more than the text holds reads what is there.
      {head + " " + "$" + Packed("a"), true, "abc", "pw", "props", 0, {"a"}, {}},
      {head + " " + B({32, 32, 32}) + B({32, 40}) + Packed("a"),
       true,
       "abc",
       "pw",
       "props",
       0,
       {"a"},
       {}},
      // A length byte below the space takes nothing and stays for the next field.
      {"#abc" + B({31}), true, "abc", "", "", 31, {}, {}},
      // Anything after the last section is ignored.
      {head + " " + B({32, 32, 32, 32, 32, 32, 32}) + "junk",
       true,
       "abc",
       "pw",
       "props",
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    Record r = Parse(c.text);
    ASSERT_EQ(r != nullptr, c.parses) << c.text;
    if (!r) continue;
    EXPECT_EQ(Bytes(r->name), c.name);
    EXPECT_EQ(Bytes(r->password), c.password);
    EXPECT_EQ(Bytes(r->proplist), c.proplist);
    EXPECT_EQ(r->onlyload, (c.flags & 1) != 0);
    EXPECT_EQ(r->adminlevel, (c.flags >> 1) & 7);
    EXPECT_EQ(r->blocked, (c.flags & 16) != 0);
    EXPECT_EQ(Strings(r->actionflags), c.actionflags) << c.text;
    EXPECT_EQ(Strings(r->openedchests), c.openedchests) << c.text;
    EXPECT_EQ(r->weapons->count, 0);
  }
}

TEST_F(AccountTextTest, WeaponsComeBackOnlyWhenRegistered) {
  testhost::levelfiles = {"sword.gif"};
  ASSERT_TRUE(AddWeapon(J(Complete("known"))));
  const std::string head = "#abc" + Packed("") + Packed("") + " " + "  ";
  const std::string complete = Complete("new"), refused = Complete("nogif", "axe");
  // "%" is 37, so five weapons are announced. The last one claims 10 bytes but has 6; its name is
  // still whole, and the third entry has registered "new" by then, so it is kept.
  const std::string text = head + "%" + Field2(6) + Packed("known") + Field2(8) +
                           Packed("unknown") + Field2(complete.size()) + complete +
                           Field2(refused.size()) + refused + Field2(10) + Packed("new") + "ab";
  Record r = Parse(text);
  ASSERT_TRUE(r);
  // The fifth entry is cut by the end of the text; the sections after are empty.
  EXPECT_EQ(Strings(r->weapons),
            (std::vector<std::string>{Packed("known"), Packed("new"), Packed("new")}));
  // Only the complete definition whose image exists joined the registry; a bare name or a missing
  // image adds nothing.
  EXPECT_EQ(Strings(weapons), (std::vector<std::string>{Complete("known"), complete}));
  EXPECT_EQ(r->actionflags->count + r->openedchests->count, 0);

  // Written and read again, the record keeps exactly what it read.
  Record again = Parse(Save(r.get()));
  EXPECT_EQ(Strings(again->weapons), Strings(r->weapons));
}

// Each case breaks one limit by one; the limit itself is stored.
const struct Limit {
  const char* what;
  // Puts one field at its limit for over = 0 and one step past it for over = 1. Strings stop at
  // 223 because 223 + 32 = 255 fills the length byte.
  std::function<void(TTempAccount*, int over)> set;
} kLimits[] = {
    {"name", [](TTempAccount* t, int over) { t->name = J(std::string(223 + over, 'n')); }},
    {"password", [](TTempAccount* t, int over) { t->password = J(std::string(223 + over, 'p')); }},
    {"proplist", [](TTempAccount* t, int over) { t->proplist = J(std::string(223 + over, 'q')); }},
    {"action flag",
     [](TTempAccount* t, int over) { t->actionflags->Add(J(std::string(223 + over, 'a'))); }},
    {"opened chest",
     [](TTempAccount* t, int over) { t->openedchests->Add(J(std::string(223 + over, 'c'))); }},
    {"action flag count",
     [](TTempAccount* t, int over) {
       // 28671 = 223 * 128 + 127, the largest count whose high byte still fits after the offset of
       // 32.
       for (int i = 0; i < 28671 + over; i++) t->actionflags->Add("f");
     }},
    {"opened chest count",
     [](TTempAccount* t, int over) {
       for (int i = 0; i < 28671 + over; i++) t->openedchests->Add("c");
     }},
    {"weapon entry",
     [](TTempAccount* t, int over) { t->weapons->Add(J("!w" + std::string(16381 + over, 'r'))); }},
    {"adminlevel high", [](TTempAccount* t, int over) { t->adminlevel = 7 + over; }},
    {"adminlevel low", [](TTempAccount* t, int over) { t->adminlevel = -over; }},
};

TEST_F(AccountTextTest, UnstorableRecordLeavesTheOldFile) {
  const JString file = J(Path("accounts/acc1.txt"));
  for (const Limit& limit : kLimits) {
    WriteFile("accounts/acc1.txt", "old content");
    TTempAccount over;
    limit.set(&over, 1);
    EXPECT_FALSE(SaveAccount(&over, file)) << limit.what;
    EXPECT_EQ(ReadFile("accounts/acc1.txt"), "old content") << limit.what;

    TTempAccount at;
    limit.set(&at, 0);
    ASSERT_TRUE(SaveAccount(&at, file)) << limit.what;
    // Added straight to the list, so no image is needed. "!w" is the packed name "w", with which
    // the long entry begins.
    weapons->Add(J("!w"));  // so that the long weapon comes back, in short form
    Record back = Parse(ReadFile("accounts/acc1.txt"));
    ASSERT_TRUE(back) << limit.what;
    // The weapon returns as its short form, not as it was stored, so it is checked here and
    // cleared from both records before the general comparison.
    if (at.weapons->count > 0) {
      EXPECT_EQ(Strings(back->weapons), std::vector<std::string>{"!w"});
      at.weapons->Clear();
      back->weapons->Clear();
    }
    EXPECT_EQ(Differences(*back, at), "") << limit.what;
    weapons->Clear();
  }
  // Weapons after the first 200 are not written, so their size does not matter.
  TTempAccount t;
  for (int i = 0; i < 200; i++) t.weapons->Add("!w");
  // 20000 bytes is beyond the 16383 a weapon entry may have, yet the save succeeds because this is
  // entry 201.
  t.weapons->Add(J(std::string(20000, 'x')));
  EXPECT_TRUE(SaveAccount(&t, file));

  EXPECT_FALSE(SaveAccount(nullptr, J(Path("accounts/acc2.txt"))));
  EXPECT_FALSE(Exists("accounts/acc2.txt"));
}

// A directory that cannot be opened gives the same empty list as an empty one. Names come in
// whatever order readdir returns them.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

TEST_F(AccountTextTest, SaveThatCannotCompleteKeepsTheOldFile) {
  TTempAccount t;
  t.name = "abc";
  EXPECT_FALSE(SaveAccount(&t, J(Path("missing/acc1.txt"))));

  WriteFile("accounts/acc1.txt", "old content");
  // 100 flags of 101 bytes each make over 10000 bytes, well past the 4096 the child may write.
  for (int i = 0; i < 100; i++) t.actionflags->Add(J(std::string(100, 'a')));
  // The size limit is set in a child so that it does not bind the test process itself.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignored, the signal no longer kills the child; the write past the limit fails with an error
    // that SaveAccount can return.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Exit status 0 means the save was refused, as it should be. _exit skips the exit handlers and
    // stdio buffers inherited from the parent.
    _exit(SaveAccount(&t, J(Path("accounts/acc1.txt"))) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
  EXPECT_EQ(ReadFile("accounts/acc1.txt"), "old content");
  // No temporary file may remain beside the old one.
  EXPECT_EQ(DirEntries(Path("accounts")), std::vector<std::string>{"acc1.txt"});
}

TEST_F(AccountTextTest, AccountFilesAreNotReadableByOthers) {
  // Under this mask a file created with 0666 would be 0644, so the 0600 below has to come from
  // SaveAccount.
  const mode_t old = umask(022);
  TTempAccount t;
  t.name = "abc";
  ASSERT_TRUE(SaveAccount(&t, J(Path("accounts/acc1.txt"))));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(Path("accounts/acc1.txt").c_str(), &st), 0);
  // cgi-bin is in the test's own group, so the group may not read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Random records within the format's limits, with the weapon rules applied
// to what is expected back.
TEST_F(AccountTextTest, RandomRecordsRoundTrip) {
  const testsupport::TestSeed seed(20240611);
  std::mt19937 rng(seed.value());
  auto below = [&rng](int n) { return static_cast<int>(rng() % n); };
  auto bytes = [&](int maxlen) {
    // One draw in four takes the full length, so the limits are met often and not just by luck.
    const int len = below(4) == 0 ? maxlen : below(maxlen + 1);
    std::string s(len, 0);
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  };
  auto name = [&]() {
    std::string s = bytes(20);
    return s.empty() ? std::string("n") : s;
  };
  testhost::levelfiles = {"sword.gif"};
  // Models the names the registry should hold. It lives across rounds, as the registry does, so a
  // weapon defined in one round is known in later ones.
  std::set<std::string> registered;
  for (int i = 0; i < 10; i++) {
    const std::string n = name();
    ASSERT_TRUE(AddWeapon(J(Complete(n))));
    registered.insert(n);
  }
  const std::vector<std::string> known(registered.begin(), registered.end());

  for (int round = 0; round < 150; round++) {
    TTempAccount t;
    t.name = J(bytes(223));
    t.password = J(bytes(223));
    t.proplist = J(bytes(223));
    t.onlyload = below(2);
    t.adminlevel = below(8);
    t.blocked = below(2);
    // One round in ten has 300 to 499 flags, enough to need the high byte of the count.
    const int flags = below(10) == 0 ? 300 + below(200) : below(20);
    for (int i = 0; i < flags; i++) t.actionflags->Add(J(bytes(below(3) == 0 ? 223 : 10)));
    for (int i = 0, n = below(20); i < n; i++) t.openedchests->Add(J(bytes(30)));

    TTempAccount expected;
    expected.name = t.name;
    expected.password = t.password;
    expected.proplist = t.proplist;
    expected.onlyload = t.onlyload;
    expected.adminlevel = t.adminlevel;
    expected.blocked = t.blocked;
    expected.actionflags->Assign(t.actionflags);
    expected.openedchests->Assign(t.openedchests);
    const int nweapons = below(6) == 0 ? 200 + below(60) : below(12);
    for (int i = 0; i < nweapons; i++) {
      std::string n, entry;
      bool keep = false;
      switch (below(3)) {
        case 0:  // a registered weapon, short form
          n = known[below(static_cast<int>(known.size()))];
          entry = Packed(n);
          keep = true;
          break;
        case 1:  // a weapon the registry does not hold (unless by chance)
          n = name();
          entry = Packed(n);
          keep = registered.count(n) > 0;
          break;
        default: {  // a complete definition, whose image may be missing
          n = name();
          const bool gif = below(2);
          entry = Complete(n, gif ? "sword" : "axe") + bytes(40);
          // A definition past the first 200 is never written, so the parser cannot register it.
          // The set is updated before the lookup, since a definition makes its own entry known.
          if (i < 200 && gif) registered.insert(n);
          keep = registered.count(n) > 0;
        }
      }
      t.weapons->Add(J(entry));
      // Even a complete definition is expected back as the packed name alone.
      if (i < 200 && keep) expected.weapons->Add(J(Packed(n)));
    }
    Record back = Parse(Save(&t));
    ASSERT_TRUE(back) << round;
    ASSERT_EQ(Differences(*back, expected), "") << "round " << round;
  }
}

}  // namespace
