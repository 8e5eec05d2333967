#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/claimedfile.h"
#include "accountstore/coding.h"
#include "accountstore/dirlock.h"
#include "accountstore/errorreport.h"
#include "accountstore/readonly.h"
#include "coreclasses/atomicfile.h"

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

JString AppPath(const char* rel) {
  JString path = ServerFrame->getDir();
  path << rel;
  return path;
}

// The same atomic save as TStream::SaveToFile, straight from the text: a
// million-entry list would otherwise be copied once more just to be written.
bool SaveText(const std::string& text, const JString& path, mode_t mode) {
  if (path.length() == 0) return false;
  return WriteFileAtomically(path.text(), text.data(), static_cast<long>(text.size()), mode);
}

// Name, password, flags and file number; bytes after these are ignored.
TServerAccount* ParseListLine(ByteCursor line) {
  TServerAccount* e = new TServerAccount;  // takes an id even if rejected
  int flags, number;
  if (!GetStringField(&line, &e->name) || !GetStringField(&line, &e->password) ||
      line.size() <= 3 || !GetPacked1(&line, &flags) || !GetPacked3(&line, &number)) {
    delete e;
    return nullptr;
  }
  UnpackAccountFlags(flags, &e->onlyload, &e->adminlevel, &e->blocked);
  e->player = nullptr;
  e->accountfilenumber = number;
  accounts->Add(e);
  return e;
}

void PutListLine(std::string* out, const TServerAccount& e) {
  PutPackedString(out, e.name);
  PutPackedString(out, e.password);
  PutPacked1(out, PackAccountFlags(e.onlyload, e.adminlevel, e.blocked));
  PutPacked3(out, e.accountfilenumber);
}

// Name and password must come back from a list line unchanged: a packed
// length, and no byte that ends a line early on reading.
bool FitsListLine(const JString& s) {
  return s.length() <= PACKED_STRING_MAX && !memchr(s.text(), '\n', s.length()) &&
         !memchr(s.text(), 0, s.length());
}

bool StorableEntry(const TServerAccount& e) {
  return FitsListLine(e.name) && FitsListLine(e.password) && e.adminlevel >= 0 &&
         e.adminlevel <= ADMINLEVEL_MAX && e.accountfilenumber >= 0 &&
         e.accountfilenumber <= ACCOUNT_NUMBER_MAX;
}

// The list goes out in pieces of about this size: a million entries are
// tens of megabytes, and fresh memory for all of them costs more to touch
// than the disk takes to write them.
const size_t LIST_PIECE = 1 << 20;

// Why a list or weapons file that exists could not be read whole at
// start-up, as an errno value; 0 when it was read whole or is missing. The
// registry in memory then lacks what the file holds, so it is never
// written over.
int listerror = 0;
int weaponserror = 0;

bool ReadOnly() { return ReadOnlyMode::Get().on(); }

bool SaveAccountList() {
  if (listerror != 0) return false;
  AtomicFileWriter file(AppPath("accountslist.txt").text(), PASSWORD_FILE_MODE);
  std::string text;
  text.reserve(LIST_PIECE + 2 * PACKED_STRING_MAX + 8);
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    // An entry that would read back as another one (a different file
    // number, a cut name) leaves the old list in place.
    if (!StorableEntry(*e)) return false;
    lines.Before(&text);
    PutListLine(&text, *e);
    if (text.size() >= LIST_PIECE) {
      file.Write(text.data(), static_cast<long>(text.size()));
      text.clear();
    }
  }
  return file.Write(text.data(), static_cast<long>(text.size())) && file.Commit();
}

// An entry that a weapons.txt line gives back unchanged: a line feed would
// split it, a zero byte would swallow every later line, and a carriage
// return at its end would be dropped.
bool FitsWeaponsLine(const JString& entry) {
  const int n = entry.length();
  return !memchr(entry.text(), '\n', n) && !memchr(entry.text(), 0, n) &&
         (n == 0 || entry.charAt(n - 1) != '\r');
}

