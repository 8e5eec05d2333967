// The bulk import. accounts.txt is first renamed to a name nobody else
// writes, so lines dropped from then on start a fresh accounts.txt. Before
// the list with the new entries is saved, a journal names them; a start
// that finds the claimed file and a journal whose entries the list holds
// knows the lines are in, so a kill between the list save and the removal
// of the claimed file never brings them in twice.
//
// This journal is not the list's: it marks which lines of one claimed file
// are in, and goes with it. The entries themselves reach the disk in a
// whole list save, which runs once at start-up anyway and also takes in
// what the list's journal held.
#include "accountstore/internal/bulkimport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/webreach.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// Takes the entries of a failed import back out, with their new files.
void Withdraw(Registry* registry, const std::vector<TServerAccount*>& added) {
  for (size_t i = added.size(); i-- > 0;) registry->WithdrawLast();
}

// Journal layout: the entry count (three-byte packed), then per entry its
// file number (three-byte packed) and its name (packed string), then the
// lines still to import, as the claimed file is to keep them, to the end.
struct ImportJournal {
  std::vector<std::pair<int, JString>> added;
  std::string failed;
};

std::string PackJournal(const std::vector<TServerAccount*>& added, const std::string& failed) {
  std::string out;
  PutPacked3(&out, static_cast<int>(added.size()));
  for (const TServerAccount* e : added) {
    PutPacked3(&out, e->accountfilenumber);
    PutPackedString(&out, e->name);
  }
  out += failed;
  return out;
}

bool UnpackJournal(ByteCursor in, ImportJournal* journal) {
  int count;
  if (!GetPacked3(&in, &count) || count <= 0) return false;
  for (int i = 0; i < count; i++) {
    int number;
    std::string_view name;
    if (!GetPacked3(&in, &number) || !GetPackedString(&in, &name)) return false;
    journal->added.emplace_back(number, ToJString(name));
  }
  journal->failed.assign(in.data(), in.size());
  return true;
}

// Whether the loaded list holds every entry the journal names.
bool ListHolds(const ImportJournal& journal) {
  std::unordered_map<int, const JString*> missing;
  for (const auto& a : journal.added) missing.emplace(a.first, &a.second);
  if (missing.size() != journal.added.size()) return false;
  for (int i = 0; i < accounts->count && !missing.empty(); i++) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    const auto it = missing.find(e->accountfilenumber);
    if (it != missing.end() && SameBytes(*it->second, e->name)) missing.erase(it);
  }
  return missing.empty();
}

IoResult RemoveFile(const StoreDir& dir, const char* rel) {
  if (Fs().Unlink(dir.Path(rel).text()) == 0 || errno == ENOENT) return IoResult::Done();
  return IoResult::FromErrno(IoOp::kRemove, rel);
}

// Reads an import work file whole; a failure, logged, when it cannot be.
IoResult LoadImportFile(const StoreDir& dir, const char* rel, TStream* stream,
                        ErrorReport* report) {
  const IoResult loaded = LoadServerFile(dir, rel, stream);
  if (!loaded) report->File(rel, std::string(Reason(loaded)) + "; the import waits");
  return loaded;
}

// One start's bulk import: each line of the claimed file (or, in the
// read-only mode, of the file as it lies) becomes an entry with its
// account file. Lines whose account file could not be written stay in the
// claimed file for the next start; if the list cannot be saved it stays
// whole. The read-only mode takes the same decisions and leaves every
// file as it is.
class BulkImport {
 public:
  BulkImport(ClaimedFile* file, Registry* registry, ErrorReport* report)
      : file_(file), registry_(registry), report_(report) {}

  bool ReadOnly() const { return !registry_->writable(); }
  const StoreDir& dir() const { return registry_->dir(); }

