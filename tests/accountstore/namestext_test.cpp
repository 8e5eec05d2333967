// names.txt with the background writer: kept up to date as entries come
// and go without a walk of the list, written by the writer as the
// synchronous save writes it, coalesced, and every failure logged, kept
// and tried again.
#include "accountstore/internal/namestext.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/store.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/accountstore/storethreadstest.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using accountstore::internal::AccountWriter;
using accountstore::internal::NamesText;
using accountstore::internal::STALE_TEMPORARY_SECONDS;
using accountstore::internal::TheStore;
using testhost::J;
using testsupport::FaultFileSystem;
using FsOp = FaultFileSystem::Op;

namespace {

class NamesWriterTest : public StoreThreadsTest {
 protected:
  std::string NamesFile() const { return ReadFile("cgi-bin/names.txt"); }
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(stat(Path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  static std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  }
  // What cgi-bin holds of the names file's temporaries.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const std::string& name : Names("cgi-bin")) {
      if (name.compare(0, 13, "names.txt.tmp") == 0) out.push_back(name);
    }
    return out;
  }
  static void AwaitFault(const FaultFileSystem& faults) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!faults.fired() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_TRUE(faults.fired());
  }
  // Drops come one call late with the writer: this call applies what the
  // scan of the last one found.
  static void DeleteOldAccountsScanned() {
    DeleteOldAccounts();
    auto& scan = TheStore().registry().deletionscan();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!scan.finished() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_TRUE(scan.finished());
    DeleteOldAccounts();
  }
};

// Every way an entry joins or goes, in both modes of DeleteOldAccounts:
// the writer's names.txt is, byte for byte, what the synchronous save
// writes for the same list.
TEST_F(NamesWriterTest, TheWritersFileIsTheSynchronousOneAfterEveryChange) {
  std::string list;
  int number = 0;
  for (const char* name : {"Ann", "GoneBeforeStart", "Bob", "Cleo"}) {
    list += (list.empty() ? "" : "\n") + ListLine(name, "pw", 0, ++number);
    if (std::string(name) != "GoneBeforeStart") {
      WriteFile("accounts/acc" + Num(number) + ".txt", RecordText(name, number));
    }
  }
  WriteFile("accountslist.txt", list);
  LoadAccounts();
  DeleteOldAccounts();  // synchronous: its drops are in before the start
  ASSERT_EQ(accounts->count, 3);
  // The writer reads the umask as it starts.
  const mode_t mask = umask(022);
  const bool started = StartAccountWriter();
  umask(mask);
  ASSERT_TRUE(started);

  // The host takes its last entry out, appends its own, renames one.
  delete static_cast<TServerAccount*>((*accounts)[accounts->count - 1]);
  accounts->Delete(accounts->count - 1);
  WriteFile("accounts/acc5.txt", RecordText("HostAdded", 5));
  NewEntry("HostAdded", 5);
  NewEntry("DroppedByTheScan", 6);
  TTempAccount record;
  FillRecord(&record, "TempOne", 2);
  ASSERT_NE(AddTempAccount(&record), nullptr);
  WriteFile("cgi-bin/newaccounts.txt", "WebOne:pw\nwebTwo:pw\n");
  ReadNewAccounts();
  ASSERT_TRUE(AccountExists(J("webtwo")));
  TServerAccount* bob = GetAccount(J("Bob"), J("pw"));
  ASSERT_NE(bob, nullptr);
  bob->name = J("BOBBY");
  AccountsChanged();
  DeleteOldAccountsScanned();
  ASSERT_FALSE(AccountExists(J("DroppedByTheScan")));

  ASSERT_TRUE(SaveAccountNames());
  ASSERT_TRUE(FlushAccountWrites());
  const std::string written = NamesFile();
  EXPECT_EQ(Lines(written),
            (std::set<std::string>{"ann", "bobby", "hostadded", "tempone", "webone", "webtwo"}));
  EXPECT_EQ(Mode("cgi-bin/names.txt"), 0644u);
  EXPECT_TRUE(Temporaries().empty());
  TheStore().writer().Stop();
  ASSERT_TRUE(SaveAccountNames());
  EXPECT_EQ(written, NamesFile());
  EXPECT_TRUE(testhost::errorlog.empty()) << testing::PrintToString(testhost::errorlog);
}