bool SaveWeapons() {
  if (weaponserror != 0) return false;
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < weapons->count; i++) {
    const JString& entry = *weapons->at(i);
    if (!FitsWeaponsLine(entry)) continue;  // kept in memory, never garbled on disk
    lines.Before(&text);
    PutBytes(&text, entry);
  }
  return SaveText(text, AppPath("weapons.txt"), PUBLIC_FILE_MODE);
}

enum class AddResult { kAdded, kRefused, kWriteFailed };

// The read-only mode keeps the text that the account file would hold.
SaveOutcome StoreRecord(TTempAccount* t, int number) {
  if (!ReadOnly()) return SaveAccountFile(t, AccountFilePath(number));
  std::string text;
  if (!AppendAccountText(*t, &text)) return SaveOutcome::kUnstorable;
  ReadOnlyMode::Get().KeepRecord(number, std::move(text));
  return SaveOutcome::kSaved;
}

AddResult AddRecord(TTempAccount* t, AccountNumberPicker* picker, TServerAccount** added) {
  if (!FitsListLine(t->name) || !FitsListLine(t->password) || t->adminlevel < 0 ||
      t->adminlevel > ADMINLEVEL_MAX) {
    return AddResult::kRefused;
  }
  const int number = picker->Next();
  if (number > ACCOUNT_NUMBER_MAX) return AddResult::kRefused;
  switch (StoreRecord(t, number)) {
    case SaveOutcome::kUnstorable:
      return AddResult::kRefused;
    case SaveOutcome::kWriteFailed:
      return AddResult::kWriteFailed;
    case SaveOutcome::kSaved:
      break;
  }
  TServerAccount* e = new TServerAccount;
  e->name = t->name;
  e->password = t->password;
  e->onlyload = t->onlyload;
  e->adminlevel = t->adminlevel;
  e->blocked = t->blocked;
  e->accountfilenumber = number;
  accounts->Add(e);
  *added = e;
  return AddResult::kAdded;
}

// Reads a file that the registry must have whole: 0 when it was or is
// missing (it reads as empty), else why not.
int LoadRegistryFile(const char* rel, TStream* stream, ErrorReport* report) {
  const int error = stream->LoadRegularFileWhole(AppPath(rel));
  if (error == ENOENT) return 0;
  if (error != 0) report->File(rel, std::string(ErrorReport::Reason(error)) + "; never saved over");
  return error;
}

void LoadWeapons(ErrorReport* report) {
  TStream stream;
  weaponserror = LoadRegistryFile("weapons.txt", &stream, report);
  weapons->Clear();
  ByteCursor in(stream.buf);
  std::string_view line;
  while (GetLine(&in, &line) && !line.empty()) AddWeapon(ToJString(line));
}

void LoadAccountList(ErrorReport* report) {
  accounts->Clear();
  TStream stream;
  listerror = LoadRegistryFile("accountslist.txt", &stream, report);
  ByteCursor in(stream.buf);
  std::string_view line;
  while (GetLine(&in, &line) && !line.empty()) ParseListLine(ByteCursor(line));
}

// Takes the entries of a failed import back out, with their new files.
void Withdraw(const std::vector<TServerAccount*>& added) {
  for (size_t i = added.size(); i-- > 0;) {
    TServerAccount* e = added[i];
    accounts->Delete(accounts->count - 1);
    unlink(AccountFilePath(e->accountfilenumber).text());
    delete e;
  }
}

// Equality of LowerCase copies compared as C texts, without the copies.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (;; a++, b++) {
    const int ca = tolower(static_cast<unsigned char>(*a));
    if (ca != tolower(static_cast<unsigned char>(*b))) return false;
    if (ca == 0) return true;
  }
}

// The bulk import. accounts.txt is first renamed to a name nobody else
// writes, so lines dropped from then on start a fresh accounts.txt. Before
// the list with the new entries is saved, a journal names them; a start
// that finds the claimed file and a journal whose entries the list holds
// knows the lines are in, so a kill between the list save and the removal
// of the claimed file never brings them in twice.
const char IMPORT_FILE[] = "accounts.txt";
const char CLAIMED_IMPORT[] = "accounts.txt.importing";
const char IMPORT_JOURNAL[] = "accounts.txt.imported";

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

