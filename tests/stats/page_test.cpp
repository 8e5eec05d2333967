// End-to-end runs of the stats programs: the page on standard output,
// nothing on standard error.
#include <unistd.h>

#include "accountstore/accountfiles.h"
#include "accountstore/coding.h"
#include "tests/stats/statstest.h"

using statstest::Page;
using statstest::Row;

namespace {

using statstest::kNames;

TEST_F(StatsTest, EmptyRegistryGivesThreeLines) {
  const std::string page = PageOf({});
  // The markup is spelled out in full here, and the comparison with Page below ties the helper to
  // the same bytes. The other tests can then build their expected pages with Page.
  EXPECT_EQ(page,
            "<body bgcolor=\"#009933\" background=\"image/fond2b.gif\" text=\"#CCCC99\" "
            "link=\"#0000CC\" vlink=\"#0000CC\"><table width=410 >\n"
            "<tr><td width=50 align=right><font color=blue><b>Place<td width=20><td width=220 "
            "align=left><font color=blue><b>Name<td width=120 align=right><font "
            "color=blue><b>Kills</tr>\n"
            "</table>\n");
  EXPECT_EQ(page, Page("Kills", {}));
}

TEST_F(StatsTest, HeaderNamesTheSelectedStatistic) {
  struct Case {
    std::vector<std::string> args;
    std::string header;
  };
  // Case does not matter, but the whole name must match: "Kill" is no short form of anything and
  // falls back to Kills, as unknown and empty names do.
  std::vector<Case> cases = {
      {{}, "Kills"},
      {{"KILLS"}, "Kills"},
      {{"kills"}, "Kills"},
      {{"Unknown"}, "Kills"},
      {{""}, "Kills"},
      {{"Kill"}, "Kills"},
      {{"onlineTIME"}, "Onlinetime"},
      {{"LOWAP"}, "Lowap"},
      {{"Rupees", "Deaths"}, "Rupees"},  // only the first argument counts
  };
  // Every listed name must also select itself, which catches a statistic that silently falls back
  // to Kills.
  for (const char* name : kNames) cases.push_back({{name}, name});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(PageOf(c.args), Page(c.header, {}));
  }
}