// A load while the writer runs starts the names afresh, with what the
// journal's records changed in the list.
TEST_F(NamesWriterTest, ALoadNamesWhatTheJournalRenamed) {
  const std::string old1 = ListLine("old1", "pw", 0, 1), old2 = ListLine("old2", "pw", 0, 2);
  const std::string list = old1 + "\n" + old2;
  WriteFile("accountslist.txt", list);
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  WriteFile("accountslist.txt.journal",
            JournalHead(list) + JournalRecord('C', old1 + ListLine("Neo", "pw", 0, 1)));
  Restart();
  ASSERT_TRUE(AccountExists(J("neo")));
  ASSERT_TRUE(SaveAccountNames());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(NamesFile(), "neo\nold2");
}

// Saves asked for before the writer comes to them make one write, of the
// names as they stand then.
TEST_F(NamesWriterTest, SavesWhileOneWaitsMakeOneWriteOfTheNewest) {
  LoadAccounts();
  TServerAccount* ann = NewEntry("Ann", 1);
  TServerAccount* bob = NewEntry("Bob", 2);
  FaultFileSystem& faults = Faults();
  // Never fires: counts the temporaries of names.txt made.
  faults.Fail(FsOp::kOpen, 1000, EIO, "names.txt.tmp");
  NamesText names;
  AccountWriter writer(&TheStore().dir());
  writer.SetNames(names.Task());
  names.Start();
  ASSERT_TRUE(writer.PutNames());
  names.Went(ann->id);
  ASSERT_TRUE(writer.PutNames());
  names.Named(*NewEntry("Cid", 3));
  ASSERT_TRUE(writer.PutNames());
  ASSERT_TRUE(writer.Start());
  EXPECT_TRUE(writer.Flush());
  EXPECT_EQ(NamesFile(), "bob\ncid");
  EXPECT_EQ(faults.calls(FsOp::kOpen), 1);

  // A save asked for after the last write is written again.
  names.NameChanged(bob->id, J("BOBBY"));
  ASSERT_TRUE(writer.PutNames());
  EXPECT_TRUE(writer.Flush());
  EXPECT_EQ(NamesFile(), "bobby\ncid");
  EXPECT_EQ(faults.calls(FsOp::kOpen), 2);
}

// The names text counts against the queue's bound as big as it was last.
TEST_F(NamesWriterTest, AFullQueueRefusesANamesSave) {
  LoadAccounts();
  NewEntry(std::string(29, 'a'), 1);
  NamesText names;
  AccountWriter writer(&TheStore().dir(), 100);
  writer.SetNames(names.Task());
  names.Start();
  ASSERT_TRUE(writer.Start());
  writer.SetRetryDelay(std::chrono::hours(1));
  ASSERT_TRUE(writer.PutNames());
  ASSERT_TRUE(writer.Flush());
  // Never written: its directory is not there.
  ASSERT_TRUE(writer.Put(Path("missing/a"), std::string(80, 'x'), 0600));
  EXPECT_FALSE(writer.Flush());
  testhost::errorlog.clear();
  EXPECT_FALSE(writer.PutNames());
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"cgi-bin/names.txt: not saved: the writer's queue holds 80 "
                                     "bytes that cannot be written yet"});
  // Room again once the stuck file's newer bytes are smaller.
  ASSERT_TRUE(writer.Put(Path("missing/a"), std::string(70, 'x'), 0600));
  EXPECT_TRUE(writer.PutNames());
}

