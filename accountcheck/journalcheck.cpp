#include "accountcheck/journalcheck.h"

#include <cstring>
#include <string>
#include <vector>

#include "accountcheck/listcheck.h"
#include "accountstore/internal/readside.h"

using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::ListJournal;

namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void CheckJournal(CheckRun* run) {
  // A start that could not read the list keeps the journal and applies
  // nothing of it; the list's finding says so already.
  if (!run->listread) return;
  const std::string rel = LIST_JOURNAL_FILE;
  ListJournal journal;
  std::vector<std::string> lines;
  const ListJournal::Found found = journal.Load(run->dir->path() + rel, run->listid, false, &lines);
  struct stat st;
  const bool there = ServerDir::Look(run->dir->fd(), LIST_JOURNAL_FILE, &st);
  // A live server removes or appends to its journal at any moment: what
  // is seen while it runs is only reported if it stays so.
  const auto add = [&](Kind kind, std::string example) {
    if (run->dir->live() && there) {
      run->AddTransient(kind, std::move(example), run->dir->fd(), LIST_JOURNAL_FILE, st);
    } else {
      run->findings.Add(kind, std::move(example));
    }
  };
  switch (found) {
    case ListJournal::Found::kNone:
      return;
    case ListJournal::Found::kUnreadable:
      run->findings.Add(Kind::kJournalUnreadable,
                        rel + ": " + strerror(journal.error()) +
                            "; the server applies none of it and never saves over the list");
      return;
    case ListJournal::Found::kStale:
      add(Kind::kJournalStale,
          rel +
              ": names another list than accountslist.txt; the next writing start removes it "
              "and applies none of it");
      return;
    case ListJournal::Found::kApplies:
      break;
  }
  if (there && st.st_size > journal.whole_end()) {
    add(Kind::kJournalTorn,
        rel + ": " + Count(static_cast<size_t>(st.st_size - journal.whole_end()), "byte", "bytes") +
            " after the last whole record; the next append cuts them back");
  }
  // Journal entries follow the list's, as a start loads them.
  const size_t listed = run->entries.size();
  long record = 0;
  for (const std::string& line : lines) CheckListLine(run, line, line.size(), ++record, true);
  const size_t added = run->entries.size() - listed;
  // A running server's journal holds what it registered since its last
  // list save: that is how it works, not a problem.
  if (added > 0 && !run->dir->live()) {
    run->findings.Add(Kind::kJournalPending,
                      rel + ": " + Count(added, "account", "accounts") +
                          " registered since the last list save; the next start folds them "
                          "into the list");
  }
}
