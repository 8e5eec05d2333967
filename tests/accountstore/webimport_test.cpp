#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/errorreport.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

using accountstore::internal::ClaimedFile;
using accountstore::internal::ClaimedLine;
using accountstore::internal::ClaimHold;
using accountstore::internal::ErrorReport;
using accountstore::internal::LineOutcome;
using accountstore::internal::RequestHandler;
using accountstore::internal::StoreDir;
using testhost::Bytes;
using testhost::J;
using testsupport::FaultFileSystem;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Chr(int b) { return std::string(1, static_cast<char>(b)); }
// Property list entries.
std::string TextProp(int index, const std::string& s) {
  return Chr(index + 32) + Chr(32 + static_cast<int>(s.size())) + s;
}
std::string ByteProp(int index, int v) { return Chr(index + 32) + Chr(v + 32); }
std::string Kills(int v) {
  return Chr(27 + 32) + Chr(32 + (v >> 14)) + Chr(32 + ((v >> 7) & 127)) + Chr(32 + (v & 127));
}

const char BOW[] = "#bow";               // short weapon entry
const char BOW_ENTRY[] = "#bow %bowgf";  // its registry entry

class WebImportTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    weapons->Add(J(BOW_ENTRY));
  }

  TServerAccount* AddEntry(const std::string& name, const std::string& password, int number,
                           int adminlevel = 0, bool blocked = false) {
    TServerAccount* e = new TServerAccount;
    e->name = J(name);
    e->password = J(password);
    e->accountfilenumber = number;
    e->onlyload = false;
    e->adminlevel = adminlevel;
    e->blocked = blocked;
    accounts->Add(e);
    return e;
  }

  // An account file with something in every part of the record.
  void WriteFullAccount(TServerAccount* e, const std::string& proplist) {
    TTempAccount rec;
    rec.name = e->name;
    rec.password = e->password;
    rec.proplist = J(proplist);
    rec.onlyload = false;
    rec.adminlevel = e->adminlevel;
    rec.blocked = e->blocked;
    rec.actionflags->Add(J("flag1"));
    rec.openedchests->Add(J("chest1"));
    rec.weapons->Add(J(BOW));
    ASSERT_TRUE(SaveAccount(&rec, AccountFilePath(e->accountfilenumber)));
  }

  std::string AccountFile(int number) const {
    return ReadFile("accounts/acc" + std::to_string(number) + ".txt");
  }

  // A warp to start has written account file `number`: it holds a
  // property list.
  void ExpectWarped(int number) const {
    TTempAccount* rec = ParseAccount(J(AccountFile(number)));
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(Bytes(rec->proplist), "");
    delete rec;
  }

  Pairs Entries() const {
    Pairs out;
    for (int i = 0; i < accounts->count; i++) {
      TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
      out.emplace_back(Bytes(e->name), Bytes(e->password));
    }
    return out;
  }

  TServerAccount* Entry(int i) const { return static_cast<TServerAccount*>((*accounts)[i]); }

  void ExpectRequestsGone(const std::string& name) const {
    EXPECT_FALSE(Exists("cgi-bin/" + name));
    EXPECT_FALSE(Exists("cgi-bin/" + name + ".claimed"));
  }

  TServerPlayer* AddOnlinePlayer(TServerAccount* e, const std::string& level) {
    TServerPlayer* p = new TServerPlayer(nullptr, 0);
    p->levelname = J(level);
    p->nickname = J("Hero");
    p->kills = 77;
    p->myweapons->Add(J(BOW));
    p->actionflags->Add(J("flag1"));
    p->openedchests->Add(J("chest1"));
    p->account = e;
    e->player = p;
    ServerFrame->players->Add(p);
    return p;
  }
};

// --- new accounts ---------------------------------------------------------

TEST_F(WebImportTest, NewAccountLinesFollowTheSplitAndReadingRules) {
  struct Case {
    std::string content;
    Pairs created;
  };
  const Case cases[] = {
      {":", {{"", ""}}},
      {"x:y:z\n", {{"x", "y:z"}}},
      {"noline\nc:3", {{"c", "3"}}},
      {"a:1\r\n\r\nb:2", {{"a", "1"}, {"b", "2"}}},
      {"a:1\n\n\nb:2\n", {{"a", "1"}, {"b", "2"}}},
      // An empty line ending at the second-last byte ends the reading.
      {"a:1\n\n:", {{"a", "1"}}},
      {"a:1\n\n:\n", {{"a", "1"}, {"", ""}}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    TearDown();
    SetUp();
    WriteFile("cgi-bin/newaccounts.txt", c.content);
    ReadNewAccounts();
    EXPECT_EQ(Entries(), c.created);
    ExpectRequestsGone("newaccounts.txt");
  }
}

TEST_F(WebImportTest, NewAccountNamesAreUniqueIgnoringCase) {
  AddEntry("Bob", "pw", 1);
  WriteFile("cgi-bin/newaccounts.txt", "bOB:1\nann:2\nANN:3\nann:4\nBob:5\n");
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"Bob", "pw"}, {"ann", "2"}}));

  WriteFile("cgi-bin/newaccounts.txt", "Ann:6\ncarl:7\n");
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"Bob", "pw"}, {"ann", "2"}, {"carl", "7"}}));
}

