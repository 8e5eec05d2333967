#include "readside/listreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/serverfiles.h"
#include "tests/testhost/testhost.h"

namespace {

using accountstore::internal::ListLineBytes;
using accountstore::internal::ParseListLine;

class ListReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dirfd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
    OpenAccountsReadOnly();
  }
  void TearDown() override {
    if (dirfd_ >= 0) close(dirfd_);
    StoreTest::TearDown();
  }

  // An entry as the fields that a list line holds.
  static std::string Shown(const TServerAccount& e) {
    return testhost::Bytes(e.name) + "|" + testhost::Bytes(e.password) + "|" +
           std::to_string(PackAccountFlags(e.onlyload, e.adminlevel, e.blocked)) + "|" +
           std::to_string(e.accountfilenumber);
  }
  static void DeleteAccounts() {
    for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
    accounts->Clear();
  }

  // The entries the store's load makes of the list.
  std::vector<std::string> Loaded() {
    LoadAccounts();
    std::vector<std::string> shown;
    for (int i = 0; i < accounts->count; i++) {
      shown.push_back(Shown(*static_cast<TServerAccount*>((*accounts)[i])));
    }
    DeleteAccounts();
    return shown;
  }
  // The entries of the lines that the reader hands on, each made from the
  // line its tag gives back.
  std::vector<std::string> Read(int jobs) {
    std::vector<std::string> shown;
    ListReader list;
    EXPECT_TRUE(list.Open(dirfd_));
    HeadReader heads(-1, list.most(), jobs, 1);
    list.Start(&heads, [](const ListLineBytes&) { return true; });
    HeadReader::Head head;
    while (heads.Next(&head)) {
      TServerAccount* e = ParseListLine(ByteCursor(list.Line(head.tag)));
      EXPECT_TRUE(e);
      if (!e) break;
      EXPECT_EQ(head.number, e->accountfilenumber);
      shown.push_back(Shown(*e));
    }
    EXPECT_TRUE(list.Finish());
    DeleteAccounts();
    return shown;
  }

  int dirfd_ = -1;
};

std::string Line(const std::string& name, int flags, int number) {
  return testhost::Packed(name) + testhost::Packed("pw" + name) + static_cast<char>(32 + flags) +
         static_cast<char>(32 + (number >> 14)) + static_cast<char>(32 + ((number >> 7) & 127)) +
         static_cast<char>(32 + (number & 127));
}

// Whatever the list holds where, the lines handed on are the entries the
// store's load makes, in its order: lines in every piece of the reading
// and across pieces, CR LF, lines that hold no entry, long lines, a zero
// byte that makes the rest of the list one line, an empty line that ends
// the list, and no line feed at the end.
TEST_F(ListReaderTest, TheLinesHandedOnAreTheEntriesTheStoreLoads) {
  std::string many;
  for (int n = 1; n <= 30000; n++) {
    std::string line = Line("player" + std::to_string(n), n % 32, n);
    if (n % 7 == 0) line += "\r";
    if (n % 11 == 0) line = line.substr(0, 5);
    if (n % 13 == 0) line += std::string(300, 'x');
    many += line + "\n";
  }
  const std::string tail = Line("last", 0, 30001);
  struct Case {
    const char* what;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"many lines", many},
      {"no line feed at the end", many + tail},
      {"a zero byte", many + Line(std::string("ze\0ro", 5), 0, 30002) + "\n" + tail + "\n"},
      {"a zero byte before a line feed",
       many + testhost::Packed("a") + std::string("\0\n", 2) + many},
      {"an empty line", many + "\n" + many},
      {"an empty line after CR LF", many + "\r\n" + many},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(accountstore::internal::ACCOUNT_LIST_FILE, c.list);
    const std::vector<std::string> loaded = Loaded();
    for (const int jobs : {1, 4}) EXPECT_EQ(Read(jobs), loaded);
  }
  ASSERT_EQ(unlink(Path(accountstore::internal::ACCOUNT_LIST_FILE).c_str()), 0);
  EXPECT_TRUE(Read(1).empty());
}

// A journal or a bulk import beside the list changes what the store
// loads, so the list alone is not read; nor is one the store cannot read.
TEST_F(ListReaderTest, OnlyAListThatIsAllTheStoreLoadsOpens) {
  using namespace accountstore::internal;
  WriteFile(ACCOUNT_LIST_FILE, Line("a", 0, 1) + "\n");
  for (const char* beside :
       {LIST_JOURNAL_FILE, IMPORT_FILE, IMPORT_CLAIMED_FILE, IMPORT_JOURNAL_FILE}) {
    SCOPED_TRACE(beside);
    ListReader list;
    EXPECT_TRUE(list.Open(dirfd_));
    WriteFile(beside, "");
    ListReader other;
    EXPECT_FALSE(other.Open(dirfd_));
    // One that appears while the list is read.
    HeadReader heads(-1, list.most(), 1, 1);
    list.Start(&heads, [](const ListLineBytes&) { return true; });
    HeadReader::Head head;
    while (heads.Next(&head)) {
    }
    EXPECT_FALSE(list.Finish());
    ASSERT_EQ(unlink(Path(beside).c_str()), 0);
  }
  ASSERT_EQ(unlink(Path(ACCOUNT_LIST_FILE).c_str()), 0);
  ASSERT_EQ(mkdir(Path(ACCOUNT_LIST_FILE).c_str(), 0700), 0);
  ListReader directory;
  EXPECT_FALSE(directory.Open(dirfd_));
}

}  // namespace
