#include <cstring>

#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"

namespace {

const char kNoName[] = "(noname)";

}  // namespace

WeaponName WeaponNameOf(const char* data, size_t size) {
  ByteCursor in(data, size);
  if (!in.empty()) {
    const int n = DecodePacked1(in.peek());
    if (n >= 1 && in.size() >= static_cast<size_t>(n) + 1)
      return {data + 1, static_cast<size_t>(n)};
  }
  return {kNoName, sizeof(kNoName) - 1};
}

bool SameWeaponName(const WeaponName& a, const WeaponName& b) {
  return a.size == b.size && memcmp(a.data, b.data, a.size) == 0;
}

bool RegistryHoldsWeapon(const WeaponName& name) {
  if (!weapons) return false;
  for (int i = 0; i < weapons->count; i++) {
    const JString* entry = weapons->at(i);
    if (SameWeaponName(WeaponNameOf(entry->text(), entry->length()), name)) return true;
  }
  return false;
}

JString GetWeaponName(const JString& str) {
  const WeaponName name = WeaponNameOf(str.text(), str.length());
  JString result;
  result.addbuffer(name.data, static_cast<int>(name.size));
  return result;
}

bool WeaponGifExists(JString str) {
  ByteCursor in(str);
  if (in.empty()) return false;
  const int n = DecodePacked1(in.peek());
  if (n < 1 || in.size() <= static_cast<size_t>(n) + 1) return false;
  in.drop(n + 1);
  if (in.size() < 2) return false;
  if (DecodePacked1(in.peek(0)) != 0) return false;
  const int g = DecodePacked1(in.peek(1));
  if (g < 1 || g > 100) return false;
  in.drop(2);
  JString image = in.take(g);
  image << ".gif";
  return LevelFileExists(image);
}

bool AddWeapon(const JString& str) {
  if (!WeaponGifExists(str)) return false;
  // Append first: str may be one of the entries that the walk removes.
  weapons->Add(str);
  const JString* added = weapons->at(weapons->count - 1);
  const WeaponName name = WeaponNameOf(added->text(), added->length());
  for (int i = 0; i < weapons->count - 1; i++) {
    const JString* entry = weapons->at(i);
    if (SameWeaponName(WeaponNameOf(entry->text(), entry->length()), name)) {
      weapons->Delete(i);
      break;
    }
  }
  return true;
}
