// Page files: -o and --all replace whole files only, keep what an
// operator set on them, and never leave part of a page behind.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <random>
#include <regex>

#include "tests/stats/statstest.h"
#include "tests/support/testseed.h"
#include "tests/testhost/treesnapshot.h"

using statstest::Page;

namespace {

// The contrast ratio of two "#RRGGBB" colours, as WCAG 2 defines it.
double Contrast(const std::string& a, const std::string& b) {
  const auto luminance = [](const std::string& colour) {
    double sum = 0;
    const double weight[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; i++) {
      const double c = std::stoi(colour.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
      sum += weight[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class PageFilesTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    AddAccount("hero", [](TServerPlayer* p) {
      p->nickname = "Hero";
      p->kills = 7;
      p->deaths = 1;
    });
    AddAccount("zero");
    Save();
    out_ = scratch_ + "/site";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }

  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    ASSERT_TRUE(f.good()) << path;
  }

  static std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : testhost::SnapshotTree(dir)) {
      if (!e.first.empty()) names.push_back(e.first);
    }
    return names;
  }

  std::string out_;
};

TEST_F(PageFilesTest, OutputFileIsTheWholePageWithModeAndGroupKept) {
  const std::string page = Page("Kills", {{"Hero", "7"}, {"zero", "0"}});
  const std::string fresh = out_ + "/fresh.html";
  const mode_t oldmask = umask(027);
  const statstest::RunResult r = RunStats({"-o", fresh});
  umask(oldmask);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(statstest::Slurp(fresh), page);
  EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0640u);

  // An operator's choice of mode and group stays; the file is replaced,
  // not written into.
  const std::string kept = out_ + "/kept.html";
  Put(kept, "old page\n");
  ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  const gid_t group = root ? 4242 : getegid();
  if (root) {
    ASSERT_EQ(chown(kept.c_str(), static_cast<uid_t>(-1), group), 0);
  }
  const ino_t before = StatOf(kept).st_ino;
  EXPECT_EQ(RunStats({"deaths", "-o", kept}).status, 0);
  EXPECT_EQ(statstest::Slurp(kept), Page("Deaths", {{"Hero", "1"}, {"zero", "0"}}));
  const struct stat after = StatOf(kept);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_gid, group);
  EXPECT_NE(after.st_ino, before);

  // A link put where the page goes is replaced, never written through.
  const std::string victim = scratch_ + "/victim.txt", link = out_ + "/link.html";
  Put(victim, "not a page");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(RunStats({"-o", link}).status, 0);
  EXPECT_TRUE(S_ISREG(StatOf(link).st_mode));
  EXPECT_EQ(statstest::Slurp(link), page);
  EXPECT_EQ(statstest::Slurp(victim), "not a page");
  EXPECT_EQ(NamesIn(out_), (std::vector<std::string>{"fresh.html", "kept.html", "link.html"}));
}

TEST_F(PageFilesTest, FailureKeepsTheOldFileAndExitsOne) {
  const std::string target = out_ + "/page.html";
  Put(target, "old page\n");
  const std::string fifo = Path("accounts/acc2.txt");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"no such folder", {"-o", out_ + "/missing/page.html"}, nullptr},
      {"a folder stands there", {"-o", out_}, nullptr},
      // An account file that is there but cannot be read fails the run
      // before the page is written.
      {"unreadable account file",
       {"-o", target},
       [&] {
         ASSERT_EQ(unlink(fifo.c_str()), 0);
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    const statstest::RunResult r = RunStats(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("stats: "), std::string::npos);
    EXPECT_EQ(statstest::Slurp(target), "old page\n");
    EXPECT_EQ(NamesIn(out_), std::vector<std::string>{"page.html"});
  }
}

