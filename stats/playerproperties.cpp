// The player property list: decoding (SetProperties) and encoding
// (GetProperty). Both hosts of this repository link this file.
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
#include <cmath>
#include <cstring>
#include <string>

#include "accountstore/coding.h"
#include "host.h"
#include "stats/player.h"

namespace {

// Byte i of the list (0 to 255); bytes past the end read as 0.
int ByteAt(const ByteCursor& in, size_t i) {
  const int b = in.peek(i);
  return b < 0 ? 0 : b;
}

int Packed1At(const ByteCursor& in, size_t i) { return DecodePacked1(ByteAt(in, i)); }

int Packed3At(const ByteCursor& in, size_t i) {
  return DecodePacked3(ByteAt(in, i), ByteAt(in, i + 1), ByteAt(in, i + 2));
}

int ColourAt(const ByteCursor& in, size_t i) {
  return (ByteAt(in, i) - 32) * 262144 + (ByteAt(in, i + 1) - 32) * 4096 +
         (ByteAt(in, i + 2) - 32) * 64 + (ByteAt(in, i + 3) - 32);
}

// Up to n bytes starting at byte i, as many as the list holds.
JString BytesAt(const ByteCursor& in, size_t i, long n) {
  ByteCursor rest = in;
  rest.drop(static_cast<long>(i));
  return rest.take(n);
}

// Raw bytes, each past the end read as 0.
JString RawAt(const ByteCursor& in, size_t i, int n) {
  std::string bytes;
  for (int k = 0; k < n; k++) bytes.push_back(static_cast<char>(ByteAt(in, i + k)));
  return ToJString(bytes);
}

// JString's own == stops at a zero byte; names here may hold any byte.
bool SameBytes(const JString& a, const JString& b) {
  return a.length() == b.length() &&
         memcmp(a.text(), b.text(), static_cast<size_t>(a.length())) == 0;
}

int AtMost(int value, int limit) { return value > limit ? limit : value; }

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

}  // namespace

TServerPlayer::TServerPlayer(TSocket* socket, int id)
    : adminlevel(0),
      account(nullptr),
      maxpower(3),
      power(3.0),
      rubins(0),
      darts(5),
      bombscount(10),
      glovepower(1),
      bombpower(1),
      swordpower(1),
      swordgif("sword1.gif"),
      shieldpower(1),
      shieldgif("shield1.gif"),
      shootgif("!"),
      headgif("head0.gif"),
      colors(new int[5]{2, 0, 10, 4, 18}),
      id(id),
      x(30.5),
      y(30.0),
      spritenum(2),
      status(16),
      carrysprite(-1),
      levelname("onlinestartlocal.quorl"),
      horsebushes(0),
      showeffect(false),
      effectcolor(0),
      pkcounter(-1),
      magicpoints(0),
      kills(0),
      deaths(0),
      onlinesecs(0),
      alignment(50),
      carrynpc(0),
      apcounter("  "),
      lastip("     "),
      udpport(0),
      actionflags(new TJStringList),
      openedchests(new TJStringList),
      myweapons(new TJStringList),
      socket(socket) {}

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
  while (in.size() >= 2) {
    const int index = Packed1At(in, 0);
    if (index < 0 || index > 32 || index == 14) return;
    const int v = Packed1At(in, 1);
    long count = 1;  // value bytes of this entry
    switch (index) {
      case 0:
      case 12:
      case 20:
      case 21: {
        if (v < 0) return;
        const JString text = BytesAt(in, 2, v);
        if (index == 0) nickname = text;
        if (index == 12) curchat = text;
        if (index == 20) levelname = text;
        if (index == 21) horsegif = ImageName(v, text);
        count = 1 + v;
        break;
      }
      case 1:
        maxpower = AtMost(v, 20);
        break;
      case 2:
        if ((status & 0x20) == 0 || !(power > 0)) power = v / 2.0;
        if (power > maxpower) power = maxpower;
        break;
      case 3:
        rubins = AtMost(Packed3At(in, 1), 9999999);
        count = 3;
        break;
      case 4:
        darts = AtMost(v, 99);
        break;
      case 5:
        bombscount = AtMost(v, 99);
        break;
      case 6:
        glovepower = v;
        break;
      case 7:
        bombpower = v;
        break;
      case 8:
      case 9: {
        const bool sword = index == 8;
        int& weaponpower = sword ? swordpower : shieldpower;
        JString& gif = sword ? swordgif : shieldgif;
        if (v <= 9) {
          weaponpower = v;
          gif = sword ? ShortSwordName(v) : ShortShieldName(v);
          break;
        }
        const int n = Packed1At(in, 2);
        if (n < 0) return;
        weaponpower = v - (sword ? 30 : 10);
        gif = ImageName(n, BytesAt(in, 3, n));
        count = 2 + n;
        break;
      }
      case 10:
        if (v <= 9) {
          shootgif = BytesAt(in, 1, 1);
        } else {
          shootgif = BytesAt(in, 1, 1 + (v - 10));
          count = 1 + (v - 10);
        }
        break;
      case 11:
        if (v < 0) {
          headgif = "head0.gif";
        } else if (v <= 99) {
          headgif = NumberedName("head", v);
        } else {
          headgif = BytesAt(in, 2, v - 100) + ".gif";
          count = 1 + (v - 100);
        }
        break;
      case 13:
        for (int k = 0; k < 5; k++) colors[k] = Packed1At(in, 1 + k);
        count = 5;
        break;
      case 15:
        x = v / 2.0;
        break;
      case 16:
        y = v / 2.0;
        break;
      case 17:
        spritenum = v;
        break;
      case 18:
        status = v;
        break;
      case 19:
        carrysprite = v;
        break;
      case 22:
        horsebushes = v;
        break;
      case 23:
        if (v > 0) {
          showeffect = true;
          effectcolor = ColourAt(in, 2);
          count = 5;
        } else {
          showeffect = false;
        }
        break;
      case 24:
        carrynpc = Packed3At(in, 1);
        count = 3;
        break;
      case 25:
        apcounter = RawAt(in, 1, 2);
        count = 2;
        break;
      case 26:
        magicpoints = AtMost(v, 100);
        break;
      case 27:
        kills = Packed3At(in, 1);
        count = 3;
        break;
      case 28:
        deaths = Packed3At(in, 1);
        count = 3;
        break;
      case 29:
        onlinesecs = Packed3At(in, 1);
        count = 3;
        break;
      case 30:
        lastip = RawAt(in, 1, 5);
        count = 5;
        break;
      case 31:
        udpport = Packed3At(in, 1);
        count = 3;
        break;
      case 32:
        alignment = Clamp(v, 0, 100);
        break;
    }
    in.drop(1 + count);
  }
}

