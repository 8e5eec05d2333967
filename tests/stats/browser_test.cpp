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
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&#39;", "'"},
                                                          {"&nbsp;", " "},  {"&amp;", "&"}};
  for (const auto& e : entities) {
    for (size_t at = s.find(e.first); at != std::string::npos; at = s.find(e.first, at + 1)) {
      s.replace(at, strlen(e.first), e.second);
    }
  }
  return s;
}

// The text of every cell of every table row in a serialised DOM.
std::vector<std::vector<std::string>> TableCells(const std::string& dom) {
  std::vector<std::vector<std::string>> rows;
  const std::regex row("<tr>([\\s\\S]*?)</tr>"), cell("<td[^>]*>([\\s\\S]*?)</td>"), tag("<[^>]*>");
  for (std::sregex_iterator r(dom.begin(), dom.end(), row), end; r != end; ++r) {
    const std::string inner = (*r)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator c(inner.begin(), inner.end(), cell); c != end; ++c) {
      cells.push_back(DecodeEntities(std::regex_replace((*c)[1].str(), tag, "")));
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST_F(StatsTest, BrowserShowsInjectedMarkupAsText) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    if (getenv("CI")) FAIL() << "no chromium found on PATH, CHROMIUM_BIN or CHROME_BIN under CI";
    GTEST_SKIP() << "no chromium found on PATH, CHROMIUM_BIN or CHROME_BIN; "
                    "install it (apt-get install chromium) to run this test";
  }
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
  AddAccount("plain", [](TServerPlayer* p) { p->kills = 5; });
  Save();
  const std::string page = PageOf({});
  const std::string html = scratch_ + "/page.html";
  {
    std::ofstream out(html, std::ios::binary);
    out << page;
  }
  const std::string profile = scratch_ + "/profile";
  ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + html);
  const statstest::RunResult r = statstest::Run(argv, scratch_, scratch_, {}, 120);
  ASSERT_FALSE(r.timedout) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& dom = r.out;

  // The injected elements are nowhere in the DOM; the page has no script
  // of its own, and the only b elements are the page's own.
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>Bold"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("injected</"), std::string::npos) << dom;

  const std::vector<std::vector<std::string>> expected = {
      {"Place", "", "Name", "Kills"},   {"1. ", "", script, "30"}, {"2. ", "", "<b>Bold</b>", "20"},
      {"3. ", "", "Tom & Jerry", "10"}, {"4. ", "", "plain", "5"},
  };
  EXPECT_EQ(TableCells(dom), expected) << dom;
}

}  // namespace
