// weapons.txt through the store's own AddWeapon: lines that do not load
// are dropped from the registry, and gone from the file at the next save.
#ifndef ACCOUNTCHECK_WEAPONSCHECK_H
#define ACCOUNTCHECK_WEAPONSCHECK_H

#include "accountcheck/checkrun.h"

void CheckWeapons(CheckRun* run);

#endif
