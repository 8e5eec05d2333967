// accountcheck on small directories that each hold one kind of damage:
// exactly that finding, its count and its exit status, in the summary and
// in the JSON document (read by a real JSON parser), and the directory
// exactly as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accountcheck/checkrun.h"
#include "accountcheck/listcheck.h"
#include "accountcheck/serverdir.h"
#include "accountcheck/workfilecheck.h"
#include "accountstore/internal/listjournal.h"
#include "accountstore/version.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/stats/statstest.h"
#include "tests/testhost/treesnapshot.h"

namespace {

using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_LIMIT;
using accountstore::internal::ListId;
using accountstore::internal::ListJournal;
using faultfiles::FreshText;
using faultfiles::JournalRecord;
using faultfiles::ListLine;
using faultfiles::WeaponEntry;

// The web site's user and the group it shares with the server, as root
// can make them.
const uid_t kWebUser = 4244;
const gid_t kSharedGroup = 4343;

// kind -> count, as a report gives them, with its exit status and the
// examples of every kind joined.
struct Seen {
  int status = -1;
  std::map<std::string, long> counts;
  std::string examples;
  std::vector<std::string> items;  // [kind, file, line, name, reason] as JSON
  std::string out;
};

// Prints the exit field, then "kind count" per finding, then the examples,
// then each item as ASCII JSON; fails on anything that is not one valid
// UTF-8 JSON document, or whose items are not its examples' fields.
const char kReadJson[] = R"(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8', errors='strict'))
print(d['exit'])
for f in d.get('findings', []):
    print(f['kind'], f['count'])
for f in d.get('findings', []):
    for e in f['examples']:
        print('example', e)
for f in d.get('findings', []):
    assert len(f['items']) == len(f['examples']), f
    for i in f['items']:
        assert (i['kind'], i['severity']) == (f['kind'], f['severity']), (i, f)
        assert isinstance(i['file'], str) and i['file'] and isinstance(i['reason'], str), i
        assert i['line'] is None or (isinstance(i['line'], int) and i['line'] > 0), i
        assert i['name'] is None or isinstance(i['name'], str), i
        print('item', json.dumps([i['kind'], i['file'], i['line'], i['name'], i['reason']]))
)";

class AccountCheckTest : public StoreTest {
 public:
  using StoreTest::Path;
  using StoreTest::ReadFile;

