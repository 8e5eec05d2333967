// The worked examples of docs/files.md, read from the document itself: the
// store reads (or writes) each as the text beside it says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/requestreader.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/limits.h"
#include "accountstore/propertylist.h"
#include "tests/testhost/testhost.h"

namespace {

using testhost::Bytes;
using testhost::J;

// Blocks opened by "```example NAME"; their line breaks are not bytes, and
// \n, \r, \\ and \xNN stand for bytes. Malformed blocks fail the test.
std::map<std::string, std::string> ReadExamples() {
  std::map<std::string, std::string> examples;
  std::ifstream in(FILES_DOC);
  EXPECT_TRUE(in.good()) << FILES_DOC;
  const std::string opening = "```example ";
  std::string line, name, bytes;
  bool inside = false;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    if (!inside) {
      // Only a line that starts with the exact opening counts. Other text and other fenced blocks
      // of the document are skipped by the continue below.
      if (line.compare(0, opening.size(), opening) == 0) {
        name = line.substr(opening.size());
        // The block's end assigns by name, so a second block of the same name would silently
        // replace the first. This check makes it a failure.
        EXPECT_EQ(examples.count(name), 0u) << "example " << name << " twice";
        bytes.clear();
        inside = true;
      }
      continue;
    }
    // Tested before the escapes are decoded, so an example cannot hold a line that is just the
    // fence.
    if (line == "```") {
      examples[name] = bytes;
      inside = false;
      continue;
    }
    EXPECT_TRUE(line.empty() || line.back() != ' ')
        << "line " << number << ": a trailing space is written \\x20";
    // getline has already dropped the line break, so a long example may be wrapped at will and
    // only a written \n adds a line feed.
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != '\\') {
        bytes.push_back(line[i]);
        continue;
      }
      // A backslash at the end of a line gives 0 here, which matches no escape and ends in the
      // failure below.
      const char e = i + 1 < line.size() ? line[++i] : 0;
      if (e == 'n' || e == 'r' || e == '\\') {
        bytes.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : '\\');
      } else if (e == 'x' && i + 2 < line.size() && isxdigit(line[i + 1]) &&
                 isxdigit(line[i + 2])) {
        // For \x20 the index is on the x: the two digits "20" read in base 16 give 32, a space.
        // The index then moves over both digits, and the loop's own step goes on behind them.
        bytes.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        ADD_FAILURE() << "line " << number << ": unknown escape";
      }
    }
  }
  // A block without its closing fence is never stored, so its name is reported here.
  EXPECT_FALSE(inside) << "example " << name << " is not closed";
  return examples;
}

const std::map<std::string, std::string>& Examples() {
  // The document is read once per process, at the first use. A malformed block is therefore
  // reported in whichever test asks first.
  static const std::map<std::string, std::string> examples = ReadExamples();
  return examples;
}

// A missing example fails the running test but still returns an empty string, so the test goes on
// without dereferencing the end iterator.
std::string Example(const std::string& name) {
  const auto it = Examples().find(name);
  EXPECT_NE(it, Examples().end()) << "no example " << name;
  return it == Examples().end() ? std::string() : it->second;
}

// A copy of the checked fields of one list entry, so that whole lists can be compared by value
// with what the document promises.
struct Entry {
  std::string name, password;
  int adminlevel;
  bool blocked;
  int number;
  bool operator==(const Entry& o) const {
    return name == o.name && password == o.password && adminlevel == o.adminlevel &&
           blocked == o.blocked && number == o.number;
  }
};

// googletest prints entries through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.name << "/" << e.password << " level " << e.adminlevel
             << (e.blocked ? " blocked" : "") << " file " << e.number;
}

// Copies the entries in list order, so comparing the result with a vector also checks their order
// and count.
std::vector<Entry> Entries() {
  std::vector<Entry> out;
  for (int i = 0; i < accounts->count; i++) {
    const auto* e = static_cast<const TServerAccount*>((*accounts)[i]);
    out.push_back(
        {Bytes(e->name), Bytes(e->password), e->adminlevel, e->blocked, e->accountfilenumber});
  }
  return out;
}

class FilesDocTest : public StoreTest {
 protected:
  // The account file of the entry named `name`, parsed.
  TTempAccount* AccountOf(const std::string& name) {
    // Goes from the name to the entry's file number and from there to the file: number 1 gives
    // accounts/acc1.txt. The first entry of that name wins, and the caller deletes the result.
    for (const Entry& e : Entries()) {
      if (e.name == name) {
        return ParseAccount(J(ReadFile("accounts/acc" + std::to_string(e.number) + ".txt")));
      }
    }
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
  }
};

