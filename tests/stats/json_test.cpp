// The ranking as data: read by a real JSON parser and held to the HTML
// page row by row, for names of any bytes.
#include <sys/stat.h>

#include <ctime>

#include "tests/stats/statstest.h"

namespace {

// argv: DIR NAME...; each DIR/NAME.json against DIR/NAME.html. The page's
// bytes are read as the document promises to read names: UTF-8 where it
// is, Latin-1 byte by byte where it is not. Prints "NAME rows" per
// statistic, then each row of the first as ASCII JSON, then the time made.
const char kCompare[] = R"(
import codecs, html, json, re, sys
codecs.register_error('latin1', lambda e: (e.object[e.start:e.end].decode('latin-1'), e.end))
row = re.compile(r'<tr><td align=right><font color=red><b>(\d+)\. <td><td align=left>(.*)'
                 r'<td align=right><font color=black><b>(.*)</tr>$')
def text(s):
    s = re.sub(r'&#(\d+);', lambda m: chr(int(m.group(1))), s)
    return html.unescape(s)
d, first, made = sys.argv[1], None, set()
for name in sys.argv[2:]:
    doc = json.load(open(d + '/' + name + '.json', encoding='utf-8', errors='strict'))
    page = open(d + '/' + name + '.html', 'rb').read().decode('utf-8', errors='latin1')
    rows = [row.match(l).groups() for l in page.split('\n') if l.startswith('<tr><td align=right>')]
    assert doc['statistic'] == name, doc['statistic']
    assert len(doc['ranking']) == len(rows), (name, len(doc['ranking']), len(rows))
    for r, (rank, shown_name, shown) in zip(doc['ranking'], rows):
        assert r['rank'] == int(rank), (name, r, rank)
        assert r['name'] == text(shown_name), (name, r, shown_name)
        assert r['shown'] == text(shown), (name, r, shown)
        assert isinstance(r['account'], str) and isinstance(r['value'], (int, float)), r
        if name not in ('Onlinetime', 'Power'):
            assert r['value'] == int(shown), (name, r)
    made.add((doc['made'], doc['made_unix']))
    print(name, len(rows))
    first = first or doc
for r in first['ranking']:
    print(json.dumps([r['rank'], r['account'], r['name'], r['value'], r['shown']]))
assert len(made) == 1, made
print(*made.pop())
)";

class StatsJsonTest : public StatsTest {
 protected:
  statstest::RunResult Compare(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {PYTHON3_BINARY, "-c", kCompare, dir};
    argv.insert(argv.end(), names.begin(), names.end());
    return statstest::Run(argv, scratch_, scratch_, {});
  }
};