bool RemoveFile(const JString& path) { return unlink(path.text()) == 0 || errno == ENOENT; }

// Reads an import work file whole; false, with the reason logged, when it
// cannot be.
bool LoadImportFile(const char* rel, TStream* stream, ErrorReport* report) {
  const int error = stream->LoadRegularFileWhole(AppPath(rel));
  if (error == 0) return true;
  report->File(rel, std::string(ErrorReport::Reason(error)) + "; the import waits");
  return false;
}

// One start's bulk import: each line of the claimed file (or, in the
// read-only mode, of the file as it lies) becomes an entry with its
// account file. Lines whose account file could not be written stay in the
// claimed file for the next start; if the list cannot be saved it stays
// whole. The read-only mode takes the same decisions and leaves every
// file as it is.
class BulkImport {
 public:
  BulkImport(ClaimedFile* file, ErrorReport* report) : file_(file), report_(report) {}

  // A journal whose entries the loaded list holds tells that the lines of
  // the claimed file are in: only what the kill cut short is done. A
  // journal that stays would be taken for that of the next claim.
  ClaimedFile::ResumeAt Resume(bool leftover) {
    const JString journal = AppPath(IMPORT_JOURNAL);
    if (leftover && PathExists(journal)) {
      TStream stream;
      if (!LoadImportFile(IMPORT_JOURNAL, &stream, report_)) return ClaimedFile::ResumeAt::kStop;
      if (UnpackJournal(ByteCursor(stream.buf), &done_) && ListHolds(done_)) {
        return ClaimedFile::ResumeAt::kApplied;
      }
      done_ = ImportJournal();
    }
    // Written before a list save that never happened, or left by a kill
    // after its claimed file was removed.
    if (!ReadOnly() && !RemoveFile(journal)) return ClaimedFile::ResumeAt::kStop;
    return ClaimedFile::ResumeAt::kLines;
  }

  LineOutcome Apply(const ClaimedLine& line) {
    TTempAccount* record = ParseAccountBytes(line.text.data(), line.text.size());
    if (!record) return LineOutcome::kApplied;
    if (!picker_) picker_.emplace();
    TServerAccount* e = nullptr;
    const AddResult result = AddRecord(record, &*picker_, &e);
    if (result == AddResult::kAdded) {
      added_.push_back(e);
    } else if (result == AddResult::kWriteFailed) {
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
    picker_.reset();
    if (!applied) {
      if (ReadOnly()) return done_.failed.empty();
      return Settle(done_.failed);
    }
    // Nothing was written, so no line failed and nothing is left to settle.
    if (ReadOnly()) return true;
    // Nothing added: the list stays as it is and nothing can be doubled.
    if (added.empty()) return Keep(failed) && failed.empty();

    const JString journal = AppPath(IMPORT_JOURNAL);
    if (!SaveText(PackJournal(added, failed), journal, PASSWORD_FILE_MODE)) {
      Withdraw(added);
      return false;
    }
    if (!SaveAccountList()) {
      // Before the numbers are free again for entries that could match it.
      RemoveFile(journal);
      Withdraw(added);
      return false;
    }
    // If this fails the journal stays, and the next start finishes it.
    return Settle(failed);
  }

 private:
  // The claimed file keeps only the lines still to import, or goes.
  bool Keep(const std::string& failed) {
    return failed.empty() ? file_->Remove() : file_->Rewrite(failed);
  }

  // The journal goes last: while the claimed file is there, the journal is
  // what tells its lines are in.
  bool Settle(const std::string& failed) {
    return Keep(failed) && RemoveFile(AppPath(IMPORT_JOURNAL)) && failed.empty();
  }

  ClaimedFile* file_;
  ErrorReport* report_;
  ImportJournal done_;
  std::optional<AccountNumberPicker> picker_;
  std::vector<TServerAccount*> added_;
  std::string failed_;
};

void ImportBulk(ErrorReport* report) {
  ClaimedFile file = ClaimedFile::OwnFile(IMPORT_FILE, CLAIMED_IMPORT);
  BulkImport import(&file, report);
  file.RunWhole(
      ReadOnly(), [&import](bool leftover) { return import.Resume(leftover); },
      [&import](const ClaimedLine& line) { return import.Apply(line); },
      [&import](bool applied) { return import.Finish(applied); }, report);
}

}  // namespace