// Every example has its check here, and every check its example.
TEST_F(FilesDocTest, EveryExampleIsChecked) {
  // Compares names only. A new example needs its name in the set below as well as a test that uses
  // its bytes.
  std::set<std::string> names;
  for (const auto& example : Examples()) names.insert(example.first);
  EXPECT_EQ(names, (std::set<std::string>{"account", "banlist", "guild", "import", "imported",
                                          "journal", "list", "names", "newaccounts", "progress",
                                          "proplist", "temporaries", "warpaccounts", "weapons"}));
}

// The rows "| `NAME` | 1,234 | ..." of the limits table.
TEST_F(FilesDocTest, EveryLimitIsTheCodes) {
  namespace in = accountstore::internal;
  // The values are widened to long long so that limits of different types fit one map. A new row
  // in the document's table needs an entry here.
  const std::map<std::string, long long> code = {
      {"PACKED_STRING_MAX", PACKED_STRING_MAX},
      {"ADMINLEVEL_MAX", ADMINLEVEL_MAX},
      {"ACCOUNT_NUMBER_MAX", ACCOUNT_NUMBER_MAX},
      {"ACCOUNT_LIST_MAX", ACCOUNT_LIST_MAX},
      {"WEAPON_ENTRY_MAX", WEAPON_ENTRY_MAX},
      {"SAVED_WEAPONS_MAX", SAVED_WEAPONS_MAX},
      {"ACCOUNT_HEAD_MAX", ACCOUNT_HEAD_MAX},
      {"STREAM_WHOLE_LIMIT", STREAM_WHOLE_LIMIT},
      {"LIST_JOURNAL_LIMIT", in::LIST_JOURNAL_LIMIT},
      {"REQUEST_LINE_MAX", in::REQUEST_LINE_MAX},
      {"REQUEST_FILE_LIMIT", REQUEST_FILE_LIMIT},
      {"IMPORT_CALL_LINES", IMPORT_CALL_LINES},
      {"IMPORT_CALL_MIN_LINES", IMPORT_CALL_MIN_LINES},
      {"IMPORT_CALL_MS", IMPORT_CALL_MS},
      {"IMPORT_CALL_BYTES", IMPORT_CALL_BYTES},
      {"CLAIMS_HELD_MAX", in::CLAIMS_HELD_MAX},
      {"CLAIM_WINDOW_MS", in::CLAIM_WINDOW_MS},
      {"CLAIM_MIN_AGE_MS", in::CLAIM_MIN_AGE_MS},
      {"CLAIM_QUIET_MS", in::CLAIM_QUIET_MS},
      {"BANLIST_FILE_LIMIT", BANLIST_FILE_LIMIT},
      {"RECORDED_TEMPORARIES_MAX", in::RECORDED_TEMPORARIES_MAX},
      {"STALE_TEMPORARY_SECONDS", in::STALE_TEMPORARY_SECONDS},
  };
  std::map<std::string, long long> documented;
  std::ifstream doc(FILES_DOC);
  // The name must be capitals and underscores, and the second cell only digits and commas. A row
  // written otherwise, say with a unit, is skipped and then shows up as missing.
  const std::regex row("^\\| `([A-Z_]+)` \\| ([0-9,]+) \\|");
  std::string line;
  while (std::getline(doc, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string digits = m[2];
    // stoll would stop at the first comma and read 1,234 as 1, so the commas go first.
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    documented[m[1]] = std::stoll(digits);
  }
  // Equal maps mean agreement both ways: a changed value, an undocumented limit and a row without
  // a constant each fail.
  EXPECT_EQ(documented, code);
}

TEST_F(FilesDocTest, ListLoadsAndSavesBackAsWritten) {
  WriteFile("accountslist.txt", Example("list"));
  LoadAccounts();
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"aldric", "secret", 0, false, 1},
                                           {"Mira", "m1ra", 2, true, 200}}));
  ASSERT_TRUE(SaveAccounts());
  // Nothing was changed after the load, so the save must reproduce the example byte for byte.
  EXPECT_EQ(ReadFile("accountslist.txt"), Example("list"));
}

