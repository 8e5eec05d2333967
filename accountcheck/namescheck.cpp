#include "accountcheck/namescheck.h"

#include <string>
#include <unordered_set>

#include "accountcheck/linestream.h"
#include "accountstore/coding.h"

namespace {

const char kNames[] = "cgi-bin/names.txt";

}  // namespace

void CheckNames(CheckRun* run) {
  // An unread list says nothing about which names are taken.
  if (run->findings.count(Kind::kListUnreadable) > 0) return;
  Findings* f = &run->findings;
  // Twice what the list's names take, and a megabyte: a file beyond that
  // is no names file of this list, and reading it could take any time.
  off_t limit = 1 << 20;
  for (const ListEntry& e : run->entries) limit += 2 * static_cast<off_t>(e.name.size() + 1);
  RegularFile file;
  if (run->dir->cgibinfd() >= 0 &&
      file.OpenAt(run->dir->cgibinfd(), "names.txt", ServerDir::CgiRules(limit))) {
    std::unordered_set<std::string> extra;
    LineStream lines(&file, PACKED_STRING_MAX + 1);
    std::string line;
    size_t length = 0;
    while (lines.Next(&line, &length)) {
      const auto it = run->lowernames.find(line);
      if (it != run->lowernames.end()) {
        run->entries[it->second].listed = true;
      } else if (extra.insert(line).second) {
        f->Add(Kind::kNamesExtra, "line " + std::to_string(lines.number()) + " " + Shown(line));
      }
    }
    if (lines.failed()) {
      f->Add(Kind::kNamesRefused, std::string(kNames) + ": " + RefusalText(file.refusal()));
      return;
    }
  } else if (file.refusal() != FileRefusal::kNotFound && run->dir->cgibinfd() >= 0) {
    f->Add(Kind::kNamesRefused, std::string(kNames) + ": " + RefusalText(file.refusal()) +
                                    "; the server replaces it at its next save");
    return;
  }
  for (const ListEntry& e : run->entries) {
    // A name taken twice is listed once.
    if (e.firstname && !e.listed) {
      f->Add(Kind::kNamesMissing, WhereOf(e) + " " + Shown(e.name));
    }
  }
}