TEST_F(PageFilesTest, AllWritesEveryPageAndAnIndex) {
  Put(out_ + "/Kills.html", "old page\n");
  Put(out_ + "/notes.txt", "the operator's own");
  const time_t before = time(nullptr);
  const statstest::RunResult r = RunStats({"--all", out_});
  const time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  std::vector<std::string> expected = {"index.html", "notes.txt"};
  const std::string index = statstest::Slurp(out_ + "/index.html");
  for (const char* name : statstest::kNames) {
    SCOPED_TRACE(name);
    expected.push_back(std::string(name) + ".html");
    EXPECT_EQ(statstest::Slurp(out_ + "/" + name + ".html"), PageOf({name}));
    EXPECT_NE(index.find("<a href=\"" + std::string(name) + ".html\" target=\"_blank\" " +
                         "rel=\"noopener\">" + name + "</a>"),
              std::string::npos);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(NamesIn(out_), expected);
  EXPECT_EQ(statstest::Slurp(out_ + "/notes.txt"), "the operator's own");

  // When the pages were made, in UTC.
  const size_t at = index.find("<time datetime=\"");
  ASSERT_NE(at, std::string::npos) << index;
  struct tm made {};
  ASSERT_NE(strptime(index.c_str() + at + 16, "%Y-%m-%dT%H:%M:%SZ", &made), nullptr);
  const time_t when = timegm(&made);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
}

// Finding: --all stopped at the first page it could not replace and left
// every later one old. It writes every page it can, the index too, and
// exits 1 naming each one it could not.
TEST_F(PageFilesTest, AllWritesEveryPageItCanAndNamesTheOthers) {
  // A directory where a page goes cannot be replaced by a file.
  ASSERT_EQ(mkdir((out_ + "/Power.html").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out_ + "/Deaths.json").c_str(), 0755), 0);
  for (const char* name : statstest::kNames) {
    if (std::string(name) == "Power") continue;
    Put(out_ + "/" + name + ".html", "old page\n");
    if (std::string(name) != "Deaths") Put(out_ + "/" + name + ".json", "old data\n");
  }
  Put(out_ + "/index.html", "old index\n");
  const statstest::RunResult r = RunStats({"--all", out_, "--format", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stats: " + out_ + "/Power.html: Is a directory\nstats: " + out_ +
                       "/Deaths.json: Is a directory\n");
  for (const char* name : statstest::kNames) {
    SCOPED_TRACE(name);
    const std::string page = out_ + "/" + name + ".html", data = out_ + "/" + name + ".json";
    if (std::string(name) != "Power") {
      EXPECT_EQ(statstest::Slurp(page), PageOf({name}));
    }
    if (std::string(name) != "Deaths") {
      EXPECT_EQ(statstest::Slurp(data).rfind("{\"statistic\": \"" + std::string(name) + "\"", 0),
                0u);
    }
  }
  EXPECT_TRUE(S_ISDIR(StatOf(out_ + "/Power.html").st_mode));
  EXPECT_TRUE(S_ISDIR(StatOf(out_ + "/Deaths.json").st_mode));
  EXPECT_NE(statstest::Slurp(out_ + "/index.html").find("<a href=\"Lowap.html\""),
            std::string::npos);
}

// The index is the site's own page: a title, and every colour pair of its
// body readable (WCAG AA, 4.5:1), which the ranking pages' own are not.
TEST_F(PageFilesTest, TheIndexHasATitleAndReadableColours) {
  const struct {
    const char *fore, *back;
    double ratio;
  } known[] = {{"#000000", "#FFFFFF", 21.0}, {"#0000CC", "#009933", 2.99}};
  for (const auto& k : known) EXPECT_NEAR(Contrast(k.fore, k.back), k.ratio, 0.01) << k.fore;

  ASSERT_EQ(RunStats({"--all", out_}).status, 0);
  const std::string index = statstest::Slurp(out_ + "/index.html");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(index, found, std::regex("<title>([^<]+)</title>"))) << index;
  EXPECT_EQ(found[1].str(), "Rankings");
  ASSERT_TRUE(std::regex_search(index, found, std::regex("<body[^>]*>"))) << index;
  const std::string body = found[0].str();
  std::string rest = index;
  rest.erase(static_cast<size_t>(found.position(0)), body.size());
  std::map<std::string, std::string> colour;
  const std::regex attribute("\\b(bgcolor|text|link|vlink)=\"(#[0-9A-Fa-f]{6})\"");
  for (std::sregex_iterator at(body.begin(), body.end(), attribute), end; at != end; ++at) {
    colour[(*at)[1].str()] = (*at)[2].str();
  }
  ASSERT_EQ(colour.size(), 4u) << body;
  for (const char* fore : {"text", "link", "vlink"}) {
    EXPECT_GE(Contrast(colour[fore], colour["bgcolor"]), 4.5) << fore << " in " << body;
  }
  // Nothing else sets a colour that the pairs above would not cover.
  EXPECT_FALSE(std::regex_search(rest, std::regex("color|style|<font", std::regex::icase)))
      << index;
}

