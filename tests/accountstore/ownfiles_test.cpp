// The store's own files as an operator or a stray process may leave them:
// a FIFO, a directory, a symlink to a device or a sparse giant at any of
// them neither blocks nor is read.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/testhost/testhost.h"

using hostilefiles::HangGuard;
using hostilefiles::Kind;
using testhost::Bytes;
using testhost::J;

namespace {

using OwnFilesTest = StoreTest;

TEST_F(OwnFilesTest, ListAndWeaponsFilesThatAreNotRegularLoadAsEmptyAndAreKept) {
  testhost::levelfiles = {"img1.gif"};
  for (const char* name : {"accountslist.txt", "weapons.txt"}) {
    for (Kind kind : hostilefiles::kAllKinds) {
      SCOPED_TRACE(std::string(name) + " as " + hostilefiles::Name(kind));
      faultfiles::ClearRegistry();
      hostilefiles::Remove(Path(name));
      WriteFile("accountslist.txt", faultfiles::ListLine("keep", "pw", 0, 1));
      WriteFile("weapons.txt", faultfiles::WeaponEntry("bow", 1) + "\n");
      hostilefiles::Make(Path(name), kind);
      {
        HangGuard guard;
        LoadAccounts();
      }
      const bool list = std::string(name) == "accountslist.txt";
      EXPECT_EQ(accounts->count, list ? 0 : 1);
      EXPECT_EQ(weapons->count, list ? 1 : 0);
      // What could not be read is never written over.
      EXPECT_FALSE(SaveAccounts());
      struct stat st;
      ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size != hostilefiles::kGiantSize);
    }
  }
}

TEST_F(OwnFilesTest, AccountAndGuildFilesThatAreNotRegularReadAsMissing) {
  WriteFile("accountslist.txt", faultfiles::ListLine("acc", "pw", 0, 1));
  LoadAccounts();
  ASSERT_EQ(accounts->count, 1);
  TServerAccount* entry = static_cast<TServerAccount*>((*accounts)[0]);
  for (Kind kind : hostilefiles::kAllKinds) {
    SCOPED_TRACE(hostilefiles::Name(kind));
    hostilefiles::Make(Bytes(AccountFilePath(1)), kind);
    hostilefiles::Make(Path("guilds/guildKnights.txt"), kind);
    HangGuard guard;
    for (TTempAccount* record : {entry->LoadAccount(), LoadAccountHead(entry)}) {
      ASSERT_NE(record, nullptr);
      // The record made from the entry alone.
      EXPECT_EQ(Bytes(record->name), "acc");
      EXPECT_EQ(Bytes(record->password), "pw");
      EXPECT_EQ(record->proplist.length(), 0);
      delete record;
    }
    EXPECT_FALSE(VerifyGuildName(J("Knights"), J("Bob"), J("acc")));
  }
  // A symlink to a real member file outside is the operator's and is read.
  WriteFile("members.txt", "acc:Bob\n");
  hostilefiles::Remove(Path("guilds/guildKnights.txt"));
  ASSERT_EQ(symlink(Path("members.txt").c_str(), Path("guilds/guildKnights.txt").c_str()), 0);
  EXPECT_TRUE(VerifyGuildName(J("Knights"), J("Bob"), J("acc")));
}

// The bulk import and its claimed name are the operator's: whatever is
// there that is not a regular file within the limit is left alone, logged,
// and imports nothing; a symlink to a real file is followed.
TEST_F(OwnFilesTest, BulkImportFilesThatAreNotRegularAreLeftAlone) {
  for (const char* name : {"accounts.txt", "accounts.txt.importing"}) {
    for (Kind kind : hostilefiles::kAllKinds) {
      SCOPED_TRACE(std::string(name) + " as " + hostilefiles::Name(kind));
      faultfiles::ClearRegistry();
      testhost::errorlog.clear();
      hostilefiles::Make(Path(name), kind);
      {
        HangGuard guard;
        LoadAccounts();
      }
      EXPECT_EQ(accounts->count, 0);
      ASSERT_EQ(testhost::errorlog.size(), 1u);
      EXPECT_EQ(testhost::errorlog[0].compare(0, strlen(name) + 2, std::string(name) + ": "), 0)
          << testhost::errorlog[0];
      struct stat st;
      EXPECT_EQ(lstat(Path(name).c_str(), &st), 0);
      hostilefiles::Remove(Path(name));
    }
  }
  faultfiles::ClearRegistry();
  WriteFile("bulk.txt", faultfiles::FreshText("viaLink", "pw"));
  ASSERT_EQ(symlink(Path("bulk.txt").c_str(), Path("accounts.txt").c_str()), 0);
  LoadAccounts();
  ASSERT_EQ(accounts->count, 1);
  EXPECT_EQ(Bytes(static_cast<TServerAccount*>((*accounts)[0])->name), "viaLink");
}

TEST_F(OwnFilesTest, AHugeAccountFileUnderAMemoryLimitDoesNotCrashTheServer) {
  SKIP_UNDER_SANITIZER();
  WriteFile("accountslist.txt", faultfiles::ListLine("acc", "pw", 0, 1));
  LoadAccounts();
  ASSERT_EQ(accounts->count, 1);
  TServerAccount* entry = static_cast<TServerAccount*>((*accounts)[0]);
  hostilefiles::MakeSparse(Bytes(AccountFilePath(1)), 100 << 20);
  hostilefiles::RunUnderAddressLimit(200u << 20, [entry] {
    for (int ballast = 0; ballast <= 120; ballast += 120) {
      // With 120 MB taken the file's bytes cannot be had at all.
      JString taken;
      if (ballast > 0 && !taken.extend(ballast << 20)) return 1;
      TTempAccount* record = entry->LoadAccount();
      if (!record || Bytes(record->name) != "acc" || Bytes(record->password) != "pw") return 2;
      delete record;
    }
    return 0;
  });
}

}  // namespace