  // Outputs go beside the directory, which must stay as it was.
  void SetUp() override {
    StoreTest::SetUp();
    scratch_ = Root() + ".out";
    ASSERT_EQ(mkdir(scratch_.c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const char* f : {"/run.out", "/run.err", "/doc.json", "/clock"}) {
      unlink((scratch_ + f).c_str());
    }
    rmdir(scratch_.c_str());
    StoreTest::TearDown();
  }

  std::string Root() const { return testhost::appdir.substr(0, testhost::appdir.size() - 1); }

  void Put(const std::string& rel, const std::string& bytes, mode_t mode) {
    WriteFile(rel, bytes);
    ASSERT_EQ(chmod(Path(rel).c_str(), mode), 0) << rel;
  }

  // An entry with its list line, account file and taken name.
  void Entry(const std::string& name, int number) {
    list_ += (list_.empty() ? "" : "\n") + ListLine(name, "pw-" + name, 0, number);
    names_ += (names_.empty() ? "" : "\n") + name;
    Put("accounts/acc" + std::to_string(number) + ".txt", FreshText(name, "pw-" + name), 0660);
  }

  // An account the journal registers: its account file and taken name,
  // and the list line for Journal.
  std::string JournalEntry(const std::string& name, int number) {
    names_ += (names_.empty() ? "" : "\n") + name;
    Put("accounts/acc" + std::to_string(number) + ".txt", FreshText(name, "pw-" + name), 0660);
    return ListLine(name, "pw-" + name, 0, number);
  }

  // A journal of `lines` as the store appends it, extending the list
  // Finish wrote or, when `of` is given, a list of those bytes.
  void Journal(const std::vector<std::string>& lines, const char* of = nullptr) {
    ListJournal journal;
    journal.Start(Path(LIST_JOURNAL_FILE), ListId::Of(of ? std::string(of) : list_));
    ASSERT_TRUE(journal.Append(lines));
  }

  // A journal of these framed records, extending the list Finish wrote or,
  // when `of` is given, a list of those bytes.
  void JournalOf(const std::string& records, const char* of = nullptr) {
    Put(LIST_JOURNAL_FILE, faultfiles::JournalHead(of ? std::string(of) : list_) + records, 0660);
  }

  // Takes the directory's lock as a running server holds it.
  int HoldLock() {
    Put("accounts.lock", "", 0660);
    const int lockfd = open(Path("accounts.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(lockfd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(lockfd, F_OFD_SETLK, &lock), 0);
    return lockfd;
  }

  // Writes the list and names.txt as the entries so far make them.
  void Finish() {
    Put("accountslist.txt", list_, 0660);
    Put("cgi-bin/names.txt", names_, 0664);
  }

  // Two accounts, a weapon and the names, as a server leaves them.
  void Healthy() {
    Entry("alice", 1);
    Entry("bob", 2);
    Finish();
    Put("weapons.txt", WeaponEntry("sword", 1), 0664);
  }

  Seen Check(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {ACCOUNTCHECK_BINARY, "--dir", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    const statstest::RunResult r =
        statstest::Run(argv, scratch_, scratch_, {"LSAN_OPTIONS=" + statstest::LsanOptions()});
    EXPECT_FALSE(r.timedout);
    Seen seen;
    seen.status = r.status;
    seen.out = r.out;
    return seen;
  }

  // The summary: one "warning|damage kind count title" line per kind,
  // examples indented, and "OK" or "N problems: ..." last.
  Seen Human(const std::string& dir) {
    Seen seen = Check({}, dir);
    std::istringstream in(seen.out);
    std::string line, last;
    while (std::getline(in, line)) {
      last = line;
      if (line.rfind("  ", 0) == 0) seen.examples += line + "\n";
      if (line.rfind("warning ", 0) != 0 && line.rfind("damage ", 0) != 0) continue;
      std::istringstream fields(line);
      std::string severity, kind;
      long count = 0;
      fields >> severity >> kind >> count;
      seen.counts[kind] = count;
    }
    long total = 0;
    for (const auto& c : seen.counts) total += c.second;
    EXPECT_EQ(last, total == 0 ? std::string("OK")
                               : std::to_string(total) + " problems" + last.substr(last.find(':')))
        << seen.out;
    return seen;
  }

  Seen Json(const std::string& dir, std::vector<std::string> args = {}) {
    args.push_back("--json");
    const Seen run = Check(args, dir);
    const std::string doc = scratch_ + "/doc.json";
    {
      std::ofstream out(doc, std::ios::binary);
      out << run.out;
    }
    const statstest::RunResult parsed =
        statstest::Run({PYTHON3_BINARY, "-c", kReadJson, doc}, scratch_, scratch_, {});
    EXPECT_EQ(parsed.status, 0) << parsed.err << run.out;
    Seen seen;
    seen.status = run.status;
    seen.out = run.out;
    std::istringstream in(parsed.out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::to_string(run.status)) << run.out;
    while (std::getline(in, line)) {
      if (line.rfind("example ", 0) == 0) {
        seen.examples += line + "\n";
        continue;
      }
      if (line.rfind("item ", 0) == 0) {
        seen.items.push_back(line.substr(5));
        continue;
      }
      const size_t space = line.find(' ');
      seen.counts[line.substr(0, space)] = std::stol(line.substr(space + 1));
    }
    return seen;
  }

  // The directory's cgi-bin is the test's, as its list is: the web site
  // and the server are one user, which every run tells besides.
  static std::map<std::string, long> Shared(std::map<std::string, long> counts) {
    counts["shared-user"] = 1;
    return counts;
  }

  // Both forms give exactly `counts` (and the shared user) and `status`,
  // every example text holds `example`, and the directory is left as it
  // was.
  void Expect(const std::map<std::string, long>& counts, int status,
              const std::string& example = "") {
    const testhost::TreeSnapshot before = testhost::SnapshotTree(Root());
    for (const Seen& seen : {Human(Path("")), Json(Path(""))}) {
      EXPECT_EQ(seen.counts, Shared(counts)) << seen.out;
      EXPECT_EQ(seen.status, std::max(status, 1)) << seen.out;
      EXPECT_NE(seen.examples.find(example), std::string::npos) << seen.out;
    }
    EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(Root())),
              std::vector<std::string>{});
  }

  std::string& list() { return list_; }
  std::string& names() { return names_; }

  std::string scratch_;
  std::string list_;
  std::string names_;
};

// As one user that alone; as two, with cgi-bin the site's in a group
// that holds no password file, OK.
TEST_F(AccountCheckTest, AHealthyDirectoryIsOk) {
  Healthy();
  Expect({}, 0);
  if (geteuid() != 0) GTEST_SKIP() << "two users need root";
  ASSERT_EQ(chown(Path("cgi-bin").c_str(), kWebUser, kSharedGroup), 0);
  for (const Seen& seen : {Human(Path("")), Json(Path(""))}) {
    EXPECT_EQ(seen.counts, (std::map<std::string, long>{})) << seen.out;
    EXPECT_EQ(seen.status, 0) << seen.out;
  }
}

// The server, uid 4242, with the shared group as its primary group, and
// the web site, uid 4244, owning cgi-bin in that group. A password file
// the site can read or write as cgi-bin's group or owner is damage; one
// that only the server's own group may read is not.
TEST_F(AccountCheckTest, APasswordFileTheWebSiteCanReachIsDamage) {
  if (geteuid() != 0) GTEST_SKIP() << "two users need root";
  const uid_t server = 4242;
  const gid_t own = 4242;
  Healthy();
  Journal({JournalEntry("carol", 3)});
  Finish();
  ASSERT_EQ(chown(Path("cgi-bin").c_str(), kWebUser, kSharedGroup), 0);
  ASSERT_EQ(chmod(Path("cgi-bin").c_str(), 02770), 0);
  // As the store left them under umask 022 before it kept its files from
  // cgi-bin's group.
  const std::vector<std::string> files = {"accountslist.txt", "accountslist.txt.journal",
                                          "accounts/acc1.txt", "accounts/acc2.txt",
                                          "accounts/acc3.txt"};
  for (const std::string& rel : files) {
    ASSERT_EQ(chown(Path(rel).c_str(), server, kSharedGroup), 0) << rel;
    ASSERT_EQ(chmod(Path(rel).c_str(), 0640), 0) << rel;
  }
  for (const char* rel : {"weapons.txt", "cgi-bin/names.txt", "accounts"}) {
    ASSERT_EQ(chown(Path(rel).c_str(), server, kSharedGroup), 0) << rel;
  }
  Seen seen = Json(Path(""));
  EXPECT_EQ(seen.counts, (std::map<std::string, long>{{"journal-pending", 1}, {"web-readable", 5}}))
      << seen.out;
  EXPECT_EQ(seen.status, 2);
  EXPECT_NE(seen.examples.find("accounts/acc1.txt: mode 0640 in cgi-bin's group 4343: chmod it "
                               "0600, or give it a group of the server's alone"),
            std::string::npos)
      << seen.out;

  // accounts/acc1.txt alone, each way.
  for (const std::string& rel : files) ASSERT_EQ(chmod(Path(rel).c_str(), 0600), 0) << rel;
  const struct {
    uid_t owner;
    gid_t group;
    mode_t mode;
    long found;
    const char* why;
  } cases[] = {
      {server, kSharedGroup, 0600, 0, ""},
      {server, kSharedGroup, 0620, 1, "mode 0620 in cgi-bin's group 4343"},
      {server, own, 0640, 0, ""},
      {kWebUser, own, 0600, 1, "mode 0600, owned by cgi-bin's owner, uid 4244"},
      {kWebUser, own, 0000, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(chown(Path("accounts/acc1.txt").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(Path("accounts/acc1.txt").c_str(), c.mode), 0);
    seen = Json(Path(""));
    EXPECT_EQ(seen.counts["web-readable"], c.found) << seen.out;
    EXPECT_EQ(seen.status, c.found ? 2 : 1) << seen.out;
    EXPECT_NE(seen.examples.find(c.why), std::string::npos) << seen.out;
  }
}

struct Damage {
  const char* name;
  std::function<void(AccountCheckTest*)> make;
  const char* kind;
  long count;
  int status;
  const char* example;  // a piece of the example text
};
// Test listings (and so ctest's names) show the case, not its bytes.
void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class AccountCheckDamage : public AccountCheckTest, public ::testing::WithParamInterface<Damage> {};

// A list line whose file number bytes are all 255, past what a save can
// write, with the account file it names.
std::string OutOfRangeLine(AccountCheckTest* t, const std::string& name) {
  ByteCursor bytes(std::string_view("\xff\xff\xff"));
  int number = 0;
  EXPECT_TRUE(GetPacked3(&bytes, &number));
  t->Put("accounts/acc" + std::to_string(number) + ".txt", FreshText(name, "pw"), 0660);
  return testhost::Packed(name) + testhost::Packed("pw") + " \xff\xff\xff";
}

const Damage kDamages[] = {
    {"ListUnreadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       unlink(t->Path("accountslist.txt").c_str());
       mkdir(t->Path("accountslist.txt").c_str(), 0770);
     },
     "list-unreadable", 1, 2, "accountslist.txt: "},
    {"ListLine",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() +=
           "\n\x25"
           "ab";
       t->Finish();
     },
     "list-line", 1, 2, "line 2: cut in the name: 2 of its 5 bytes"},
    {"ListLineEndsAfterTheName",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() +=
           "\n\x23"
           "abc";
       t->Finish();
     },
     "list-line", 1, 2, "line 2: ends after the name"},
    {"ListLineCutInThePassword",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() +=
           "\n\x23"
           "abc\x25"
           "x";
       t->Finish();
     },
     "list-line", 1, 2, "line 2: cut in the password: 1 of its 5 bytes"},
    {"ListLineEndsAfterThePassword",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() +=
           "\n\x23"
           "abc\x22"
           "pw";
       t->Finish();
     },
     "list-line", 1, 2, "line 2: ends after the password"},
    {"EntryUnsaveable",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() += "\n" + OutOfRangeLine(t, "carol");
       t->names() += "\ncarol";
       t->Finish();
     },
     "entry-unsaveable", 1, 2, "line 2 \"carol\": its file number is out of range"},
    {"EntryRewritten",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() += "xy";
       t->Finish();
     },
     "entry-rewritten", 1, 1, "the 2 bytes after the file number go"},
    {"DuplicateName",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->Entry("Alice", 2);
       t->names() = "alice";
       t->Finish();
     },
     "duplicate-name", 1, 1, "line 2 \"Alice\": taken by line 1"},
    {"DuplicateNumber",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->list() += "\n" + ListLine("carol", "pw", 0, 1);
       t->names() += "\ncarol";
       t->Finish();
     },
     "duplicate-number", 1, 2, "line 2 \"carol\": accounts/acc1.txt is line 1 \"alice\"'s too"},
    {"AccountMissing",
     [](AccountCheckTest* t) {
       t->Healthy();
       unlink(t->Path("accounts/acc2.txt").c_str());
     },
     "account-missing", 1, 1, "accounts/acc2.txt (line 2 \"bob\")"},
    {"AccountUnreadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       unlink(t->Path("accounts/acc2.txt").c_str());
       mkfifo(t->Path("accounts/acc2.txt").c_str(), 0660);
     },
     "account-unreadable", 1, 2, "accounts/acc2.txt (line 2 \"bob\"): "},
    {"AccountUnparsable",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts/acc2.txt",
              "\x23"
              "bob",
              0660);
     },
     "account-unparsable", 1, 2, "4 bytes that are no account text"},
    {"AccountWrongName",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts/acc2.txt", FreshText("mal\xe9", "x"), 0660);
     },
     "account-wrong-name", 1, 2, "holds \"mal\\xE9\""},
    {"Orphan",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts/acc9.txt", "12345", 0660);
     },
     "orphan", 1, 1, "accounts/acc9.txt (5 bytes)"},
    {"TempFiles",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts/acc1.txt.tmpAb12Cd", "", 0660);
       t->Put("accountslist.txt.tmp\x01x2345", "", 0660);
       // The web site's own, not a save of the server's.
       t->Put("cgi-bin/newaccounts.txt.tmpWeb123", "", 0660);
     },
     "temp-file", 2, 1, "\"accountslist.txt.tmp\\x01x2345\""},
    {"PendingImport",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts.txt",
              FreshText("Bob", "b") +
                  "\n\x25"
                  "x\n" +
                  FreshText("dan", "d"),
              0660);
     },
     "pending-import", 1, 1,
     "imports 2 accounts from its 3 lines, 1 of them under names already taken"},
    {"InterruptedImportInTheList",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts.txt.importing", FreshText("bob", "pw-bob"), 0660);
       t->Put("accounts.txt.imported", faultfiles::ImportJournal({{2, "bob"}}, ""), 0660);
     },
     "pending-import", 1, 1, "so the next start only removes it and its journal"},
    {"ClaimedRequest",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("cgi-bin/newaccounts.txt.claimed", "a:b:c\nd:e:f\n", 0660);
     },
     "claimed-request", 1, 1, "2 lines; the server applies them from the first"},
    // A server holds several claims per request name under numbered names.
    {"NumberedClaim",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("cgi-bin/warpaccounts.txt.claimed.3", "a:b:2\n", 0660);
       t->Put("warpaccounts.txt.progress.3", "1 2 0 0 0 3\n", 0660);
     },
     "claimed-request", 1, 1,
     "warpaccounts.txt.claimed.3: 1 line; the server goes on where warpaccounts.txt.progress.3"},
    // A request name the server refuses: it stays, and so does every
    // request the site adds under it.
    {"RequestSymlink",
     [](AccountCheckTest* t) {
       t->Healthy();
       symlink("../accountslist.txt", t->Path("cgi-bin/newaccounts.txt").c_str());
     },
     "request-refused", 1, 1,
     "cgi-bin/newaccounts.txt: a symbolic link; the server leaves it there and applies no request "
     "of this name until it is gone: remove it"},
    {"RequestDirectory",
     [](AccountCheckTest* t) {
       t->Healthy();
       mkdir(t->Path("cgi-bin/warpaccounts.txt").c_str(), 0770);
     },
     "request-refused", 1, 1, "cgi-bin/warpaccounts.txt: not a regular file; "},
    {"RequestLinkedToASiteFile",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("cgi-bin/site.txt", "a:b\n", 0660);
       link(t->Path("cgi-bin/site.txt").c_str(), t->Path("cgi-bin/newaccounts.txt").c_str());
     },
     "request-refused", 1, 1, "cgi-bin/newaccounts.txt: linked elsewhere; "},
    {"RequestLinkedToTheList",
     [](AccountCheckTest* t) {
       t->Healthy();
       link(t->Path("accountslist.txt").c_str(), t->Path("cgi-bin/warpaccounts.txt").c_str());
     },
     "request-linked", 1, 2,
     "cgi-bin/warpaccounts.txt: a hard link to accountslist.txt: the web site can reach a "
     "password file; remove the link"},
    {"RequestLinkedToAnAccountFile",
     [](AccountCheckTest* t) {
       t->Healthy();
       link(t->Path("accounts/acc2.txt").c_str(), t->Path("cgi-bin/newaccounts.txt").c_str());
     },
     "request-linked", 1, 2, "cgi-bin/newaccounts.txt: a hard link to accounts/acc2.txt: "},
    {"PasswordDiffers",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accounts/acc2.txt", FreshText("bob", "not-pw-bob"), 0660);
     },
     "password-differs", 1, 1,
     "accounts/acc2.txt (line 2 \"bob\"): holds another password than its list line; logins use "
     "the list's"},
    {"WorldReadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       chmod(t->Path("accounts/acc1.txt").c_str(), 0644);
     },
     "world-readable", 1, 1, "accounts/acc1.txt: mode 0644"},
    {"ForeignOwner",
     [](AccountCheckTest* t) {
       t->Healthy();
       ASSERT_EQ(chown(t->Path("weapons.txt").c_str(), getuid() + 4242, static_cast<gid_t>(-1)), 0);
     },
     "foreign-owner", 1, 1, "weapons.txt: owned by uid"},
    {"NamesRefused",
     [](AccountCheckTest* t) {
       t->Healthy();
       rename(t->Path("cgi-bin/names.txt").c_str(), t->Path("names.txt").c_str());
       symlink("../names.txt", t->Path("cgi-bin/names.txt").c_str());
     },
     "names-refused", 1, 1, "cgi-bin/names.txt: "},
    {"NamesMissing",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("cgi-bin/names.txt", "alice", 0664);
     },
     "names-missing", 1, 1, "line 2 \"bob\""},
    // The web side reads names.txt as the store reads lines: a CR before
    // the LF is dropped, so "bob\r" is read as "bob" (once, not also as
    // an extra name), while the last line, without an LF, keeps its CR.
    {"NamesEndingInCr",
     [](AccountCheckTest* t) {
       t->Entry("alice", 1);
       t->Entry("bob\r", 2);
       t->Entry("dan\r", 3);
       t->Finish();
       t->Put("weapons.txt", WeaponEntry("sword", 1), 0664);
     },
     "names-missing", 1, 1, "line 2 \"bob\\x0D\": listed, but the web side reads it as \"bob\""},
    {"NamesExtra",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("cgi-bin/names.txt", "alice\nbob\nzed", 0664);
     },
     "names-extra", 1, 1, "line 3 \"zed\""},
    {"WeaponsUnreadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       unlink(t->Path("weapons.txt").c_str());
       mkdir(t->Path("weapons.txt").c_str(), 0775);
     },
     "weapons-unreadable", 1, 2, "weapons.txt: "},
    {"WeaponLines",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("weapons.txt",
              WeaponEntry("sword", 1) +
                  "\n\x22"
                  "abx\njunk",
              0664);
     },
     "weapon-line", 2, 2, "weapons.txt line 2: no image field after the name"},
    // The journal's entries count as the list's: carol's file is no
    // orphan, and names.txt is up to date with her.
    {"JournalPending",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({t->JournalEntry("carol", 3), t->JournalEntry("dan", 4)});
       t->Finish();
     },
     "journal-pending", 1, 1,
     "accountslist.txt.journal: 2 accounts registered since the last list save; the next start "
     "folds them into the list"},
    // The journal names the list by more than the last piece read of it.
    {"JournalOfAListOfManyPieces",
     [](AccountCheckTest* t) {
       for (int n = 1; n <= 400; n++) t->Entry(std::string(200, 'a') + std::to_string(n), n);
       t->Finish();
       t->Journal({t->JournalEntry("carol", 401)});
       t->Finish();
     },
     "journal-pending", 1, 1, "1 account registered"},
    // Its entries are in no registry a start loads.
    {"JournalStale",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({ListLine("carol", "pw", 0, 3)}, "an older list");
     },
     "journal-stale", 1, 1,
     "names another list; a start applies 0 of its 1 record (0 in the list already, 1 without an "
     "account file that holds them); a writing start keeps the journal's bytes as "
     "accountslist.txt.journal.<UTC time>"},
    // Bytes a start kept for the operator, who alone removes them.
    {"JournalKept",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put("accountslist.txt.journal.20261224T130500Z", "bytes", 0660);
       t->Put("accountslist.txt.journal.20261224T130500Z.2", "more bytes", 0660);
       t->Put("accountslist.txt.journal.notes", "an operator's", 0660);
     },
     "journal-kept", 2, 1,
     "accountslist.txt.journal.20261224T130500Z (5 bytes): the bytes of a journal a start did "
     "not simply fold in"},
    {"JournalTornTail",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({});
       std::string record;
       ListJournal::PutRecord(&record, 'A', ListLine("carol", "pw", 0, 3));
       std::ofstream(t->Path(LIST_JOURNAL_FILE), std::ios::binary | std::ios::app)
           << record.substr(0, 9) << std::string(7, '\0');
     },
     "journal-torn", 1, 1, "16 bytes after the last whole record; the next append cuts them back"},
    {"JournalUnreadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       mkdir(t->Path(LIST_JOURNAL_FILE).c_str(), 0770);
     },
     "journal-unreadable", 1, 2, "accountslist.txt.journal: "},
    {"JournalLine",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal(
           {"\x25"
            "ab"});
     },
     "journal-line", 1, 2, "journal record 1: cut in the name: 2 of its 5 bytes"},
    {"JournalWorldReadable",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({});
       chmod(t->Path(LIST_JOURNAL_FILE).c_str(), 0664);
     },
     "world-readable", 1, 1, "accountslist.txt.journal: mode 0664"},
};