TEST_F(FilesDocTest, JournalExtendsTheListAndIsFoldedIn) {
  WriteFile("accountslist.txt", Example("list"));
  WriteFile("accountslist.txt.journal", Example("journal"));
  LoadAccounts();
  // Stops the test here if the journal's entry is missing, as the next line indexes the third one.
  ASSERT_EQ(Entries().size(), 3u);
  EXPECT_EQ(Entries()[2], (Entry{"newbie", "pw", 0, false, 3}));
  // It named this list: folded, saved with the list and gone, none kept.
  for (const std::string& name : Names()) {
    EXPECT_EQ(name.find("accountslist.txt.journal"), std::string::npos) << name;
  }
  // The new line follows a line break after the old list. Its length characters are the length
  // plus 32: & is 38, so 6 for newbie, and the double quote is 34, so 2 for pw. The closing # is
  // 35, which fits file number 3.
  EXPECT_EQ(ReadFile("accountslist.txt"), Example("list") + "\n&newbie\"pw   #");
}

TEST_F(FilesDocTest, AccountTextAndItsPropertyList) {
  // The name is packed with its length in front: # is 35, and 35 - 32 = 3 for bow. The account's
  // weapon list below is expected to hold the same packed name.
  weapons->Add(J("#bow %wbow1"));
  const std::string text = Example("account");
  TTempAccount* account = ParseAccountBytes(text.data(), text.size());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(Bytes(account->name), "aldric");
  EXPECT_EQ(Bytes(account->password), "secret");
  // Ties two examples together: the property list inside the account example must be the bytes
  // shown on their own as proplist.
  EXPECT_EQ(Bytes(account->proplist), Example("proplist"));
  EXPECT_FALSE(account->onlyload);
  EXPECT_EQ(account->adminlevel, 0);
  EXPECT_EQ(testhost::Strings(account->weapons), (std::vector<std::string>{"#bow"}));
  EXPECT_EQ(testhost::Strings(account->actionflags), (std::vector<std::string>{"gate1"}));
  EXPECT_EQ(testhost::Strings(account->openedchests), (std::vector<std::string>{"chest1"}));
  std::string written;
  // The text is appended to the string given, so it has to start empty for the comparison with the
  // whole example.
  ASSERT_TRUE(AppendAccountText(*account, &written));
  EXPECT_EQ(written, text);

  // Applies the parsed list to a new player, which checks what the bytes mean and not just that
  // they survive the round trip.
  TServerPlayer player(nullptr, 0);
  player.SetProperties(account->proplist);
  EXPECT_EQ(Bytes(player.nickname), "Aldric (Knights)");
  EXPECT_EQ(player.kills, 5);
  delete account;
}

TEST_F(FilesDocTest, WeaponsWithoutTheirImageAreKeptAsWritten) {
  // Only this image exists for the test, so just one weapon of the example is loaded.
  testhost::levelfiles = {"wbow1.gif"};
  WriteFile("weapons.txt", Example("weapons"));
  LoadAccounts();
  ASSERT_EQ(weapons->count, 1);
  EXPECT_EQ(Bytes(GetWeaponName(*weapons->at(0))), "bow");
  ASSERT_TRUE(SaveAccounts());
  // The list in memory holds one weapon, yet the saved file equals the whole example: the save
  // must also keep what the load left out.
  EXPECT_EQ(ReadFile("weapons.txt"), Example("weapons"));
}

TEST_F(FilesDocTest, BulkImportAddsEachLine) {
  WriteFile("accounts.txt", Example("import"));
  LoadAccounts();
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].name, "frost");
  EXPECT_EQ(Entries()[0].password, "cold");
  TTempAccount* account = AccountOf("frost");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(Bytes(account->proplist), "");
  delete account;
  EXPECT_FALSE(Exists("accounts.txt"));
}

// A start killed after the list save: the claimed lines are in, and are
// not imported twice (the bulk import would take a taken name again).
TEST_F(FilesDocTest, ImportJournalTellsWhichLinesAreIn) {
  WriteFile("accountslist.txt", "%frost$cold   !");
  WriteFile("accounts.txt.importing", Example("import"));
  WriteFile("accounts.txt.imported", Example("imported"));
  LoadAccounts();
  // One frost only. Importing the claimed line again would add a second entry.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"frost", "cold", 0, false, 1}}));
  EXPECT_FALSE(Exists("accounts.txt.importing"));
  EXPECT_FALSE(Exists("accounts.txt.imported"));
}

TEST_F(FilesDocTest, NewAccountAndWarpRequests) {
  LoadAccounts();
  WriteFile("cgi-bin/newaccounts.txt", Example("newaccounts"));
  ASSERT_TRUE(testhost::ImportAll());
  // Only the first colon of a line separates name and password, so bob's password keeps its own
  // colons. File numbers follow the order of the lines.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"Alice", "secret", 0, false, 1},
                                           {"bob", "pw:with:colons", 0, false, 2}}));

  WriteFile("cgi-bin/warpaccounts.txt", Example("warpaccounts"));
  ASSERT_TRUE(testhost::ImportAll());
  TTempAccount* account = AccountOf("Alice");
  ASSERT_NE(account, nullptr);
  // Warped, and not reset after: a fresh account's property list is empty,
  // and a reset empties it again.
  ASSERT_GT(account->proplist.length(), 0);
  TServerPlayer player(nullptr, 0);
  player.SetProperties(account->proplist);
  EXPECT_NE(player.status & STATUS_WARPED, 0);
  EXPECT_EQ(Bytes(player.levelname), "onlinestartlocal.quorl");
  // 30.5 has an exact binary form, so comparing without a tolerance is sound.
  EXPECT_EQ(player.x, 30.5);
  delete account;
}

