// weapons.txt: one weapon entry per line, read at start-up into `weapons`
// through AddWeapon, saved with the list.
#ifndef ACCOUNTSTORE_WEAPONSFILE_H
#define ACCOUNTSTORE_WEAPONSFILE_H

#include <string>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class ErrorReport;

// The file as the registry loaded it. A line whose image the host did not
// have at the load (its images folder missing, a LevelFileExists that
// looks elsewhere) is not the host's to lose: it is kept beside `weapons`
// and saved back unchanged after the registry's own entries, until a
// definition of its name enters the registry.
class WeaponsFile {
 public:
  explicit WeaponsFile(const StoreDir* dir) : dir_(dir) {}
  // Fills `weapons`; done when the file was read whole or is missing, else
  // why not (logged).
  IoResult Load(ErrorReport* report);
  // Every entry that a line gives back unchanged, then the kept lines; the
  // others stay in memory.
  IoResult Save();
  // The bytes Save writes.
  std::string Text();
  // AddWeapon took a definition of this name: a kept line of it goes.
  void Defined(const WeaponName& name);

 private:
  const StoreDir* dir_;
  std::vector<std::string> kept_;
};

// The image of a weapons entry: the entry's name, then type 0 and the
// image name, without ".gif": the image must follow the name, and its
// length byte is not checked against what is left. False for an entry that
// no host could have the image of.
bool ImageFileOf(const JString& str, JString* image);
// AddWeapon past the image check: str joins `weapons`, in place of an
// entry of its name, and a kept line of file's (none before a load) goes.
void RegisterWeapon(const JString& str, WeaponsFile* file);

}  // namespace accountstore::internal

#endif