JString TServerPlayer::GetProperty(int index) {
  std::string out;
  switch (index) {
    case 0:
      PutText(&out, nickname, PACKED_STRING_MAX);
      break;
    case 1:
      PutPacked1Clamped(&out, maxpower);
      break;
    case 2:
      PutHalfUnits(&out, power);
      break;
    case 3:
      PutPacked3Clamped(&out, rubins);
      break;
    case 4:
      PutPacked1Clamped(&out, darts);
      break;
    case 5:
      PutPacked1Clamped(&out, bombscount);
      break;
    case 6:
      PutPacked1Clamped(&out, glovepower);
      break;
    case 7:
      PutPacked1Clamped(&out, bombpower);
      break;
    case 8:
      PutWeaponImage(&out, swordpower, swordgif, ShortSwordName, 30);
      break;
    case 9:
      PutWeaponImage(&out, shieldpower, shieldgif, ShortShieldName, 10);
      break;
    case 10:
      PutShootImage(&out, shootgif);
      break;
    case 11:
      PutHeadImage(&out, headgif);
      break;
    case 12:
      PutText(&out, curchat, PACKED_STRING_MAX);
      break;
    case 13:
      for (int k = 0; k < 5; k++) PutPacked1Clamped(&out, colors[k]);
      break;
    case 14:
      return GetCodedID();
    case 15:
      PutHalfUnits(&out, x);
      break;
    case 16:
      PutHalfUnits(&out, y);
      break;
    case 17:
      PutPacked1Clamped(&out, spritenum);
      break;
    case 18:
      PutPacked1Clamped(&out, status);
      break;
    case 19:
      PutPacked1Clamped(&out, carrysprite);
      break;
    case 20:
      PutText(&out, levelname, PACKED_STRING_MAX);
      break;
    case 21:
      PutImageName(&out, horsegif);
      break;
    case 22:
      PutPacked1Clamped(&out, horsebushes);
      break;
    case 23:
      PutPacked1(&out, showeffect ? 1 : 0);
      if (showeffect) PutColour(&out, effectcolor);
      break;
    case 24:
      PutPacked3Clamped(&out, carrynpc);
      break;
    case 25:
    case 30: {
      // Raw bytes; a short field is filled with packed zeros.
      const int n = index == 25 ? 2 : 5;
      const JString& raw = index == 25 ? apcounter : lastip;
      out.assign(raw.text(), static_cast<size_t>(raw.length() < n ? raw.length() : n));
      out.resize(static_cast<size_t>(n), ' ');
      break;
    }
    case 26:
      PutPacked1Clamped(&out, magicpoints);
      break;
    case 27:
      PutPacked3Clamped(&out, kills);
      break;
    case 28:
      PutPacked3Clamped(&out, deaths);
      break;
    case 29:
      PutPacked3Clamped(&out, onlinesecs);
      break;
    case 31:
      PutPacked3Clamped(&out, udpport);
      break;
    case 32:
      PutPacked1Clamped(&out, alignment);
      break;
    default:
      break;
  }
  return ToJString(out);
}

JString TServerPlayer::GetCodedID() {
  std::string out(1, static_cast<char>((id % 256 + 256 + 32) % 256));
  return ToJString(out);
}
