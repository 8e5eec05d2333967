// The fixture of the tests that start the store's own threads: the fault
// file system outlives the writer and the deletion scan, which may be
// calling it, and each test leaves the threads stopped.
#ifndef TESTS_ACCOUNTSTORE_STORETHREADSTEST_H
#define TESTS_ACCOUNTSTORE_STORETHREADSTEST_H

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/store.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

class StoreThreadsTest : public StoreTest {
 protected:
  void TearDown() override {
    accountstore::internal::Store& store = accountstore::internal::TheStore();
    store.registry().deletionscan().Cancel();
    store.writer().Stop();
    store.writer().SetRetryDelay(std::chrono::milliseconds(50));
    store.registry().SetCompactionFloor(accountstore::internal::LIST_COMPACT_FLOOR);
    fs.reset();
    StoreTest::TearDown();
  }

  // Three entries with their account files, the list saved without the
  // writer, then the writer started and the list saved through it.
  void StartWithThree() {
    LoadAccounts();
    for (int i = 1; i <= 3; i++) {
      faultfiles::NewEntry("p" + faultfiles::Num(i), i);
      WriteFile("accounts/acc" + faultfiles::Num(i) + ".txt",
                faultfiles::RecordText("p" + faultfiles::Num(i), i));
    }
    ASSERT_TRUE(SaveAccounts());
    ASSERT_TRUE(StartAccountWriter());
    ASSERT_TRUE(SaveAccounts());
    ASSERT_TRUE(FlushAccountWrites());
  }

  testsupport::FaultFileSystem& Faults() {
    if (!fs) fs.reset(new testsupport::FaultFileSystem);
    return *fs;
  }

  std::unique_ptr<testsupport::FaultFileSystem> fs;
};

// One write of the writer failing once: the call that fails, its errno (-1:
// a write that writes nothing), what the failing call's file name holds,
// and the line logged for it.
struct FileFault {
  const char* name;
  testsupport::FaultFileSystem::Op op;
  int error;
  const char* file;
  const char* logged;
};

inline void PrintTo(const FileFault& fault, std::ostream* out) { *out << fault.name; }

// faults, then each write of the journal's append failing once.
inline std::vector<FileFault> AndJournalFaults(std::vector<FileFault> faults) {
  using Op = testsupport::FaultFileSystem::Op;
  const char* const noSpace =
      "accountslist.txt.journal: cannot be written (No space left on device)";
  const char* const io = "accountslist.txt.journal: cannot be written (Input/output error)";
  faults.push_back(FileFault{"JournalNoSpace", Op::kWrite, ENOSPC, "journal", noSpace});
  faults.push_back(FileFault{"JournalShortWrite", Op::kWrite, -1, "journal", io});
  faults.push_back(FileFault{"JournalSync", Op::kSync, EIO, "journal", io});
  faults.push_back(FileFault{"JournalRename", Op::kRename, EIO, "journal", io});
  return faults;
}

inline std::string FileFaultName(const testing::TestParamInfo<FileFault>& info) {
  return info.param.name;
}

#endif
