// weapons.txt: one weapon entry per line, read at start-up into `weapons`
// through AddWeapon, saved with the list.
#ifndef ACCOUNTSTORE_WEAPONSFILE_H
#define ACCOUNTSTORE_WEAPONSFILE_H

class ErrorReport;

const char WEAPONS_FILE[] = "weapons.txt";

// Fills `weapons`; 0 when the file was read whole or is missing, else why
// not (an errno value, logged).
int LoadWeaponsFile(ErrorReport* report);
// Every entry that a line gives back unchanged; the others stay in memory.
bool SaveWeaponsFile();

#endif
