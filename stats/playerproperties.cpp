// The player property list: decoding (SetProperties) and encoding
// (GetProperty), one table row per property index. Every host of this
// repository links this file.
//
// Values that cannot come back exactly from a list, whatever the encoder
// does, because the decoder never produces them:
// - numbers outside what their bytes hold (one byte -32..223, three bytes
//   0..2097151, colour 0..16777215) are clamped; power, x and y keep half
//   units only, and power reads back at most maxpower;
// - texts keep at most 223 bytes (headgif 123 before ".gif");
// - a sword, shield or horse image reads back lower-cased, without its
//   path, cut before its first "." and given ".gif"; a sword power above 9
//   (or an image other than the numbered one) takes the long form, which
//   carries sword powers -20..193 and shield powers 0..213 only;
// - headgif must end in ".gif";
// - shootgif must be one byte below '*' or start with its own length byte;
// - effectcolor only reads back while showeffect is set.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "accountstore/coding.h"
#include "accountstore/propertylist.h"
#include "host.h"
#include "stats/player.h"

using accountstore::internal::PlayerNumbers;

namespace {

// A value byte that lies past the end of the list reads as the byte 0.
int ListByte(ByteCursor* in) {
  int b;
  return GetByte(in, &b) ? b : 0;
}

int ListPacked1(ByteCursor* in) { return ListByte(in) - 32; }

int ListPacked3(ByteCursor* in) {
  const int high = ListPacked1(in);
  const int middle = ListPacked1(in);
  return high * 16384 + middle * 128 + ListPacked1(in);
}

// Six bits per byte, most significant first.
int ListColour(ByteCursor* in) {
  int colour = 0;
  for (int k = 0; k < 4; k++) colour = colour * 64 + ListPacked1(in);
  return colour;
}

JString ListRaw(ByteCursor* in, int n) {
  std::string bytes(GetBytesUpTo(in, static_cast<size_t>(n)));
  bytes.resize(static_cast<size_t>(n), '\0');
  return ToJString(bytes);
}

// Up to n bytes, as many as the list holds.
JString ListUpTo(ByteCursor* in, int n) {
  return ToJString(GetBytesUpTo(in, n > 0 ? static_cast<size_t>(n) : 0));
}

int Clamp(int value, int low, int high) {
  return value < low ? low : (value > high ? high : value);
}

// An image name as the long forms store it; a zero length means none.
JString ImageName(int length, const JString& bytes) {
  return length > 0 ? RemoveExtension(bytes) + ".gif" : JString();
}

// Built once and copied once: every player decodes two or three of these.
JString NumberedName(const char* stem, int number) {
  return ToJString(stem + std::to_string(number) + ".gif");
}

JString ShortSwordName(int w) { return w >= 1 && w <= 4 ? NumberedName("sword", w) : JString(); }

JString ShortShieldName(int w) { return w >= 1 && w <= 3 ? NumberedName("shield", w) : JString(); }

bool EndsWithGif(const JString& name) {
  const int n = name.length();
  return n >= 4 && memcmp(name.text() + n - 4, ".gif", 4) == 0;
}

// v when gif is exactly "head" v ".gif" for some v in 0..99, else -1.
int ShortHeadNumber(const JString& gif) {
  const int digits = gif.length() - 8;
  if (digits < 1 || digits > 2 || !EndsWithGif(gif) || memcmp(gif.text(), "head", 4) != 0) {
    return -1;
  }
  int v = 0;
  for (int k = 0; k < digits; k++) {
    const char c = gif.charAt(4 + k);
    if (c < '0' || c > '9' || (k == 0 && digits == 2 && c == '0')) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

void PutPacked1Clamped(std::string* out, int value) { PutPacked1(out, Clamp(value, -32, 223)); }

void PutPacked3Clamped(std::string* out, int value) { PutPacked3(out, Clamp(value, 0, 2097151)); }

void PutHalfUnits(std::string* out, double value) {
  double twice = value * 2;
  if (!(twice > -32)) twice = -32;  // also NaN
  if (twice > 223) twice = 223;
  PutPacked1(out, static_cast<int>(std::lround(twice)));
}

// Six bits per byte, most significant first, each plus 32.
void PutColour(std::string* out, int colour) {
  const int c = Clamp(colour, 0, 16777215);
  for (int shift = 18; shift >= 0; shift -= 6) {
    out->push_back(static_cast<char>(((c >> shift) & 63) + 32));
  }
}

void PutText(std::string* out, const JString& text, int limit) {
  PutPackedString(out, text.length() > limit ? text.subJString(0, limit) : text);
}

// The name part that the long image forms store: decoding gives back
// RemoveExtension of it plus ".gif", and RemoveExtension is idempotent.
// A name that reduces to nothing still needs a length above zero.
void PutImageName(std::string* out, const JString& gif) {
  JString name = gif.length() > 0 ? RemoveExtension(gif) : JString();
  if (gif.length() > 0 && name.length() == 0) name = ".";
  PutText(out, name, PACKED_STRING_MAX);
}

// Sword and shield: the short form when it reads back exactly.
void PutWeaponImage(std::string* out, int power, const JString& gif, JString (*shortname)(int),
                    int offset) {
  if (power >= -32 && power <= 9 && SameBytes(gif, shortname(power))) {
    PutPacked1(out, power);
    return;
  }
  PutPacked1(out, Clamp(power + offset, 10, 223));
  PutImageName(out, gif);
}

void PutShootImage(std::string* out, const JString& gif) {
  const int n = gif.length();
  if (n > 0) {
    const int first = static_cast<unsigned char>(gif.charAt(0));
    if ((n == 1 && first < 42) || (first >= 42 && n == first - 41)) {
      PutBytes(out, gif);
      return;
    }
  }
  // Rebuilt around the bytes after the first, with a fitting length byte.
  JString payload = n > 1 ? gif.subJString(1) : JString();
  if (payload.length() > 213) payload = payload.subJString(0, 213);
  out->push_back(static_cast<char>(42 + payload.length()));
  PutBytes(out, payload);
}

void PutHeadImage(std::string* out, const JString& gif) {
  const int v = ShortHeadNumber(gif);
  if (v >= 0) {
    PutPacked1(out, v);
    return;
  }
  JString name = EndsWithGif(gif) ? gif.subJString(0, gif.length() - 4) : gif;
  if (name.length() > 123) name = name.subJString(0, 123);
  PutPacked1(out, 100 + name.length());
  PutBytes(out, name);
}

// The own rules of the indexes that no kind describes. A decoder gets the
// bytes after the index byte and returns false when the list ends there.

// The numbers and the bytes of these are read once, for the player and
// for its numbers alike.

// Power from its value byte v, in half units.
double DecodedPower(double power, int status, int maxpower, int v) {
  if ((status & STATUS_KEEPS_POWER) == 0 || !(power > 0)) power = v / 2.0;
  if (power > maxpower) power = maxpower;
  return power;
}

// Sword and shield: a power up to 9 names its numbered image (*length
// -1); above, the power carries an offset and an image name of *length
// bytes follows. False when the list ends there.
bool ReadWeapon(ByteCursor* in, int offset, int* power, int* length, std::string_view* image) {
  const int v = ListPacked1(in);
  *length = -1;
  if (v <= 9) {
    *power = v;
    return true;
  }
  const int n = ListPacked1(in);
  if (n < 0) return false;
  *power = v - offset;
  *length = n;
  *image = GetBytesUpTo(in, static_cast<size_t>(n));
  return true;
}
const int SWORD_OFFSET = 30;
const int SHIELD_OFFSET = 10;

// The length byte *b of a shoot image, and the bytes it announces.
std::string_view ReadShootImage(ByteCursor* in, int* b) {
  *b = ListByte(in);
  return *b - 32 > 9 ? GetBytesUpTo(in, static_cast<size_t>(*b - 32 - 10)) : std::string_view();
}

// The value byte *v of a head image, and the bytes of a long name.
std::string_view ReadHeadImage(ByteCursor* in, int* v) {
  *v = ListPacked1(in);
  return *v > 99 ? GetBytesUpTo(in, static_cast<size_t>(*v - 100)) : std::string_view();
}

void ReadColours(ByteCursor* in, int* colours) {
  for (int k = 0; k < 5; k++) colours[k] = ListPacked1(in);
}

// Whether the effect is shown; a colour follows only then.
bool ReadEffect(ByteCursor* in, int* colour) {
  const bool shown = ListPacked1(in) > 0;
  if (shown) *colour = ListColour(in);
  return shown;
}

bool DecodePower(TServerPlayer* p, ByteCursor* in) {
  p->power = DecodedPower(p->power, p->status, p->maxpower, ListPacked1(in));
  return true;
}

void EncodePower(TServerPlayer* p, std::string* out) { PutHalfUnits(out, p->power); }

bool DecodeWeapon(ByteCursor* in, int* power, JString* gif, JString (*shortname)(int), int offset) {
  int length;
  std::string_view image;
  if (!ReadWeapon(in, offset, power, &length, &image)) return false;
  *gif = length < 0 ? shortname(*power) : ImageName(length, ToJString(image));
  return true;
}

bool DecodeSword(TServerPlayer* p, ByteCursor* in) {
  return DecodeWeapon(in, &p->swordpower, &p->swordgif, ShortSwordName, SWORD_OFFSET);
}

void EncodeSword(TServerPlayer* p, std::string* out) {
  PutWeaponImage(out, p->swordpower, p->swordgif, ShortSwordName, SWORD_OFFSET);
}

bool DecodeShield(TServerPlayer* p, ByteCursor* in) {
  return DecodeWeapon(in, &p->shieldpower, &p->shieldgif, ShortShieldName, SHIELD_OFFSET);
}

void EncodeShield(TServerPlayer* p, std::string* out) {
  PutWeaponImage(out, p->shieldpower, p->shieldgif, ShortShieldName, SHIELD_OFFSET);
}

// The field keeps the length byte itself.
bool DecodeShootImage(TServerPlayer* p, ByteCursor* in) {
  int b;
  const std::string_view rest = ReadShootImage(in, &b);
  p->shootgif = JString(static_cast<char>(b));
  if (b - 32 > 9) p->shootgif = p->shootgif + ToJString(rest);
  return true;
}

void EncodeShootImage(TServerPlayer* p, std::string* out) { PutShootImage(out, p->shootgif); }

bool DecodeHeadImage(TServerPlayer* p, ByteCursor* in) {
  int v;
  const std::string_view name = ReadHeadImage(in, &v);
  if (v < 0) {
    p->headgif = "head0.gif";
  } else if (v <= 99) {
    p->headgif = NumberedName("head", v);
  } else {
    p->headgif = ToJString(name) + ".gif";
  }
  return true;
}

void EncodeHeadImage(TServerPlayer* p, std::string* out) { PutHeadImage(out, p->headgif); }

bool DecodeColours(TServerPlayer* p, ByteCursor* in) {
  ReadColours(in, p->colors);
  return true;
}

void EncodeColours(TServerPlayer* p, std::string* out) {
  for (int k = 0; k < 5; k++) PutPacked1Clamped(out, p->colors[k]);
}

// The id is never stored: it ends a list.
bool DecodeId(TServerPlayer*, ByteCursor*) { return false; }

void EncodeId(TServerPlayer* p, std::string* out) { PutBytes(out, p->GetCodedID()); }

// A colour follows only while the effect is shown.
bool DecodeEffect(TServerPlayer* p, ByteCursor* in) {
  p->showeffect = ReadEffect(in, &p->effectcolor);
  return true;
}

void EncodeEffect(TServerPlayer* p, std::string* out) {
  PutPacked1(out, p->showeffect ? 1 : 0);
  if (p->showeffect) PutColour(out, p->effectcolor);
}

// Exact texts of fields, for telling two players apart.
std::string Shown(const JString& s) {
  std::string out = "'";
  for (int i = 0; i < s.length(); i++) {
    const unsigned char c = static_cast<unsigned char>(s.charAt(i));
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += c >= 32 && c < 127 && c != '\\' ? std::string(1, static_cast<char>(c)) : hex;
  }
  return out + "'";
}

std::string Shown(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string ShowPower(const TServerPlayer& p) { return Shown(p.power); }
std::string ShowSword(const TServerPlayer& p) {
  return Shown(p.swordpower) + " " + Shown(p.swordgif);
}
std::string ShowShield(const TServerPlayer& p) {
  return Shown(p.shieldpower) + " " + Shown(p.shieldgif);
}
std::string ShowShootImage(const TServerPlayer& p) { return Shown(p.shootgif); }
std::string ShowHeadImage(const TServerPlayer& p) { return Shown(p.headgif); }
std::string ShowColours(const TServerPlayer& p) {
  std::string out;
  for (int k = 0; k < 5; k++) out += (k ? " " : "") + Shown(p.colors[k]);
  return out;
}
// Not carried by a list.
std::string ShowId(const TServerPlayer&) { return std::string(); }
std::string ShowEffect(const TServerPlayer& p) {
  return Shown(p.showeffect ? 1 : 0) + " " + Shown(p.effectcolor);
}

// How the value bytes after an index byte read.
enum class Kind {
  kText,       // a packed string
  kImage,      // a packed string naming an image (RemoveExtension + ".gif")
  kNumber,     // one packed byte
  kNumber3,    // three packed bytes
  kHalfUnits,  // one packed byte of half units
  kRaw,        // `width` bytes kept as they are
  kOwn         // decode and encode
};

struct Property {
  PropertyIndex index;
  const char* name;
  Kind kind;
  JString TServerPlayer::*text;  // kText, kImage, kRaw
  int TServerPlayer::*number;    // kNumber, kNumber3
  double TServerPlayer::*half;   // kHalfUnits
  int low, high;                 // what a decoded number is kept within
  int width;                     // kRaw
  bool (*decode)(TServerPlayer*, ByteCursor*);
  void (*encode)(TServerPlayer*, std::string*);
  std::string (*show)(const TServerPlayer&);  // kOwn: the fields, exactly
};

constexpr Property Text(PropertyIndex i, const char* name, JString TServerPlayer::*f,
                        Kind kind = Kind::kText) {
  return {i, name, kind, f, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};
}
constexpr Property Image(PropertyIndex i, const char* name, JString TServerPlayer::*f) {
  return Text(i, name, f, Kind::kImage);
}
constexpr Property Raw(PropertyIndex i, const char* name, JString TServerPlayer::*f, int width) {
  return {i, name, Kind::kRaw, f, nullptr, nullptr, 0, 0, width, nullptr, nullptr, nullptr};
}
constexpr Property Number(PropertyIndex i, const char* name, int TServerPlayer::*f,
                          int high = INT_MAX, int low = INT_MIN, Kind kind = Kind::kNumber) {
  return {i, name, kind, nullptr, f, nullptr, low, high, 0, nullptr, nullptr, nullptr};
}
constexpr Property Number3(PropertyIndex i, const char* name, int TServerPlayer::*f,
                           int high = INT_MAX) {
  return Number(i, name, f, high, INT_MIN, Kind::kNumber3);
}
constexpr Property Half(PropertyIndex i, const char* name, double TServerPlayer::*f) {
  return {i, name, Kind::kHalfUnits, nullptr, nullptr, f, 0, 0, 0, nullptr, nullptr, nullptr};
}
constexpr Property Own(PropertyIndex i, const char* name,
                       bool (*decode)(TServerPlayer*, ByteCursor*),
                       void (*encode)(TServerPlayer*, std::string*),
                       std::string (*show)(const TServerPlayer&)) {
  return {i, name, Kind::kOwn, nullptr, nullptr, nullptr, 0, 0, 0, decode, encode, show};
}

using P = TServerPlayer;
constexpr Property PROPERTIES[PROPERTY_COUNT] = {
    Text(PROP_NICKNAME, "nickname", &P::nickname),
    Number(PROP_MAXPOWER, "maxpower", &P::maxpower, 20),
    Own(PROP_POWER, "power", DecodePower, EncodePower, ShowPower),
    Number3(PROP_RUBINS, "rubins", &P::rubins, 9999999),
    Number(PROP_DARTS, "darts", &P::darts, 99),
    Number(PROP_BOMBS, "bombscount", &P::bombscount, 99),
    Number(PROP_GLOVEPOWER, "glovepower", &P::glovepower),
    Number(PROP_BOMBPOWER, "bombpower", &P::bombpower),
    Own(PROP_SWORD, "sword", DecodeSword, EncodeSword, ShowSword),
    Own(PROP_SHIELD, "shield", DecodeShield, EncodeShield, ShowShield),
    Own(PROP_SHOOTGIF, "shootgif", DecodeShootImage, EncodeShootImage, ShowShootImage),
    Own(PROP_HEADGIF, "headgif", DecodeHeadImage, EncodeHeadImage, ShowHeadImage),
    Text(PROP_CURCHAT, "curchat", &P::curchat),
    Own(PROP_COLORS, "colors", DecodeColours, EncodeColours, ShowColours),
    Own(PROP_ID, "id", DecodeId, EncodeId, ShowId),
    Half(PROP_X, "x", &P::x),
    Half(PROP_Y, "y", &P::y),
    Number(PROP_SPRITE, "spritenum", &P::spritenum),
    Number(PROP_STATUS, "status", &P::status),
    Number(PROP_CARRYSPRITE, "carrysprite", &P::carrysprite),
    Text(PROP_LEVELNAME, "levelname", &P::levelname),
    Image(PROP_HORSEGIF, "horsegif", &P::horsegif),
    Number(PROP_HORSEBUSHES, "horsebushes", &P::horsebushes),
    Own(PROP_EFFECTCOLOR, "effect", DecodeEffect, EncodeEffect, ShowEffect),
    Number3(PROP_CARRYNPC, "carrynpc", &P::carrynpc),
    Raw(PROP_APCOUNTER, "apcounter", &P::apcounter, 2),
    Number(PROP_MAGICPOINTS, "magicpoints", &P::magicpoints, 100),
    Number3(PROP_KILLS, "kills", &P::kills),
    Number3(PROP_DEATHS, "deaths", &P::deaths),
    Number3(PROP_ONLINESECS, "onlinesecs", &P::onlinesecs),
    Raw(PROP_LASTIP, "lastip", &P::lastip, 5),
    Number3(PROP_UDPPORT, "udpport", &P::udpport),
    Number(PROP_ALIGNMENT, "alignment", &P::alignment, 100, 0),
};

constexpr bool InIndexOrder() {
  for (int i = 0; i < PROPERTY_COUNT; i++) {
    if (PROPERTIES[i].index != i) return false;
    if (PROPERTIES[i].kind == Kind::kOwn && !PROPERTIES[i].show) return false;
  }
  return true;
}
static_assert(InIndexOrder(), "one row per property index, in index order, each shown");

// False when the list ends with this entry.
bool Decode(const Property& row, TServerPlayer* p, ByteCursor* in) {
  switch (row.kind) {
    case Kind::kText:
    case Kind::kImage: {
      const int n = ListPacked1(in);
      if (n < 0) return false;
      const JString bytes = ListUpTo(in, n);
      p->*row.text = row.kind == Kind::kText ? bytes : ImageName(n, bytes);
      return true;
    }
    case Kind::kNumber:
      p->*row.number = Clamp(ListPacked1(in), row.low, row.high);
      return true;
    case Kind::kNumber3:
      p->*row.number = Clamp(ListPacked3(in), row.low, row.high);
      return true;
    case Kind::kHalfUnits:
      p->*row.half = ListPacked1(in) / 2.0;
      return true;
    case Kind::kRaw:
      p->*row.text = ListRaw(in, row.width);
      return true;
    case Kind::kOwn:
      break;
  }
  return row.decode(p, in);
}

// Decode for the numbers alone.
bool DecodeNumbers(const Property& row, PlayerNumbers* numbers, ByteCursor* in) {
  double* value = numbers->value;
  switch (row.kind) {
    case Kind::kText:
    case Kind::kImage: {
      const int n = ListPacked1(in);
      if (n < 0) return false;
      GetBytesUpTo(in, static_cast<size_t>(n));
      return true;
    }
    case Kind::kNumber:
      value[row.index] = Clamp(ListPacked1(in), row.low, row.high);
      return true;
    case Kind::kNumber3:
      value[row.index] = Clamp(ListPacked3(in), row.low, row.high);
      return true;
    case Kind::kHalfUnits:
      value[row.index] = ListPacked1(in) / 2.0;
      return true;
    case Kind::kRaw:
      GetBytesUpTo(in, static_cast<size_t>(row.width));
      return true;
    case Kind::kOwn:
      break;
  }
  int v, length, colours[5];
  std::string_view bytes;
  switch (row.index) {
    case PROP_POWER:
      value[PROP_POWER] = DecodedPower(value[PROP_POWER], static_cast<int>(value[PROP_STATUS]),
                                       static_cast<int>(value[PROP_MAXPOWER]), ListPacked1(in));
      return true;
    case PROP_SWORD:
    case PROP_SHIELD:
      if (!ReadWeapon(in, row.index == PROP_SWORD ? SWORD_OFFSET : SHIELD_OFFSET, &v, &length,
                      &bytes)) {
        return false;
      }
      value[row.index] = v;
      return true;
    case PROP_SHOOTGIF:
      ReadShootImage(in, &v);
      return true;
    case PROP_HEADGIF:
      ReadHeadImage(in, &v);
      return true;
    case PROP_COLORS:
      ReadColours(in, colours);
      return true;
    case PROP_EFFECTCOLOR:
      ReadEffect(in, &v);
      return true;
    default:
      // The id, which ends a list.
      return false;
  }
}

void Encode(const Property& row, TServerPlayer* p, std::string* out) {
  switch (row.kind) {
    case Kind::kText:
      PutText(out, p->*row.text, PACKED_STRING_MAX);
      return;
    case Kind::kImage:
      PutImageName(out, p->*row.text);
      return;
    case Kind::kNumber:
      PutPacked1Clamped(out, p->*row.number);
      return;
    case Kind::kNumber3:
      PutPacked3Clamped(out, p->*row.number);
      return;
    case Kind::kHalfUnits:
      PutHalfUnits(out, p->*row.half);
      return;
    case Kind::kRaw: {
      // A short field is filled with packed zeros.
      const JString& raw = p->*row.text;
      out->assign(raw.text(),
                  static_cast<size_t>(raw.length() < row.width ? raw.length() : row.width));
      out->resize(static_cast<size_t>(row.width), ' ');
      return;
    }
    case Kind::kOwn:
      row.encode(p, out);
      return;
  }
}

std::string Show(const Property& row, const TServerPlayer& p) {
  switch (row.kind) {
    case Kind::kText:
    case Kind::kImage:
    case Kind::kRaw:
      return Shown(p.*row.text);
    case Kind::kNumber:
    case Kind::kNumber3:
      return Shown(p.*row.number);
    case Kind::kHalfUnits:
      return Shown(p.*row.half);
    case Kind::kOwn:
      break;
  }
  return row.show(p);
}

}  // namespace

std::string accountstore::internal::PropertyDifferences(const TServerPlayer& a,
                                                        const TServerPlayer& b) {
  std::string out;
  for (const Property& row : PROPERTIES) {
    const std::string x = Show(row, a), y = Show(row, b);
    if (x != y) out += std::string(row.name) + " " + x + "/" + y + "; ";
  }
  return out;
}

// Assigned rather than initialised, so that a host may declare these
// members in any order of its own without -Wreorder.
TServerPlayer::TServerPlayer(TSocket* connection, int playerid) {
  adminlevel = 0;
  account = nullptr;
  maxpower = 3;
  power = 3.0;
  rubins = 0;
  darts = 5;
  bombscount = 10;
  glovepower = 1;
  bombpower = 1;
  swordpower = 1;
  swordgif = "sword1.gif";
  shieldpower = 1;
  shieldgif = "shield1.gif";
  shootgif = "!";
  headgif = "head0.gif";
  colors = new int[5]{2, 0, 10, 4, 18};
  id = playerid;
  x = 30.5;
  y = 30.0;
  spritenum = 2;
  status = 16;
  carrysprite = -1;
  levelname = "onlinestartlocal.quorl";
  horsebushes = 0;
  showeffect = false;
  effectcolor = 0;
  pkcounter = -1;
  magicpoints = 0;
  kills = 0;
  deaths = 0;
  onlinesecs = 0;
  alignment = 50;
  carrynpc = 0;
  apcounter = "  ";
  lastip = "     ";
  udpport = 0;
  actionflags = new TJStringList;
  openedchests = new TJStringList;
  myweapons = new TJStringList;
  socket = connection;
}

// The socket belongs to the host's connection handling, not to the player.
TServerPlayer::~TServerPlayer() {
  if (ServerFrame) {
    if (ServerFrame->players) ServerFrame->players->Remove(this);
    if (ServerFrame->remotecontrols) ServerFrame->remotecontrols->Remove(this);
  }
  delete[] colors;
  delete actionflags;
  delete openedchests;
  delete myweapons;
}

void TServerPlayer::SetProperties(JString str) {
  ByteCursor in(str);
  int index;
  // A single byte left over is not an entry.
  while (in.size() >= 2 && GetPacked1(&in, &index)) {
    if (index < 0 || index >= PROPERTY_COUNT || !Decode(PROPERTIES[index], this, &in)) return;
  }
}

PlayerNumbers accountstore::internal::NumbersOf(const TServerPlayer& p) {
  PlayerNumbers numbers;
  for (const Property& row : PROPERTIES) {
    double& value = numbers.value[row.index];
    if (row.kind == Kind::kNumber || row.kind == Kind::kNumber3) value = p.*row.number;
    if (row.kind == Kind::kHalfUnits) value = p.*row.half;
  }
  numbers.value[PROP_POWER] = p.power;
  numbers.value[PROP_SWORD] = p.swordpower;
  numbers.value[PROP_SHIELD] = p.shieldpower;
  return numbers;
}

void accountstore::internal::SetNumbers(std::string_view list, PlayerNumbers* numbers) {
  ByteCursor in(list);
  int index;
  while (in.size() >= 2 && GetPacked1(&in, &index)) {
    if (index < 0 || index >= PROPERTY_COUNT || !DecodeNumbers(PROPERTIES[index], numbers, &in)) {
      return;
    }
  }
}

JString TServerPlayer::GetProperty(int index) {
  std::string out;
  if (index >= 0 && index < PROPERTY_COUNT) Encode(PROPERTIES[index], this, &out);
  return ToJString(out);
}

JString TServerPlayer::GetCodedID() {
  std::string out(1, static_cast<char>((id % 256 + 256 + 32) % 256));
  return ToJString(out);
}
