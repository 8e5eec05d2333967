// Every writer of the store under writes that fail: the old files stay
// byte for byte, failure is reported where the interface can, and no
// request or import is lost.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"

using namespace faultfiles;
using testhost::Bytes;
using testhost::J;

namespace {

// Long names keep every file the writers make above the size limit below.
std::string Long(const std::string& name) { return name + "_" + std::string(90, 'x'); }
std::string OldName(int i) { return Long("old" + Num(i)); }
std::string BulkName(int i) { return Long("bulk" + Num(i)); }
std::string WebName(int i) { return Long("web" + Num(i)); }
std::string WeaponName(int k) { return Long("weapon" + Num(k)); }

const int OLD = 3;
const long SIZE_LIMIT = 64;

struct Fault {
  const char* name;
  std::function<void()> apply;  // in the child that runs the writer
};

void LimitFileSize(long bytes) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Every descriptor below the limit is in use, so no file can be opened or
// created (permission bits would not stop root).
void UseUpDescriptors() {
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) _exit(80);
  close(lowest);
  const rlimit limit = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(81);
}

const Fault FAULTS[] = {
    {"file size limit part way", []() { LimitFileSize(SIZE_LIMIT); }},
    {"file size limit 0", []() { LimitFileSize(0); }},
    {"no file can be opened or created", UseUpDescriptors},
};

struct Writer {
  const char* name;
  bool reports;  // returns whether it wrote
  std::function<bool()> run;
};

// Each has new content to write, so a write that did happen shows.
const Writer WRITERS[] = {
    {"SaveAccount", true,
     []() {
       TTempAccount record;
       FillRecord(&record, OldName(0), 50);
       return SaveAccount(&record, AccountFilePath(1));
     }},
    {"SaveAccounts", true,
     []() {
       NewEntry(Long("newcomer"), 9);
       weapons->Add(J(WeaponEntry(WeaponName(3), 3)));
       return SaveAccounts();
     }},
    {"SaveAccountNames", true,
     []() {
       NewEntry(Long("newcomer"), 9);
       return SaveAccountNames();
     }},
    {"bulk import of LoadAccounts", false,
     []() {
       Restart();
       return false;
     }},
    {"ReadNewAccounts", false,
     []() {
       ReadNewAccounts();
       return false;
     }},
    {"ReadWarpAccounts", false,
     []() {
       ReadWarpAccounts();
       return false;
     }},
};

class WriteFailureTest : public StoreTest {
 protected:
  // The directory and the registry of a running server, with an import
  // and both kinds of requests waiting.
  void Prepare() {
    for (const auto& file : Snapshot()) unlink(Path(file.first).c_str());
    ClearRegistry();
    for (const auto& file : OldServerFiles(OLD, OldName)) WriteFile(file.first, file.second);
    std::string weaponfile;
    for (int k = 1; k <= 3; k++) testhost::levelfiles.insert("img" + Num(k) + ".gif");
    for (int k = 1; k <= 2; k++) {
      if (k > 1) weaponfile.push_back('\n');
      weaponfile += WeaponEntry(WeaponName(k), k);
    }
    WriteFile("weapons.txt", weaponfile);
    LoadAccounts();
    ASSERT_EQ(accounts->count, OLD);
    ASSERT_EQ(weapons->count, 2);

    std::string bulk;
    for (int i = 0; i < 2; i++) {
      if (i > 0) bulk.push_back('\n');
      bulk += RecordText(BulkName(i), 10 + i);
    }
    WriteFile("accounts.txt", bulk);
    WriteFile("cgi-bin/newaccounts.txt", WebName(0) + ":wp0\n" + WebName(1) + ":wp1\n");
    // Reset the first account, warp the third to the start.
    WriteFile("cgi-bin/warpaccounts.txt", OldName(0) + ":pw0:1\n" + OldName(2) + ":pw4:2\n");
  }

  void TearDown() override {
    ClearRegistry();
    StoreTest::TearDown();
  }

