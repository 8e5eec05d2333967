#include "accountcheck/accountfilecheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "accountcheck/filemodes.h"
#include "accountcheck/progress.h"
#include "accountcheck/report.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/readside.h"
#include "stats/headreader.h"

using accountstore::internal::AccountFileName;
using accountstore::internal::AccountFileNumber;
using accountstore::internal::AccountHeadBytes;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::ACCOUNTS_PREFIX;
using accountstore::internal::GetAccountHead;

namespace {

// Enough for the workers to stay busy while the heads are parsed.
const size_t READ_WINDOW = 256;
// Orphans whose heads are read to find the entry that lost them; past
// these they are only reported.
const size_t ORPHANS_TIED_MAX = 1000;

std::string Of(const ListEntry& e) {
  return AccountFileName(e.number) + " (" + WhereOf(e) + " " + Shown(e.name) + ")";
}

void CheckHead(CheckRun* run, const ListEntry& e, const HeadReader::Head& head) {
  const auto add = [&](Kind kind, const std::string& example_why, const std::string& why) {
    run->findings.Add(
        kind, Of(e) + ": " + example_why,
        Item{AccountFileName(e.number), e.line, Escaped(e.name, NAME_SHOWN_MAX), why});
  };
  if (head.refusal == FileRefusal::kNotFound) {
    const std::string why = "not there; the account has the player defaults";
    add(Kind::kAccountMissing, why, why);
    return;
  }
  if (head.refusal != FileRefusal::kNone) {
    const std::string why = head.error ? strerror(head.error) : RefusalText(head.refusal);
    add(Kind::kAccountUnreadable, why, why);
    return;
  }
  // Only the name is compared: read in place, with no record made.
  ByteCursor in(head.data, head.size);
  AccountHeadBytes fields;
  if (!GetAccountHead(&in, &fields)) {
    add(Kind::kAccountUnparsable,
        std::to_string(head.size) + (head.size == HEAD_READ_BYTES ? "+" : "") +
            " bytes that are no account text",
        "no account text");
    return;
  }
  const std::string name(fields.name);
  if (name != e.name && !run->sharednumbers.count(e.number)) {
    add(Kind::kAccountWrongName, "holds " + Shown(name), "holds " + Shown(name));
  }
}

TempFolder AccountsTemps(int dirfd) { return TempFolder{dirfd, ACCOUNTS_PREFIX, ""}; }

// What lies in accounts/. Runs beside the head reading, so it writes only
// its own findings and reads nothing of the run that changes meanwhile.
struct FolderScan {
  bool orphans = true;  // without the list every file would look unused
  Findings findings;
  long temps = 0;  // while a server runs: counted, and looked for again later
  long accountfiles = 0;
  // While entries share a file: orphans (number, size) reported once their
  // heads tell whose they are.
  std::vector<std::pair<int, off_t>> held;
};

std::string OrphanExample(const std::string& rel, off_t size) {
  return rel + " (" + std::to_string(size) + " bytes)";
}

void ScanFolder(const CheckRun& run, FolderScan* scan) {
  const int dirfd = run.dir->accountsfd();
  DIR* folder = ServerDir::List(dirfd);
  if (!folder) return;
  while (const dirent* d = readdir(folder)) {
    const char* name = d->d_name;
    if (name[0] == '.') continue;
    struct stat st;
    if (!ServerDir::Look(dirfd, name, &st)) continue;
    if (IsTempName(name)) {
      if (run.dir->live()) {
        scan->temps++;
      } else {
        scan->findings.Add(Kind::kTempFile, TempExample(AccountsTemps(dirfd), name, st),
                           TempItem(AccountsTemps(dirfd), name));
      }
      continue;
    }
    const int number = AccountFileNumber(name);
    if (number < 0) continue;
    scan->accountfiles++;
    const std::string rel = ACCOUNTS_PREFIX + std::string(name);
    if (scan->orphans && !run.numberowner.count(number)) {
      if (!run.sharednumbers.empty() && scan->held.size() < ORPHANS_TIED_MAX) {
        scan->held.emplace_back(number, st.st_size);
      } else {
        scan->findings.Add(Kind::kOrphan, OrphanExample(rel, st.st_size),
                           Item{rel, 0, "", "no entry uses it"});
      }
    }
    CheckMode(run, &scan->findings, rel, st, true, true);
  }
  closedir(folder);
}

// Two entries on one file leave the file of one of them unused: an orphan
// that holds the name of an entry which reads a shared file is that
// entry's.
void TieOrphans(CheckRun* run, const std::vector<std::pair<int, off_t>>& held) {
  std::vector<int> numbers;
  for (const auto& h : held) numbers.push_back(h.first);
  HeadReader reader(run->dir->accountsfd(), std::move(numbers), run->jobs, READ_WINDOW);
  for (const auto& h : held) {
    const HeadReader::Head head = reader.Next();
    const std::string rel = AccountFileName(h.first);
    std::string name, tie;
    TTempAccount* record =
        head.refusal == FileRefusal::kNone ? ParseAccountHead(head.data, head.size) : nullptr;
    if (record) {
      name.assign(record->name.text(), static_cast<size_t>(record->name.length()));
      delete record;
      const auto it = run->lowernames.find(LowerName(name));
      if (it != run->lowernames.end()) {
        const ListEntry& e = run->entries[it->second];
        if (e.name == name && run->sharednumbers.count(e.number)) {
          tie = "; holds " + Shown(name) + ", whose entry at " + WhereOf(e) + " reads " +
                AccountFileName(e.number) + ", another entry's too (duplicate-number)";
        }
      }
    }
    run->findings.Add(
        Kind::kOrphan, OrphanExample(rel, h.second) + tie,
        Item{rel, 0, tie.empty() ? "" : Escaped(name, NAME_SHOWN_MAX), "no entry uses it" + tie});
  }
}

}  // namespace

bool CheckAccountFiles(CheckRun* run, std::string* error) {
  const ServerDir& dir = *run->dir;
  if (dir.accountserror() != 0) {
    *error = dir.path() + ACCOUNTS_DIR + ": " + strerror(dir.accountserror());
    return false;
  }
  std::vector<int> numbers;
  numbers.reserve(run->entries.size());
  for (const ListEntry& e : run->entries) numbers.push_back(e.number);
  FolderScan scan;
  scan.findings = run->findings.Sibling();
  scan.orphans = run->findings.count(Kind::kListUnreadable) == 0;
  std::thread scanner;
  if (dir.accountsfd() >= 0) scanner = std::thread(ScanFolder, std::cref(*run), &scan);
  {
    Progress progress(static_cast<long>(numbers.size()));
    HeadReader reader(dir.accountsfd(), std::move(numbers), run->jobs, READ_WINDOW);
    for (const ListEntry& e : run->entries) {
      CheckHead(run, e, reader.Next());
      progress.Step();
    }
  }
  if (scanner.joinable()) scanner.join();
  run->findings.Merge(scan.findings);
  if (!scan.held.empty()) TieOrphans(run, scan.held);
  if (dir.live() && dir.accountsfd() >= 0) {
    run->tempsseen += scan.temps;
    run->tempfolders.push_back(AccountsTemps(dir.accountsfd()));
  }
  run->accountfiles = scan.accountfiles;
  struct stat st;
  if (dir.accountsfd() >= 0 && fstat(dir.accountsfd(), &st) == 0) {
    CheckMode(*run, &run->findings, ACCOUNTS_PREFIX, st, false, true);
  }
  return true;
}