void LoadAccounts() {
  ErrorReport report;
  ReadOnlyMode& mode = ReadOnlyMode::Get();
  mode.ForgetRecords();
  // One server per directory; the read-only mode takes no lock.
  if (!mode.requested()) {
    const DirLock::State lock = DirLock::Get().Take(ServerFrame->getDir(), &report);
    mode.SetLockedOut(lock == DirLock::State::kTakenElsewhere);
  }
  // Account texts consult the weapons registry, so it comes first.
  LoadWeapons(&report);
  LoadAccountList(&report);
  ImportBulk(&report);
}

bool AccountsWritable() { return !ReadOnly(); }

const char* AccountListError() { return listerror != 0 ? ErrorReport::Reason(listerror) : nullptr; }

bool SaveAccounts() {
  if (ReadOnly()) return false;
  const bool weaponsaved = SaveWeapons();
  const bool listsaved = SaveAccountList();
  return weaponsaved && listsaved;
}

TServerAccount* ParseAccount2(JString line) { return ParseListLine(ByteCursor(line)); }

TServerAccount* AddTempAccount(TTempAccount* taccount) {
  if (!taccount || ReadOnly()) return nullptr;
  AccountNumberPicker picker;
  TServerAccount* e = nullptr;
  return AddRecord(taccount, &picker, &e) == AddResult::kAdded ? e : nullptr;
}

bool AccountExists(const JString& name) {
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (e && SameNameIgnoringCase(name.text(), e->name.text())) return true;
  }
  return false;
}

TServerAccount* GetAccount(const JString& name, const JString& password) {
  if (name.length() == 0 || password.length() == 0) return nullptr;
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* e = Entry(i);
    if (e && SameBytes(e->name, name) && SameBytes(e->password, password)) return e;
  }
  return nullptr;
}

bool SaveAccountNames() {
  // Names missing from an unread list would be offered to newcomers.
  if (ReadOnly() || listerror != 0) return false;
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    lines.Before(&text);
    const char* p = e->name.text();
    for (int k = 0; k < e->name.length(); k++) {
      text.push_back(static_cast<char>(tolower(static_cast<unsigned char>(p[k]))));
    }
  }
  return SaveText(text, AppPath("cgi-bin/names.txt"), PUBLIC_FILE_MODE);
}

namespace {

// Only a file the system says is not there; one that merely cannot be
// opened (permissions, no descriptors left) is still the account's.
bool AccountFileGone(int number) {
  struct stat st;
  return lstat(AccountFilePath(number).text(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void DeleteOldAccounts() {
  // Dropping entries would only change a list that can never be saved.
  if (ReadOnly()) return;
  // One pass: kept entries slide down over the dropped ones; a slot left
  // behind is emptied, so the clients never see an entry twice.
  int kept = 0;
  const int count = accounts->count;
  for (int i = 0; i < count; i++) {
    TServerAccount* e = Entry(i);
    if (!e || e->adminlevel > 0 || e->player || !AccountFileGone(e->accountfilenumber)) {
      if (kept < i) (*accounts)[i] = nullptr;
      (*accounts)[kept++] = e;
      continue;
    }
    (*accounts)[i] = nullptr;  // no dangling pointer while the clients hear of it
    const JString id = e->GetIDAsJString();
    TList* clients = ServerFrame->remotecontrols;
    for (int c = 0; clients && c < clients->count; c++) {
      static_cast<TServerPlayer*>((*clients)[c])->SendData(MSG_ACCOUNT_REMOVED, id);
    }
    delete e;
  }
  for (int i = count - 1; i >= kept; i--) accounts->Delete(i);
}

bool check_password(const char* a, const char* b) { return compstr(a, b); }

bool Assigned(const void* p) { return p != nullptr; }
