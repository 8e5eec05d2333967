/*
 * Finds the name at the front of a weapon entry and compares names byte for byte. Lookups work on
 * views into the entries; only GetWeaponName copies the bytes into a string of its own.
 */
#include "accountstore/weapons.h"

#include <cstring>
#include <string>

#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/weaponsfile.h"

using namespace accountstore::internal;

namespace {

const char kNoName[] = "(noname)";

}  // namespace

// The result must not outlive data.
WeaponName WeaponNameOf(const char* data, size_t size) {
  ByteCursor in(data, size);
  std::string_view name;
  // An unreadable name and an empty one both become the placeholder, so such entries compare
  // equal.
  if (GetPackedString(&in, &name) && !name.empty()) return {name.data(), name.size()};
  return {kNoName, sizeof(kNoName) - 1};
}

bool SameWeaponName(const WeaponName& a, const WeaponName& b) {
  // Sizes first, so memcmp stays within both names.
  return a.size == b.size && memcmp(a.data, b.data, a.size) == 0;
}

bool RegistryHoldsWeapon(const WeaponName& name) {
  if (!weapons) return false;
  for (int i = 0; i < weapons->count; i++) {
    const JString* entry = weapons->at(i);
    if (SameWeaponName(WeaponNameOf(entry->text(), static_cast<size_t>(entry->length())), name))
      return true;
  }
  return false;
}

JString GetWeaponName(const JString& str) {
  const WeaponName name = WeaponNameOf(str.text(), static_cast<size_t>(str.length()));
  JString result;
  result.addbuffer(name.data, static_cast<int>(name.size));
  return result;
}

bool WeaponGifExists(JString str) {
  JString image;
  return ImageFileOf(str, &image) && LevelFileExists(image);
}