TEST_F(FilesDocTest, ProgressOfAClaimStillHeld) {
  LoadAccounts();
  WriteFile("cgi-bin/newaccounts.txt", "Alice:secret\n");
  // The web site's descriptor keeps the claim held past the call.
  const int writer = open(Path("cgi-bin/newaccounts.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ReadNewAccounts();
  close(writer);
  struct stat claimed;
  ASSERT_EQ(stat(Path("cgi-bin/newaccounts.txt.claimed").c_str(), &claimed), 0);

  std::istringstream written(ReadFile("newaccounts.txt.progress"));
  std::istringstream documented(Example("progress"));
  // Starts at -1 so that a number missing from the file stays visible in the comparison.
  std::vector<long long> got(6, -1), doc(6, -1);
  for (long long& v : got) written >> v;
  for (long long& v : doc) documented >> v;
  // Device and inode differ on each machine, so they are compared with the claimed file itself.
  // Only the other four numbers are compared with the document.
  EXPECT_EQ(got[0], static_cast<long long>(claimed.st_dev));
  EXPECT_EQ(got[1], static_cast<long long>(claimed.st_ino));
  EXPECT_EQ(std::vector<long long>(got.begin() + 2, got.end()),
            std::vector<long long>(doc.begin() + 2, doc.end()));
  // Reading numbers skips white space, so the closing line break needs its own check.
  EXPECT_EQ(ReadFile("newaccounts.txt.progress").back(), '\n');
}

TEST_F(FilesDocTest, NamesFileOfTheList) {
  WriteFile("accountslist.txt", Example("list"));
  LoadAccounts();
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_EQ(ReadFile("cgi-bin/names.txt"), Example("names"));
}

TEST_F(FilesDocTest, RecordedTemporariesGoOnceStale) {
  LoadAccounts();
  WriteFile("names.txt.temporaries", Example("temporaries"));
  WriteFile("cgi-bin/names.txt.tmpA1b2C3", "killed");
  WriteFile("cgi-bin/names.txt.tmpZ9y8X7", "young");
  // Sets access and modification time to ten minutes ago. The other temporary keeps its fresh
  // times and must survive the same save.
  const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("cgi-bin/names.txt.tmpA1b2C3").c_str(), old, 0), 0);
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_FALSE(Exists("cgi-bin/names.txt.tmpA1b2C3"));
  EXPECT_TRUE(Exists("cgi-bin/names.txt.tmpZ9y8X7"));
  EXPECT_EQ(ReadFile("names.txt.temporaries"), "names.txt.tmpZ9y8X7");
}

TEST_F(FilesDocTest, BanListPatterns) {
  LoadAccounts();
  // Written after the load, so the bans below can only come from a read that happens later.
  WriteFile("cgi-bin/ipbanned.txt", Example("banlist"));
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.1", true},    {"10.0.0.2", false}, {"192.168.7.9", true}, {"172.16.5.200", true},
      {"172.16.6.1", false}, {"1.2.3.4", false},  {"44.1.1.1", false}};
  for (const auto& c : cases) {
    TSocket sock;
    sock.ip = inet_addr(c.first);
    EXPECT_EQ(IsBannedIP(&sock), c.second) << c.first;
  }
}

TEST_F(FilesDocTest, GuildMembers) {
  WriteFile("guilds/guildKnights.txt", Example("guild"));
  struct Case {
    const char *nick, *account;
    bool member;
  };
  // Account and nickname must match as a pair and in exact case. A nickname that itself contains
  // %20 does not match the member whose name has a space there.
  const Case cases[] = {{"Aldric (Knights)", "aldric", true},
                        {"Brisk the Bold (Knights)", "brisk", true},
                        {"Aldric (Knights)", "Aldric", false},
                        {"Brisk%20the Bold (Knights)", "brisk", false},
                        {"Aldric (Knights)", "brisk", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyGuildName("Knights", c.nick, c.account), c.member)
        << c.account << ":" << c.nick;
  }
}

}  // namespace
