#include "accountstore/internal/weaponsfile.h"

#include <cstring>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/errorreport.h"
#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

bool ImageFileOf(const JString& str, JString* image) {
  ByteCursor in(str);
  std::string_view name;
  int type, g;
  if (!GetPackedString(&in, &name) || name.empty() || in.empty()) return false;
  if (!GetPacked1(&in, &type) || type != 0 || !GetPacked1(&in, &g) || g < 1 || g > 100) {
    return false;
  }
  *image = ToJString(GetBytesUpTo(&in, static_cast<size_t>(g)));
  *image << ".gif";
  return true;
}

void RegisterWeapon(const JString& str, WeaponsFile* file) {
  // Append first: str may be one of the entries that the walk removes.
  weapons->Add(str);
  const JString* added = weapons->at(weapons->count - 1);
  const WeaponName name = WeaponNameOf(added->text(), static_cast<size_t>(added->length()));
  for (int i = 0; i < weapons->count - 1; i++) {
    const JString* entry = weapons->at(i);
    if (SameWeaponName(WeaponNameOf(entry->text(), static_cast<size_t>(entry->length())), name)) {
      weapons->Delete(i);
      break;
    }
  }
  if (file) file->Defined(name);
}

namespace {

// An entry that a weapons.txt line gives back unchanged: a line feed would
// split it, a zero byte would swallow every later line, and a carriage
// return at its end would be dropped.
bool FitsWeaponsLine(const JString& entry) {
  const int n = entry.length();
  return !memchr(entry.text(), '\n', static_cast<size_t>(n)) &&
         !memchr(entry.text(), 0, static_cast<size_t>(n)) &&
         (n == 0 || entry.charAt(n - 1) != '\r');
}

}  // namespace

IoResult WeaponsFile::Load(ErrorReport* report) {
  TStream stream;
  const IoResult loaded = LoadRegistryFile(*dir_, WEAPONS_FILE, &stream, report);
  weapons->Clear();
  kept_.clear();
  ByteCursor in(stream.buf);
  std::string_view line;
  int missing = 0;
  while (GetLine(&in, &line) && !line.empty()) {
    const JString entry = ToJString(line);
    JString image;
    if (!ImageFileOf(entry, &image)) continue;
    if (LevelFileExists(image)) {
      RegisterWeapon(entry, this);
      continue;
    }
    // As for the registry: the later line of a name stays, after the others.
    missing++;
    Defined(WeaponNameOf(line.data(), line.size()));
    kept_.emplace_back(line);
  }
  if (missing > 0) {
    report->File(WEAPONS_FILE, std::to_string(missing) + (missing == 1 ? " line" : " lines") +
                                   " not loaded: LevelFileExists answered false for the image; "
                                   "kept and saved back unchanged");
  }
  return loaded;
}

IoResult WeaponsFile::Save() {
  const std::string text = Text();
  if (!WriteFileAtomically(dir_->Path(WEAPONS_FILE).text(), text.data(),
                           static_cast<long>(text.size()), PUBLIC_FILE_MODE)) {
    return IoResult::FromErrno(IoOp::kWrite, WEAPONS_FILE);
  }
  return IoResult::Done();
}

std::string WeaponsFile::Text() {
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < weapons->count; i++) {
    const JString& entry = *weapons->at(i);
    if (!FitsWeaponsLine(entry)) continue;  // kept in memory, never garbled on disk
    lines.Before(&text);
    PutBytes(&text, entry);
  }
  // Only the last line read can hold a zero byte or end in a carriage
  // return, and it stays last, so each reads back as itself.
  for (const std::string& line : kept_) {
    lines.Before(&text);
    text += line;
  }
  return text;
}

void WeaponsFile::Defined(const WeaponName& name) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (SameWeaponName(WeaponNameOf(it->data(), it->size()), name)) {
      kept_.erase(it);
      return;
    }
  }
}

}  // namespace accountstore::internal
