// Weapon entry names, as the weapons registry compares them.
#ifndef ACCOUNTSTORE_WEAPONS_H
#define ACCOUNTSTORE_WEAPONS_H

#include <cstddef>

// A weapon entry's name as a view into the entry, or "(noname)".
struct WeaponName {
  const char* data;
  size_t size;
};
WeaponName WeaponNameOf(const char* data, size_t size);
bool SameWeaponName(const WeaponName& a, const WeaponName& b);
// Whether some entry of `weapons` has this name.
bool RegistryHoldsWeapon(const WeaponName& name);

#endif
