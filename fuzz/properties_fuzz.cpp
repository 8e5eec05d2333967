// SetProperties over an arbitrary property list, then the re-encoding
// check: the list that GetProperty builds from the decoded player decodes
// to the same player wherever the stored form can hold the value, and
// encoding that player again gives the same list.
#include <string>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"

namespace {

using fuzzhost::Bytes;

// Every property in one list. maxpower is set to its top first so that
// power is not lowered on the way in, then to its own value.
std::string Encode(TServerPlayer* p) {
  std::string list = "!4";
  const auto put = [&](int index) {
    list.push_back(static_cast<char>(index + 32));
    list += Bytes(p->GetProperty(index));
  };
  put(2);
  put(1);
  put(0);
  for (int index = 3; index <= 32; index++) {
    if (index != 14) put(index);
  }
  return list;
}

bool ThreeBytes(int v) { return v >= 0 && v <= 2097151; }

bool ShootStorable(const std::string& gif) {
  if (gif.empty()) return false;
  const int first = static_cast<unsigned char>(gif[0]);
  return (gif.size() == 1 && first < 42) ||
         (first >= 42 && gif.size() == static_cast<size_t>(first - 41));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  TServerPlayer p;
  p.SetProperties(fuzzhost::J(data, size));
  FUZZ_CHECK(p.maxpower <= 20 && p.power <= 20);
  FUZZ_CHECK(p.rubins <= 9999999 && p.darts <= 99 && p.bombscount <= 99);
  FUZZ_CHECK(p.magicpoints <= 100 && p.alignment >= 0 && p.alignment <= 100);
  FUZZ_CHECK(p.nickname.length() <= 223 && p.curchat.length() <= 223 &&
             p.levelname.length() <= 223);

  const std::string list = Encode(&p);
  TServerPlayer q;
  q.SetProperties(fuzzhost::J(list));
  FUZZ_CHECK(Encode(&q) == list);

  FUZZ_CHECK(Bytes(q.nickname) == Bytes(p.nickname));
  FUZZ_CHECK(q.maxpower == p.maxpower);
  if (p.power >= -16) FUZZ_CHECK(q.power == p.power);
  if (ThreeBytes(p.rubins)) FUZZ_CHECK(q.rubins == p.rubins);
  FUZZ_CHECK(q.darts == p.darts && q.bombscount == p.bombscount);
  FUZZ_CHECK(q.glovepower == p.glovepower && q.bombpower == p.bombpower);
  FUZZ_CHECK(q.swordpower == p.swordpower && Bytes(q.swordgif) == Bytes(p.swordgif));
  FUZZ_CHECK(q.shieldpower == p.shieldpower && Bytes(q.shieldgif) == Bytes(p.shieldgif));
  if (ShootStorable(Bytes(p.shootgif))) FUZZ_CHECK(Bytes(q.shootgif) == Bytes(p.shootgif));
  FUZZ_CHECK(Bytes(q.headgif) == Bytes(p.headgif));
  FUZZ_CHECK(Bytes(q.curchat) == Bytes(p.curchat));
  for (int k = 0; k < 5; k++) FUZZ_CHECK(q.colors[k] == p.colors[k]);
  FUZZ_CHECK(q.x == p.x && q.y == p.y);
  FUZZ_CHECK(q.spritenum == p.spritenum && q.status == p.status);
  FUZZ_CHECK(q.carrysprite == p.carrysprite);
  FUZZ_CHECK(Bytes(q.levelname) == Bytes(p.levelname));
  FUZZ_CHECK(Bytes(q.horsegif) == Bytes(p.horsegif));
  FUZZ_CHECK(q.horsebushes == p.horsebushes && q.showeffect == p.showeffect);
  if (p.showeffect && p.effectcolor >= 0 && p.effectcolor <= 16777215) {
    FUZZ_CHECK(q.effectcolor == p.effectcolor);
  }
  if (ThreeBytes(p.carrynpc)) FUZZ_CHECK(q.carrynpc == p.carrynpc);
  FUZZ_CHECK(Bytes(q.apcounter) == Bytes(p.apcounter) && Bytes(q.lastip) == Bytes(p.lastip));
  FUZZ_CHECK(q.magicpoints == p.magicpoints);
  if (ThreeBytes(p.kills)) FUZZ_CHECK(q.kills == p.kills);
  if (ThreeBytes(p.deaths)) FUZZ_CHECK(q.deaths == p.deaths);
  if (ThreeBytes(p.onlinesecs)) FUZZ_CHECK(q.onlinesecs == p.onlinesecs);
  if (ThreeBytes(p.udpport)) FUZZ_CHECK(q.udpport == p.udpport);
  FUZZ_CHECK(q.alignment == p.alignment);
  return 0;
}