// Each statistic ranks by its own field, larger first, and shows that
// field; a and b tie where the field's defaults meet.
TEST_F(StatsTest, EveryStatisticRanksAndShowsItsField) {
  // The values of a and b are chosen so that neither leads everywhere: a has more bombs, deaths
  // and bomb power, b more kills and rupees. A statistic that read the wrong field would often
  // show a wrong order as well as wrong numbers.
  AddAccount("a", [](TServerPlayer* p) {
    p->maxpower = 4, p->power = 4.0, p->rubins = 1000, p->darts = 7, p->bombscount = 30;
    p->glovepower = 2, p->bombpower = 3, p->swordpower = 2, p->swordgif = "sword2.gif";
    p->shieldpower = 3, p->shieldgif = "shield3.gif", p->kills = 12, p->deaths = 40;
    p->onlinesecs = 61, p->alignment = 20;
  });
  AddAccount("b", [](TServerPlayer* p) {
    p->maxpower = 20, p->power = 12.5, p->rubins = 2097151, p->darts = 99, p->bombscount = 0;
    p->glovepower = 3, p->bombpower = 1, p->swordpower = 4, p->swordgif = "sword4.gif";
    p->shieldpower = 1, p->kills = 300, p->deaths = 2, p->onlinesecs = 7200, p->alignment = 100;
  });
  AddAccount("c");  // all defaults
  Save();
  // Where b and c both have 1, as in Bombpower and Shieldpower, b stands first because it was
  // added first. Lowap is the one list that puts the smallest value on top.
  const std::vector<std::pair<std::string, std::vector<Row>>> cases = {
      {"Maxpower", {{"b", "20"}, {"a", "4"}, {"c", "3"}}},
      {"Power", {{"b", "12.5"}, {"a", "4  "}, {"c", "3  "}}},
      {"Rupees", {{"b", "2097151"}, {"a", "1000"}, {"c", "0"}}},
      {"Arrows", {{"b", "99"}, {"a", "7"}, {"c", "5"}}},
      {"Bombs", {{"a", "30"}, {"c", "10"}, {"b", "0"}}},
      {"Glovepower", {{"b", "3"}, {"a", "2"}, {"c", "1"}}},
      {"Bombpower", {{"a", "3"}, {"b", "1"}, {"c", "1"}}},
      {"Swordpower", {{"b", "4"}, {"a", "2"}, {"c", "1"}}},
      {"Shieldpower", {{"a", "3"}, {"b", "1"}, {"c", "1"}}},
      {"Kills", {{"b", "300"}, {"a", "12"}, {"c", "0"}}},
      {"Deaths", {{"a", "40"}, {"b", "2"}, {"c", "0"}}},
      {"Onlinetime", {{"b", "2h 0m 0s"}, {"a", "1m 1s"}, {"c", "0s"}}},
      {"Highap", {{"b", "100"}, {"c", "50"}, {"a", "20"}}},
      {"Lowap", {{"a", "20"}, {"c", "50"}, {"b", "100"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(PageOf({c.first}), Page(c.first, c.second));
  }
}

TEST_F(StatsTest, PowerPadsShortWholeValues) {
  // Whole values get two spaces in place of the missing fraction, so 3.0 shows as "3  " and 12.0
  // as "12  ", while 3.5 and 12.5 stay as they are. The ranking goes by the number and not the
  // text: 12.5, 12, then 3.5.
  const double powers[] = {3.0, 12.0, 3.5, 12.5, 0.5, 20.0};
  for (int i = 0; i < 6; i++) {
    AddAccount("p" + std::to_string(i), [&](TServerPlayer* p) {
      p->maxpower = 20;
      p->power = powers[i];
      // Kills rise with the index, so the same accounts give a second page in another order.
      p->kills = i;
    });
  }
  Save();
  EXPECT_EQ(PageOf({"power"}), Page("Power", {{"p5", "20  "},
                                              {"p3", "12.5"},
                                              {"p1", "12  "},
                                              {"p2", "3.5"},
                                              {"p0", "3  "},
                                              {"p4", "0.5"}}));
  // Other statistics show their own numbers, never padded.
  EXPECT_EQ(PageOf({"Kills"}),
            Page("Kills",
                 {{"p5", "5"}, {"p4", "4"}, {"p3", "3"}, {"p2", "2"}, {"p1", "1"}, {"p0", "0"}}));
}

TEST_F(StatsTest, OnlinetimeInHoursMinutesSeconds) {
  // Leading units that are zero are left out, later ones are kept: 59 is "59s" but 3600 is "1h 0m
  // 0s". Hours do not roll over into days, so 90000 is 25h. For 2097151, 582 hours take 2095200
  // and leave 1951 seconds, which is 32m 31s.
  const int secs[] = {59, 60, 3725, 90000, 0, 3600, 2097151};
  for (int i = 0; i < 7; i++) {
    AddAccount("t" + std::to_string(i), [&](TServerPlayer* p) { p->onlinesecs = secs[i]; });
  }
  Save();
  EXPECT_EQ(PageOf({"Onlinetime"}), Page("Onlinetime", {{"t6", "582h 32m 31s"},
                                                        {"t3", "25h 0m 0s"},
                                                        {"t2", "1h 2m 5s"},
                                                        {"t5", "1h 0m 0s"},
                                                        {"t1", "1m 0s"},
                                                        {"t0", "59s"},
                                                        {"t4", "0s"}}));
}

TEST_F(StatsTest, HighapAndLowapBreakTiesByKills) {
  // The two lists break a tie in opposite ways. At alignment 60, Highap puts the account with
  // fewer kills first (k2 before k5), and Lowap the one with more (k5 before k2). Each name
  // carries its kills, so the expected rows can be read directly.
  const int align[] = {60, 60, 70};
  const int kills[] = {5, 2, 9};
  for (int i = 0; i < 3; i++) {
    AddAccount("k" + std::to_string(kills[i]), [&](TServerPlayer* p) {
      p->alignment = align[i];
      p->kills = kills[i];
    });
  }
  // Equal on both: registry order decides.
  AddAccount("same", [](TServerPlayer* p) {
    // This ties with k5 on both values and is added last, so it must follow k5 in both lists.
    p->alignment = 60;
    p->kills = 5;
  });
  Save();
  EXPECT_EQ(PageOf({"Highap"}),
            Page("Highap", {{"k9", "70"}, {"k2", "60"}, {"k5", "60"}, {"same", "60"}}));
  EXPECT_EQ(PageOf({"Lowap"}),
            Page("Lowap", {{"k5", "60"}, {"same", "60"}, {"k2", "60"}, {"k9", "70"}}));
}

TEST_F(StatsTest, EqualValuesKeepRegistryOrder) {
  // The three tens are added with a lower and a higher value between them, so that sorting has to
  // move records past them without changing their order.
  AddAccount("first", Kills(10));
  AddAccount("low", Kills(1));
  AddAccount("second", Kills(10));
  AddAccount("top", Kills(50));
  AddAccount("third", Kills(10));
  Save();
  EXPECT_EQ(
      PageOf({}),
      Page("Kills",
           {{"top", "50"}, {"first", "10"}, {"second", "10"}, {"third", "10"}, {"low", "1"}}));
}

// Only fifty places; a record that only ties the fiftieth stays out, and
// one that beats it pushes the fiftieth out.
TEST_F(StatsTest, FiftyPlacesAndATieOnTheFiftieth) {
  std::vector<Row> rows;
  // Added first but ranked 49th: the 48 accounts after it have 1000 down to 953 kills. With late10
  // the fifty places are full, so tie10, equal to the fiftieth, and below must both be missing.
  AddAccount("early10", Kills(10));
  for (int i = 0; i < 48; i++) {
    AddAccount("p" + std::to_string(i), Kills(1000 - i));
    rows.push_back({"p" + std::to_string(i), std::to_string(1000 - i)});
  }
  rows.push_back({"early10", "10"});
  AddAccount("late10", Kills(10));
  rows.push_back({"late10", "10"});
  AddAccount("tie10", Kills(10));
  AddAccount("below", Kills(9));
  Save();
  EXPECT_EQ(PageOf({}), Page("Kills", rows));

  AddAccount("late11", Kills(11));
  Save();
  // Index 48 is place 49, just after the 48 high scores. The new row moves early10 to place 50 and
  // late10 to 51, and pop_back drops the latter.
  rows.insert(rows.begin() + 48, {"late11", "11"});
  rows.pop_back();
  EXPECT_EQ(PageOf({}), Page("Kills", rows));
}

TEST_F(StatsTest, SkipsSuperAndOnlyloadAccounts) {
  // Only the exact name "super" is left out; "Super" and "superb" rank like others. The skipped
  // accounts have more kills than any account that should show, so one let through would stand at
  // the top.
  AddAccount("super", Kills(900));
  AddAccount("Super", Kills(800));
  AddAccount("superb", Kills(700));
  AddAccount("loader", Kills(1000), /*onlyload=*/true);
  AddAccount("plain", Kills(1));
  Save();
  EXPECT_EQ(PageOf({}), Page("Kills", {{"Super", "800"}, {"superb", "700"}, {"plain", "1"}}));
}

// An entry whose account file is gone or unreadable ranks with the
// player defaults under its registry name.
TEST_F(StatsTest, MissingOrBrokenAccountFileRanksWithDefaults) {
  // Some values lie above the defaults and some below, so the default records must come after this
  // one in Kills and before it in Arrows, Bombs and Power. Showing them always last, or as zeros,
  // would fail.
  AddAccount("strong", [](TServerPlayer* p) {
    p->kills = 5, p->darts = 1, p->bombscount = 1, p->onlinesecs = 5, p->alignment = 51;
    p->maxpower = 10, p->power = 2.5;
  });
  TServerAccount* gone = AddAccount("gone");
  TServerAccount* broken = AddAccount("broken");
  Save();
  // The files are damaged only after Save, so the registry still lists both accounts and no later
  // save in this test can restore them.
  ASSERT_EQ(unlink(Path("accounts/acc" + std::to_string(gone->accountfilenumber) + ".txt").c_str()),
            0);
  WriteFile("accounts/acc" + std::to_string(broken->accountfilenumber) + ".txt", "\r\n\x01");
  const std::vector<std::pair<std::string, std::vector<Row>>> cases = {
      {"Kills", {{"strong", "5"}, {"gone", "0"}, {"broken", "0"}}},
      {"Arrows", {{"gone", "5"}, {"broken", "5"}, {"strong", "1"}}},
      {"Bombs", {{"gone", "10"}, {"broken", "10"}, {"strong", "1"}}},
      {"Power", {{"gone", "3  "}, {"broken", "3  "}, {"strong", "2.5"}}},
      {"Maxpower", {{"strong", "10"}, {"gone", "3"}, {"broken", "3"}}},
      {"Onlinetime", {{"strong", "5s"}, {"gone", "0s"}, {"broken", "0s"}}},
      {"Highap", {{"strong", "51"}, {"gone", "50"}, {"broken", "50"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(PageOf({c.first}), Page(c.first, c.second));
  }
}

TEST_F(StatsTest, NicknameOrAccountNameByBuild) {
  AddAccount("hero", [](TServerPlayer* p) {
    p->nickname = "Link (Knights)";
    p->kills = 3;
  });
  // With no nickname set, the ordinary build falls back to the account name, so this row is the
  // same in both builds.
  AddAccount("plain", Kills(2));
  Save();
  EXPECT_EQ(PageOf({}), Page("Kills", {{"Link (Knights)", "3"}, {"plain", "2"}}));
  EXPECT_EQ(PageOf({}, STATS_ACCOUNTNAME_BINARY), Page("Kills", {{"hero", "3"}, {"plain", "2"}}));
}

// Names are text that players choose; on the page they stay text.
TEST_F(StatsTest, NamesAreEscaped) {
  // The ampersand has to be escaped without touching those of the other entities: "<b>" must
  // become "&lt;b&gt;" and not "&amp;lt;b&amp;gt;". The account name holds markup too, since the
  // second build prints that instead.
  AddAccount("a&b<c>", [](TServerPlayer* p) {
    p->nickname = "<b>\"Bold\" & 'brave'</b>";
    p->kills = 3;
  });
  AddAccount("Zo\xc3\xab", Kills(2));  // other bytes pass unchanged
  Save();
  EXPECT_EQ(PageOf({}),
            Page("Kills", {{"&lt;b&gt;&quot;Bold&quot; &amp; &#39;brave&#39;&lt;/b&gt;", "3"},
                           {"Zo\xc3\xab", "2"}}));
  EXPECT_EQ(PageOf({}, STATS_ACCOUNTNAME_BINARY),
            Page("Kills", {{"a&amp;b&lt;c&gt;", "3"}, {"Zo\xc3\xab", "2"}}));
}

// A name stays text on one line of the page whatever bytes it holds.
TEST_F(StatsTest, ControlBytesInNamesAreNumericReferences) {
  AddAccount("tab\tname", [](TServerPlayer* p) {
    // Control bytes become decimal references: line feed is &#10;, carriage return &#13;, and 0x1f
    // and 0x7f are &#31; and &#127;. The space is left alone, and "<end>" gets the usual named
    // entities.
    p->nickname = testhost::J("two\nlines\r\x01\x1f\x7f <end>");
    p->kills = 3;
  });
  // The account file's own name is shown, and a file may hold any byte.
  TServerAccount* other = AddAccount("other");
  TTempAccount record;
  ShapeRecord(&record, "line\nfeed", Kills(2));
  // This replaces the account file of "other" with a record under a different name. The registry
  // entry keeps its name, so the expected row shows which of the two the page uses.
  ASSERT_TRUE(SaveAccount(&record, AccountFilePath(other->accountfilenumber)));
  Save();
  EXPECT_EQ(PageOf({}), Page("Kills", {{"two&#10;lines&#13;&#1;&#31;&#127; &lt;end&gt;", "3"},
                                       {"line&#10;feed", "2"}}));
  EXPECT_EQ(PageOf({}, STATS_ACCOUNTNAME_BINARY),
            Page("Kills", {{"tab&#9;name", "3"}, {"line&#10;feed", "2"}}));
}

// A pending bulk import is ranked with the page but left for the server,
// whose start imports it with its weapon.
TEST_F(StatsTest, BulkImportIsRankedAndLeftForTheServer) {
  TServerAccount* old = AddAccount("old", Kills(1));
  Save();
  std::string weapon;
  // A weapon entry is the packed name, one type byte, the packed image name, and then the script
  // text up to the end of the string.
  PutPackedString(&weapon, "Fire Bow");
  weapon += " ";  // type 0: a GIF image
  PutPackedString(&weapon, "firebow");
  weapon += "//shoots";
  TTempAccount record;
  ShapeRecord(&record, "imported", Kills(7));
  record.weapons->Add(testhost::J(weapon));
  // SaveAccount serves as the encoder: the record is written to a scratch file, read back, and
  // given a newline to make one line of accounts.txt. The scratch file is removed so that it is
  // not left in the server folder.
  ASSERT_TRUE(SaveAccount(&record, testhost::J(Path("scratch.txt"))));
  const std::string bulk = ReadFile("scratch.txt") + "\n";
  WriteFile("accounts.txt", bulk);
  ASSERT_EQ(unlink(Path("scratch.txt").c_str()), 0);

  // Reading the import must have no side effects: the bulk file keeps its bytes, and the account
  // file that a real import would create does not exist yet.
  EXPECT_EQ(PageOf({}), Page("Kills", {{"imported", "7"}, {"old", "1"}}));
  EXPECT_EQ(ReadFile("accounts.txt"), bulk);
  // The import is expected to take the number after the last one in use. It is worked out here
  // because old is deleted below and must not be read after that.
  const int number = old->accountfilenumber + 1;
  const std::string file = "accounts/acc" + std::to_string(number) + ".txt";
  EXPECT_FALSE(Exists(file));

  // The server's start: the account file holds the weapon by name.
  testhost::levelfiles.insert("firebow.gif");
  // The registry in memory is emptied first, so that LoadAccounts starts from the files alone, as
  // a fresh server would.
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  LoadAccounts();
  EXPECT_FALSE(Exists("accounts.txt"));
  TTempAccount* loaded = ParseAccount(testhost::J(ReadFile(file)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(testhost::Bytes(loaded->name), "imported");
  // Only the packed name remains in the account file; the type, image and script of the imported
  // entry are no longer part of it.
  std::string short_entry;
  PutPackedString(&short_entry, "Fire Bow");
  EXPECT_EQ(testhost::Strings(loaded->weapons), std::vector<std::string>{short_entry});
  delete loaded;
  // The page is the same as before the import, though the record now comes from its own account
  // file. A record counted twice would show here as an extra row.
  EXPECT_EQ(PageOf({}), Page("Kills", {{"imported", "7"}, {"old", "1"}}));
}

// The committed example server shows every feature off under Kills.
TEST_F(StatsTest, ExampleServerPage) {
  std::string root = __FILE__;
  // Each pass cuts one part off the path, from tests/stats/page_test.cpp through tests/stats and
  // tests to the root of the source tree.
  for (int i = 0; i < 3; i++) root = root.substr(0, root.rfind('/'));
  // The trailing "/." copies what is in the example folder into the server folder, rather than the
  // folder itself as a subfolder. The quotes keep paths with spaces whole.
  const std::string cmd = "cp -R '" + root + "/examples/server/.' '" + testhost::appdir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string page = PageOf({});
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("<tr>"), 51u);  // header and fifty places of 58 ranked accounts
  EXPECT_EQ(count(">50. <td><td align=left>ghost<td align=right><font color=black><b>0</tr>"), 1u);
  EXPECT_EQ(count(">Super Fan<"), 1u);
  // The names that must be absent are searched for without markup around them, so they would be
  // found anywhere on the page. Those expected above and below include the tag brackets, which
  // ties the match to a whole cell.
  EXPECT_EQ(count("The Admin"), 0u);      // "super"
  EXPECT_EQ(count("Archived Hero"), 0u);  // onlyload
  EXPECT_EQ(count(">Salt &amp; Pepper<"), 1u);
  // Equal kills keep registry order.
  EXPECT_EQ(count("<b>14. <td><td align=left>edrik<td align=right><font color=black><b>777</tr>\n"
                  "<tr><td align=right><font color=red><b>15. <td><td align=left>kestra<td "
                  "align=right><font color=black><b>777</tr>\n"),
            1u);
}

}  // namespace