// Between saves the writer's rounds fold the changes in, so that they
// never pile up in memory.
TEST_F(NamesWriterTest, TheWritersRoundsFoldTheChangesInBetweenSaves) {
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  for (int i = 1; i <= 3; i++) {
    TTempAccount record;
    FillRecord(&record, "p" + Num(i), i);
    ASSERT_NE(AddTempAccount(&record), nullptr);
  }
  // The index takes in the last one; a save then makes a round.
  ASSERT_TRUE(AccountExists(J("p3")));
  TTempAccount record;
  FillRecord(&record, "p1", 7);
  ASSERT_TRUE(SaveAccount(&record, AccountFilePath(1)));
  ASSERT_TRUE(FlushAccountWrites());
  NamesText& names = TheStore().registry().namestext();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (names.waiting() > 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
  EXPECT_EQ(names.waiting(), 0u);
  EXPECT_FALSE(Exists("cgi-bin/names.txt"));
  ASSERT_TRUE(SaveAccountNames());
  ASSERT_TRUE(FlushAccountWrites());
  EXPECT_EQ(NamesFile(), "p1\np2\np3");
}

TEST_F(NamesWriterTest, AnUnreadListStillRefusesTheSave) {
  WriteFile("cgi-bin/names.txt", "ann\nbob");
  ASSERT_EQ(mkdir(Path("accountslist.txt").c_str(), 0775), 0);
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  EXPECT_FALSE(SaveAccountNames());
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(NamesFile(), "ann\nbob");
}

// Whatever lies at names.txt is replaced, never written through, and
// does not block the writer; a directory there cannot be replaced, and
// the save waits until it is gone.
TEST_F(NamesWriterTest, WhateverLiesAtTheNamesFileIsReplacedNeverFollowed) {
  WriteFile("accountslist.txt", ListLine("Ann", "pw", 0, 1));
  const std::string accountfile = RecordText("Ann", 1);
  WriteFile("accounts/acc1.txt", accountfile);
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  const std::string path = Path("cgi-bin/names.txt");
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"symlink to an account file",
       [&]() { ASSERT_EQ(symlink(Path("accounts/acc1.txt").c_str(), path.c_str()), 0); }},
      {"hard link to an account file",
       [&]() { ASSERT_EQ(link(Path("accounts/acc1.txt").c_str(), path.c_str()), 0); }},
      {"FIFO", [&]() { hostilefiles::Make(path, hostilefiles::Kind::kFifo); }},
      {"symlink to /dev/zero", [&]() { hostilefiles::Make(path, hostilefiles::Kind::kDevZero); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostilefiles::Remove(path);
    c.make();
    hostilefiles::HangGuard guard;
    ASSERT_TRUE(SaveAccountNames());
    EXPECT_TRUE(FlushAccountWrites());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    EXPECT_EQ(NamesFile(), "ann");
    EXPECT_EQ(ReadFile("accounts/acc1.txt"), accountfile);
  }
  EXPECT_TRUE(testhost::errorlog.empty()) << testing::PrintToString(testhost::errorlog);

  hostilefiles::Make(path, hostilefiles::Kind::kDirectory);
  {
    hostilefiles::HangGuard guard;
    ASSERT_TRUE(SaveAccountNames());
    EXPECT_FALSE(FlushAccountWrites());
  }
  EXPECT_EQ(testhost::errorlog,
            std::vector<std::string>{"cgi-bin/names.txt: cannot be written (Is a directory); kept "
                                     "in memory and tried again"});
  hostilefiles::Remove(path);
  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(NamesFile(), "ann");
  EXPECT_EQ(testhost::errorlog.back(), "cgi-bin/names.txt: written after all");
  EXPECT_TRUE(Temporaries().empty());
}

// Temporaries a killed save left, recorded, where the web site has put a
// symlink or a FIFO since: neither is followed, opened or removed.
TEST_F(NamesWriterTest, PlantedTemporariesAreLeftAlone) {
  WriteFile("accountslist.txt", ListLine("Ann", "pw", 0, 1));
  LoadAccounts();
  ASSERT_TRUE(StartAccountWriter());
  const std::string symlinked = "names.txt.tmpSYMLNK", fifo = "names.txt.tmpFIFO00";
  WriteFile(accountstore::internal::NAMES_TEMPORARIES_FILE, symlinked + "\n" + fifo);
  WriteFile("outside.txt", "not the server's");
  ASSERT_EQ(symlink(Path("outside.txt").c_str(), Path("cgi-bin/" + symlinked).c_str()), 0);
  hostilefiles::Make(Path("cgi-bin/" + fifo), hostilefiles::Kind::kFifo);
  const timespec old[2] = {{time(nullptr) - STALE_TEMPORARY_SECONDS - 1, 0},
                           {time(nullptr) - STALE_TEMPORARY_SECONDS - 1, 0}};
  for (const std::string& name : {symlinked, fifo}) {
    ASSERT_EQ(utimensat(AT_FDCWD, Path("cgi-bin/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  {
    hostilefiles::HangGuard guard;
    ASSERT_TRUE(SaveAccountNames());
    EXPECT_TRUE(FlushAccountWrites());
  }
  EXPECT_EQ(NamesFile(), "ann");
  EXPECT_EQ(ReadFile("outside.txt"), "not the server's");
  EXPECT_EQ(Temporaries(), (std::vector<std::string>{fifo, symlinked}));
  // Neither is the server's any more, so nothing is left to record.
  EXPECT_FALSE(Exists(accountstore::internal::NAMES_TEMPORARIES_FILE));
}

// Each write of a names save failed once, then once more at the flush:
// the old file stays, the failure is logged once, and the flush after it
// puts the new one in place.
class NamesWriterFaultTest : public NamesWriterTest,
                             public ::testing::WithParamInterface<FileFault> {};

TEST_P(NamesWriterFaultTest, AFailedNamesWriteIsLoggedKeptAndTriedAgain) {
  const FileFault& fault = GetParam();
  WriteFile("cgi-bin/names.txt", "old");
  FaultFileSystem& faults = Faults();
  LoadAccounts();
  NewEntry("Ann", 1);
  TheStore().writer().SetRetryDelay(std::chrono::hours(1));
  ASSERT_TRUE(StartAccountWriter());
  faults.Fail(fault.op, 1, fault.error, fault.file);
  ASSERT_TRUE(SaveAccountNames());
  AwaitFault(faults);
  EXPECT_EQ(NamesFile(), "old");

  faults.Fail(fault.op, 1, fault.error, fault.file);
  EXPECT_FALSE(FlushAccountWrites());
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(NamesFile(), "old");
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{std::string(fault.logged) +
                                                         "; kept in memory and tried again"});

  EXPECT_TRUE(FlushAccountWrites());
  EXPECT_EQ(NamesFile(), "ann");
  EXPECT_EQ(testhost::errorlog.back(), "cgi-bin/names.txt: written after all");
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_FALSE(Exists(accountstore::internal::NAMES_TEMPORARIES_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWrite, NamesWriterFaultTest,
    ::testing::Values(FileFault{"Folder", FsOp::kOpen, EMFILE, "cgi-bin",
                                "cgi-bin/names.txt: cannot be written (Too many open files)"},
                      FileFault{"Record", FsOp::kRename, EIO, "names.txt.temporaries",
                                "names.txt.temporaries: cannot be written (Input/output error)"},
                      FileFault{"NoSpace", FsOp::kWrite, ENOSPC, "names.txt.tmp",
                                "cgi-bin/names.txt: cannot be written (No space left on device)"},
                      FileFault{"Sync", FsOp::kSync, EIO, "names.txt.tmp",
                                "cgi-bin/names.txt: cannot be written (Input/output error)"},
                      FileFault{
                          "Rename", FsOp::kRename, EXDEV, "\nnames.txt",
                          "cgi-bin/names.txt: cannot be written (Invalid cross-device link)"}),
    FileFaultName);

}  // namespace
