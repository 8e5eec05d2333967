// Backups taken while a server registers players: accountcheck finds each
// copy healthy, and a server started on it, or on a directory restored
// from it as the operator's guide says, has every account acknowledged
// before the backup began, with its password.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accountbackup/storecopy.h"
#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/internal/serverfiles.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/support/faultfs.h"
#include "tests/testhost/testhost.h"

extern char** environ;

using accountstore::internal::AccountFileBasename;
using accountstore::internal::AccountFileName;
using accountstore::internal::LIST_JOURNAL_FILE;
using testhost::Bytes;
using testhost::J;
using testsupport::FaultFileSystem;

namespace {

std::string Password(const std::string& name) { return "pw-" + name; }

std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back(prefix + std::to_string(i));
  return names;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// As the web site appends a registration: one write of whole lines.
bool RequestRegistrations(const std::string& dir, const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) lines += name + ":" + Password(name) + "\n";
  const int fd = open((dir + "cgi-bin/newaccounts.txt").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, lines);
  return close(fd) == 0 && written;
}

// What a server started on a directory has: each entry's password and the
// name its account file holds.
struct Stored {
  std::string password;
  std::string filename;
};

std::map<std::string, Stored> StartOn(std::string dir) {
  if (dir.back() != '/') dir += '/';
  const std::string out = testhost::InChild([&dir]() {
    testhost::appdir = dir;
    for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
    accounts->Clear();
    weapons->Clear();
    LoadAccounts();
    if (!AccountsWritable()) return std::string("!");
    std::string lines;
    for (int i = 0; i < accounts->count; i++) {
      const auto* e = static_cast<const TServerAccount*>((*accounts)[i]);
      std::ifstream in(dir + AccountFileName(e->accountfilenumber), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string text = bytes.str();
      TTempAccount* head = ParseAccountHead(text.data(), text.size());
      lines += Bytes(e->name) + "\t" + Bytes(e->password) + "\t" +
               (head ? Bytes(head->name) : "<no account file>") + "\n";
      delete head;
    }
    return lines;
  });
  EXPECT_NE(out, "!") << dir << " is not writable";
  std::map<std::string, Stored> stored;
  std::istringstream lines(out);
  std::string name, password, filename;
  while (std::getline(lines, name, '\t') && std::getline(lines, password, '\t') &&
         std::getline(lines, filename)) {
    stored[name] = Stored{password, filename};
  }
  return stored;
}

// Every name of `wanted` is there with its password, and every account
// file holds its entry's name.
void ExpectHolds(const std::map<std::string, Stored>& stored,
                 const std::vector<std::string>& wanted, const std::string& where) {
  long lost = 0, misnamed = 0;
  std::string first;
  for (const std::string& name : wanted) {
    const auto it = stored.find(name);
    if (it == stored.end() || it->second.password != Password(name)) {
      if (lost++ == 0) first = name;
    }
  }
  EXPECT_EQ(lost, 0) << where << ": of " << wanted.size() << " acknowledged, " << lost
                     << " are missing or have another password, the first " << first;
  for (const auto& [name, entry] : stored) {
    if (entry.filename != name && misnamed++ == 0) first = name + " holds " + entry.filename;
  }
  EXPECT_EQ(misnamed, 0) << where << ": account files that hold another name, the first " << first;
}

std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A command block of the section on backups in the operator's guide,
// fenced as ```sh test=<name>.
std::string GuideBlock(const std::string& name) {
  std::ifstream in(BACKUP_DOC);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string doc = bytes.str();
  const std::string heading = "## Backing up a live server\n";
  const size_t at = doc.find(heading);
  if (at == std::string::npos) {
    ADD_FAILURE() << BACKUP_DOC << " has no section " << heading;
    return "false";
  }
  const std::string section = doc.substr(at, doc.find("\n## ", at + heading.size()) - at);
  const std::string fence = "```sh test=" + name + "\n";
  const size_t begin = section.find(fence);
  const size_t end = begin == std::string::npos ? begin : section.find("\n```", begin);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no block " << fence << " in the section " << heading;
    return "false";
  }
  return section.substr(begin + fence.size(), end + 1 - begin - fence.size());
}

