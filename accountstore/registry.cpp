#include "accountstore/internal/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/bulkimport.h"
#include "accountstore/internal/dirlock.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/weaponsfile.h"

using namespace accountstore::internal;

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// The read-only mode keeps the text that the account file would hold.
SaveOutcome StoreRecord(TTempAccount* t, int number) {
  if (!ReadOnlyMode::Get().on()) return SaveAccountFile(t, AccountFilePath(number));
  std::string text;
  if (!AppendAccountText(*t, &text)) return SaveOutcome::kUnstorable;
  ReadOnlyMode::Get().KeepRecord(number, std::move(text));
  return SaveOutcome::kSaved;
}

// Only a file the system says is not there; one that merely cannot be
// opened (permissions, no descriptors left) is still the account's.
bool AccountFileGone(int number) {
  struct stat st;
  return lstat(AccountFilePath(number).text(), &st) != 0 && errno == ENOENT;
}

std::string JournalPath() { return ServerPath(LIST_JOURNAL_FILE).text(); }

}  // namespace

Registry& Registry::Get() {
  static Registry registry;
  return registry;
}

// The numbers in memory are those of the entries the index holds.
Registry::Registry()
    : names_([this]() { numbers_.ClearMemory(); },
             [this](const TServerAccount& e) { numbers_.InMemory(e.accountfilenumber); }) {}

bool Registry::writable() const { return !ReadOnlyMode::Get().on(); }

void Registry::Load() {
  ErrorReport report;
  ReadOnlyMode& mode = ReadOnlyMode::Get();
  mode.ForgetRecords();
  // One server per directory; the read-only mode takes no lock.
  if (!mode.requested()) {
    const DirLock::State lock = DirLock::Get().Take(ServerFrame->getDir(), &report);
    mode.SetLockedOut(lock == DirLock::State::kTakenElsewhere);
  }
  dir_ = ServerFrame->getDir().text();
  pending_ = false;
  // Account texts consult the weapons registry, so it comes first.
  weaponserror_ = weaponsfile_.Load(&report);
  accounts->Clear();
  names_.Invalidate();
  numbers_.ClearDisk();
  {
    TStream stream;
    listerror_ = LoadRegistryFile(ACCOUNT_LIST_FILE, &stream, &report);
    const std::string_view bytes(stream.buf.text(), static_cast<size_t>(stream.buf.length()));
    listid_ = ListId::Of(bytes);
    ByteCursor in(bytes);
    std::string_view line;
    while (GetLine(&in, &line) && !line.empty()) {
      const TServerAccount* e = ParseListLine(ByteCursor(line));
      if (e) numbers_.OnDisk(e->accountfilenumber);
    }
  }
  // Once the list's bytes are freed: the peak is the registry or the
  // bytes, not both with the table.
  names_.Start(static_cast<size_t>(accounts->count));
  names_.Update();
  LoadJournal(writable(), &report);
  ImportBulk(&report);
}

// After the list: its entries come first. A writing load folds them into
// the list at once, so that no older program ever meets a journal.
void Registry::LoadJournal(bool writable, ErrorReport* report) {
  if (listerror_ != 0) {
    // It extends a list this load lacks: kept, and nothing added to it.
    journal_.Start(std::string(), listid_);
    return;
  }
  std::vector<std::string> lines;
  switch (journal_.Load(JournalPath(), listid_, writable, &lines)) {
    case ListJournal::Found::kNone:
    case ListJournal::Found::kStale:
      journal_.Start(writable ? JournalPath() : std::string(), listid_);
      return;
    case ListJournal::Found::kUnreadable:
      listerror_ = journal_.error();
      report->File(LIST_JOURNAL_FILE,
                   std::string(ErrorReport::Reason(listerror_)) + "; the list is never saved over");
      journal_.Start(std::string(), listid_);
      return;
    case ListJournal::Found::kApplies:
      break;
  }
  // What the list on disk and its journal hold is never given out again.
  for (const std::string& line : lines) {
    const TServerAccount* e = ParseListLine(ByteCursor(line));
    if (e) numbers_.OnDisk(e->accountfilenumber);
  }
  if (writable && !lines.empty()) SaveList();
}