// A missing folder of --all is made, one level, as the umask allows; a
// missing parent is said plainly, and nothing is made on the way; a
// dangling symlink in its place is refused, its target never made.
TEST_F(PageFilesTest, AllMakesAMissingFolderButNotItsParent) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const std::string fresh = out_ + "/fresh" + std::to_string(mask);
    const mode_t oldmask = umask(mask);
    const statstest::RunResult r = RunStats({"--all", fresh + "/"});
    umask(oldmask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const struct stat st = StatOf(fresh);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0775 & ~mask);
    EXPECT_EQ(statstest::Slurp(fresh + "/Kills.html"), PageOf({"Kills"}));
  }

  const std::string deep = out_ + "/no/such";
  const statstest::RunResult missing = RunStats({"--all", deep});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "stats: " + deep + ": missing, and so is its parent " + out_ + "/no\n");

  const std::string dangling = out_ + "/dangling", target = scratch_ + "/nowhere";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  const statstest::RunResult link = RunStats({"--all", dangling});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("a symbolic link, which is not followed"), std::string::npos) << link.err;
  struct stat none;
  EXPECT_NE(lstat(target.c_str(), &none), 0);
  EXPECT_NE(lstat((out_ + "/no").c_str(), &none), 0);
}

// The folder of -o or --all replaced by a symlink, as the owner of its
// parent can do: refused by name, nothing written where it points, nor
// beside it.
TEST_F(PageFilesTest, AFolderThatIsASymlinkIsRefused) {
  const std::string other = scratch_ + "/othersite", link = out_ + "/rankings";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  Put(other + "/Kills.html", "another site's page\n");
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"--all", link},
      {"--all", link + "/"},
      {"-o", link + "/Kills.html"},
      {"-o", link + "//Kills.html"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const statstest::RunResult r = RunStats(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "stats: " + link +
                         ": a symbolic link, which is not followed; name the "
                         "folder itself\n");
    EXPECT_EQ(NamesIn(other), std::vector<std::string>{"Kills.html"});
    EXPECT_EQ(statstest::Slurp(other + "/Kills.html"), "another site's page\n");
    EXPECT_EQ(NamesIn(out_), std::vector<std::string>{"rankings"});
  }
  // A symlink further up is the operator's own and is followed.
  const std::string up = scratch_ + "/up";
  ASSERT_EQ(symlink(scratch_.c_str(), up.c_str()), 0);
  EXPECT_EQ(RunStats({"-o", up + "/site/page.html"}).status, 0);
  EXPECT_TRUE(S_ISREG(StatOf(out_ + "/page.html").st_mode));
}