TEST_F(WebImportTest, NewAccountFileNumbersFollowTheLastEntry) {
  struct Case {
    std::vector<int> existing;
    std::vector<int> orphanfiles;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{}, {}, {1, 2}},
      {{7, 2}, {}, {3, 4}},
      {{1, 2, 3}, {4}, {5, 6}},
      {{1}, {3}, {2, 4}},
      // A list that ends at the largest number goes on from the lowest free.
      {{1, 2, ACCOUNT_NUMBER_MAX}, {3}, {4, 5}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    for (size_t i = 0; i < c.existing.size(); i++) {
      AddEntry("old" + std::to_string(i), "pw", c.existing[i]);
    }
    for (int n : c.orphanfiles) WriteFile("accounts/acc" + std::to_string(n) + ".txt", "orphan");
    WriteFile("cgi-bin/newaccounts.txt", "new1:a\nnew2:b\n");
    ReadNewAccounts();
    ASSERT_EQ(accounts->count, static_cast<int>(c.existing.size() + 2));
    const size_t first = c.existing.size();
    EXPECT_EQ(Entry(first)->accountfilenumber, c.expected[0]);
    EXPECT_EQ(Entry(first + 1)->accountfilenumber, c.expected[1]);
    // Whatever an old file under some number held is left alone.
    for (int n : c.orphanfiles) EXPECT_EQ(AccountFile(n), "orphan");
  }
}

TEST_F(WebImportTest, NewAccountIsAFreshRecordAnnouncedToEveryRemoteControl) {
  TServerPlayer* rc1 = new TServerPlayer(nullptr, 0);
  TServerPlayer* rc2 = new TServerPlayer(nullptr, 0);
  ServerFrame->remotecontrols->Add(rc1);
  ServerFrame->remotecontrols->Add(rc2);
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\nbo:\n");
  ReadNewAccounts();

  ASSERT_EQ(accounts->count, 2);
  TServerAccount* ann = Entry(0);
  EXPECT_EQ(ann->accountfilenumber, 1);
  EXPECT_FALSE(ann->onlyload);
  EXPECT_EQ(ann->adminlevel, 0);
  EXPECT_FALSE(ann->blocked);
  EXPECT_EQ(ann->player, nullptr);
  // Name, password, empty properties, flags 0, empty sections.
  EXPECT_EQ(AccountFile(1), "#ann!1  " + std::string(7, ' '));
  EXPECT_EQ(AccountFile(2), "\"bo   " + std::string(7, ' '));

  ASSERT_EQ(testhost::sent.size(), 4u);
  const std::string annmsg = Bytes(ann->GetIDAsJString()) + "!ann";
  const std::string bomsg = Bytes(Entry(1)->GetIDAsJString()) + "!bo";
  const std::vector<testhost::SentMessage>& s = testhost::sent;
  EXPECT_TRUE(s[0].client == rc1 && s[0].id == 50 && s[0].data == annmsg);
  EXPECT_TRUE(s[1].client == rc2 && s[1].id == 50 && s[1].data == annmsg);
  EXPECT_TRUE(s[2].client == rc1 && s[2].id == 50 && s[2].data == bomsg);
  EXPECT_TRUE(s[3].client == rc2 && s[3].id == 50 && s[3].data == bomsg);
}

TEST_F(WebImportTest, NewAccountsReachTheAccountListBeforeTheRequestGoes) {
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  ReadNewAccounts();
  const std::string list = ReadFile("accountslist.txt");
  EXPECT_EQ(list, "#ann!1 " + std::string(2, ' ') + "!");

  // Nothing added: the list is not rewritten.
  WriteFile("accountslist.txt", "untouched");
  WriteFile("cgi-bin/newaccounts.txt", "ANN:2\nnocolon\n");
  ReadNewAccounts();
  EXPECT_EQ(ReadFile("accountslist.txt"), "untouched");
  ExpectRequestsGone("newaccounts.txt");
}

TEST_F(WebImportTest, NewAccountNamesAndPasswordsOverTheListLimitAreSkipped) {
  const std::string n223(223, 'n'), n224(224, 'm'), p223(223, 'p'), p224(224, 'q');
  WriteFile("cgi-bin/newaccounts.txt",
            n224 + ":pw\nlong:" + p224 + "\n" + n223 + ":" + p223 + "\nshort:pw\n");
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{n223, p223}, {"short", "pw"}}));
  ExpectRequestsGone("newaccounts.txt");
  const std::string why = ": name or password does not fit the account list; passed over";
  EXPECT_EQ(testhost::errorlog,
            (std::vector<std::string>{
                "cgi-bin/newaccounts.txt.claimed line 1: new account \"" + std::string(64, 'm') +
                    "...\"" + why,
                "cgi-bin/newaccounts.txt.claimed line 2: new account \"long\"" + why}));
}

TEST_F(WebImportTest, LeftoverClaimedRequestsAreAppliedFirst) {
  WriteFile("cgi-bin/newaccounts.txt.claimed", "early:1\nboth:old\n");
  WriteFile("cgi-bin/newaccounts.txt", "late:2\nBOTH:new\n");
  // A call that has time left goes on with the next file.
  EXPECT_TRUE(testhost::ImportAll());
  EXPECT_EQ(Entries(), (Pairs{{"early", "1"}, {"both", "old"}, {"late", "2"}}));
  ExpectRequestsGone("newaccounts.txt");
}