TEST_F(StatsJsonTest, EveryPagesDataMatchesItRowByRow) {
  AddAccount("hero", [](TServerPlayer* p) {
    p->nickname = "<b>\"Salt\" & 'Pepper'\\</b>";
    p->kills = 9;
    p->power = 2.5;
    p->onlinesecs = 3725;
  });
  AddAccount("ctl", [](TServerPlayer* p) {
    p->nickname = testhost::J("two\nlines\x01\x7f");
    p->kills = 8;
    p->alignment = -40;
  });
  AddAccount("caf\xe9", Kills(7));                  // Latin-1, not UTF-8
  AddAccount("Zo\xc3\xab \xe6\x97\xa5", Kills(6));  // UTF-8 as it is
  AddAccount("cut\xe2\x82", Kills(5));              // a sequence cut short
  AddAccount("over\xc0\xaf", Kills(4));             // an overlong slash
  Save();

  const std::string out = scratch_ + "/site";
  const time_t before = time(nullptr);
  const statstest::RunResult r = RunStats({"--all", out, "--format", "json"});
  const time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names(std::begin(statstest::kNames), std::end(statstest::kNames));
  std::rotate(names.begin(), std::find(names.begin(), names.end(), "Kills"), names.end());
  const statstest::RunResult c = Compare(out, names);
  ASSERT_EQ(c.status, 0) << c.err;
  std::istringstream lines(c.out);
  std::string line;
  for (const std::string& name : names) {
    std::getline(lines, line);
    EXPECT_EQ(line, name + " 6");
  }
  for (const char* expected : {
           R"([1, "hero", "<b>\"Salt\" & 'Pepper'\\</b>", 9, "9"])",
           R"([2, "ctl", "two\nlines\u0001\u007f", 8, "8"])",
           R"([3, "caf\u00e9", "caf\u00e9", 7, "7"])",
           R"([4, "Zo\u00eb \u65e5", "Zo\u00eb \u65e5", 6, "6"])",
           R"([5, "cut\u00e2\u0082", "cut\u00e2\u0082", 5, "5"])",
           R"([6, "over\u00c0\u00af", "over\u00c0\u00af", 4, "4"])",
       }) {
    std::getline(lines, line);
    EXPECT_EQ(line, expected);
  }
  std::getline(lines, line);
  struct tm made {};
  ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &made), nullptr) << line;
  EXPECT_GE(timegm(&made), before);
  EXPECT_LE(timegm(&made), after);
  EXPECT_EQ(line.substr(line.find(' ') + 1), std::to_string(timegm(&made)));

  // Power keeps its fraction; the duration is in seconds.
  EXPECT_NE(statstest::Slurp(out + "/Power.json").find("\"value\": 2.5, \"shown\": \"2.5\""),
            std::string::npos);
  EXPECT_NE(
      statstest::Slurp(out + "/Onlinetime.json").find("\"value\": 3725, \"shown\": \"1h 2m 5s\""),
      std::string::npos);

  // One statistic on standard output, or replaced whole with -o; the
  // account-name build shows the account name.
  const std::string one = scratch_ + "/one";
  ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
  const statstest::RunResult out1 = RunStats({"--format=json", "Kills"});
  ASSERT_EQ(out1.status, 0) << out1.err;
  const std::string data = out1.out;
  EXPECT_EQ(data.substr(data.find("\"ranking\"")),
            statstest::Slurp(out + "/Kills.json").substr(data.find("\"ranking\"")));
  ASSERT_EQ(
      RunStats({"--format", "json", "-o", one + "/Kills.json"}, STATS_ACCOUNTNAME_BINARY).status,
      0);
  EXPECT_NE(statstest::Slurp(one + "/Kills.json")
                .find(R"("account": "hero", "name": "hero", "value": 9)"),
            std::string::npos);
}

// Finding: a name holding "</script>" ended the script of a site that
// inlines the data in one. Every "/" is written "\/", which reads back as
// "/".
TEST_F(StatsJsonTest, NoSlashIsWrittenBareSoTheDataCanStandInAScript) {
  AddAccount("a/b", [](TServerPlayer* p) {
    p->nickname = "</script><script>alert(1)</script>";
    p->kills = 3;
  });
  Save();
  const statstest::RunResult r = RunStats({"--format=json", "Kills"}, STATS_ACCOUNTNAME_BINARY);
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t at = r.out.find('/'); at != std::string::npos; at = r.out.find('/', at + 1)) {
    EXPECT_EQ(r.out[at - 1], '\\') << r.out.substr(0, at + 1);
  }
  EXPECT_NE(r.out.find(R"("account": "a\/b", "name": "a\/b")"), std::string::npos) << r.out;
  const statstest::RunResult shown = RunStats({"--format=json", "Kills"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(R"("name": "<\/script><script>alert(1)<\/script>")"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("</"), std::string::npos) << shown.out;
}

TEST_F(StatsJsonTest, AnEmptyRankingAndAWrongFormat) {
  const statstest::RunResult r = RunStats({"--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ranking\": []}"), std::string::npos) << r.out;
  const statstest::RunResult wrong = RunStats({"--format", "xml"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--format takes html or json"), std::string::npos) << wrong.err;
}

}  // namespace