struct Ran {
  int status = -1;
  std::string output;
};

// Runs commands with bash as an operator's shell would, with DIR and
// BACKUP set and this build's programs first on the PATH.
Ran RunCommands(const std::string& commands, const std::string& dir, const std::string& backup) {
  // Made before the fork: the child only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string var = *e;
    if (var.rfind("PATH=", 0) != 0 && var.rfind("DIR=", 0) != 0 && var.rfind("BACKUP=", 0) != 0) {
      env.push_back(var);
    }
  }
  const char* path = getenv("PATH");
  env.push_back("PATH=" + DirOf(ACCOUNTBACKUP_BINARY) + ":" + DirOf(ACCOUNTCHECK_BINARY) + ":" +
                (path ? path : "/usr/bin:/bin"));
  env.push_back("DIR=" + dir);
  env.push_back("BACKUP=" + backup);
  std::vector<char*> envp;
  for (std::string& var : env) envp.push_back(&var[0]);
  envp.push_back(nullptr);
  std::string program = "/bin/bash", flag = "-c", text = commands;
  char* argv[] = {&program[0], &flag[0], &text[0], nullptr};
  Ran ran;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ran;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    ran.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  return ran;
}

// Account files are synced one by one; a memory file system keeps these
// many-file tests fast and changes nothing for the order of renames.
std::string MemoryBase() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
             ? "/dev/shm"
             : "";
}

class BackupTest : public StoreTest {
 protected:
  BackupTest() : StoreTest(MemoryBase()) {}
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::MakeTempDir(MemoryBase(), "backups", &backups));
  }
  void TearDown() override {
    if (!backups.empty()) {
      EXPECT_TRUE(testsupport::RemoveTree(backups));
    }
    StoreTest::TearDown();
  }

 public:
  // In this process, as the server's ticks apply them.
  void Register(const std::vector<std::string>& names) {
    ASSERT_TRUE(RequestRegistrations(dir, names));
    ASSERT_TRUE(testhost::ImportAll());
  }

  std::string backups;  // beside the server's directory; no "/" at the end
};

// The names the server acknowledged, in the order it did, read from its
// pipe as they come.
class Acks {
 public:
  explicit Acks(int fd) : fd_(fd), reader_([this]() { Read(); }) {}
  ~Acks() {
    Join();
    close(fd_);
  }
  Acks(const Acks&) = delete;
  Acks& operator=(const Acks&) = delete;

