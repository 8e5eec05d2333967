// Runs the built stats programs in a test's application directory.
#ifndef TESTS_STATS_STATSTEST_H
#define TESTS_STATS_STATSTEST_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/testhost/testhost.h"

namespace statstest {

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  bool timedout = false;
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suppressions that ctest gives the test programs; spawned programs
// get them explicitly.
inline std::string LsanOptions() {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/'));
  return "suppressions=" + dir + "/lsan.supp:print_suppressions=0";
}

// The environment of this process with the given assignments added or
// replacing their variables.
inline std::vector<std::string> EnvWith(const std::vector<std::string>& env_add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    bool replaced = false;
    for (const std::string& add : env_add) {
      if (kv.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(kv);
  }
  for (const std::string& add : env_add) env.push_back(add);
  return env;
}

// Where a spawned program runs: the directory named cwd, or when cwd is
// empty the one open at cwdfd (for directories too long to name).
struct Where {
  std::string cwd;
  int cwdfd = -1;
};

// Starts argv[0] with the other arguments, standard output and error going
// to the files under scratch; -1 if it could not be started.
inline pid_t Spawn(const std::vector<std::string>& argv, const Where& where,
                   const std::string& scratch, const std::vector<std::string>& env_add) {
  const std::string outpath = scratch + "/run.out", errpath = scratch + "/run.err";
  const std::vector<std::string> env = EnvWith(env_add);
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
      (where.cwd.empty() ? fchdir(where.cwdfd) : chdir(where.cwd.c_str())) != 0) {
    _exit(127);
  }
  setpgid(0, 0);
  execve(cargv[0], cargv.data(), cenv.data());
  _exit(127);
}

// Runs argv[0] with the other arguments in cwd, standard output and error
// captured in files under scratch; the environment is this process's plus
// the given assignments. Kills the program after timeout_s seconds.
inline RunResult Run(const std::vector<std::string>& argv, const Where& where,
                     const std::string& scratch, const std::vector<std::string>& env_add,
                     int timeout_s = 60) {
  RunResult r;
  const pid_t pid = Spawn(argv, where, scratch, env_add);
  if (pid < 0) return r;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timedout = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!r.timedout && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = Slurp(scratch + "/run.out");
  r.err = Slurp(scratch + "/run.err");
  return r;
}

inline RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& scratch, const std::vector<std::string>& env_add,
                     int timeout_s = 60) {
  return Run(argv, Where{cwd, -1}, scratch, env_add, timeout_s);
}

// The statistics as the page header spells them.
const char* const kNames[] = {"Maxpower",   "Power",      "Rupees",     "Arrows",      "Bombs",
                              "Glovepower", "Bombpower",  "Swordpower", "Shieldpower", "Kills",
                              "Deaths",     "Onlinetime", "Highap",     "Lowap"};

struct Row {
  std::string name, value;
};

// The page as operators' sites expect it, built from its parts.
inline std::string Page(const std::string& statistic, const std::vector<Row>& rows) {
  std::string page =
      "<body bgcolor=\"#009933\" background=\"image/fond2b.gif\" text=\"#CCCC99\" "
      "link=\"#0000CC\" vlink=\"#0000CC\"><table width=410 >\n"
      "<tr><td width=50 align=right><font color=blue><b>Place<td width=20>"
      "<td width=220 align=left><font color=blue><b>Name"
      "<td width=120 align=right><font color=blue><b>" +
      statistic + "</tr>\n";
  for (size_t i = 0; i < rows.size(); i++) {
    page += "<tr><td align=right><font color=red><b>" + std::to_string(i + 1) +
            ". <td><td align=left>" + rows[i].name + "<td align=right><font color=black><b>" +
            rows[i].value + "</tr>\n";
  }
  return page + "</table>\n";
}

}  // namespace statstest

// An application directory filled with the store's writers, and runs of
// the stats programs in it.
class StatsTest : public StoreTest {
 protected:
  using Setter = std::function<void(TServerPlayer*)>;

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(testsupport::MakeTempDir("", "statsrun", &scratch_));
  }

  void TearDown() override {
    if (!scratch_.empty()) {
      EXPECT_TRUE(testsupport::RemoveTree(scratch_)) << scratch_;
    }
    StoreTest::TearDown();
  }

  // A record whose player the setter shapes; its property list is encoded
  // by the store, as a game server would save it.
  static void ShapeRecord(TTempAccount* record, const std::string& name, const Setter& set,
                          bool onlyload = false) {
    TServerPlayer player;
    if (set) set(&player);
    record->name = testhost::J(name);
    record->password = "secret";
    record->onlyload = onlyload;
    record->adminlevel = 0;
    record->player = &player;
    record->Update();
    record->player = nullptr;
  }

  // A new account made from such a record.
  TServerAccount* AddAccount(const std::string& name, const Setter& set = nullptr,
                             bool onlyload = false) {
    TTempAccount record;
    ShapeRecord(&record, name, set, onlyload);
    TServerAccount* entry = AddTempAccount(&record);
    EXPECT_NE(entry, nullptr) << name;
    return entry;
  }

  static Setter Kills(int kills) {
    return [kills](TServerPlayer* p) { p->kills = kills; };
  }

  // Writes the account list; the account files are already there.
  void Save() { ASSERT_TRUE(SaveAccounts()); }

  statstest::RunResult RunStats(const std::vector<std::string>& args,
                                const std::string& binary = STATS_BINARY) {
    return RunStatsIn({testhost::appdir, -1}, args, binary);
  }

  statstest::RunResult RunStatsIn(const statstest::Where& where,
                                  const std::vector<std::string>& args,
                                  const std::string& binary = STATS_BINARY) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return statstest::Run(argv, where, scratch_, {"LSAN_OPTIONS=" + statstest::LsanOptions()});
  }

  // The page of a run that must succeed quietly.
  std::string PageOf(const std::vector<std::string>& args,
                     const std::string& binary = STATS_BINARY) {
    const statstest::RunResult r = RunStats(args, binary);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // A seeded synthetic server in a new directory below scratch.
  std::string MakeServer(int accounts, int seed) {
    const std::string dir = scratch_ + "/server" + std::to_string(seed);
    const statstest::RunResult r =
        statstest::Run({MAKESERVER_BINARY, "--accounts", std::to_string(accounts), "--seed",
                        std::to_string(seed), "--dir", dir},
                       scratch_, scratch_, {"LSAN_OPTIONS=" + statstest::LsanOptions()});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  std::string scratch_;
};

#endif
