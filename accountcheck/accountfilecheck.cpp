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

std::string Of(const ListEntry& e) {
  return AccountFileName(e.number) + " (" + WhereOf(e) + " " + Shown(e.name) + ")";
}

void CheckHead(CheckRun* run, const ListEntry& e, const HeadReader::Head& head) {
  Findings* f = &run->findings;
  if (head.refusal == FileRefusal::kNotFound) {
    f->Add(Kind::kAccountMissing, Of(e) + ": not there; the account has the player defaults");
    return;
  }
  if (head.refusal != FileRefusal::kNone) {
    f->Add(Kind::kAccountUnreadable,
           Of(e) + ": " + (head.error ? strerror(head.error) : RefusalText(head.refusal)));
    return;
  }
  // Only the name is compared: read in place, with no record made.
  ByteCursor in(head.data, head.size);
  AccountHeadBytes fields;
  if (!GetAccountHead(&in, &fields)) {
    f->Add(Kind::kAccountUnparsable, Of(e) + ": " + std::to_string(head.size) +
                                         (head.size == HEAD_READ_BYTES ? "+" : "") +
                                         " bytes that are no account text");
    return;
  }
  if (fields.name != e.name && !run->sharednumbers.count(e.number))
    f->Add(Kind::kAccountWrongName, Of(e) + ": holds " + Shown(std::string(fields.name)));
}

TempFolder AccountsTemps(int dirfd) { return TempFolder{dirfd, ACCOUNTS_PREFIX, ""}; }

// What lies in accounts/. Runs beside the head reading, so it writes only
// its own findings and reads nothing of the run that changes meanwhile.
struct FolderScan {
  bool orphans = true;  // without the list every file would look unused
  Findings findings;
  long temps = 0;  // while a server runs: counted, and looked for again later
  long accountfiles = 0;
};

void LookAt(const CheckRun& run, const char* name, FolderScan* scan) {
  const int dirfd = run.dir->accountsfd();
  struct stat st;
  if (!ServerDir::Look(dirfd, name, &st)) return;
  if (IsTempName(name)) {
    if (run.dir->live()) {
      scan->temps++;
    } else {
      scan->findings.Add(Kind::kTempFile, TempExample(AccountsTemps(dirfd), name, st));
    }
    return;
  }
  const int number = AccountFileNumber(name);
  if (number < 0) return;
  scan->accountfiles++;
  const std::string rel = ACCOUNTS_PREFIX + std::string(name);
  if (scan->orphans && !run.numbers.count(number)) {
    scan->findings.Add(Kind::kOrphan, rel + " (" + std::to_string(st.st_size) + " bytes)");
  }
  CheckMode(run, &scan->findings, rel, st, true, true);
}

// The folder's names are listed a batch at a time and each batch is looked
// at by `threads` threads, a slice each; the slices' findings are merged
// in order, so the scan finds what one thread looking at the names in
// turn would.
const size_t SCAN_BATCH = 8192;

void ScanFolder(const CheckRun& run, FolderScan* scan, int threads) {
  DIR* folder = ServerDir::List(run.dir->accountsfd());
  if (!folder) return;
  std::vector<std::string> names;
  std::vector<FolderScan> slices(static_cast<size_t>(threads));
  for (bool more = true; more;) {
    names.clear();
    while (names.size() < SCAN_BATCH) {
      const dirent* d = readdir(folder);
      if (!d) {
        more = false;
        break;
      }
      if (d->d_name[0] != '.') names.emplace_back(d->d_name);
    }
    const size_t per = (names.size() + slices.size() - 1) / slices.size();
    std::vector<std::thread> lookers;
    for (size_t k = 0; k < slices.size(); k++) {
      slices[k] = FolderScan();
      slices[k].orphans = scan->orphans;
      const size_t first = k * per;
      const size_t end = first + per < names.size() ? first + per : names.size();
      auto look = [&run, &names, first, end, slice = &slices[k]] {
        for (size_t i = first; i < end; i++) LookAt(run, names[i].c_str(), slice);
      };
      if (k + 1 == slices.size() || first >= end) {
        look();
      } else {
        lookers.emplace_back(look);
      }
    }
    for (std::thread& t : lookers) t.join();
    for (const FolderScan& slice : slices) {
      scan->findings.Merge(slice.findings);
      scan->temps += slice.temps;
      scan->accountfiles += slice.accountfiles;
    }
  }
  closedir(folder);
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
  scan.orphans = run->findings.count(Kind::kListUnreadable) == 0;
  std::thread scanner;
  // Looking at every name of the folder takes longer than reading the
  // heads, so it takes threads of its own: half as many as the readers.
  const int lookers = run->jobs / 2 > 1 ? run->jobs / 2 : 1;
  if (dir.accountsfd() >= 0) scanner = std::thread(ScanFolder, std::cref(*run), &scan, lookers);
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