TEST_F(WebImportTest, NewAccountThatCannotBeWrittenKeepsTheRequest) {
  AddEntry("old", "pw", 1);
  // Account files cannot be created while "accounts" is not a directory.
  ASSERT_EQ(rmdir(Path("accounts").c_str()), 0);
  WriteFile("accounts", "");
  const std::string request = "ann:1\nbob:2\n";
  WriteFile("cgi-bin/newaccounts.txt", request);
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"old", "pw"}}));
  EXPECT_TRUE(testhost::sent.empty());
  EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt.claimed"), request);

  // Lines the web site adds meanwhile wait behind the kept request.
  WriteFile("cgi-bin/newaccounts.txt", "carl:3\nANN:9\n");
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"old", "pw"}}));
  EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt"), "carl:3\nANN:9\n");

  ASSERT_EQ(unlink(Path("accounts").c_str()), 0);
  ASSERT_EQ(mkdir(Path("accounts").c_str(), 0775), 0);
  EXPECT_TRUE(testhost::ImportAll());
  EXPECT_EQ(Entries(), (Pairs{{"old", "pw"}, {"ann", "1"}, {"bob", "2"}, {"carl", "3"}}));
  EXPECT_EQ(AccountFile(2), "#ann!1  " + std::string(7, ' '));
  ExpectRequestsGone("newaccounts.txt");
}

TEST_F(WebImportTest, RequestStaysWhileTheAccountListCannotBeSaved) {
  // The list cannot be replaced while a directory has its name.
  ASSERT_EQ(mkdir(Path("accountslist.txt").c_str(), 0775), 0);
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  ReadNewAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"ann", "1"}}));
  EXPECT_EQ(ReadFile("cgi-bin/newaccounts.txt.claimed"), "ann:1\n");

  ASSERT_EQ(rmdir(Path("accountslist.txt").c_str()), 0);
  ReadNewAccounts();
  // The replay finds the name taken: no second entry.
  EXPECT_EQ(Entries(), (Pairs{{"ann", "1"}}));
  EXPECT_EQ(ReadFile("accountslist.txt"), "#ann!1 " + std::string(2, ' ') + "!");
  ExpectRequestsGone("newaccounts.txt");
}

TEST_F(WebImportTest, LinesAppendedToTheClaimedFileAreAppliedBeforeItGoes) {
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  // A web-site writer that opened the request file before it was claimed.
  const int fd = open(Path("cgi-bin/newaccounts.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ServerFrame->remotecontrols->Add(new TServerPlayer(nullptr, 0));
  const std::string late[] = {"late:2\n", "later:3\n"};
  size_t writes = 0;
  testhost::onsend = [&](const testhost::SentMessage&) {
    if (writes >= 2) return;
    const std::string& line = late[writes++];
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // While the writer holds the file it stays claimed; each call applies
  // what is there (an announcement writes the next line).
  ReadNewAccounts();
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt.claimed"));
  ReadNewAccounts();
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt.claimed"));
  close(fd);
  ReadNewAccounts();
  EXPECT_EQ(writes, 2u);
  EXPECT_EQ(Entries(), (Pairs{{"ann", "1"}, {"late", "2"}, {"later", "3"}}));
  ExpectRequestsGone("newaccounts.txt");

  // The saved list holds the late ones too.
  for (int i = 0; i < accounts->count; i++) delete Entry(i);
  accounts->Clear();
  LoadAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"ann", "1"}, {"late", "2"}, {"later", "3"}}));
}

// A claimed file and progress file that the version before left, in its
// format, are gone on with where that version stopped.
TEST_F(WebImportTest, AClaimLeftByTheVersionBeforeIsGoneOnWith) {
  WriteFile("cgi-bin/newaccounts.txt.claimed", "first:1\nsecond:2\n");
  struct stat st;
  ASSERT_EQ(stat(Path("cgi-bin/newaccounts.txt.claimed").c_str(), &st), 0);
  WriteFile("newaccounts.txt.progress",
            std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " 8 1 0\n");
  WriteFile("cgi-bin/newaccounts.txt", "third:3\n");
  EXPECT_TRUE(testhost::ImportAll());
  EXPECT_EQ(Entries(), (Pairs{{"second", "2"}, {"third", "3"}}));
  EXPECT_FALSE(Exists("newaccounts.txt.progress"));
}

TEST_F(WebImportTest, MissingOrEmptyRequestFileChangesNothing) {
  AddEntry("old", "pw", 1);
  ReadNewAccounts();
  ReadWarpAccounts();
  // An empty file may be one that a web-site writer has only just created.
  WriteFile("cgi-bin/newaccounts.txt", "");
  WriteFile("cgi-bin/warpaccounts.txt", "");
  ReadNewAccounts();
  ReadWarpAccounts();
  EXPECT_EQ(Entries(), (Pairs{{"old", "pw"}}));
  EXPECT_FALSE(Exists("accountslist.txt"));
  EXPECT_FALSE(Exists("accounts/acc1.txt"));
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt"));
  EXPECT_TRUE(Exists("cgi-bin/warpaccounts.txt"));
  EXPECT_FALSE(Exists("cgi-bin/newaccounts.txt.claimed"));
  EXPECT_FALSE(Exists("cgi-bin/warpaccounts.txt.claimed"));
}

// --- warp requests --------------------------------------------------------