  // False when the server ended before it acknowledged n names.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&]() { return names_.size() >= n || ended_; });
    return names_.size() >= n;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  void Read() {
    std::string part;
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      part.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t end; (end = part.find('\n')) != std::string::npos; part.erase(0, end + 1)) {
        names_.push_back(part.substr(0, end));
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  bool ended_ = false;
  std::thread reader_;
};

const int IMPORTED = 1500;
const int ROUND = 8;
const int BACKUPS = 4;
// Names acknowledged between two backups.
const size_t AHEAD = 40;

// A game server in a child process: it registers players in rounds until
// `stop` is closed. Each round requests registrations through cgi-bin as
// the web site does, applies them, saves, and only then writes the names
// to `acks`. With the writer a save is sure once FlushAccountWrites says
// so; without it, once SaveAccounts returns.
[[noreturn]] void Serve(bool writer, int acks, int stop) {
  alarm(600);
  LoadAccounts();
  if (!AccountsWritable() || (writer && !StartAccountWriter())) _exit(10);
  std::string names;
  for (int i = 0; i < accounts->count; i++) {
    names += Bytes(static_cast<TServerAccount*>((*accounts)[i])->name) + "\n";
  }
  if (!WriteAll(acks, names)) _exit(11);
  for (int round = 0;; round++) {
    pollfd quit = {stop, POLLIN, 0};
    if (poll(&quit, 1, 0) != 0) break;
    const std::vector<std::string> batch = Numbered("r" + std::to_string(round) + "n", ROUND);
    if (!RequestRegistrations(testhost::appdir, batch)) _exit(12);
    for (size_t in = 0; in < batch.size();) {
      ReadNewAccounts();
      in = 0;
      for (const std::string& name : batch) in += AccountExists(J(name)) ? 1 : 0;
    }
    if (!SaveAccounts() || !FlushAccountWrites()) _exit(13);
    SaveAccountNames();
    names.clear();
    for (const std::string& name : batch) names += name + "\n";
    if (!WriteAll(acks, names)) _exit(14);
  }
  // Its requests done, as a server's last ticks leave them: the restore
  // leaves the web site's files as they are.
  if (!testhost::ImportAll()) _exit(15);
  _exit(SaveAccounts() && StopAccountWriter() ? 0 : 16);
}

class LiveBackupTest : public BackupTest, public ::testing::WithParamInterface<bool> {};

// As root the server's cgi-bin is laid out as deployed, the web site's own
// user's in the shared group, and a check of the copy or the restore finds
// nothing. Otherwise server and site are one user, and the one warning that
// says so is all it finds, on the copy as on the server: the backup block
// lets warnings pass, the restore block ends with the check's status.
constexpr uid_t kWebUid = 4244;
constexpr gid_t kSharedGid = 4343;

void ExpectHealthy(const Ran& ran, const std::string& where, int status_when_warned) {
  if (geteuid() == 0) {
    EXPECT_EQ(ran.status, 0) << where << ":\n" << ran.output;
    EXPECT_NE(ran.output.find("\nOK\n"), std::string::npos) << where << ":\n" << ran.output;
    return;
  }
  EXPECT_EQ(ran.status, status_when_warned) << where << ":\n" << ran.output;
  EXPECT_NE(ran.output.find("\nwarning shared-user "), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("\n1 problems: 0 damage, 1 warnings\n"), std::string::npos)
      << where << ":\n"
      << ran.output;
}

TEST_P(LiveBackupTest, CopiesTakenWhilePlayersRegisterLoseNothingAcknowledged) {
  alarm(600);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir + "cgi-bin").c_str(), kWebUid, kSharedGid), 0);
    ASSERT_EQ(chmod((dir + "cgi-bin").c_str(), 02770), 0);
  }
  std::string import;
  for (const std::string& name : Numbered("bulk", IMPORTED)) {
    if (!import.empty()) import += '\n';
    import += faultfiles::FreshText(name, Password(name));
  }
  WriteFile("accounts.txt", import);
  int acks[2], stop[2];
  ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  fflush(nullptr);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(acks[0]);
    close(stop[1]);
    Serve(GetParam(), acks[1], stop[0]);
  }
  close(acks[1]);
  close(stop[0]);

  struct Taken {
    std::string dir;
    std::vector<std::string> before;  // acknowledged before it began
    Ran ran;
  };
  std::vector<Taken> taken;
  {
    Acks acked(acks[0]);
    for (int b = 0; b < BACKUPS; b++) {
      if (!acked.WaitFor(IMPORTED + (b + 1) * AHEAD)) break;
      Taken t{backups + "/backup" + std::to_string(b), acked.names(), {}};
      t.ran = RunCommands(GuideBlock("backup"), dir, t.dir);
      taken.push_back(std::move(t));
    }
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(taken.size(), static_cast<size_t>(BACKUPS)) << "the server ended early";
  for (const Taken& t : taken) ExpectHealthy(t.ran, t.dir, 0);

  // The last one restored on the stopped server, as the guide says.
  const Ran restored = RunCommands(GuideBlock("restore"), dir, taken.back().dir);
  ExpectHealthy(restored, dir, 1);
  std::map<std::string, Stored> last;
  for (const Taken& t : taken) {
    last = StartOn(t.dir);
    ExpectHolds(last, t.before, t.dir);
  }
  const std::map<std::string, Stored> now = StartOn(dir);
  ExpectHolds(now, taken.back().before, dir);
  EXPECT_EQ(now.size(), last.size()) << "the restored directory holds other accounts";
  alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Saves, LiveBackupTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Writer" : "Synchronous";
                         });

