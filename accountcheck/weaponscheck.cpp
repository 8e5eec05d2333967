/*
 * Streams the weapons file line by line through AddWeapon and records a finding, with its line
 * number, for each line refused. Refusal then parses the refused line again, step by step, to name
 * the first part that does not fit. A missing file is no finding, and a read error is reported
 * after the findings of the lines before it.
 */
#include "accountcheck/weaponscheck.h"

#include <string>
#include <string_view>

#include "accountcheck/linestream.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"

using accountstore::internal::WEAPONS_FILE;

namespace {

// Longer than any entry that can load.
const size_t WEAPON_LINE_KEPT = WEAPON_ENTRY_MAX + 16;

// Why AddWeapon refused a line, read the way it reads one.
const char* Refusal(const std::string& line) {
  ByteCursor in(line.data(), line.size());
  std::string_view name;
  int type;
  if (!GetPackedString(&in, &name) || name.empty() || in.empty()) return "no weapon name and image";
  if (!GetPacked1(&in, &type) || type != 0) return "no image field after the name";
  // Reached by elimination: the name and a zero type were read, which leaves the image name.
  return "the image name's length is not 1 to 100";
}

}  // namespace

void CheckWeapons(CheckRun* run) {
  RegularFile file;
  if (!file.OpenAt(run->dir->fd(), WEAPONS_FILE, ServerDir::OwnRules())) {
    if (file.refusal() != FileRefusal::kNotFound) {
      run->findings.Add(Kind::kWeaponsUnreadable,
                        Item{WEAPONS_FILE, 0, "",
                             std::string(RefusalText(file.refusal())) +
                                 "; the server starts without weapons and never saves over it"});
    }
    return;
  }
  LineStream lines(&file, WEAPON_LINE_KEPT);
  std::string line;
  size_t length = 0;
  while (lines.Next(&line, &length)) {
    const auto add = [&](const std::string& why) {
      run->findings.Add(
          Kind::kWeaponLine,
          std::string(WEAPONS_FILE) + " line " + std::to_string(lines.number()) + ": " + why,
          Item{WEAPONS_FILE, lines.number(), "", why});
    };
    if (length == 0) {
      // An empty line is reported only if more follows, since only then are lines lost.
      if (lines.more()) add("an empty line; no line after it is loaded");
      break;
    }
    // length counts the whole line while line holds only the kept part, so a cut line never
    // reaches AddWeapon.
    if (length > line.size()) {
      add("longer than any weapon entry");
    } else if (!AddWeapon(ToJString(line))) {
      add(Refusal(line));
    }
  }
  if (lines.failed()) {
    run->findings.Add(Kind::kWeaponsUnreadable,
                      Item{WEAPONS_FILE, 0, "", RefusalText(file.refusal())});
  }
}