TEST_F(WebImportTest, WarpLinesWithoutEffect) {
  TServerAccount* bob = AddEntry("bob", "pw", 1);
  TServerAccount* blk = AddEntry("blk", "pw", 2, 0, true);
  const std::string props = TextProp(0, "Bobby") + TextProp(20, "level1.quorl");
  WriteFullAccount(bob, props);
  WriteFullAccount(blk, props);
  const std::string bobfile = AccountFile(1), blkfile = AccountFile(2);
  const char* lines[] = {
      "bob:bad:1", "bob:PW:1", "BOB:pw:1",  "blk:pw:1",  "blk:pw:2",
      "bob:pw:0",  "bob:pw:4", "bob:pw:",   "bob:pw",    "bob",
      ":pw:1",     "bob::1",   "bob:pw:x1", "bob:pw:-1", "bob:pw:3",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    WriteFile("cgi-bin/warpaccounts.txt", std::string(line) + "\n");
    ReadWarpAccounts();
    EXPECT_EQ(AccountFile(1), bobfile);
    EXPECT_EQ(AccountFile(2), blkfile);
    ExpectRequestsGone("warpaccounts.txt");
  }
  EXPECT_TRUE(testhost::applied.empty());
  // Requests that mean nothing are the web site's everyday traffic.
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{});
}

// Finding: an action of 4294967298 was a warp: the number kept only its
// low 32 bits. The action is the number its text starts with, as the C
// library reads one (white space, a sign, anything after the digits), and
// a number outside an int is no action.
TEST_F(WebImportTest, WarpActionIsTheNumberItsTextStartsWithWithinAnInt) {
  enum Effect { kNone, kReset, kWarp, kDisconnect };
  const struct {
    const char* action;
    Effect effect;
  } cases[] = {
      {"1", kReset},
      {"2", kWarp},
      {"3", kDisconnect},
      {" \t\v\f2", kWarp},
      {"+2", kWarp},
      {"2abc", kWarp},
      {"2 1", kWarp},
      {"00000000000000000000002", kWarp},
      {"", kNone},
      {"+", kNone},
      {"-2", kNone},
      {"0x2", kNone},
      {"2147483647", kNone},
      {"-2147483648", kNone},
      {"4294967297", kNone},            // 1 in its low bits
      {"4294967298", kNone},            // 2
      {"4294967299", kNone},            // 3
      {"+4294967298", kNone},           // 2
      {"-4294967294", kNone},           // 2
      {"-9223372036854775806", kNone},  // 2
      {"99999999999999999999", kNone},  // past a long
      {"-99999999999999999999", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("action \"") + c.action + "\"");
    TearDown();
    SetUp();
    startlevel = J("start.quorl");
    TServerAccount* bob = AddEntry("bob", "pw", 1);
    TServerPlayer* player = AddOnlinePlayer(bob, "cave.quorl");
    WriteFile("cgi-bin/warpaccounts.txt", std::string("bob:pw:") + c.action + "\n");
    ReadWarpAccounts();
    Effect seen = kNone;
    if (bob->player == nullptr) {
      seen = kDisconnect;
    } else if (testhost::applied.size() == 1) {
      TServerPlayer decoded(nullptr, 0);
      decoded.SetProperties(J(testhost::applied[0].proplist));
      seen = testhost::applied[0].proplist.empty()       ? kReset
             : Bytes(decoded.levelname) == "start.quorl" ? kWarp
                                                         : kNone;
    }
    EXPECT_EQ(seen, c.effect);
    EXPECT_LE(testhost::applied.size(), 1u);
    if (seen != kDisconnect) {
      EXPECT_EQ(bob->player, player);
    }
    ExpectRequestsGone("warpaccounts.txt");
  }
}

TEST_F(WebImportTest, ResetOfOfflineAccountEmptiesPropertiesAndLists) {
  TServerAccount* bob = AddEntry("bob", "pw", 1, 2);
  WriteFullAccount(bob, TextProp(0, "Bobby") + Kills(500));
  WriteFile("cgi-bin/warpaccounts.txt", "bob:pw:1\n");
  ReadWarpAccounts();
  // Name, password, empty properties, adminlevel 2, empty sections.
  EXPECT_EQ(AccountFile(1), "#bob\"pw $" + std::string(7, ' '));
  ExpectRequestsGone("warpaccounts.txt");
}

TEST_F(WebImportTest, WarpOfOfflineAccountMovesToStartAndKeepsTheRest) {
  startlevel = J("start.quorl");
  startx = 12.5;
  starty = 7;
  TServerAccount* bob = AddEntry("bob", "pw", 1, 3);
  WriteFullAccount(bob, TextProp(0, "Bobby") + TextProp(20, "cave.quorl") + ByteProp(15, 61) +
                            ByteProp(16, 20) + ByteProp(18, 68) + Kills(500));
  // Leading white space before the action, anything after its digits.
  WriteFile("cgi-bin/warpaccounts.txt", "bob:pw: 2abc\n");
  ReadWarpAccounts();

  TTempAccount* rec = ParseAccount(J(AccountFile(1)));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Bytes(rec->name), "bob");
  EXPECT_EQ(Bytes(rec->password), "pw");
  EXPECT_EQ(rec->adminlevel, 3);
  EXPECT_EQ(testhost::Strings(rec->actionflags), std::vector<std::string>{"flag1"});
  EXPECT_EQ(testhost::Strings(rec->openedchests), std::vector<std::string>{"chest1"});
  EXPECT_EQ(testhost::Strings(rec->weapons), std::vector<std::string>{BOW});
  TServerPlayer decoded(nullptr, 0);
  decoded.SetProperties(rec->proplist);
  EXPECT_EQ(Bytes(decoded.levelname), "start.quorl");
  EXPECT_EQ(decoded.x, 12.5);
  EXPECT_EQ(decoded.y, 7);
  EXPECT_EQ(decoded.status, 84);  // 68 with 16 set, as the account keeps it
  EXPECT_EQ(Bytes(decoded.nickname), "Bobby");
  EXPECT_EQ(decoded.kills, 500);
  delete rec;
  EXPECT_TRUE(testhost::applied.empty());
}