  // Every file below the application directory, by relative path.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const char* rel : {"", "accounts/", "cgi-bin/", "guilds/"}) {
      DIR* dir = opendir(Path(rel).c_str());
      if (!dir) continue;
      while (dirent* d = readdir(dir)) {
        const std::string name = std::string(rel) + d->d_name;
        struct stat st;
        if (stat(Path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          files[name] = ReadFile(name);
        }
      }
      closedir(dir);
    }
    return files;
  }

  // A claimed request file or import is the request, kept under its
  // private name.
  static void Unclaim(std::map<std::string, std::string>* files) {
    const std::pair<const char*, const char*> claims[] = {{"cgi-bin/newaccounts.txt", ".claimed"},
                                                          {"cgi-bin/warpaccounts.txt", ".claimed"},
                                                          {"accounts.txt", ".importing"}};
    for (const auto& claim : claims) {
      const char* request = claim.first;
      const auto claimed = files->find(std::string(request) + claim.second);
      if (claimed == files->end() || files->count(request) > 0) continue;
      (*files)[request] = claimed->second;
      files->erase(claimed);
    }
  }

  // Runs the writer in a child under the fault; the wait status.
  int RunFaulty(const Writer& writer, const Fault& fault) {
    const pid_t child = fork();
    if (child == 0) {
      fault.apply();
      const bool wrote = writer.run();
      _exit(writer.reports ? (wrote ? 1 : 0) : 2);
    }
    int status = -1;
    EXPECT_GT(child, 0);
    if (child > 0 && waitpid(child, &status, 0) != child) ADD_FAILURE() << "lost the child";
    return status;
  }

  // A later start and the next imports, without the fault, apply
  // everything that was waiting.
  void ExpectNothingLost() {
    Restart();
    EXPECT_TRUE(testhost::ImportAll());
    std::vector<std::string> names;
    for (int i = 0; i < accounts->count; i++) {
      names.push_back(Bytes(static_cast<TServerAccount*>((*accounts)[i])->name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{OldName(0), OldName(1), OldName(2), BulkName(0),
                                               BulkName(1), WebName(0), WebName(1)}));
    for (const char* rel : {"accounts.txt", "accounts.txt.importing", "accounts.txt.imported",
                            "cgi-bin/newaccounts.txt", "cgi-bin/newaccounts.txt.claimed",
                            "cgi-bin/warpaccounts.txt", "cgi-bin/warpaccounts.txt.claimed"}) {
      EXPECT_FALSE(Exists(rel)) << rel;
    }
    if (accounts->count < OLD) return;
    TTempAccount* reset = static_cast<TServerAccount*>((*accounts)[0])->LoadAccount();
    EXPECT_EQ(Bytes(reset->proplist), "");
    TTempAccount* warped = static_cast<TServerAccount*>((*accounts)[2])->LoadAccount();
    EXPECT_NE(Bytes(warped->proplist).find(Bytes(startlevel)), std::string::npos);
    delete reset;
    delete warped;
  }
};

TEST_F(WriteFailureTest, EveryWriterKeepsTheOldFilesAndLosesNothing) {
  for (const Fault& fault : FAULTS) {
    for (const Writer& writer : WRITERS) {
      SCOPED_TRACE(std::string(writer.name) + ", " + fault.name);
      Prepare();
      const std::map<std::string, std::string> before = Snapshot();
      const int status = RunFaulty(writer, fault);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      if (writer.reports) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reported a write that did not happen";
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 2);
      }
      std::map<std::string, std::string> after = Snapshot();
      Unclaim(&after);
      for (const auto& file : before) {
        const auto now = after.find(file.first);
        if (now == after.end()) {
          ADD_FAILURE() << file.first << " is gone";
        } else {
          EXPECT_TRUE(now->second == file.second) << file.first << " changed";
        }
      }
      for (const auto& file : after) {
        EXPECT_EQ(before.count(file.first), 1u) << file.first << " was left behind";
      }
      ExpectNothingLost();
    }
  }
}

// Finding: a full disk during ReadNewAccounts was not logged. A write that
// fails for lack of space is, once per call however many fail.
TEST_F(WriteFailureTest, ALackOfSpaceIsLoggedOncePerCall) {
  const std::string logged = testhost::InChild([this]() {
    // A small file system of its own over the directory, in a mount
    // namespace that ends with the child.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", Path("").c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("no mount");
    }
    if (mkdir(Path("accounts").c_str(), 0775) != 0 || mkdir(Path("cgi-bin").c_str(), 0775) != 0) {
      return std::string("no directories");
    }
    Prepare();
    // Full but for one page: the first account file of a call fits, what
    // follows does not.
    const int fd = open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'f');
    off_t size = 0;
    while (fd >= 0 && write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
      size += static_cast<off_t>(page.size());
    }
    if (fd < 0 || errno != ENOSPC || ftruncate(fd, size - 4096) != 0) return std::string("no fill");
    close(fd);
    std::string out;
    for (void (*call)() : {ReadNewAccounts, ReadNewAccounts, ReadWarpAccounts}) {
      testhost::errorlog.clear();
      call();
      for (const std::string& line : testhost::errorlog) out += line + "\n";
      out += "--\n";
    }
    return out;
  });
  if (logged == "no mount") GTEST_SKIP() << "cannot mount a file system of its own here";
  const std::string full = "cannot be written (No space left on device)";
  // The second new account's file and the journal fail, the warp to the
  // start of old2 after the reset of old0.
  EXPECT_EQ(logged, "accounts/acc5.txt: " + full + "; the request waits\n--\n" +
                        "accounts/acc5.txt: " + full + "; the request waits\n--\n" +
                        "accounts/acc3.txt: " + full + "; the request waits\n--\n");
}

}  // namespace
