// The page as a real browser builds it: players' markup must stay text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "tests/stats/statstest.h"

namespace {

bool IsExecutable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// The environment variables win over PATH, and one that names no executable is passed over. Within
// each PATH directory "chromium" is tried before "chromium-browser". Gives an empty string when
// nothing is found.
std::string FindChromium() {
  for (const char* var : {"CHROMIUM_BIN", "CHROME_BIN"}) {
    const char* v = getenv(var);
    if (v && IsExecutable(v)) return v;
  }
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
  }
  return "";
}

std::string DecodeEntities(std::string s) {
  // "&amp;" must stay last: "&amp;lt;" is the text "&lt;", and decoding the ampersand first would
  // turn it into "<".
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&#39;", "'"},
                                                          {"&nbsp;", " "},  {"&amp;", "&"}};
  for (const auto& e : entities) {
    // The search goes on behind the character just put in, so "&amp;amp;" becomes "&amp;" and is
    // not decoded twice.
    for (size_t at = s.find(e.first); at != std::string::npos; at = s.find(e.first, at + 1)) {
      s.replace(at, strlen(e.first), e.second);
    }
  }
  return s;
}

// The text of every cell of every table row in a serialised DOM.
std::vector<std::vector<std::string>> TableCells(const std::string& dom) {
  std::vector<std::vector<std::string>> rows;
  // A dot does not match line breaks in this regex syntax, hence [\s\S]; the lazy *? ends each
  // match at the nearest closing tag. Only rows whose tr has no attributes are found.
  const std::regex row("<tr>([\\s\\S]*?)</tr>"), cell("<td[^>]*>([\\s\\S]*?)</td>"), tag("<[^>]*>");
  for (std::sregex_iterator r(dom.begin(), dom.end(), row), end; r != end; ++r) {
    // A copy that must outlive the cell iterator, which points into it.
    const std::string inner = (*r)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator c(inner.begin(), inner.end(), cell); c != end; ++c) {
      // Tags go before entities are decoded; the other way round, a name shown as "<b>Bold</b>"
      // would lose its markup and hide what the test looks for.
      cells.push_back(DecodeEntities(std::regex_replace((*c)[1].str(), tag, "")));
    }
    rows.push_back(cells);
  }
  return rows;
}

// A headless Chromium, or why the test cannot have one.
class BrowserTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    chromium_ = FindChromium();
    if (chromium_.empty()) {
      // Under CI a missing browser is a failure, so the test cannot drop out unnoticed; elsewhere
      // it is skipped. Either way the test body does not run.
      if (getenv("CI")) FAIL() << "no chromium found on PATH, CHROMIUM_BIN or CHROME_BIN under CI";
      GTEST_SKIP() << "no chromium found on PATH, CHROMIUM_BIN or CHROME_BIN; "
                      "install it (apt-get install chromium) to run this test";
    }
  }

  // The DOM that the browser builds from the file, serialised.
  std::string DumpDom(const std::string& file) {
    const std::string profile = scratch_ + "/profile";
    // The result is ignored because a second dump in the same test finds the directory already
    // there.
    mkdir(profile.c_str(), 0700);
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("--dump-dom");
    argv.push_back("file://" + file);
    const statstest::RunResult r = statstest::Run(argv, scratch_, scratch_, {}, 120);
    EXPECT_FALSE(r.timedout) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string chromium_;
};

TEST_F(BrowserTest, ShowsInjectedMarkupAsText) {
  // If this ran, it would replace the body and with it the table, so the row check would fail too.
  const std::string script =
      "<script>document.body.innerHTML='injected';document.title='injected'</script>";
  AddAccount("scripter", [&](TServerPlayer* p) {
    p->nickname = testhost::J(script);
    p->kills = 30;
  });
  AddAccount("bolder", [](TServerPlayer* p) {
    p->nickname = "<b>Bold</b>";
    p->kills = 20;
  });
  AddAccount("tom", [](TServerPlayer* p) {
    p->nickname = "Tom & Jerry";
    p->kills = 10;
  });
  // Without a nickname the page shows the account name.
  AddAccount("plain", [](TServerPlayer* p) { p->kills = 5; });
  AddAccount("lines", [](TServerPlayer* p) {
    p->nickname = "two\nlines";
    p->kills = 1;
  });
  Save();
  const std::string page = PageOf({});
  const std::string html = scratch_ + "/page.html";
  {
    // The inner block closes the stream, so the page is fully written before the browser opens it.
    std::ofstream out(html, std::ios::binary);
    out << page;
  }
  const std::string dom = DumpDom(html);

  // The injected elements are nowhere in the DOM; the page has no script
  // of its own, and the only b elements are the page's own.
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>Bold"), std::string::npos) << dom;
  // Had the script run, the serialised body or title would end in "injected" right before its
  // closing tag. In the escaped script text a quote follows the word, so that does not match.
  EXPECT_EQ(dom.find("injected</"), std::string::npos) << dom;

  // Rows come by falling kills, 30 down to 1, and the names equal the nicknames as set, line break
  // included.
  const std::vector<std::vector<std::string>> expected = {
      {"Place", "", "Name", "Kills"},   {"1. ", "", script, "30"}, {"2. ", "", "<b>Bold</b>", "20"},
      {"3. ", "", "Tom & Jerry", "10"}, {"4. ", "", "plain", "5"}, {"5. ", "", "two\nlines", "1"},
  };
  EXPECT_EQ(TableCells(dom), expected) << dom;
}

// The index that --all writes leads to the pages: the browser finds the
// link and the page it names shows the ranking.
TEST_F(BrowserTest, IndexLinksToThePages) {
  AddAccount("hero", [](TServerPlayer* p) {
    p->nickname = "Hero & Co";
    p->deaths = 3;
  });
  AddAccount("plain", [](TServerPlayer* p) { p->deaths = 1; });
  Save();
  const std::string site = scratch_ + "/site";
  ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
  ASSERT_EQ(RunStats({"--all", site}).status, 0);

  const std::string index = DumpDom(site + "/index.html");
  // Captures the href of the link whose whole text is "Deaths".
  const std::regex link("<a href=\"([^\"]*)\"[^>]*>Deaths</a>");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(index, found, link)) << index;
  EXPECT_NE(index.find("Made "), std::string::npos) << index;

  // The href is taken as a path relative to the site folder, so a wrong file name in the index
  // shows up here.
  const std::string dom = DumpDom(site + "/" + found[1].str());
  const std::vector<std::vector<std::string>> expected = {
      {"Place", "", "Name", "Deaths"},
      {"1. ", "", "Hero & Co", "3"},
      {"2. ", "", "plain", "1"},
  };
  EXPECT_EQ(TableCells(dom), expected) << dom;
}

}  // namespace