TEST_F(WebImportTest, ResetAndWarpOfOnlinePlayerGoToThePlayer) {
  startlevel = J("start.quorl");
  TServerAccount* bob = AddEntry("bob", "pw", 1, 1);
  TServerPlayer* p = AddOnlinePlayer(bob, "cave.quorl");
  WriteFile("cgi-bin/warpaccounts.txt", "bob:pw:2\nbob:pw:1\n");
  ReadWarpAccounts();

  ASSERT_EQ(testhost::applied.size(), 2u);
  const testhost::AppliedChange& warp = testhost::applied[0];
  EXPECT_EQ(warp.player, p);
  EXPECT_EQ(warp.name, "bob");
  EXPECT_EQ(warp.password, "pw");
  EXPECT_EQ(warp.adminlevel, 1);
  EXPECT_EQ(warp.weapons, std::vector<std::string>{BOW});
  EXPECT_EQ(warp.actionflags, std::vector<std::string>{"flag1"});
  EXPECT_EQ(warp.oldweapons, std::vector<std::string>{"bow"});
  TServerPlayer decoded(nullptr, 0);
  decoded.SetProperties(J(warp.proplist));
  EXPECT_EQ(Bytes(decoded.levelname), "start.quorl");
  EXPECT_EQ(Bytes(decoded.nickname), "Hero");
  EXPECT_EQ(decoded.kills, 77);

  // The test host does not change the player, so the reset sees it as before.
  const testhost::AppliedChange& reset = testhost::applied[1];
  EXPECT_EQ(reset.player, p);
  EXPECT_EQ(reset.name, "bob");
  EXPECT_EQ(reset.proplist, "");
  EXPECT_TRUE(reset.actionflags.empty());
  EXPECT_TRUE(reset.openedchests.empty());
  EXPECT_TRUE(reset.weapons.empty());
  EXPECT_EQ(reset.oldweapons, std::vector<std::string>{"bow"});

  EXPECT_FALSE(Exists("accounts/acc1.txt"));
  EXPECT_EQ(bob->player, p);
  ExpectRequestsGone("warpaccounts.txt");
}

TEST_F(WebImportTest, JailedPlayersAreNotResetOrWarped) {
  const char* jails[] = {"police2.quorl", "police4.quorl", "police5.quorl", "levels/Police4.QUORL",
                         "a\\b/POLICE5.quorl"};
  for (const char* level : jails) {
    SCOPED_TRACE(level);
    TearDown();
    SetUp();
    TServerAccount* off = AddEntry("off", "pw", 1);
    WriteFullAccount(off, TextProp(0, "Jailbird") + TextProp(20, level));
    const std::string before = AccountFile(1);
    TServerAccount* on = AddEntry("on", "pw", 2);
    AddOnlinePlayer(on, level);
    WriteFile("cgi-bin/warpaccounts.txt", "off:pw:1\noff:pw:2\non:pw:1\non:pw:2\n");
    ReadWarpAccounts();
    EXPECT_EQ(AccountFile(1), before);
    EXPECT_FALSE(Exists("accounts/acc2.txt"));
    EXPECT_TRUE(testhost::applied.empty());
    ExpectRequestsGone("warpaccounts.txt");
  }
}

TEST(JailTest, LevelIsJailIsExactAndIsInJailUsesTheFileName) {
  struct Case {
    const char* level;
    bool exact;   // LevelIsJail of the text itself
    bool jailed;  // IsInJail of a record on that level
  };
  const Case cases[] = {
      {"police2.quorl", true, true},          {"police4.quorl", true, true},
      {"police5.quorl", true, true},          {"police3.quorl", false, false},
      {"Police2.quorl", false, true},         {"levels/Police4.QUORL", false, true},
      {"levels\\police5.quorl", false, true}, {"police4.quorl/", false, false},
      {"police4.quorl.bak", false, false},    {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelIsJail(J(c.level)), c.exact);
    TTempAccount rec;
    rec.proplist = J(TextProp(0, "Nick") + TextProp(20, c.level) + Kills(3));
    EXPECT_EQ(IsInJail(&rec), c.jailed);
  }
  EXPECT_FALSE(IsInJail(nullptr));
  // No level stored: the player's default start level.
  TTempAccount none;
  EXPECT_FALSE(IsInJail(&none));
}

TEST_F(WebImportTest, DisconnectDestroysOnlyPlayersInTheGame) {
  TServerAccount* on = AddEntry("on", "pw", 1);
  TServerAccount* stale = AddEntry("stale", "pw", 2);
  TServerAccount* off = AddEntry("off", "pw", 3);
  AddOnlinePlayer(on, "cave.quorl");
  TServerPlayer* other = new TServerPlayer(nullptr, 0);
  ServerFrame->players->Add(other);
  // Linked, but not in the game: must not be destroyed by the store.
  TServerPlayer* detached = new TServerPlayer(nullptr, 0);
  stale->player = detached;
  WriteFile("cgi-bin/warpaccounts.txt", "on:pw:3\nstale:pw:3\noff:pw:3\n");
  ReadWarpAccounts();

  EXPECT_EQ(on->player, nullptr);
  EXPECT_EQ(stale->player, nullptr);
  EXPECT_EQ(off->player, nullptr);
  ASSERT_EQ(ServerFrame->players->count, 1);
  EXPECT_EQ((*ServerFrame->players)[0], other);
  EXPECT_FALSE(Exists("accounts/acc1.txt"));
  EXPECT_FALSE(Exists("accounts/acc3.txt"));
  EXPECT_TRUE(testhost::applied.empty());
  ExpectRequestsGone("warpaccounts.txt");
  delete detached;  // still ours; a double destruction shows under the sanitizer
}