TEST_P(AccountCheckDamage, GivesExactlyItsFinding) {
  const Damage& d = GetParam();
  d.make(this);
  Expect({{d.kind, d.count}}, d.status, d.example);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountCheckDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// The registry a start loads is the list and what it folds in of the
// journal: what the journal adds is held to the list's entries as they
// are to each other, a record whose number or name is another entry's is
// not applied, and damage inside the journal is damage.
struct JournalCase {
  const char* name;
  std::function<void(AccountCheckTest*)> make;
  std::map<std::string, long> counts;
  int status;
  const char* example;
};
void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

class AccountCheckJournal : public AccountCheckTest,
                            public ::testing::WithParamInterface<JournalCase> {};

const JournalCase kJournalCases[] = {
    // Bob's file is then no entry's.
    {"NameTaken",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({t->JournalEntry("carol", 3), ListLine("Bob", "pw", 0, 4)});
       t->Put("accounts/acc4.txt", FreshText("Bob", "pw"), 0660);
       t->Finish();
     },
     {{"journal-conflict", 1}, {"journal-pending", 1}, {"orphan", 1}},
     2,
     "journal record 2 at offset 49 \"Bob\": the name is line 2's; the next start does not "
     "apply it"},
    {"NumberTaken",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({ListLine("carol", "pw", 0, 2)});
     },
     {{"journal-conflict", 1}},
     2,
     "journal record 1 at offset 21 \"carol\": accounts/acc2.txt is line 2 \"bob\"'s; the next "
     "start does not apply it"},
    {"RecordsDoubled",
     [](AccountCheckTest* t) {
       t->Healthy();
       const std::string carol = t->JournalEntry("carol", 3);
       t->Journal({carol, ListLine("dan", "pw", 0, 4), carol});
       t->names() += "\ndan";
       t->Finish();
     },
     {{"journal-conflict", 1}, {"journal-pending", 1}, {"account-missing", 1}},
     2,
     "\"carol\": doubled, its entry is in already (journal record 1)"},
    {"AccountMissing",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({ListLine("carol", "pw", 0, 3)});
       t->names() += "\ncarol";
       t->Finish();
     },
     {{"account-missing", 1}, {"journal-pending", 1}},
     1,
     "accounts/acc3.txt (journal record 1 \"carol\")"},
    // Dan's record is lost; his file is then no entry's, his name in
    // names.txt no entry's.
    {"ByteChangedInARecord",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal(
           {t->JournalEntry("carol", 3), t->JournalEntry("dan", 4), t->JournalEntry("eve", 5)});
       t->Finish();
       std::string bytes = t->ReadFile(LIST_JOURNAL_FILE);
       bytes[21 + 28 + 12] ^= 0x40;
       t->Put(LIST_JOURNAL_FILE, bytes, 0660);
     },
     {{"journal-damaged", 1}, {"journal-pending", 1}, {"orphan", 1}, {"names-extra", 1}},
     2,
     "accountslist.txt.journal: 24 bytes at offset 49 hold no whole record, with 1 record after "
     "them; a start applies those; a writing start keeps the journal's bytes as "
     "accountslist.txt.journal.<UTC time>"},
    // Bob's line has a byte more, so the journal names another list; its
    // entry is matched by content.
    {"ListChanged",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({t->JournalEntry("carol", 3)});
       t->Finish();
       t->Put("accountslist.txt", t->list() + "x", 0660);
     },
     {{"journal-stale", 1}, {"entry-rewritten", 1}},
     1,
     "names another list; a start applies 1 of its 1 record (0 in the list already, 0 without an "
     "account file that holds them)"},
    // Alice's file went, so her entry was dropped, and her name taken
    // again; bob has a new password, in his file too. Nothing is left for
    // the checks after.
    {"DropsAndChanges",
     [](AccountCheckTest* t) {
       t->Healthy();
       unlink(t->Path("accounts/acc1.txt").c_str());
       t->JournalOf(
           JournalRecord('D', ListLine("alice", "pw-alice", 0, 1)) +
           JournalRecord('C', ListLine("bob", "pw-bob", 0, 2) + ListLine("bob", "new", 0, 2)) +
           JournalRecord('A', t->JournalEntry("Alice", 3)));
       t->Put("accounts/acc2.txt", FreshText("bob", "new"), 0660);
     },
     {{"journal-pending", 1}},
     1,
     "accountslist.txt.journal: 1 account registered, 1 dropped and 1 changed since the last "
     "list save; the next start folds them into the list"},
    {"DropOfNoEntry",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(JournalRecord('D', ListLine("alice", "other", 0, 1)));
     },
     {{"journal-conflict", 1}},
     2,
     "journal record 1 at offset 21 \"alice\": no entry has the line it drops (name, password, "
     "flags and file number); the next start does not apply it"},
    // Renamed away, then the old name taken again.
    {"ChangeToATakenName",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(
           JournalRecord('C', ListLine("bob", "pw-bob", 0, 2) + ListLine("dan", "pw-bob", 0, 2)) +
           JournalRecord('A', t->JournalEntry("bob", 3)) +
           JournalRecord('C',
                         ListLine("alice", "pw-alice", 0, 1) + ListLine("DAN", "pw-alice", 0, 1)));
       t->Put("accounts/acc2.txt", FreshText("dan", "pw-bob"), 0660);
       t->names() += "\ndan";
       t->Finish();
     },
     {{"journal-conflict", 1}, {"journal-pending", 1}},
     2,
     "journal record 3 at offset 84 \"alice\": the name it changes to, \"DAN\", is line 2's; "
     "the next start does not apply it"},
    {"ChangesOfAnotherList",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(
           JournalRecord('C', ListLine("bob", "old", 0, 2) + ListLine("bob", "pw-bob", 0, 2)) +
               JournalRecord('D', ListLine("carol", "pw", 0, 3)),
           "an older list");
     },
     {{"journal-stale", 1}},
     1,
     "names another list, which holds all its 2 records; the next writing start removes it"},
    // An old backup's journal beside a newer list: bob's old password.
    {"ChangeBackOfAnotherList",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(
           JournalRecord('C', ListLine("bob", "pw-bob", 0, 2) + ListLine("bob", "old", 0, 2)),
           "an older list");
     },
     {{"journal-stale", 1}, {"journal-unapplied", 1}},
     1,
     "journal record 1 at offset 21 \"bob\": changes line 2 \"bob\" (accounts/acc2.txt): "
     "password"},
    // What the drops and changes would do, for the operator to redo.
    {"DropsAndChangesOfAnotherList",
     [](AccountCheckTest* t) {
       t->Entry("carol", 3);
       t->Healthy();
       t->JournalOf(JournalRecord('D', ListLine("carol", "pw-carol", 0, 3)) +
                        JournalRecord('C', ListLine("bob", "pw-bob", 0, 2) +
                                               ListLine("robert", "new", 16 + 2 * 3, 2)) +
                        JournalRecord(
                            'C', ListLine("alice", "older", 0, 1) + ListLine("alice", "old", 1, 1)),
                    "an older list");
     },
     {{"journal-stale", 1}, {"journal-unapplied", 3}},
     1,
     "journal record 3 at offset 88 \"alice\": changes line 2 \"alice\", which the list holds "
     "otherwise (accounts/acc1.txt): password, onlyload set"},
    // Damage keeps even a journal whose every record the list holds.
    {"DamagedJournalOfAnotherListThatTheListHolds",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(JournalRecord('D', ListLine("carol", "pw", 0, 3)) +
                        JournalRecord('D', ListLine("dan", "pw", 0, 4)),
                    "an older list");
       std::string bytes = t->ReadFile(LIST_JOURNAL_FILE);
       bytes[21 + 12] ^= 0x40;
       t->Put(LIST_JOURNAL_FILE, bytes, 0660);
     },
     {{"journal-stale", 1}, {"journal-damaged", 1}},
     2,
     "names another list; a start applies 0 of its 1 record (1 in the list already, 0 without an "
     "account file that holds them); a writing start keeps"},
    // The head names no list: its records are matched by content.
    {"HeadByteFlipped",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Journal({t->JournalEntry("carol", 3)});
       t->Finish();
       std::string bytes = t->ReadFile(LIST_JOURNAL_FILE);
       bytes[12] ^= 0x40;
       t->Put(LIST_JOURNAL_FILE, bytes, 0660);
     },
     {{"journal-damaged", 2}},
     2,
     "as those of another list's journal: a start applies 1 of its 1 record (0 in the list "
     "already, 0 without an account file that holds them); a writing start keeps"},
    // Larger than any the store writes: read no further than its size.
    {"Giant",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->Put(LIST_JOURNAL_FILE, "", 0660);
       ASSERT_EQ(truncate(t->Path(LIST_JOURNAL_FILE).c_str(), LIST_JOURNAL_LIMIT + 1), 0);
     },
     {{"journal-damaged", 1}},
     2,
     "more than any journal holds"},
    // Each change applies to what the one before left; the account file
    // holds the password of the last, as a password change leaves it.
    {"AChainOfChanges",
     [](AccountCheckTest* t) {
       t->Healthy();
       t->JournalOf(
           JournalRecord('C', ListLine("bob", "pw-bob", 0, 2) + ListLine("bob", "b1", 16, 2)) +
           JournalRecord('C', ListLine("bob", "b1", 16, 2) + ListLine("bob", "b2", 0, 2)) +
           JournalRecord('C', ListLine("bob", "b2", 0, 2) + ListLine("bob", "b3", 4, 2)));
       t->Put("accounts/acc2.txt", FreshText("bob", "b3"), 0660);
     },
     {{"journal-pending", 1}},
     1,
     "accountslist.txt.journal: 3 accounts changed since the last list save"},
};