bool Registry::Save() {
  if (!writable()) return false;
  const bool weaponsaved = weaponserror_ == 0 && weaponsfile_.Save();
  const bool listsaved = SaveList();
  return weaponsaved && listsaved;
}

void Registry::Here() {
  const JString dir = ServerFrame->getDir();
  if (dir_ == dir.text()) return;
  dir_ = dir.text();
  numbers_.ClearDisk();
  journal_.Start(std::string(), listid_);
  pending_ = false;
}

bool Registry::SaveList() {
  if (!writable() || listerror_ != 0) return false;
  Here();
  ListId written;
  if (!WriteAccountList(&written, &numbers_)) return false;
  listid_ = written;
  journal_.Remove(JournalPath(), listid_);
  pending_ = false;
  return true;
}

Registry::AddResult Registry::AddRecord(TTempAccount* t, TServerAccount** added) {
  if (!FitsListLine(t->name) || !FitsListLine(t->password) || t->adminlevel < 0 ||
      t->adminlevel > ADMINLEVEL_MAX) {
    return AddResult::kRefused;
  }
  const int number = NextNumber();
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

int Registry::NextNumber() {
  Here();
  // Entries appended since, the host's and the store's, are in use.
  names_.Update();
  return numbers_.Next();
}

void Registry::WithdrawLast() {
  TServerAccount* e = Entry(accounts->count - 1);
  accounts->Delete(accounts->count - 1);
  if (!e) return;
  names_.RemovedLast(e);
  // Numbered by Next, so no other entry has its number.
  numbers_.Unused(e->accountfilenumber);
  unlink(AccountFilePath(e->accountfilenumber).text());
  delete e;
}

Registry::Durable Registry::MakeDurable(const std::vector<TServerAccount*>& added) {
  Here();
  if (added.empty() && !pending_) return Durable::kDone;
  // A journal of this directory's list, and no entry waiting for a save.
  if (!pending_ && !journal_.stopped() && journal_.path() == JournalPath()) {
    std::vector<std::string> lines;
    for (const TServerAccount* e : added) {
      lines.emplace_back();
      PutListLine(&lines.back(), *e);
    }
    if (journal_.Append(lines)) {
      for (const TServerAccount* e : added) numbers_.OnDisk(e->accountfilenumber);
      return Durable::kDone;
    }
    // Cut back whole: these entries go, their requests wait.
    if (!journal_.stopped()) return Durable::kWithdraw;
  }
  if (SaveList()) return Durable::kDone;
  pending_ = true;
  return Durable::kPending;
}

void Registry::DropOld() {
  // Dropping entries would only change a list that can never be saved.
  if (!writable()) return;
  // One pass: kept entries slide down over the dropped ones; a slot left
  // behind is emptied, so the clients never see an entry twice. The
  // numbers of dropped entries stay held until the list is saved.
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
  // This call walks the list anyway; the next look-up should not.
  names_.Invalidate();
  names_.Update();
}

void LoadAccounts() { Registry::Get().Load(); }

bool AccountsWritable() { return Registry::Get().writable(); }

const char* AccountListError() {
  const int error = Registry::Get().listerror();
  return error != 0 ? ErrorReport::Reason(error) : nullptr;
}

bool SaveAccounts() { return Registry::Get().Save(); }

TServerAccount* ParseAccount2(JString line) { return ParseListLine(ByteCursor(line)); }

// The host saves the list when it likes; until then the entry lives in
// memory and its account file on disk, as before the journal.
TServerAccount* AddTempAccount(TTempAccount* taccount) {
  Registry& registry = Registry::Get();
  if (!taccount || !registry.writable()) return nullptr;
  TServerAccount* e = nullptr;
  return registry.AddRecord(taccount, &e) == Registry::AddResult::kAdded ? e : nullptr;
}

bool AccountExists(const JString& name) { return Registry::Get().Exists(name); }

TServerAccount* GetAccount(const JString& name, const JString& password) {
  if (name.length() == 0 || password.length() == 0) return nullptr;
  return Registry::Get().Find(name, password);
}

void AccountsChanged() { Registry::Get().Changed(); }

void DeleteOldAccounts() { Registry::Get().DropOld(); }

bool check_password(const char* a, const char* b) { return compstr(a, b); }

bool Assigned(const void* p) { return p != nullptr; }