TEST_F(WebImportTest, WarpThatCannotBeWrittenKeepsOnlyTheUnappliedLines) {
  TServerAccount* a = AddEntry("a", "pw", 1);
  TServerAccount* b = AddEntry("b", "pw", 2);
  TServerAccount* c = AddEntry("c", "pw", 3);
  for (TServerAccount* e : {a, b, c}) WriteFullAccount(e, TextProp(0, "Nick"));
  // b's account file cannot be replaced while a directory has its name.
  ASSERT_EQ(unlink(Path("accounts/acc2.txt").c_str()), 0);
  ASSERT_EQ(mkdir(Path("accounts/acc2.txt").c_str(), 0775), 0);
  const std::string cfile = AccountFile(3);
  const std::string requests = "a:pw:1\nb:pw:1\nc:pw:1\n";
  WriteFile("cgi-bin/warpaccounts.txt", requests);
  ReadWarpAccounts();
  EXPECT_EQ(AccountFile(1), "!a\"pw  " + std::string(7, ' '));
  EXPECT_EQ(AccountFile(3), cfile);
  // The claimed file is never written: the progress file says where the
  // next call goes on.
  EXPECT_EQ(ReadFile("cgi-bin/warpaccounts.txt.claimed"), requests);
  EXPECT_TRUE(Exists("warpaccounts.txt.progress"));
  // The player plays on; a reset applied again would undo it.
  WriteFullAccount(a, TextProp(0, "Played"));

  ASSERT_EQ(rmdir(Path("accounts/acc2.txt").c_str()), 0);
  WriteFile("cgi-bin/warpaccounts.txt", "a:pw:2\n");
  ReadWarpAccounts();
  EXPECT_EQ(AccountFile(2), "!b\"pw  " + std::string(7, ' '));
  EXPECT_EQ(AccountFile(3), "!c\"pw  " + std::string(7, ' '));
  EXPECT_TRUE(testhost::ImportAll());
  // The warp request that waited behind the kept lines is applied too.
  ExpectWarped(1);
  TTempAccount* played = ParseAccount(J(AccountFile(1)));
  ASSERT_NE(played, nullptr);
  TServerPlayer decoded(nullptr, 0);
  decoded.SetProperties(played->proplist);
  EXPECT_EQ(Bytes(decoded.nickname), "Played");
  delete played;
  ExpectRequestsGone("warpaccounts.txt");
  EXPECT_FALSE(Exists("warpaccounts.txt.progress"));
}

// A warp whose record would exceed the stored limits can never be
// written: it is passed over and logged, and the requests after it and in
// later files are applied.
TEST_F(WebImportTest, UnstorableWarpIsPassedOverAndTheRestApplied) {
  TServerAccount* big = AddEntry("big", "secret", 1);
  TServerAccount* b = AddEntry("b", "pw", 2);
  WriteFullAccount(big, TextProp(0, std::string(160, 'n')));
  WriteFullAccount(b, TextProp(0, "Nick"));
  const std::string bigfile = AccountFile(1);
  WriteFile("cgi-bin/warpaccounts.txt", "big:secret:2\nb:pw:1\n");
  ReadWarpAccounts();
  EXPECT_EQ(AccountFile(1), bigfile);
  EXPECT_EQ(AccountFile(2), "!b\"pw  " + std::string(7, ' '));
  ExpectRequestsGone("warpaccounts.txt");
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"cgi-bin/warpaccounts.txt.claimed line 1: account \"big\": "
                                     "the changed record cannot be stored; passed over"});

  WriteFile("cgi-bin/warpaccounts.txt", "b:pw:2\n");
  ReadWarpAccounts();
  ExpectWarped(2);
  ExpectRequestsGone("warpaccounts.txt");
}

// One call logs ten lines, then how many more there were; names show
// their control bytes escaped, passwords never show.
TEST_F(WebImportTest, ErrorLogShowsTenLinesThenTheCount) {
  const std::string name = std::string("o\x01\\\"k", 5);
  WriteFullAccount(AddEntry(name, "hunter2", 1), TextProp(0, std::string(160, 'n')));
  std::string requests;
  for (int i = 0; i < 12; i++) requests += name + ":hunter2:2\n";
  WriteFile("cgi-bin/warpaccounts.txt", requests);
  ReadWarpAccounts();
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; i++) {
    expected.push_back("cgi-bin/warpaccounts.txt.claimed line " + std::to_string(i) +
                       ": account \"o\\x01\\x5c\\x22k\": the changed record cannot be stored; "
                       "passed over");
  }
  expected.push_back("2 more lines not logged");
  EXPECT_EQ(testhost::errorlog, expected);

  // The next call counts afresh.
  testhost::errorlog.clear();
  WriteFile("cgi-bin/warpaccounts.txt", name + ":hunter2:2\n");
  ReadWarpAccounts();
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{expected[0]});
}

