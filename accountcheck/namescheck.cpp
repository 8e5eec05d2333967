#include "accountcheck/namescheck.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "accountcheck/linestream.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"

using accountstore::internal::InCgiBin;
using accountstore::internal::NAMES_FILE;

void CheckNames(CheckRun* run, Findings* f) {
  // Twice what the list's names take, and a megabyte: a file beyond that
  // is no names file of this list, and reading it could take any time.
  off_t limit = 1 << 20;
  for (const ListEntry& e : run->entries) limit += 2 * static_cast<off_t>(e.name.size() + 1);
  // Entries whose name names.txt lists with a CR the web side drops, and
  // what it reads instead.
  std::unordered_map<size_t, std::string> readcut;
  RegularFile file;
  if (run->dir->cgibinfd() >= 0 &&
      file.OpenAt(run->dir->cgibinfd(), InCgiBin(NAMES_FILE), ServerDir::CgiRules(limit))) {
    std::unordered_set<std::string> extra;
    LineStream lines(&file, PACKED_STRING_MAX + 1);
    std::string line;
    size_t length = 0;
    while (lines.Next(&line, &length)) {
      // The web side drops a CR before the LF, as the store's line reading
      // does: a name that ends in one is listed, but read without it.
      const auto cut =
          lines.droppedcr() ? run->lowernames.find(line + '\r') : run->lowernames.end();
      if (cut != run->lowernames.end()) readcut.emplace(cut->second, line);
      const auto it = run->lowernames.find(line);
      if (it != run->lowernames.end()) {
        run->entries[it->second].listed = true;
      } else if (cut == run->lowernames.end() && extra.insert(line).second) {
        f->Add(Kind::kNamesExtra, "line " + std::to_string(lines.number()) + " " + Shown(line),
               Item{NAMES_FILE, lines.number(), Escaped(line, NAME_SHOWN_MAX),
                    "no entry has this name"});
      }
    }
    if (lines.failed()) {
      f->Add(Kind::kNamesRefused, Item{NAMES_FILE, 0, "", RefusalText(file.refusal())});
      return;
    }
  } else if (file.refusal() != FileRefusal::kNotFound && run->dir->cgibinfd() >= 0) {
    f->Add(Kind::kNamesRefused, Item{NAMES_FILE, 0, "",
                                     std::string(RefusalText(file.refusal())) +
                                         "; the server replaces it at its next save"});
    return;
  }
  for (size_t i = 0; i < run->entries.size(); i++) {
    const ListEntry& e = run->entries[i];
    // A name taken twice is listed once.
    if (!e.firstname || e.listed) continue;
    const auto cut = readcut.find(i);
    const std::string why = cut == readcut.end()
                                ? std::string()
                                : "listed, but the web side reads it as " + Shown(cut->second) +
                                      " (a CR before the LF is dropped)";
    f->Add(Kind::kNamesMissing, WhereOf(e) + " " + Shown(e.name) + (why.empty() ? "" : ": " + why),
           Item{NAMES_FILE, 0, Escaped(e.name, NAME_SHOWN_MAX), why.empty() ? "not listed" : why});
  }
}