  // A journal whose entries the loaded list holds tells that the lines of
  // the claimed file are in: only what the kill cut short is done. A
  // journal that stays would be taken for that of the next claim.
  ClaimedFile::ResumeAt Resume(bool leftover) {
    const JString journal = dir().Path(IMPORT_JOURNAL_FILE);
    if (leftover && Fs().Exists(journal.text())) {
      TStream stream;
      if (!LoadImportFile(dir(), IMPORT_JOURNAL_FILE, &stream, report_))
        return ClaimedFile::ResumeAt::kStop;
      if (UnpackJournal(ByteCursor(stream.buf), &done_) && ListHolds(done_)) {
        return ClaimedFile::ResumeAt::kApplied;
      }
      done_ = ImportJournal();
    }
    // Written before a list save that never happened, or left by a kill
    // after its claimed file was removed.
    if (!ReadOnly() && !RemoveFile(dir(), IMPORT_JOURNAL_FILE)) return ClaimedFile::ResumeAt::kStop;
    return ClaimedFile::ResumeAt::kLines;
  }

  LineOutcome Apply(const ClaimedLine& line) {
    TTempAccount* record = ParseAccountBytes(line.text.data(), line.text.size());
    if (!record) return LineOutcome::kApplied;
    TServerAccount* e = nullptr;
    IoResult failure;
    const Registry::AddResult result = registry_->AddRecord(record, &e, &failure);
    if (result == Registry::AddResult::kAdded) {
      added_.push_back(e);
    } else if (result == Registry::AddResult::kWriteFailed) {
      if (!failed_.empty()) failed_.push_back('\n');
      failed_.append(line.text.data(), line.text.size());
    } else {
      report_->Line(
          file_->current(), line.number,
          "account " + ErrorReport::Quoted(record->name) + " cannot be stored; passed over");
    }
    delete record;
    return LineOutcome::kApplied;
  }

  // True when every line is in or can never be, and, when writing, the
  // claimed file and the journal are gone.
  bool Finish(bool applied) {
    std::vector<TServerAccount*> added;
    std::string failed;
    added.swap(added_);
    failed.swap(failed_);
    if (!applied) {
      if (ReadOnly()) return done_.failed.empty();
      return Settle(done_.failed);
    }
    // Nothing was written, so no line failed and nothing is left to settle.
    if (ReadOnly()) return true;
    // Nothing added: the list stays as it is and nothing can be doubled.
    if (added.empty()) return Keep(failed) && failed.empty();

    const JString journal = dir().Path(IMPORT_JOURNAL_FILE);
    const std::string marks = PackJournal(added, failed);
    if (!WriteFileAtomically(journal.text(), marks.data(), static_cast<long>(marks.size()),
                             PasswordFileMode(dir().path()))) {
      Withdraw(registry_, added);
      return false;
    }
    if (!registry_->SaveList()) {
      // Before the numbers are free again for entries that could match it.
      RemoveFile(dir(), IMPORT_JOURNAL_FILE);
      Withdraw(registry_, added);
      return false;
    }
    // If this fails the journal stays, and the next start finishes it.
    return Settle(failed);
  }

 private:
  // The claimed file keeps only the lines still to import, or goes.
  IoResult Keep(const std::string& failed) {
    return failed.empty() ? file_->Remove() : file_->Rewrite(failed);
  }

  // The journal goes last: while the claimed file is there, the journal is
  // what tells its lines are in.
  bool Settle(const std::string& failed) {
    return Keep(failed) && RemoveFile(dir(), IMPORT_JOURNAL_FILE) && failed.empty();
  }

  ClaimedFile* file_;
  Registry* registry_;
  ErrorReport* report_;
  ImportJournal done_;
  std::vector<TServerAccount*> added_;
  std::string failed_;
};

}  // namespace

void ImportBulk(Registry* registry, WebReachNotes* webreach, ErrorReport* report) {
  ClaimedFile file = ClaimedFile::OwnFile(&registry->dir(), IMPORT_FILE, IMPORT_CLAIMED_FILE);
  BulkImport import(&file, registry, report);
  if (!import.ReadOnly()) {
    for (const char* rel : {IMPORT_FILE, IMPORT_CLAIMED_FILE}) {
      webreach->Note(rel, report);
    }
  }
  file.RunWhole(import.ReadOnly(), ClaimedFile::WholeFileHandler(&import), report);
}

}  // namespace accountstore::internal