// An integrator's frame may leave either list unset; the store reads that
// as an empty list.
TEST_F(WebImportTest, UnsetFrameListsReadAsEmpty) {
  TServerAccount* a = AddEntry("a", "pw", 1);
  WriteFullAccount(a, TextProp(0, "Nick"));
  AddEntry("gone", "pw", 2);
  TList* players = ServerFrame->players;
  TList* remotecontrols = ServerFrame->remotecontrols;
  ServerFrame->players = nullptr;
  ServerFrame->remotecontrols = nullptr;
  WriteFile("cgi-bin/newaccounts.txt", "ann:1\n");
  ReadNewAccounts();
  WriteFile("cgi-bin/warpaccounts.txt", "a:pw:1\n");
  ReadWarpAccounts();
  DeleteOldAccounts();
  ServerFrame->players = players;
  ServerFrame->remotecontrols = remotecontrols;
  EXPECT_EQ(Entries(), (Pairs{{"a", "pw"}, {"ann", "1"}}));
  EXPECT_EQ(AccountFile(1), "!a\"pw  " + std::string(7, ' '));
  ExpectRequestsGone("newaccounts.txt");
  ExpectRequestsGone("warpaccounts.txt");
}

// --- request claims held for their writers --------------------------------

// A claimed-file component of its own over the new-account names, with a
// hold the test chooses; each Run gives the lines it handed on as
// "<claimed name>: <line>".
class RequestClaimsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    appdir_.reset(new StoreDir(dir));
  }
  ClaimedFile Claims(const ClaimHold& hold) const {
    return ClaimedFile::Requests(
        appdir_.get(),
        {"cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed", "newaccounts.txt.progress"},
        hold);
  }
  class Collected : public RequestHandler {
   public:
    LineOutcome Apply(const ClaimedLine& line) override {
      lines.push_back(std::string(line.file) + ": " + std::string(line.text.rest()));
      return LineOutcome::kApplied;
    }
    off_t Settle(off_t start, off_t end) override {
      spans.push_back(end - start);
      return end;
    }
    std::vector<std::string> lines;
    // What each call's lines span.
    std::vector<off_t> spans;
  };
  static std::vector<std::string> Run(ClaimedFile* claims) {
    Collected handler;
    ErrorReport report;
    claims->Run(&handler, &report);
    return handler.lines;
  }
  // A new request file with one line, and a web-site writer that opened it
  // and keeps it open.
  int Request(const std::string& line) {
    WriteFile("cgi-bin/newaccounts.txt", line + "\n");
    const int fd = open(Path("cgi-bin/newaccounts.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    writers_.push_back(fd);
    return fd;
  }
  static void Append(int fd, const std::string& line) {
    const std::string bytes = line + "\n";
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void TearDown() override {
    for (int fd : writers_) close(fd);
    StoreTest::TearDown();
  }
  // The claimed and progress names present, of the first `n`.
  std::vector<std::string> Present(int n) const {
    std::vector<std::string> out;
    for (int k = 0; k < n; k++) {
      const std::string suffix = k == 0 ? "" : "." + std::to_string(k);
      for (const std::string& name :
           {"cgi-bin/newaccounts.txt.claimed" + suffix, "newaccounts.txt.progress" + suffix}) {
        if (Exists(name)) out.push_back(name);
      }
    }
    return out;
  }

  std::unique_ptr<StoreDir> appdir_;
  std::vector<int> writers_;
};

using Lines = std::vector<std::string>;
const char C0[] = "cgi-bin/newaccounts.txt.claimed: ";
const char C1[] = "cgi-bin/newaccounts.txt.claimed.1: ";
const char C2[] = "cgi-bin/newaccounts.txt.claimed.2: ";

// While writers hold claims, newer request files are claimed under the
// next free names and applied; older claims' lines go first, also after a
// restart, which goes on from each claim's progress. With every name held
// the oldest quiet claim is finished early, with a log line.
TEST_F(RequestClaimsTest, HeldClaimsLetNewerRequestsThroughInOrder) {
  ClaimHold hold;
  hold.min_age_ms = 0;
  hold.max = 3;
  hold.quiet_ms = 0;
  ClaimedFile claims = Claims(hold);
  const int a = Request("a1");
  EXPECT_EQ(Run(&claims), (Lines{C0 + std::string("a1")}));
  const int b = Request("b1");
  EXPECT_EQ(Run(&claims), (Lines{C1 + std::string("b1")}));
  Append(a, "a2");
  Append(b, "b2");
  const int c = Request("c1");
  EXPECT_EQ(Run(&claims),
            (Lines{C0 + std::string("a2"), C1 + std::string("b2"), C2 + std::string("c1")}));
  EXPECT_EQ(Present(3), (Lines{"cgi-bin/newaccounts.txt.claimed", "newaccounts.txt.progress",
                               "cgi-bin/newaccounts.txt.claimed.1", "newaccounts.txt.progress.1",
                               "cgi-bin/newaccounts.txt.claimed.2", "newaccounts.txt.progress.2"}));
  // a's writer is done: its claim goes, and its name is the next one used.
  close(a);
  writers_.erase(writers_.begin());
  EXPECT_EQ(Run(&claims), Lines{});
  const int d = Request("d1");
  EXPECT_EQ(Run(&claims), (Lines{C0 + std::string("d1")}));

  // A restart: the order comes from the progress files, not the names.
  ClaimedFile restarted = Claims(hold);
  Append(d, "d2");
  Append(c, "c2");
  Append(b, "b3");
  EXPECT_EQ(Run(&restarted),
            (Lines{C1 + std::string("b3"), C2 + std::string("c2"), C0 + std::string("d2")}));
  EXPECT_EQ(testhost::errorlog, Lines{});

  // Every name is held: b's claim, the oldest, makes room.
  Request("e1");
  EXPECT_EQ(Run(&restarted), Lines{});
  EXPECT_EQ(testhost::errorlog,
            Lines{"cgi-bin/newaccounts.txt.claimed.1: finished before its 60 s window, to make "
                  "room for a newer request file (3 claims held); what a writer still holding it "
                  "adds is lost"});
  EXPECT_EQ(Run(&restarted), (Lines{C1 + std::string("e1")}));

  for (int fd : writers_) close(fd);
  writers_.clear();
  EXPECT_EQ(Run(&restarted), Lines{});
  EXPECT_EQ(Present(3), Lines{});
}

// A claim a writer holds (as a lease tells, or where none can be had)
// stays until the window has passed since its last change, not since the
// claim; a writer still holding it then is logged.
TEST_F(RequestClaimsTest, AHeldClaimGoesOnceItsWindowHasPassedSinceItsLastChange) {
  // The claims' clock moves only when the test moves it.
  static long clockms = 1000000;
  struct TestClock {
    TestClock() {
      accountstore::internal::SetClockForTesting([]() { return clockms; });
    }
    ~TestClock() { accountstore::internal::SetClockForTesting(nullptr); }
  } clock;
  ClaimHold hold;
  hold.window_ms = 1500;
  ClaimedFile claims = Claims(hold);
  const int a = Request("a1");
  EXPECT_EQ(Run(&claims), (Lines{C0 + std::string("a1")}));
  clockms += 1000;
  Append(a, "a2");
  EXPECT_EQ(Run(&claims), (Lines{C0 + std::string("a2")}));
  clockms += 1499;
  // 2.5 s after the claim, just within the window after the last change.
  EXPECT_EQ(Run(&claims), Lines{});
  EXPECT_TRUE(Exists("cgi-bin/newaccounts.txt.claimed"));
  clockms += 1;
  EXPECT_EQ(Run(&claims), Lines{});
  EXPECT_EQ(Present(1), Lines{});
  EXPECT_EQ(testhost::errorlog,
            Lines{"cgi-bin/newaccounts.txt.claimed: still open for writing 1 s after its last "
                  "change; removed; what its writer adds from now on is lost"});
}

// Finding: each call over an 8 MiB request file of line feeds skipped its
// budget of them and then synced a progress file, 31.8 ms in one call.
// No call scans past its budget, and one that met only empty lines, which
// change nothing, syncs no progress (a restart skips them again), but for
// the claim's first, which records its place among the claims.
TEST_F(RequestClaimsTest, EmptyLinesCostOnlyTheirScan) {
  alarm(120);
  ClaimedFile claims = Claims(ClaimHold());
  const std::string content = std::string((8 << 20) - 6, '\n') + "after\n";
  WriteFile("cgi-bin/newaccounts.txt", content);
  FaultFileSystem faults;
  // Counts the progress file's syncs; none fails.
  faults.Fail(FaultFileSystem::Op::kSync, 0, 0, "newaccounts.txt.progress");
  Collected handler;
  int calls = 0;
  while (Exists("cgi-bin/newaccounts.txt") || Exists("cgi-bin/newaccounts.txt.claimed")) {
    ErrorReport report;
    claims.Run(&handler, &report);
    ASSERT_LT(++calls, 1000);
    if (handler.lines.empty()) {
      EXPECT_EQ(faults.calls(FaultFileSystem::Op::kSync), 1) << "call " << calls;
    }
  }
  EXPECT_EQ(handler.lines, Lines{C0 + std::string("after")});
  off_t spanned = 0;
  for (const off_t span : handler.spans) {
    EXPECT_LE(span, IMPORT_CALL_BYTES);
    spanned += span;
  }
  EXPECT_EQ(spanned, static_cast<off_t>(content.size()));
  EXPECT_GE(calls, static_cast<int>(content.size() / IMPORT_CALL_BYTES));
  EXPECT_EQ(Present(1), Lines{});
  alarm(0);
}

// The end of a line too long is looked for within the time of the call
// too, not only its bytes: with no time at all, a call reads one piece of
// it past its first, whatever is left of the bytes.
TEST_F(RequestClaimsTest, TheEndOfALineTooLongIsLookedForWithinTheTime) {
  alarm(120);
  ClaimHold hold;
  hold.call_ms = 0;
  ClaimedFile claims = Claims(hold);
  WriteFile("cgi-bin/newaccounts.txt", std::string(1 << 20, 'x') + "\nafter\n");
  FaultFileSystem faults;
  Collected handler;
  int calls = 0;
  while (Exists("cgi-bin/newaccounts.txt") || Exists("cgi-bin/newaccounts.txt.claimed")) {
    // Counts the request's reads afresh; none fails.
    faults.Fail(FaultFileSystem::Op::kRead, 0, 0, "cgi-bin/newaccounts.txt");
    ErrorReport report;
    claims.Run(&handler, &report);
    EXPECT_LE(faults.calls(FaultFileSystem::Op::kRead), 2) << "call " << calls;
    ASSERT_LT(++calls, 1000);
  }
  EXPECT_EQ(handler.lines, Lines{C0 + std::string("after")});
  EXPECT_EQ(testhost::errorlog,
            Lines{"cgi-bin/newaccounts.txt.claimed line 1: longer than 65536 bytes; dropped"});
  alarm(0);
}

}  // namespace