// Whoever planted the file a page replaces chose its mode: the page takes
// its permission bits but never a set-id, sticky or world-write bit.
TEST_F(PageFilesTest, APlantedFilePassesOnNoSpecialBits) {
  struct Case {
    mode_t planted, page;
  };
  const Case cases[] = {{06777, 0775}, {04755, 0755}, {02640, 0640}, {01666, 0664}, {0602, 0600}};
  const std::string target = out_ + "/page.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    Put(target, "planted\n");
    ASSERT_EQ(chmod(target.c_str(), c.planted), 0);
    ASSERT_EQ(StatOf(target).st_mode & 07777, c.planted);
    const statstest::RunResult r = RunStats({"-o", target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(StatOf(target).st_mode & 07777, c.page);
  }
  // --all the same, page by page.
  Put(out_ + "/Kills.html", "planted\n");
  ASSERT_EQ(chmod((out_ + "/Kills.html").c_str(), 06777), 0);
  EXPECT_EQ(RunStats({"--all", out_}).status, 0);
  EXPECT_EQ(StatOf(out_ + "/Kills.html").st_mode & 07777, 0775u);
}

// A planted file of a group stats cannot give (run without the right to
// change groups, as a plain user is): the page is written all the same,
// with the default group and the mode of a new page, and a warning.
TEST_F(PageFilesTest, AGroupThatCannotBeKeptIsAWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a file of another group takes root";
  const std::string target = out_ + "/page.html";
  Put(target, "planted\n");
  ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), 4242), 0);
  ASSERT_EQ(chmod(target.c_str(), 06777), 0);
  const mode_t oldmask = umask(027);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Gone from what stats runs with, root or not.
    if (prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) != 0) _exit(200);
    _exit(RunStats({"-o", target}).status & 0xff);
  }
  umask(oldmask);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 200) << "cannot drop CAP_CHOWN";
  const std::string err = statstest::Slurp(scratch_ + "/run.err");
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "stats: warning: " + target +
                     ": the group 4242 of the file it replaced cannot be given; the page has the "
                     "default group and mode\n");
  EXPECT_EQ(statstest::Slurp(target), Page("Kills", {{"Hero", "7"}, {"zero", "0"}}));
  const struct stat st = StatOf(target);
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(NamesIn(out_), std::vector<std::string>{"page.html"});
}

// Killed at any moment, the page file is the old page or the new one,
// each whole.
TEST_F(PageFilesTest, KilledAtAnyMomentLeavesTheOldOrTheNewPage) {
  const std::string server = MakeServer(3000, 7);
  const statstest::Where where{server, -1};
  const auto start = std::chrono::steady_clock::now();
  const std::string page = RunStatsIn(where, {}).out;
  const double full =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(page.find("</table>"), std::string::npos);

  const std::string target = out_ + "/Kills.html", old = "old page\n";
  const testsupport::TestSeed seed(12345);
  std::mt19937 rng(seed.value());
  // A busy machine makes a run slower or faster than the first one: the
  // range of moments follows what the rounds see, so that both sides of the
  // rename are met however loaded the machine is.
  double span = full * 1.2;
  int rounds = 0, before = 0, replaced = 0;
  while (rounds < 40 || ((before == 0 || replaced == 0) && rounds < 400)) {
    rounds++;
    Put(target, old);
    const pid_t pid = statstest::Spawn({STATS_BINARY, "-o", target}, where, scratch_,
                                       {"LSAN_OPTIONS=" + statstest::LsanOptions()});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::uniform_real_distribution<double>(0, span)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string now = statstest::Slurp(target);
    ASSERT_TRUE(now == old || now == page) << "round " << rounds << ": " << now.size() << " bytes";
    if (now == page) {
      replaced++;
      if (before == 0) span *= 0.8;
    } else {
      before++;
      if (replaced == 0) span *= 1.25;
    }
    // A kill between creating and renaming the temporary leaves it; it is
    // never the page file itself.
    for (const std::string& name : NamesIn(out_)) {
      if (name != "Kills.html") {
        ASSERT_EQ(name.compare(0, 14, "Kills.html.tmp"), 0) << name;
        unlink((out_ + "/" + name).c_str());
      }
    }
  }
  // Both outcomes were seen, so the kills fell on both sides of the
  // rename.
  EXPECT_GT(before, 0) << rounds << " rounds";
  EXPECT_GT(replaced, 0) << rounds << " rounds";
}

}  // namespace