// The copy held at one of its reads while the server (this process) goes
// on: what it then copies still belongs together.
struct Hold {
  const char* name;
  // The server's state as the copy begins; what it acknowledged so far.
  std::function<void(BackupTest*)> before;
  std::vector<std::string> acknowledged;
  FaultFileSystem::Op op;
  std::function<std::string()> file;  // whose read is held
  std::function<void(BackupTest*)> during;
};

void PrintTo(const Hold& hold, std::ostream* out) { *out << hold.name; }

TServerAccount* EntryNamed(const std::string& name) {
  for (int i = 0; i < accounts->count; i++) {
    auto* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (e && Bytes(e->name) == name) return e;
  }
  return nullptr;
}

std::vector<std::string> Except(std::vector<std::string> names, const std::string& gone) {
  names.erase(std::find(names.begin(), names.end(), gone));
  return names;
}

const Hold kHolds[] = {
    // Registrations in the journal, then a save that takes them into the
    // list and removes the journal, after the list was read.
    {"ListSavedAfterItWasRead",
     [](BackupTest* t) {
       t->Register(Numbered("a", 10));
       ASSERT_TRUE(SaveAccounts());
       t->Register(Numbered("b", 10));
     },
     [] {
       auto names = Numbered("a", 10);
       for (const std::string& b : Numbered("b", 10)) names.push_back(b);
       return names;
     }(),
     FaultFileSystem::Op::kStat, [] { return std::string(LIST_JOURNAL_FILE); },
     [](BackupTest* t) {
       ASSERT_TRUE(SaveAccounts());
       t->Register(Numbered("c", 5));
     }},
    // An entry renamed, its file first, after the list was read.
    {"AccountRenamedWhileItsFileIsRead",
     [](BackupTest* t) {
       t->Register(Numbered("a", 10));
       ASSERT_TRUE(SaveAccounts());
     },
     Except(Numbered("a", 10), "a3"), FaultFileSystem::Op::kStat,
     [] { return AccountFileBasename(EntryNamed("a3")->accountfilenumber); },
     [](BackupTest*) {
       TServerAccount* e = EntryNamed("a3");
       TTempAccount* record = e->LoadAccount();
       record->name = J("renamed");
       ASSERT_TRUE(SaveAccount(record, AccountFilePath(e->accountfilenumber)));
       delete record;
       e->name = J("renamed");
       AccountsChanged();
       ASSERT_TRUE(SaveAccounts());
     }},
};

class HeldCopyTest : public BackupTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldCopyTest, WhatItCopiesBelongsTogether) {
  const Hold& hold = GetParam();
  LoadAccounts();
  hold.before(this);
  if (HasFatalFailure()) return;
  const std::string copy = backups + "/copy/";
  ASSERT_EQ(mkdir(copy.c_str(), 0770), 0);
  {
    FaultFileSystem fs;
    fs.Block(hold.op, hold.file());
    StoreCopy copied;
    std::string error;
    bool ok = false;
    std::thread backup([&]() { ok = CopyStore(dir, copy, &copied, &error); });
    const bool held = fs.WaitBlocked(std::chrono::seconds(60));
    if (held) hold.during(this);
    fs.Release();
    backup.join();
    ASSERT_TRUE(held) << "the copy never read " << hold.file();
    ASSERT_TRUE(ok) << error;
  }
  ExpectHolds(StartOn(copy), hold.acknowledged, copy);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldCopyTest, ::testing::ValuesIn(kHolds),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                           return info.param.name;
                         });

