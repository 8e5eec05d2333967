/*
 * Tests how a player's properties are packed into a byte list and read back. An entry is a byte of
 * index + 32 followed by its value: SetProperties reads a whole list into a player, while
 * GetProperty gives the value bytes alone, so a test that builds a list adds the index byte
 * itself. Tables pin single entries in both directions; then seeded random players are encoded,
 * decoded and compared, and SetNumbers is held to the results of SetProperties. The last tests
 * cover the one-byte id and what deleting a player does to the lists of ServerFrame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "stats/player.h"
#include "tests/support/testseed.h"
#include "tests/testhost/testhost.h"

using accountstore::internal::NumbersOf;
using accountstore::internal::PlayerNumbers;
using accountstore::internal::PropertyDifferences;
using accountstore::internal::SetNumbers;
using testhost::Bytes;
using testhost::J;

namespace {

// Takes an int so that bytes above 127 can be written as plain numbers, whether or not char is
// signed.
std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// These defaults are also the baseline of the tables below, which compare with a default player
// plus a few changes. The power cases, for one, rely on maxpower and power both starting at 3.
TEST(PlayerProperties, ConstructorDefaults) {
  TSocket* socket = reinterpret_cast<TSocket*>(0x10);  // never dereferenced
  TServerPlayer p(socket, 7);
  EXPECT_EQ(p.adminlevel, 0);
  EXPECT_EQ(p.account, nullptr);
  EXPECT_EQ(Bytes(p.accountname), "");
  EXPECT_EQ(Bytes(p.nickname), "");
  EXPECT_EQ(p.maxpower, 3);
  EXPECT_EQ(p.power, 3.0);
  EXPECT_EQ(p.rubins, 0);
  EXPECT_EQ(p.darts, 5);
  EXPECT_EQ(p.bombscount, 10);
  EXPECT_EQ(p.glovepower, 1);
  EXPECT_EQ(p.bombpower, 1);
  EXPECT_EQ(p.swordpower, 1);
  EXPECT_EQ(Bytes(p.swordgif), "sword1.gif");
  EXPECT_EQ(p.shieldpower, 1);
  EXPECT_EQ(Bytes(p.shieldgif), "shield1.gif");
  EXPECT_EQ(Bytes(p.shootgif), "!");
  EXPECT_EQ(Bytes(p.headgif), "head0.gif");
  EXPECT_EQ(Bytes(p.curchat), "");
  EXPECT_EQ(std::vector<int>(p.colors, p.colors + 5), (std::vector<int>{2, 0, 10, 4, 18}));
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.x, 30.5);
  EXPECT_EQ(p.y, 30.0);
  EXPECT_EQ(p.spritenum, 2);
  EXPECT_EQ(p.status, 16);
  EXPECT_EQ(p.carrysprite, -1);
  EXPECT_EQ(Bytes(p.levelname), "onlinestartlocal.quorl");
  EXPECT_EQ(Bytes(p.horsegif), "");
  EXPECT_EQ(p.horsebushes, 0);
  EXPECT_FALSE(p.showeffect);
  EXPECT_EQ(p.effectcolor, 0);
  EXPECT_EQ(p.pkcounter, -1);
  EXPECT_EQ(p.magicpoints, 0);
  EXPECT_EQ(p.kills, 0);
  EXPECT_EQ(p.deaths, 0);
  EXPECT_EQ(p.onlinesecs, 0);
  EXPECT_EQ(p.alignment, 50);
  EXPECT_EQ(p.carrynpc, 0);
  EXPECT_EQ(Bytes(p.apcounter), "  ");
  EXPECT_EQ(Bytes(p.lastip), "     ");
  EXPECT_EQ(p.udpport, 0);
  ASSERT_NE(p.actionflags, nullptr);
  ASSERT_NE(p.openedchests, nullptr);
  ASSERT_NE(p.myweapons, nullptr);
  // The ASSERTs above end the test on a null list before its count is read here.
  EXPECT_EQ(p.actionflags->count + p.openedchests->count + p.myweapons->count, 0);
  EXPECT_EQ(p.socket, socket);
}

struct DecodeCase {
  const char* name;
  std::string list;
  // Applied to a default player, it must give exactly the decoded player.
  std::function<void(TServerPlayer*)> expect;
};

// A value byte holds value + 32, so !% is index 1 (33 - 32) with value 5 (37 - 32) and sets
// maxpower to 5. Several cases end in !% as a probe: it is read as an entry only if the one before
// it consumed exactly its own bytes. Cases that stop decoding put !9 after the stop, which would
// raise maxpower to 20 if it were still read.
TEST(PlayerProperties, DecodesEachIndexAndStopsWhereItMust) {
  // Four digits in base 64, highest first, with the weights 262144, 4096, 64 and 1.
  const std::string colour = Byte(32 + 1) + Byte(32 + 2) + Byte(32 + 3) + Byte(32 + 63);
  const std::vector<DecodeCase> cases = {
      {"empty list", "", [](TServerPlayer*) {}},
      {"one byte", "!", [](TServerPlayer*) {}},
      {"one byte after an entry", "!%!", [](TServerPlayer* p) { p->maxpower = 5; }},
      {"maxpower capped at 20", "!9", [](TServerPlayer* p) { p->maxpower = 20; }},
      {"power lowered to maxpower", "\"'", [](TServerPlayer*) {}},
      {"power in half units", "!*\"'",
       [](TServerPlayer* p) {
         // The apostrophe is 39 - 32 = 7 half units, so 3.5. maxpower has to be raised first, or
         // the default of 3 would pull the power down to 3.
         p->maxpower = 10;
         p->power = 3.5;
       }},
      // Status bit 0x20 with a positive power keeps the power, but the
      // maxpower limit still applies and the byte is still consumed.
      {"power kept under status 0x20", "2@\"$!%",
       [](TServerPlayer* p) {
         // The $ would mean power 2; the expected player keeps the default 3.
         p->status = 32;
         p->maxpower = 5;
       }},
      {"kept power still lowered to maxpower", "2@!\"\"'",
       [](TServerPlayer* p) {
         // The 3.5 of the power entry is dropped, and the default 3 that stays is above maxpower
         // 2, so it ends as 2.
         p->status = 32;
         p->maxpower = 2;
         p->power = 2;
       }},
      {"power read under status 0x20 when not positive", "\" 2@\"$",
       [](TServerPlayer* p) {
         // The first entry brings power to 0 before the status bit is set, so the later $ does
         // count: 4 half units, power 2.
         p->status = 32;
         p->power = 2;
       }},
      {"rubins", "# '" + Byte(136), [](TServerPlayer* p) { p->rubins = 1000; }},
      {"rubins three-byte maximum", "#" + Byte(159) + Byte(159) + Byte(159),
       [](TServerPlayer* p) { p->rubins = 2097151; }},
      {"darts, bombs capped at 99", "$" + Byte(200) + "%" + Byte(131) + "&" + Byte(250) + "'\x10",
       [](TServerPlayer* p) {
         // 200 - 32 = 168 is capped, while 131 gives exactly 99. Glove and bomb power have no such
         // cap, and a byte below 32 gives a negative value: 16 - 32 = -16.
         p->darts = 99;
         p->bombscount = 99;
         p->glovepower = 218;
         p->bombpower = -16;
       }},
      {"sword short numbered", "(\"",
       [](TServerPlayer* p) {
         p->swordpower = 2;
         p->swordgif = "sword2.gif";
       }},
      {"sword short without image", "('",
       [](TServerPlayer* p) {
         // In the short form only powers 1 to 4 name an image of their own.
         p->swordpower = 7;
         p->swordgif = "";
       }},
      {"sword long consumes 9 value bytes", "(A'Big.PNG!%",
       [](TServerPlayer* p) {
         // Values up to 9 are the short form; from 10 up the value is power + 30. A is 65 - 32 =
         // 33, so power 3, then the apostrophe gives a length of 7 for Big.PNG, whose extension is
         // replaced by .gif.
         p->swordpower = 3;
         p->swordgif = "big.gif";
         p->maxpower = 5;
       }},
      {"shield long with no image", ")- !%",
       [](TServerPlayer* p) {
         // The shield's long form adds 10 where the sword's adds 30: the - is 13, so power 3.
         // Length 0 leaves the image empty instead of choosing shield3.gif.
         p->shieldpower = 3;
         p->shieldgif = "";
         p->maxpower = 5;
       }},
      {"shield short numbered", ")#",
       [](TServerPlayer* p) {
         p->shieldpower = 3;
         p->shieldgif = "shield3.gif";
       }},
      {"shield short 4 has no image", ")$",
       [](TServerPlayer* p) {
         // Numbered shields end at 3, numbered swords at 4.
         p->shieldpower = 4;
         p->shieldgif = "";
       }},
      {"shoot one byte", "*)", [](TServerPlayer* p) { p->shootgif = ")"; }},
      {"shoot keeps its length byte", "*,ab!%",
       [](TServerPlayer* p) {
         // From 42 up, the first byte tells how many follow: the comma is 44, so two. It stays
         // part of the stored text, which makes shootgif three bytes long.
         p->shootgif = ",ab";
         p->maxpower = 5;
       }},
      {"head numbered", "+-", [](TServerPlayer* p) { p->headgif = "head13.gif"; }},
      {"head negative", "+\x10", [](TServerPlayer* p) { p->headgif = "head0.gif"; }},
      {"head long", "+" + Byte(137) + "girl1!%",
       [](TServerPlayer* p) {
         // A value of 100 or more is 100 + length: 137 - 32 = 105, so five name bytes follow, and
         // .gif is added.
         p->headgif = "girl1.gif";
         p->maxpower = 5;
       }},
      {"texts", " #Bob,\"hi4$abcd",
       [](TServerPlayer* p) {
         p->nickname = "Bob";
         p->curchat = "hi";
         p->levelname = "abcd";
       }},
      {"colors", "-!\"#$%",
       [](TServerPlayer* p) {
         for (int k = 0; k < 5; k++) p->colors[k] = k + 1;
       }},
      {"x, y in half units", "/a0 ",
       [](TServerPlayer* p) {
         // The a is 97 - 32 = 65 half units.
         p->x = 32.5;
         p->y = 0;
       }},
      {"sprite, status, carry", "1%2" + Byte(255) + "3\x1e",
       [](TServerPlayer* p) {
         p->spritenum = 5;
         p->status = 223;
         p->carrysprite = -2;
       }},
      {"horse image", "5)Horse.PNG6'",
       [](TServerPlayer* p) {
         p->horsegif = "horse.gif";
         p->horsebushes = 7;
       }},
      {"horse image empty", "5 ", [](TServerPlayer* p) { p->horsegif = ""; }},
      {"effect off takes one value byte", "7 !%", [](TServerPlayer* p) { p->maxpower = 5; }},
      {"effect on takes five value bytes", "7!" + colour + "!%",
       [](TServerPlayer* p) {
         p->showeffect = true;
         p->effectcolor = 262144 + 2 * 4096 + 3 * 64 + 63;
         p->maxpower = 5;
       }},
      {"kept values", "8!  9ab>12345?  !",
       [](TServerPlayer* p) {
         // Indexes 25 and 30 take raw bytes, two and five of them, with neither a length byte nor
         // the offset of 32.
         p->carrynpc = 16384;
         p->apcounter = "ab";
         p->lastip = "12345";
         p->udpport = 1;
       }},
      {"magic capped at 100", ":" + Byte(200), [](TServerPlayer* p) { p->magicpoints = 100; }},
      {"kills, deaths, online", ";  #<!  =" + Byte(159) + Byte(159) + Byte(159),
       [](TServerPlayer* p) {
         // Three-byte values are base 128, highest digit first: ! and two spaces are 1 * 16384,
         // and three bytes of 159 are 127 each, the maximum of 2097151.
         p->kills = 3;
         p->deaths = 16384;
         p->onlinesecs = 2097151;
       }},
      {"alignment capped at 100", "@" + Byte(152), [](TServerPlayer* p) { p->alignment = 100; }},
      {"alignment raised to 0", "@" + Byte(20), [](TServerPlayer* p) { p->alignment = 0; }},
      {"index 14 ends decoding", ".!9", [](TServerPlayer*) {}},
      {"index 14 after an entry", "!%.!9", [](TServerPlayer* p) { p->maxpower = 5; }},
      {"index 33 ends decoding", "A!9", [](TServerPlayer*) {}},
      {"negative index ends decoding", "\x1f!9", [](TServerPlayer*) {}},
      {"negative text length ends decoding", "!% \x10!9",
       [](TServerPlayer* p) { p->maxpower = 5; }},
      {"negative sword length ends decoding", "(A\x10!9", [](TServerPlayer*) {}},
      // Past the end a value byte reads as 0, packed -32.
      {"three-byte value cut after one byte", ";!",
       [](TServerPlayer* p) { p->kills = 16384 - 4096 - 32; }},
      {"colors cut short", "-!\"",
       [](TServerPlayer* p) {
         // Two colors are present; each of the others reads 0 and becomes 0 - 32.
         p->colors[0] = 1;
         p->colors[1] = 2;
         p->colors[2] = p->colors[3] = p->colors[4] = -32;
       }},
      {"text cut short", " %ab", [](TServerPlayer* p) { p->nickname = "ab"; }},
      {"long sword image cut short", "(A%Ab",
       [](TServerPlayer* p) {
         // The % promises five bytes, and the two that exist are used. In the next case the length
         // byte itself is missing, reads as -32 and so ends decoding with the sword unchanged.
         p->swordpower = 3;
         p->swordgif = "ab.gif";
       }},
      {"sword length past the end", "(A", [](TServerPlayer*) {}},
      {"effect colour cut short", "7!!",
       [](TServerPlayer* p) {
         // Just the highest digit is present; the three missing ones are -32 each, times their
         // weights.
         p->showeffect = true;
         p->effectcolor = 262144 - 32 * 4096 - 32 * 64 - 32;
       }},
      {"raw bytes cut short", "9a",
       [](TServerPlayer* p) { p->apcounter = J(std::string("a\0", 2)); }},
  };
  // Comparing whole players also catches a field that an entry should have left alone.
  for (const DecodeCase& c : cases) {
    TServerPlayer decoded;
    decoded.SetProperties(J(c.list));
    TServerPlayer expected;
    c.expect(&expected);
    EXPECT_EQ(PropertyDifferences(decoded, expected), "") << c.name;
  }
}

// Whatever the bytes, decoding ends and the stored limits hold.
TEST(PlayerProperties, RandomBytesDecodeWithinLimits) {
  const testsupport::TestSeed seed(1234);
  std::mt19937 rng(seed.value());
  for (int round = 0; round < 3000; round++) {
    std::string list;
    const int n = static_cast<int>(rng() % 48);
    // Even positions are drawn from 32 to 65, the bytes of index 0 to 33, so a list that is not
    // empty starts with a plausible index and can also meet 14 and 33, which end decoding. Odd
    // positions take any byte.
    for (int i = 0; i < n; i++)
      list += Byte(i % 2 == 0 ? 32 + static_cast<int>(rng() % 34) : static_cast<int>(rng() % 256));
    TServerPlayer p;
    p.SetProperties(J(list));
    ASSERT_LE(p.maxpower, 20) << round;
    ASSERT_LE(p.darts, 99) << round;
    ASSERT_LE(p.bombscount, 99) << round;
    ASSERT_LE(p.magicpoints, 100) << round;
    ASSERT_GE(p.alignment, 0) << round;
    ASSERT_LE(p.alignment, 100) << round;
    // Follows from two rules together: maxpower is capped at 20, and power is lowered to maxpower.
    ASSERT_LE(p.power, 20) << round;
  }
}

// The expected bytes are the value alone, without an index byte; an index out of range gives an
// empty text.
struct EncodeCase {
  const char* name;
  int index;
  std::function<void(TServerPlayer*)> setup;
  std::string bytes;
};

TEST(PlayerProperties, EncodesShortFormsAndClamps) {
  const std::vector<EncodeCase> cases = {
      {"below range", -1, [](TServerPlayer*) {}, ""},
      {"above range", PROPERTY_COUNT, [](TServerPlayer*) {}, ""},
      {"coded id", PROP_ID, [](TServerPlayer* p) { p->id = 300; }, Byte(76)},
      {"power in half units", PROP_POWER, [](TServerPlayer* p) { p->power = 2.5; }, "%"},
      {"numbered sword", PROP_SWORD,
       [](TServerPlayer* p) {
         // Power and image agree, so a single byte carries both: 2 + 32 is the double quote.
         p->swordpower = 2;
         p->swordgif = "sword2.gif";
       },
       "\""},
      {"strong sword with a numbered image", PROP_SWORD,
       [](TServerPlayer* p) { p->swordpower = 12; }, "J&sword1"},
      {"weak sword with its own image", PROP_SWORD,
       [](TServerPlayer* p) {
         // The image is not sword2.gif, so even a small power needs the long form: 2 + 30 + 32 is
         // @, then length 3 and the name without .gif.
         p->swordpower = 2;
         p->swordgif = "big.gif";
       },
       "@#big"},
      {"shield without image", PROP_SHIELD,
       [](TServerPlayer* p) {
         // A short 3 would decode as shield3.gif, so an empty image has to use the long form: 3 +
         // 10 + 32 is -, then length 0.
         p->shieldpower = 3;
         p->shieldgif = "";
       },
       "-" + Byte(32)},
      {"numbered head", PROP_HEADGIF, [](TServerPlayer* p) { p->headgif = "head13.gif"; }, "-"},
      {"head with a leading zero", PROP_HEADGIF,
       [](TServerPlayer* p) { p->headgif = "head07.gif"; }, Byte(138) + "head07"},
      {"effect off", PROP_EFFECTCOLOR, [](TServerPlayer* p) { p->effectcolor = 99; }, " "},
      {"effect on", PROP_EFFECTCOLOR,
       [](TServerPlayer* p) {
         // A 1 for on, then the base 64 digits 1, 0, 0 and 63. The off form is a single 0 and
         // drops the colour.
         p->showeffect = true;
         p->effectcolor = 262144 + 63;
       },
       "!!  _"},
      {"effect colour clamped", PROP_EFFECTCOLOR,
       [](TServerPlayer* p) {
         // 16777216 is one more than four base 64 digits can hold, so all four become 63, written
         // as _.
         p->showeffect = true;
         p->effectcolor = 1 << 24;
       },
       "!____"},
      {"sword power below the short range", PROP_SWORD,
       [](TServerPlayer* p) {
         // Long values start at 10, because lower ones are read as the short form. The lowest long
         // power is thus 10 - 30 = -20, and -40 is written as that.
         p->swordpower = -40;
         p->swordgif = "";
       },
       "* "},
      {"shield power above the long range", PROP_SHIELD,
       [](TServerPlayer* p) {
         // 223 is the largest packed value, so the power goes out as 223 - 10 = 213 and the image
         // still follows.
         p->shieldpower = 500;
         p->shieldgif = "x.gif";
       },
       Byte(255) + "!x"},
      {"head numbered past 99", PROP_HEADGIF, [](TServerPlayer* p) { p->headgif = "head100.gif"; },
       Byte(139) + "head100"},
      {"head name cut to 123 bytes", PROP_HEADGIF,
       [](TServerPlayer* p) { p->headgif = J(std::string(200, 'h') + ".gif"); },
       Byte(255) + std::string(123, 'h')},
      {"half units round to nearest", PROP_X, [](TServerPlayer* p) { p->x = 10.3; }, "5"},
      {"shoot image without bytes", PROP_SHOOTGIF, [](TServerPlayer* p) { p->shootgif = ""; }, "*"},
      // The first byte would promise 55 more; the rest is kept with a true length.
      {"shoot image with a wrong length byte", PROP_SHOOTGIF,
       [](TServerPlayer* p) { p->shootgif = "ab"; }, "+b"},
      {"shoot image with its length byte", PROP_SHOOTGIF,
       [](TServerPlayer* p) { p->shootgif = ",xy"; }, ",xy"},
      {"horse image that reduces to nothing", PROP_HORSEGIF,
       [](TServerPlayer* p) { p->horsegif = ".gif"; }, "!."},
      {"horse image lower-cased, path dropped", PROP_HORSEGIF,
       [](TServerPlayer* p) { p->horsegif = "Horses/Big.Horse.gif"; }, "#big"},
      {"one byte clamped high", PROP_ALIGNMENT, [](TServerPlayer* p) { p->alignment = 1000; },
       Byte(255)},
      {"one byte clamped low", PROP_DARTS, [](TServerPlayer* p) { p->darts = -1000; }, Byte(0)},
      {"three bytes clamped", PROP_KILLS, [](TServerPlayer* p) { p->kills = 5000000; },
       Byte(159) + Byte(159) + Byte(159)},
      {"three bytes never negative", PROP_DEATHS, [](TServerPlayer* p) { p->deaths = -5; }, "   "},
      {"raw bytes padded", PROP_LASTIP, [](TServerPlayer* p) { p->lastip = "ab"; }, "ab   "},
      {"text cut to 223 bytes", PROP_NICKNAME,
       [](TServerPlayer* p) { p->nickname = J(std::string(224, 'n')); },
       Byte(255) + std::string(223, 'n')},
  };
  // Each case starts from a new player, so fields its setup leaves alone have their defaults: the
  // sword of power 12 gets its sword1 that way.
  for (const EncodeCase& c : cases) {
    TServerPlayer p;
    c.setup(&p);
    EXPECT_EQ(Bytes(p.GetProperty(c.index)), c.bytes) << c.name;
  }
}

// Random names that the image rules give back unchanged.
std::string ImageStem(std::mt19937& rng, int maxlen) {
  // No capitals, dots or slashes: the image rules would lower-case the name, cut it at the dot or
  // drop the folder, and the result would differ from the original.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string s;
  // At least one character, as an empty stem would leave a bare .gif, a name that reduces to
  // nothing.
  const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxlen));
  // The - 1 keeps the array's terminating NUL from being drawn.
  for (int i = 0; i < n; i++) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// Gives 0 to maxlen bytes of any value, NUL included. That suits texts sent with a length, where
// no byte needs escaping.
std::string RandomBytes(std::mt19937& rng, int maxlen) {
  std::string s;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(maxlen + 1));
  for (int i = 0; i < n; i++) s += Byte(static_cast<int>(rng() % 256));
  return s;
}

// Draws each field from the range that survives encoding and decoding unchanged; a wider range
// would be clamped and break the round trip. One packed byte holds -32 to 223, three bytes hold 0
// to 2097151. The player must be newly constructed, since some branches leave a field at its
// default.
void Randomize(std::mt19937& rng, TServerPlayer* p) {
  // Both ends are included, and high must not be below low: one below would make the divisor 0.
  auto in = [&rng](int low, int high) {
    return low + static_cast<int>(rng() % static_cast<unsigned>(high - low + 1));
  };
  p->nickname = J(RandomBytes(rng, 223));
  p->maxpower = in(0, 20);
  // The upper end is maxpower counted in half units, because the decoder lowers anything above it.
  // maxpower must therefore be drawn first.
  p->power = in(-32, 2 * p->maxpower) / 2.0;
  p->rubins = in(0, 2097151);
  p->darts = in(-32, 99);
  p->bombscount = in(-32, 99);
  p->glovepower = in(-32, 223);
  p->bombpower = in(-32, 223);
  switch (in(0, 3)) {
    case 0:
      // The one-byte form: powers 1 to 4 need their numbered image and the others none, since that
      // is what the decoder derives from the power alone.
      p->swordpower = in(-32, 9);
      p->swordgif = p->swordpower >= 1 && p->swordpower <= 4
                        ? J("sword" + std::to_string(p->swordpower) + ".gif")
                        : JString();
      break;
    case 1:
      p->swordpower = in(10, 193);  // the default image, long form
      break;
    case 2:
      // With 30 added, this fills the long form's whole range, 10 to 223.
      p->swordpower = in(-20, 193);
      p->swordgif = J(ImageStem(rng, 40) + ".gif");
      break;
    default:
      p->swordpower = in(-20, 193);
      p->swordgif = "";
  }
  if (in(0, 1) == 0) {
    p->shieldpower = in(-32, 9);
    p->shieldgif = p->shieldpower >= 1 && p->shieldpower <= 3
                       ? J("shield" + std::to_string(p->shieldpower) + ".gif")
                       : JString();
  } else {
    // With 10 added, this too fills the long range, 10 to 223.
    p->shieldpower = in(0, 213);
    p->shieldgif = in(0, 3) == 0 ? JString() : J(ImageStem(rng, 40) + ".gif");
  }
  if (in(0, 1) == 0) {
    p->shootgif = J(Byte(in(0, 41)));
  } else {
    // The text must have exactly first - 42 more bytes, as the encoder rewrites a length byte that
    // is wrong.
    const int first = in(42, 255);
    std::string rest;
    for (int i = 0; i < first - 42; i++) rest += Byte(in(0, 255));
    p->shootgif = J(Byte(first) + rest);
  }
  // Numbers up to 99 have no leading zero here, the form the decoder rebuilds. Other head names
  // may hold any byte, unlike the stems above, and 123 is the longest that fits: 100 + 123 = 223.
  p->headgif = in(0, 1) == 0 ? J("head" + std::to_string(in(0, 99)) + ".gif")
                             : J(RandomBytes(rng, 123) + ".gif");
  p->curchat = J(RandomBytes(rng, 223));
  for (int k = 0; k < 5; k++) p->colors[k] = in(-32, 223);
  p->x = in(-32, 223) / 2.0;
  p->y = in(-32, 223) / 2.0;
  p->spritenum = in(-32, 223);
  p->status = in(-32, 223);
  p->carrysprite = in(-32, 223);
  p->levelname = J(RandomBytes(rng, 223));
  p->horsegif = in(0, 2) == 0 ? JString() : J(ImageStem(rng, 60) + ".gif");
  p->horsebushes = in(-32, 223);
  p->showeffect = in(0, 1) == 1;
  // The off form carries no colour, so one set here would come back as the default 0.
  if (p->showeffect) p->effectcolor = in(0, 16777215);
  p->carrynpc = in(0, 2097151);
  p->apcounter = J(Byte(in(0, 255)) + Byte(in(0, 255)));
  // Five bytes exactly, because a shorter text is padded with spaces and would not compare equal.
  std::string ip;
  for (int i = 0; i < 5; i++) ip += Byte(in(0, 255));
  p->lastip = J(ip);
  p->magicpoints = in(-32, 100);
  p->kills = in(0, 2097151);
  p->deaths = in(0, 2097151);
  p->onlinesecs = in(0, 2097151);
  p->udpport = in(0, 2097151);
  p->alignment = in(0, 100);
}

TEST(PlayerProperties, EncodedPlayersDecodeBackEqual) {
  const testsupport::TestSeed seed(20240601);
  std::mt19937 rng(seed.value());
  for (int round = 0; round < 3000; round++) {
    TServerPlayer original;
    Randomize(rng, &original);
    std::string list;
    // Ascending order matters: maxpower (1) comes before power (2), which would otherwise be
    // lowered to the default 3, and status (18) comes after it, so its bit 0x20 cannot make the
    // decoder keep the old power.
    for (int index = 0; index < PROPERTY_COUNT; index++) {
      // An id entry ends decoding, so everything after it would be lost.
      if (index == PROP_ID) continue;
      list += Byte(index + 32) + Bytes(original.GetProperty(index));
    }
    TServerPlayer decoded;
    decoded.SetProperties(J(list));
    ASSERT_EQ(PropertyDifferences(decoded, original), "") << "round " << round;
  }
}

// The numbers that SetNumbers makes of a list are exactly those of the
// player SetProperties makes of it, from any player: encoded players in
// any order of their entries and cut anywhere, and random bytes.
TEST(PlayerProperties, NumbersDecodeAsThePlayerDoes) {
  const testsupport::TestSeed seed(777);
  std::mt19937 rng(seed.value());
  // A failed ASSERT leaves this lambda, not the test, so later rounds still run; the message
  // therefore names the round.
  auto expect_same = [](TServerPlayer* start, const std::string& list, int round) {
    // The numbers must be taken before SetProperties runs, as that changes the same player in
    // place.
    PlayerNumbers numbers = NumbersOf(*start);
    SetNumbers(list, &numbers);
    start->SetProperties(J(list));
    const PlayerNumbers decoded = NumbersOf(*start);
    for (int index = 0; index < PROPERTY_COUNT; index++) {
      ASSERT_EQ(numbers.value[index], decoded.value[index])
          << "index " << index << ", round " << round;
    }
  };
  for (int round = 0; round < 3000; round++) {
    TServerPlayer original;
    Randomize(rng, &original);
    // Power kept under the status bit, or not, and below maxpower or not.
    original.status = static_cast<int>(rng() % 2) * STATUS_KEEPS_POWER;
    std::vector<int> order;
    for (int index = 0; index < PROPERTY_COUNT; index++) {
      if (index != PROP_ID) order.push_back(index);
    }
    // Puts power before or after maxpower and status, the entries whose order changes the result.
    std::shuffle(order.begin(), order.end(), rng);
    std::string list;
    for (const int index : order) list += Byte(index + 32) + Bytes(original.GetProperty(index));
    // The + 1 lets the whole list survive and avoids a division by zero on an empty one.
    list.resize(rng() % (list.size() + 1));
    // A second random player as the start shows that entries missing from the cut list leave the
    // old values in both decoders alike.
    TServerPlayer start;
    Randomize(rng, &start);
    // With the same status on both sides, the rule for keeping power holds or not from the first
    // entry on, wherever the status entry landed.
    start.status = original.status;
    expect_same(&start, list, round);

    std::string bytes;
    const int n = static_cast<int>(rng() % 64);
    // Every third byte is 30 to 65, index -2 to 33, so negative indexes are met as well.
    for (int i = 0; i < n; i++)
      bytes += Byte(i % 3 == 0 ? 30 + static_cast<int>(rng() % 36) : static_cast<int>(rng() % 256));
    TServerPlayer fresh;
    expect_same(&fresh, bytes, round);
  }
}

// The coded id is the low eight bits of id + 32: 300 + 32 = 332 gives 76, and -33 + 32 = -1 gives
// 255.
TEST(PlayerProperties, CodedIdWrapsAt256) {
  const std::vector<std::pair<int, int>> cases = {{0, 32},   {1, 33},  {223, 255}, {224, 0},
                                                  {300, 76}, {-1, 31}, {-33, 255}};
  for (const auto& c : cases) {
    TServerPlayer p(nullptr, c.first);
    EXPECT_EQ(Bytes(p.GetCodedID()), Byte(c.second)) << c.first;
  }
}

using PlayerLifetime = StoreTest;

// Deleting a player must also remove it from the game's lists, or they would keep a dangling
// pointer.
TEST_F(PlayerLifetime, DestroyingAPlayerTakesItOutOfTheGame) {
  auto* online = new TServerPlayer;
  auto* control = new TServerPlayer;
  auto* other = new TServerPlayer;
  ServerFrame->players->Add(online);
  ServerFrame->players->Add(other);
  ServerFrame->remotecontrols->Add(control);
  // This player is in both lists, so deleting it has to clean each of them.
  ServerFrame->remotecontrols->Add(online);
  delete online;
  // Only the other entries are left; the deleted pointer is not looked at.
  ASSERT_EQ(ServerFrame->players->count, 1);
  EXPECT_EQ((*ServerFrame->players)[0], other);
  // An ASSERT, because the next line reads entry 0.
  ASSERT_EQ(ServerFrame->remotecontrols->count, 1);
  EXPECT_EQ((*ServerFrame->remotecontrols)[0], control);
  // This one was never in players, whose remaining entry must stay.
  delete control;
  EXPECT_EQ(ServerFrame->remotecontrols->count, 0);
  EXPECT_EQ((*ServerFrame->players)[0], other);
  // A detached player needs no frame at all.
  TServerFrame* frame = ServerFrame;
  // The destructor now runs with no lists to search and must cope with the null frame.
  ServerFrame = nullptr;
  delete new TServerPlayer;
  // Put back so that the global does not stay null after this test.
  ServerFrame = frame;
}

}  // namespace