TEST_P(AccountCheckJournal, IsFoundAsAStartFoldsIt) {
  const JournalCase& c = GetParam();
  c.make(this);
  Expect(c.counts, c.status, c.example);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountCheckJournal, ::testing::ValuesIn(kJournalCases),
                         [](const ::testing::TestParamInfo<JournalCase>& info) {
                           return std::string(info.param.name);
                         });

// What accountcheck says of a journal, held to the disk a start leaves:
// the journal kept aside with its bytes, removed, or folded into a list
// saved with as many entries more or fewer as it said.
class AccountCheckPredicts : public AccountCheckJournal {
 public:
  // The list's lines (name, password, flags, number) by name.
  std::map<std::string, std::string> ListLines() {
    const std::string list = ReadFile(accountstore::internal::ACCOUNT_LIST_FILE);
    ByteCursor in(list);
    std::string_view line;
    std::map<std::string, std::string> out;
    while (GetLine(&in, &line) && !line.empty()) {
      const size_t n = line[0] >= 32 ? static_cast<size_t>(line[0] - 32) : 0;
      out.emplace(std::string(line.substr(1, n)), std::string(line));
    }
    return out;
  }
  // A journal of any size, as far as it can be compared.
  std::string JournalBytes(const std::string& rel) {
    struct stat st;
    if (stat(Path(rel).c_str(), &st) != 0) return "";
    return st.st_size > (1 << 20) ? "size " + std::to_string(st.st_size) : ReadFile(rel);
  }
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(Path(""))) {
      const std::string name = f.path().filename().string();
      if (name.rfind(accountstore::internal::LIST_JOURNAL_KEPT_PREFIX, 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_P(AccountCheckPredicts, WhatTheNextStartDoes) {
  GetParam().make(this);
  const std::string journal = JournalBytes(LIST_JOURNAL_FILE);
  const std::map<std::string, std::string> before = ListLines();
  const Seen seen = Json(Path(""));
  const std::string& said = seen.examples;
  const bool keeps = said.find("a writing start keeps the journal's bytes") != std::string::npos ||
                     seen.counts.count("journal-conflict") || seen.counts.count("journal-line");
  const bool removes = said.find("the next writing start removes it") != std::string::npos;
  const bool stays = said.find("the next append cuts them back") != std::string::npos;
  long delta = 0, changed = 0;
  bool folds = false;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("since the last list save") != std::string::npos) {
      folds = true;
      const std::regex part(R"((\d+) (?:accounts? )?(registered|dropped|changed))");
      for (std::sregex_iterator it(line.begin(), line.end(), part), end; it != end; ++it) {
        const long n = std::stol((*it)[1]);
        if ((*it)[2] == "registered") delta += n;
        if ((*it)[2] == "dropped") delta -= n;
        if ((*it)[2] == "changed") changed += n;
      }
    } else if (std::regex_search(line, m, std::regex(R"(a start applies (\d+) of its)"))) {
      delta += std::stol(m[1]);
    }
  }
  // The entries whose drop or change accountcheck says a start leaves
  // out, and those it says a save writes otherwise.
  const auto named = [](const Seen& seen, const std::string& kind, const std::string& file) {
    std::vector<std::string> out;
    const std::regex item(R"re(^\["([a-z-]+)", "([^"]*)", \d+, "([^"]*)")re");
    for (const std::string& i : seen.items) {
      std::smatch m;
      if (std::regex_search(i, m, item) && m[1] == kind && (file.empty() || m[2] == file)) {
        out.push_back(m[3]);
      }
    }
    return out;
  };
  const std::vector<std::string> unapplied = named(seen, "journal-unapplied", LIST_JOURNAL_FILE);
  const std::vector<std::string> rewrote = named(seen, "entry-rewritten", "");
  const std::set<std::string> rewritten(rewrote.begin(), rewrote.end());
  ASSERT_EQ((keeps || removes || folds ? 1 : 0) + (stays ? 1 : 0), 1) << seen.out;
  ASSERT_FALSE(keeps && removes) << seen.out;

  testhost::errorlog.clear();
  faultfiles::Restart();
  std::string log;
  for (const std::string& line : testhost::errorlog) log += line + "\n";
  if (stays) {
    EXPECT_EQ(JournalBytes(LIST_JOURNAL_FILE), journal) << log;
  } else {
    struct stat st;
    EXPECT_NE(lstat(Path(LIST_JOURNAL_FILE).c_str(), &st), 0) << log;
  }
  const std::vector<std::string> kept = Kept();
  if (keeps) {
    ASSERT_EQ(kept.size(), 1u) << log;
    EXPECT_EQ(JournalBytes(kept[0]), journal);
    // Listed again for the journal kept aside, with any other record that
    // accountcheck said the start leaves out.
    std::vector<std::string> leftout = unapplied;
    for (const char* kind : {"journal-conflict", "journal-line"}) {
      const std::vector<std::string> more = named(seen, kind, LIST_JOURNAL_FILE);
      leftout.insert(leftout.end(), more.begin(), more.end());
    }
    const std::vector<std::string> again = named(Json(Path("")), "journal-unapplied", kept[0]);
    for (const std::string& name : unapplied) {
      EXPECT_NE(std::find(again.begin(), again.end(), name), again.end()) << name;
    }
    for (const std::string& name : again) {
      EXPECT_NE(std::find(leftout.begin(), leftout.end(), name), leftout.end()) << name;
    }
    EXPECT_NE(log.find("accountslist.txt.journal: its bytes are kept as " + kept[0]),
              std::string::npos)
        << log;
  } else {
    EXPECT_EQ(kept, std::vector<std::string>{}) << log;
  }
  if (removes) {
    EXPECT_NE(log.find("; removed"), std::string::npos) << log;
  }
  // Entries, numbers, passwords and flags: an entry kept its line unless
  // accountcheck said the journal changes some, and never one it says is
  // left out; a chain of changes may change one entry more than once.
  const std::map<std::string, std::string> after = ListLines();
  EXPECT_EQ(static_cast<long>(after.size()), static_cast<long>(before.size()) + delta)
      << seen.out << log;
  long differ = 0;
  for (const auto& [name, line] : before) {
    const auto it = after.find(name);
    if (it != after.end() && it->second != line && !rewritten.count(name)) differ++;
  }
  EXPECT_LE(differ, changed) << seen.out << log;
  if (changed > 0) {
    EXPECT_GT(differ, 0) << seen.out << log;
  }
  for (const std::string& name : unapplied) {
    ASSERT_TRUE(before.count(name)) << name;
    EXPECT_EQ(after.count(name) ? after.at(name) : "", before.at(name)) << name << "\n" << log;
  }
}

// The journal cases above and those of the findings' table that a start
// reads.
std::vector<JournalCase> PredictedCases() {
  std::vector<JournalCase> out(std::begin(kJournalCases), std::end(kJournalCases));
  for (const Damage& d : kDamages) {
    const std::string kind = d.kind;
    if (kind.rfind("journal-", 0) == 0 && kind != "journal-kept" && kind != "journal-unreadable") {
      out.push_back({d.name, d.make, {}, 0, ""});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountCheckPredicts, ::testing::ValuesIn(PredictedCases()),
                         [](const ::testing::TestParamInfo<JournalCase>& info) {
                           return std::string(info.param.name);
                         });

// A journal larger than any the store writes is damage, read no further
// than its size, whatever the memory.
TEST_F(AccountCheckTest, AGiantJournalIsDamageAndIsNotRead) {
  Healthy();
  Put(LIST_JOURNAL_FILE, "", 0660);
  ASSERT_EQ(truncate(Path(LIST_JOURNAL_FILE).c_str(), LIST_JOURNAL_LIMIT + 1), 0);
  const Seen seen = Json(Path(""));
  EXPECT_EQ(seen.counts, Shared({{"journal-damaged", 1}})) << seen.out;
  EXPECT_EQ(seen.status, 2);
  EXPECT_NE(seen.examples.find("more than any journal holds"), std::string::npos) << seen.out;
  struct stat st;
  ASSERT_EQ(stat(Path(LIST_JOURNAL_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, LIST_JOURNAL_LIMIT + 1);
  EXPECT_LT(st.st_blocks, 64) << "still sparse";
}

// In 512 MB of address space, journals of any size are read in pieces or
// not at all; should memory run out anyway, the check says so and gives
// 3, never a crash.
TEST_F(AccountCheckTest, InLittleMemoryAJournalOfAnySizeIsChecked) {
  SKIP_UNDER_SANITIZER();
  Healthy();
  const auto limited = [this](const std::string& kb) {
    return statstest::Run(
        {"/bin/sh", "-c", "ulimit -v " + kb + " && exec \"$0\" --json", ACCOUNTCHECK_BINARY},
        Path(""), scratch_, {});
  };
  for (const off_t size : {off_t{4} << 30, off_t{640} << 20}) {
    SCOPED_TRACE(size);
    Put(LIST_JOURNAL_FILE, "", 0660);
    ASSERT_EQ(truncate(Path(LIST_JOURNAL_FILE).c_str(), size), 0);
    const statstest::RunResult r = limited("524288");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("\"kind\": \"journal-damaged\""), std::string::npos) << r.out;
  }
  unlink(Path(LIST_JOURNAL_FILE).c_str());

  // Some 300,000 entries do not fit in 48 MB.
  list() = "";
  for (int i = 0; i < 300000; i++) {
    if (i > 0) list() += "\n";
    list() += ListLine("n" + std::to_string(i), "pw", 0, i + 10);
  }
  Put("accountslist.txt", list(), 0660);
  const statstest::RunResult r = limited("49152");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "accountcheck: out of memory\n");
}

// A running server's journal is how it keeps its registrations until the
// next list save: no finding. A stale one that stays is reported.
TEST_F(AccountCheckTest, ALiveServersJournalIsNoProblem) {
  Healthy();
  Journal({JournalEntry("carol", 3)});
  Finish();
  const int lockfd = HoldLock();
  ASSERT_GE(lockfd, 0);
  Seen seen = Json(Path(""));
  EXPECT_EQ(seen.counts, Shared({})) << seen.out;
  EXPECT_EQ(seen.status, 1) << seen.out;
  // Without carol, whom a stale journal does not register.
  names() = "alice\nbob";
  Finish();
  unlink(Path("accounts/acc3.txt").c_str());
  Journal({}, "an older list");
  seen = Json(Path(""));
  EXPECT_EQ(seen.counts, Shared({{"journal-stale", 1}})) << seen.out;
  close(lockfd);
}

// A folder of more names than are looked at in one batch, orphans,
// temporaries and world-readable files among them: every number of
// threads reports the same counts and the same first examples.
TEST_F(AccountCheckTest, AnyNumberOfThreadsFindsTheSameInALargeFolder) {
  Healthy();
  for (int n = 10; n < 9010; n++) {
    const std::string rel = "accounts/acc" + std::to_string(n) + ".txt";
    if (n % 7 == 0) {
      Put("accounts/acc" + std::to_string(n) + ".txt.tmp" + std::to_string(100000 + n), "t", 0660);
    } else {
      Put(rel, std::string(static_cast<size_t>(n % 13), 'x'), n % 5 == 0 ? 0664 : 0660);
    }
  }
  const Seen one = Check({"--jobs", "1"}, Path(""));
  EXPECT_NE(one.out.find("orphan"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("temp"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("world"), std::string::npos) << one.out;
  for (const char* jobs : {"2", "8", "13"}) {
    const Seen many = Check({"--jobs", jobs}, Path(""));
    EXPECT_EQ(many.status, one.status) << jobs;
    EXPECT_EQ(many.out, one.out) << jobs;
  }
}

// Orphans tied to the entry that lost them, among more names than one
// batch holds and past the number whose heads are read: the same ones are
// tied, in the folder's order, however many threads look.
TEST_F(AccountCheckTest, AnyNumberOfThreadsTiesTheSameOrphans) {
  Entry("alice", 1);
  list() += "\n" + ListLine("carol", "pw", 0, 1);
  names() += "\ncarol";
  Finish();
  for (int n = 10; n < 1013; n++) {
    Put("accounts/acc" + std::to_string(n) + ".txt", FreshText("carol", "pw"), 0660);
    for (int k = 0; k < 4; k++) {
      Put("accounts/acc" + std::to_string(n) + ".txt.tmp" + std::to_string(100000 + k), "t", 0660);
    }
  }
  const auto tied = [](const Seen& seen) {
    return std::count_if(seen.items.begin(), seen.items.end(), [](const std::string& item) {
      return item.rfind(R"(["orphan", )", 0) == 0 &&
             item.find("reads accounts/acc1.txt, another entry's too") != std::string::npos;
    });
  };
  // The untied three come first, then as many tied ones as are shown.
  const Seen one = Json(Path(""), {"--jobs", "1", "--examples", "1000"});
  // All above the list's last line, as if it had lost them.
  EXPECT_EQ(
      one.counts,
      Shared(
          {{"duplicate-number", 1}, {"orphan", 1003}, {"list-cut-short", 1}, {"temp-file", 4012}}))
      << one.out;
  EXPECT_EQ(tied(one), 997);
  for (const char* jobs : {"2", "8", "13"}) {
    const Seen many = Json(Path(""), {"--jobs", jobs, "--examples", "1000"});
    EXPECT_EQ(many.out, one.out) << jobs;
  }
}

// The example server has a second "super" and an entry without its file
// on purpose, and its files are as readable as the checkout made them.
TEST_F(AccountCheckTest, TheExampleServerGivesOnlyItsRealWarnings) {
  const std::string dir = ACCOUNTCHECK_EXAMPLE_DIR;
  long readable = 0;
  std::vector<std::string> files = {"accountslist.txt"};
  for (int i = 1; i <= 60; i++) files.push_back("accounts/acc" + std::to_string(i) + ".txt");
  for (const std::string& f : files) {
    struct stat st;
    if (stat((dir + "/" + f).c_str(), &st) == 0 && (st.st_mode & S_IROTH)) readable++;
  }
  // One user's checkout: the site's folder is the list's owner's.
  std::map<std::string, long> counts = Shared({{"duplicate-name", 1}, {"account-missing", 1}});
  if (readable > 0) counts["world-readable"] = readable;
  const testhost::TreeSnapshot before = testhost::SnapshotTree(dir);
  for (const Seen& seen : {Human(dir), Json(dir)}) {
    EXPECT_EQ(seen.counts, counts) << seen.out;
    EXPECT_EQ(seen.status, 1) << seen.out;
  }
  EXPECT_EQ(testhost::TreeChanges(before, testhost::SnapshotTree(dir)), std::vector<std::string>{});
}

// What `make example` runs, under a umask that would leave every file open
// to everyone: the committed example's bytes, file for file, with the modes
// the operating guide gives, so that the operator's first check, with the
// baseline of the example's two deliberate warnings, passes.
TEST_F(AccountCheckTest, MakeExampleWritesAServerTheFirstCheckPasses) {
  const std::string dir = scratch_ + "/server";
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code error;
      std::filesystem::remove_all(dir, error);
    }
  } gone{dir};
  const statstest::RunResult made = statstest::Run(
      {"/bin/sh", "-c", "umask 000 && exec \"$0\" --dir \"$1\"", MAKESERVER_BINARY, dir}, scratch_,
      scratch_, {"LSAN_OPTIONS=" + statstest::LsanOptions()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The two kept on purpose, and the one user of a checkout for server and site.
  const std::map<std::string, long> deliberate = {
      {"duplicate-name", 1}, {"account-missing", 1}, {"shared-user", 1}};
  EXPECT_EQ(Human(dir).counts, deliberate);
  const Seen first = Check({"--baseline", ACCOUNTCHECK_EXAMPLE_BASELINE}, dir);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("3 findings accepted by the baseline\nOK\n"), std::string::npos)
      << first.out;
  const auto mode = [&](const std::string& rel) {
    struct stat st;
    return stat((dir + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  EXPECT_EQ(mode("cgi-bin"), 02770u);
  EXPECT_EQ(mode("accountslist.txt"), 0640u);
  const auto files = [](const std::string& top) {
    std::map<std::string, std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      if (e.is_regular_file()) {
        found[std::filesystem::relative(e.path(), top).string()] =
            statstest::Slurp(e.path().string());
      }
    }
    return found;
  };
  const std::map<std::string, std::string> written = files(dir);
  EXPECT_EQ(written, files(ACCOUNTCHECK_EXAMPLE_DIR));
  for (const auto& f : written) {
    if (f.first.rfind("accounts/", 0) == 0) {
      EXPECT_EQ(mode(f.first), 0640u) << f.first;
    }
  }
}

// Names with bytes that are not UTF-8, quotes and control bytes come out
// escaped, and no output holds a password.
TEST_F(AccountCheckTest, NamesAreEscapedAndPasswordsNeverShown) {
  const std::string name = std::string("q\"\\\xff\x01", 5);
  list_ = ListLine(name, "Secret-One", 0, 1) + "\n" + ListLine("Q\"\\\xff\x01", "Secret-Two", 0, 2);
  Put("accountslist.txt", list_, 0644);
  Put("accounts/acc2.txt", FreshText("other", "Secret-Three"), 0644);
  Put("accounts.txt", FreshText("new", "Secret-Four"), 0644);
  for (const Seen& seen : {Human(Path("")), Json(Path(""))}) {
    EXPECT_EQ(seen.out.find("Secret"), std::string::npos) << seen.out;
    EXPECT_NE(seen.examples.find("q\\x22\\x5C\\xFF\\x01"), std::string::npos) << seen.out;
    for (char c : seen.out) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << seen.out;
    EXPECT_EQ(seen.status, 2);
  }
}

// Usage errors and a directory that is no server's: status 3, and for
// --json still one document.
TEST_F(AccountCheckTest, ACheckThatCannotRunGivesThree) {
  EXPECT_EQ(Check({"--jobs", "0"}, Path("")).status, 3);
  // With --json wherever it stands, a usage error is the same document.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "--jobs", "0"}, {"--bogus", "--json"}, {"--json", "--examples"}}) {
    const Seen usage = Check(args, Path(""));
    EXPECT_EQ(usage.status, 3);
    EXPECT_EQ(usage.out.rfind("{\"status\": \"unknown\", \"exit\": 3, \"error\": \"", 0), 0u)
        << usage.out;
  }
  const Seen seen = Json(Path("") + "nothing-here");
  EXPECT_EQ(seen.status, 3);
  EXPECT_EQ(seen.counts, (std::map<std::string, long>{}));
  EXPECT_EQ(Check({}, Path("guilds")).status, 3);
}

// A list cut at a line end, its names.txt saved from it: the account files
// of the lines it lost lie above its last line's file number. More of them
// than one call registers is damage; as many, or one below the last line
// among them, is only what each orphan says.
TEST_F(AccountCheckTest, AListCutShortIsDamage) {
  for (int n = 1; n <= 60; n++) Entry("p" + std::to_string(n), n);
  const struct {
    int last;  // the list keeps 1 to last
    int gone;  // and loses this one too (0: none)
    long orphans;
    bool cut;
  } cases[] = {{14, 0, 46, true}, {28, 0, 32, false}, {14, 5, 47, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last * 100 + c.gone);
    list().clear();
    names().clear();
    for (int n = 1; n <= c.last; n++) {
      if (n == c.gone) continue;
      const std::string name = "p" + std::to_string(n);
      list() += (list().empty() ? "" : "\n") + ListLine(name, "pw-" + name, 0, n);
      names() += (names().empty() ? "" : "\n") + name;
    }
    Finish();
    std::map<std::string, long> counts = {{"orphan", c.orphans}};
    if (c.cut) counts["list-cut-short"] = 1;
    Expect(counts, c.cut ? 2 : 1,
           c.cut
               ? "accountslist.txt: 46 account files that no entry uses, all above file number 14 "
                 "of its last line; the list looks cut short: restore it from a backup"
               : "");
  }
}

// Carol's entry names alice's file; carol's own is then no entry's, and
// the orphan says whose it is. One that holds no such name stays plain.
TEST_F(AccountCheckTest, TwoEntriesOnOneFileAreNamedAndTiedToTheOrphan) {
  Entry("alice", 1);
  list() += "\n" + ListLine("carol", "pw", 0, 1);
  names() += "\ncarol";
  Finish();
  Put("accounts/acc3.txt", FreshText("carol", "pw"), 0660);
  Put("accounts/acc4.txt", FreshText("dan", "pw"), 0660);
  Expect({{"duplicate-number", 1}, {"orphan", 2}}, 2,
         "accounts/acc3.txt (" + std::to_string(ReadFile("accounts/acc3.txt").size()) +
             " bytes); holds \"carol\", whose entry at line 2 reads accounts/acc1.txt, another "
             "entry's too (duplicate-number)");
  const Seen seen = Json(Path(""));
  EXPECT_NE(std::find(seen.items.begin(), seen.items.end(),
                      R"(["orphan", "accounts/acc4.txt", null, null, "no entry uses it"])"),
            seen.items.end())
      << seen.out;
}

// Numbers the list can still give: a warning below a tenth, with the
// count left; journal entries count as the list's.
TEST_F(AccountCheckTest, FewFileNumbersLeftIsAWarning) {
  const long tenth = ACCOUNT_NUMBER_MAX / 10;  // 209715: 209715 left is below 10 %
  for (const long left : {tenth + 1, tenth}) {
    SCOPED_TRACE(left);
    CheckRun run;
    for (long n = 1; n <= ACCOUNT_NUMBER_MAX - left; n++) {
      run.numberowner.emplace(static_cast<int>(n), 0);
    }
    run.numberowner.emplace(0, 0);  // not a number the list gives
    CheckFileNumbers(&run);
    if (left > tenth) {
      EXPECT_EQ(run.findings.Total(), 0);
      continue;
    }
    ASSERT_EQ(run.findings.count(Kind::kFileNumbersLow), 1);
    EXPECT_EQ(run.findings.examples(Kind::kFileNumbersLow)[0],
              "accountslist.txt: 209715 of the 2097151 account file numbers are left, less than "
              "10 %; each new account takes one");
    EXPECT_EQ(run.findings.ExitStatus(), 1);
  }
}

// A list line is judged on its bytes as the store reads it and as a save
// would write it back: an entry with the name and number the store's
// parser gives, unsaveable where a save refuses it, and rewritten exactly
// where the save's line differs. Every value of the flags byte and of each
// file-number byte, length bytes below 32, zero bytes and bytes after the
// line's end.
TEST_F(AccountCheckTest, ListLinesAreJudgedAsTheStoreReadsAndWritesThem) {
  const std::string head = testhost::Packed("ann") + testhost::Packed("pw");
  std::vector<std::string> lines = {
      "\x10" + std::string("  !"),
      "\x10\x10\x10\x10\x10",
      "\x10\x20   !",
      testhost::Packed("ann") + "\x10   !",
      testhost::Packed("ann") + "\x10  !",
      testhost::Packed("ann") + "\x10\x10  !",
      head + "   !x",
      head + "   !\r",
      testhost::Packed(std::string("a\0n", 3)) + testhost::Packed("pw") + "   !",
      testhost::Packed("ann") + testhost::Packed(std::string("p\0", 2)) + "   !",
      testhost::Packed("") + testhost::Packed("") + "   !",
      testhost::Packed(std::string(PACKED_STRING_MAX, 'n')) +
          testhost::Packed(std::string(PACKED_STRING_MAX, 'p')) + "   !",
      head + "   ",
      "\x25" + std::string("ab"),
  };
  for (int b = 0; b < 256; b++) {
    const char c = static_cast<char>(b);
    lines.push_back(head + c + "  !");
    for (size_t at = 0; at < 3; at++) {
      std::string number = "  !";
      number[at] = c;
      lines.push_back(head + " " + number);
    }
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(Escaped(line, line.size()));
    CheckRun run;
    CheckListLine(&run, line, line.size(), 1, false);
    TServerAccount* e = ParseAccount2(ToJString(line));
    if (!e) {
      EXPECT_EQ(run.findings.count(Kind::kListLine), 1);
      EXPECT_EQ(run.findings.Total(), 1);
      EXPECT_TRUE(run.entries.empty());
      continue;
    }
    accounts->Delete(accounts->count - 1);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(run.entries[0].name, testhost::Bytes(e->name));
    EXPECT_EQ(run.entries[0].number, e->accountfilenumber);
    const bool saveable = accountstore::internal::StorableEntry(*e);
    std::string saved;
    accountstore::internal::PutListLine(&saved, *e);
    EXPECT_EQ(run.entries[0].saved, LineHash(saved));
    EXPECT_EQ(run.findings.count(Kind::kEntryUnsaveable), saveable ? 0 : 1);
    EXPECT_EQ(run.findings.count(Kind::kEntryRewritten), saveable && saved != line ? 1 : 0);
    EXPECT_EQ(run.findings.Total(), run.findings.count(Kind::kEntryUnsaveable) +
                                        run.findings.count(Kind::kEntryRewritten));
    delete e;
  }
}

// At most N examples per kind, 1 to 1000; the count stays whole.
TEST_F(AccountCheckTest, ExamplesKeepsUpToN) {
  Healthy();
  for (int n = 10; n < 30; n++) Put("accounts/acc" + std::to_string(n) + ".txt", "x", 0660);
  for (const size_t kept : {size_t{1}, size_t{12}, size_t{1000}}) {
    SCOPED_TRACE(kept);
    const Seen seen = Check({"--examples", std::to_string(kept)}, Path(""));
    EXPECT_EQ(seen.status, 1);
    const size_t shown = std::min<size_t>(kept, 20);
    size_t examples = 0;
    for (size_t at = 0; (at = seen.out.find("\n  accounts/acc", at)) != std::string::npos; at++) {
      examples++;
    }
    EXPECT_EQ(examples, shown) << seen.out;
    if (kept < 20) {
      EXPECT_NE(seen.out.find("and " + std::to_string(20 - kept) + " more"), std::string::npos);
    }
  }
  for (const char* wrong : {"0", "1001", "many", ""}) {
    EXPECT_EQ(Check({"--examples", wrong}, Path("")).status, 3) << wrong;
  }
}

// Each example also comes as fields: the file, the line, the name escaped
// as in the examples, and the reason, without the sizes and lines that
// move.
TEST_F(AccountCheckTest, FindingsComeAsItemsToo) {
  Entry("alice", 1);
  Entry("Alice", 2);
  Entry("q\"\\\xff", 3);
  list() +=
      "\n\x25"
      "ab";
  names() = "alice\nzed";
  Finish();
  unlink(Path("accounts/acc3.txt").c_str());
  Put("accounts/acc9.txt", "12345", 0660);
  const Seen seen = Json(Path(""));
  EXPECT_EQ(seen.status, 2);
  const std::vector<std::string> expected = {
      R"(["list-line", "accountslist.txt", 4, null, "cut in the name: 2 of its 5 bytes"])",
      R"(["duplicate-name", "accountslist.txt", 2, "Alice", "taken ignoring case by \"alice\""])",
      R"(["account-missing", "accounts/acc3.txt", 3, "q\\x22\\x5C\\xFF", )"
      R"("not there; the account has the player defaults"])",
      R"(["orphan", "accounts/acc9.txt", null, null, "no entry uses it"])",
      R"(["shared-user", "cgi-bin", null, null, "owned by the server's own user: the web site )"
      R"(can read every password; run it as a user of its own"])",
      R"(["names-missing", "cgi-bin/names.txt", null, "q\\x22\\x5C\\xFF", "not listed"])",
      R"(["names-extra", "cgi-bin/names.txt", 2, "zed", "no entry has this name"])",
  };
  EXPECT_EQ(seen.items, expected) << seen.out;
}

// A run writes the findings it accepts; later runs count only the others,
// whatever lines the list gained above them.
TEST_F(AccountCheckTest, ABaselineAcceptsKnownFindingsOnly) {
  Healthy();
  unlink(Path("accounts/acc2.txt").c_str());
  Put("accounts/acc9.txt", "x", 0660);
  const std::string baseline = scratch_ + "/baseline";
  const Seen first = Check({"--write-baseline", baseline}, Path(""));
  EXPECT_EQ(first.status, 1) << first.out;
  const std::string written = statstest::Slurp(baseline);
  EXPECT_EQ(written.rfind("accountcheck baseline 1\n", 0), 0u) << written;
  // Its orphan, its missing file and the shared user.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4) << written;

  Seen seen = Check({"--baseline", baseline}, Path(""));
  EXPECT_EQ(seen.status, 0) << seen.out;
  EXPECT_NE(seen.out.find("\n3 findings accepted by the baseline\nOK\n"), std::string::npos)
      << seen.out;

  // An entry above bob's moves his line; a second orphan is new.
  list() = ListLine("aaron", "pw-aaron", 0, 5) + "\n" + list();
  names() += "\naaron";
  Finish();
  Put("accounts/acc5.txt", FreshText("aaron", "pw-aaron"), 0660);
  Put("accounts/acc10.txt", "x", 0660);
  seen = Check({"--baseline", baseline, "--json"}, Path(""));
  EXPECT_EQ(seen.status, 1) << seen.out;
  EXPECT_NE(seen.out.find("\"problems\": 1,\n  \"accepted\": 3,"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("\"examples\": [\"accounts/acc10.txt (1 bytes)\"]"), std::string::npos)
      << seen.out;

  // What cannot be read as a baseline stops the check.
  Put("notes.txt", "accountcheck baseline 1\nnot a key\n", 0660);
  symlink(baseline.c_str(), (scratch_ + "/link").c_str());
  for (const std::string& bad : {scratch_ + "/none", Path("notes.txt"), scratch_ + "/link"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Check({"--baseline", bad}, Path("")).status, 3);
  }
  unlink((scratch_ + "/link").c_str());
  unlink(baseline.c_str());
}

TEST_F(AccountCheckTest, HelpAndVersionNameItAndExitZero) {
  const statstest::RunResult version =
      statstest::Run({ACCOUNTCHECK_BINARY, "--version"}, scratch_, scratch_, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("accountcheck ") + ACCOUNTSTORE_VERSION + "\n");
  const statstest::RunResult help =
      statstest::Run({ACCOUNTCHECK_BINARY, "--help"}, scratch_, scratch_, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: accountcheck ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

// The web site can fill cgi-bin with files named as the server's
// temporaries: the run holds no state per file, only each kind's count and
// its first examples, whether a server runs or not.
TEST_F(AccountCheckTest, PlantedTemporaryFilesAreCountedNotHeld) {
  Healthy();
  Put("accountslist.txt.tmpAbCdEf", "", 0660);
  const int planted = 30000;
  for (int i = 0; i < planted; i++) {
    char name[64];
    snprintf(name, sizeof name, "cgi-bin/names.txt.tmp%06d", i);
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "stopped");
    const int lockfd = live ? HoldLock() : -1;
    ServerDir dir;
    std::string error;
    ASSERT_TRUE(dir.Open(Path(""), &error)) << error;
    ASSERT_EQ(dir.live(), live);
    CheckRun run;
    run.dir = &dir;
    CheckWorkFiles(&run);
    EXPECT_LE(run.transients.size() + run.tempfolders.size(), 4u);
    SettleTransients(&run, 10);
    EXPECT_EQ(run.findings.count(Kind::kTempFile), planted + 1);
    for (size_t k = 0; k < KIND_COUNT; k++) {
      EXPECT_LE(run.findings.examples(static_cast<Kind>(k)).size(), EXAMPLES_KEPT);
    }
    ASSERT_EQ(run.findings.examples(Kind::kTempFile).size(), EXAMPLES_KEPT);
    EXPECT_EQ(run.findings.examples(Kind::kTempFile)[0],
              "\"accountslist.txt.tmpAbCdEf\" (0 bytes)");
    EXPECT_EQ(run.passed, 0);
    if (lockfd >= 0) close(lockfd);
  }
  // The reports give the exact count and the examples kept.
  const Seen human = Human(Path(""));
  EXPECT_EQ(human.counts, Shared({{"temp-file", planted + 1}}));
  EXPECT_NE(human.out.find("  and " + std::to_string(planted + 1 - EXAMPLES_KEPT) + " more\n"),
            std::string::npos)
      << human.out.substr(0, 2000);
  const Seen json = Json(Path(""));
  EXPECT_EQ(json.counts, Shared({{"temp-file", planted + 1}}));
  EXPECT_EQ(std::count(json.examples.begin(), json.examples.end(), '\n'),
            static_cast<long>(EXAMPLES_KEPT) + 1);
}

// Whether a checker that this process started is in its wait before it
// looks at the passing files again: its main thread sleeps. Looked for
// for a minute at most.
bool CheckerWaits() {
  const std::string parent = std::to_string(getpid());
  for (int tries = 0; tries < 60000; tries++) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool sleeping = false;
    while (dirent* d = readdir(proc)) {
      const std::string pid = d->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid ..."
      std::ifstream statfile("/proc/" + pid + "/stat");
      std::string stat;
      std::getline(statfile, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(0, pid.size() + 2, pid + " (") != 0 ||
          stat.substr(pid.size() + 2, close - pid.size() - 2) != "accountcheck") {
        continue;
      }
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      if (ppid != parent) continue;
      // The number of the call it is blocked in; "running" when it is not.
      std::ifstream callfile("/proc/" + pid + "/syscall");
      long call = -1;
      if (callfile >> call) sleeping = call == SYS_nanosleep || call == SYS_clock_nanosleep;
    }
    closedir(proc);
    if (sleeping) return true;
    usleep(1000);
  }
  return false;
}

// Whether a file written from now on gets a status change time after t.
bool FileClockPast(const std::string& probe, const timespec& t) {
  for (int tries = 0; tries < 10000; tries++) {
    std::ofstream(probe) << tries;
    struct stat st;
    if (stat(probe.c_str(), &st) != 0) return false;
    if (st.st_ctim.tv_sec > t.tv_sec ||
        (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec > t.tv_nsec)) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// While another process holds the lock, a temporary file is looked at
// again: one that stays is reported, one that goes or changes meanwhile is
// not, nor one that came meanwhile; the lock is only looked at, never
// taken.
TEST_F(AccountCheckTest, ALiveServersPassingFilesAreLookedAtAgain) {
  Healthy();
  Put("accounts/acc1.txt.tmpStays1", "", 0660);
  Put("accounts/acc2.txt.tmpGoes22", "", 0660);
  Put("cgi-bin/names.txt.tmpGrows1", "", 0664);
  // Held for a late writer: quiet, but within the server's window.
  Put("cgi-bin/newaccounts.txt.claimed.1", "a:b\n", 0660);
  const int lockfd = HoldLock();
  ASSERT_GE(lockfd, 0);
  std::thread changer([this] {
    EXPECT_TRUE(CheckerWaits()) << "the check never waited to look again";
    // Its run began before that; the file system's clock lags a little.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_TRUE(FileClockPast(scratch_ + "/clock", now));
    unlink(Path("accounts/acc2.txt.tmpGoes22").c_str());
    std::ofstream(Path("cgi-bin/names.txt.tmpGrows1"), std::ios::app) << "more";
    // Not there at first: never reported.
    std::ofstream(Path("cgi-bin/names.txt.tmpCame11")) << "new";
  });
  const Seen seen = Json(Path(""));
  changer.join();
  EXPECT_EQ(seen.counts, Shared({{"temp-file", 1}})) << seen.out;
  EXPECT_NE(seen.examples.find("tmpStays1"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("\"live\": true"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("\"passed\": 3"), std::string::npos) << seen.out;
  close(lockfd);
}

}  // namespace