// Warnings pass the guide's backup block; damage in the copy does not.
TEST_F(BackupTest, TheGuidesBackupFailsOnDamageInTheCopy) {
  LoadAccounts();
  Register(Numbered("a", 3));
  ASSERT_TRUE(SaveAccounts());
  // Nothing after an empty line loads.
  WriteFile("weapons.txt", "#bow %wbow1shoot arrow;\n\n$bomb %wbombdrop bomb;");
  const Ran ran = RunCommands(GuideBlock("backup"), dir, backups + "/copy");
  EXPECT_EQ(ran.status, 1) << ran.output;
  EXPECT_NE(ran.output.find("/copy: 3 accounts, 3 account files\n"), std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("\nweapon-line:\n"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find(" 1 damage, "), std::string::npos) << ran.output;
}

// As an operator runs it from the folder that holds both, with relative
// paths; without the backup it stops before it moves anything.
TEST_F(BackupTest, TheGuidesRestoreTakesRelativePathsAndNeedsTheBackup) {
  LoadAccounts();
  Register(Numbered("a", 3));
  ASSERT_TRUE(SaveAccounts());
  const Ran copied = RunCommands(GuideBlock("backup"), dir, backups + "/copy");
  ASSERT_EQ(copied.status, 0) << copied.output;
  Register(Numbered("b", 2));
  ASSERT_TRUE(SaveAccounts());
  const std::string base = DirOf(backups);
  ASSERT_EQ(dir.rfind(base + "/", 0), 0u) << dir << " and " << backups << " are not side by side";
  const std::string server = dir.substr(base.size() + 1);
  const std::string copies = backups.substr(base.size() + 1);
  const std::string restore = "cd '" + base + "' || exit 9\n" + GuideBlock("restore");

  const std::vector<std::string> was = Names();
  const std::string list = ReadFile("accountslist.txt");
  const Ran missing = RunCommands(restore, server, copies + "/missing");
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_EQ(Names(), was);
  EXPECT_EQ(ReadFile("accountslist.txt"), list);
  EXPECT_EQ(testsupport::NamesIn(backups), std::vector<std::string>{"copy"});

  const Ran restored = RunCommands(restore, server, copies + "/copy");
  EXPECT_NE(restored.output.find("/\": 3 entries, 3 account files"), std::string::npos)
      << restored.output;
  std::ifstream in(backups + "/copy/accountslist.txt", std::ios::binary);
  std::stringstream copy;
  copy << in.rdbuf();
  EXPECT_EQ(ReadFile("accountslist.txt"), copy.str());
  EXPECT_EQ(testsupport::NamesIn(backups), (std::vector<std::string>{"copy", "copy.replaced"}));
}

TEST_F(BackupTest, RefusesAFolderWhereItWouldWriteInTheServersDirectory) {
  LoadAccounts();
  Register(Numbered("a", 3));
  ASSERT_TRUE(SaveAccounts());
  ASSERT_EQ(symlink(dir.c_str(), (backups + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((backups + "/there").c_str(), 0770), 0);
  const auto tree = [this]() {
    auto names = Names();
    for (const char* sub : {"accounts", "cgi-bin"}) {
      for (const std::string& name : Names(sub)) names.push_back(std::string(sub) + "/" + name);
    }
    return names;
  };
  const std::vector<std::string> was = tree();
  for (const std::string& target :
       {dir + "inside", backups + "/link/inside", dir + "accounts/inside", backups + "/there"}) {
    const Ran ran = RunCommands("accountbackup --dir \"$DIR\" \"$BACKUP\"", dir, target);
    EXPECT_EQ(ran.status, 1) << target << ":\n" << ran.output;
  }
  EXPECT_EQ(tree(), was);
  EXPECT_EQ(testsupport::NamesIn(backups), (std::vector<std::string>{"link", "there"}));
  EXPECT_TRUE(testsupport::NamesIn(backups + "/there").empty());
}

}  // namespace
