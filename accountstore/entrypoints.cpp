// The public functions that reach the store, the entry points of the
// library: each asks the store for the part that does the work. No other
// file of the store calls TheStore().
#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/backgroundwriter.h"
#include "accountstore/coding.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/deletionscan.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/readside.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/store.h"
#include "accountstore/internal/weaponsfile.h"
#include "accountstore/serveraccount.h"
#include "accountstore/weapons.h"

using namespace accountstore::internal;

// ---- the registry

void LoadAccounts() {
  // A host that started the writer keeps it in the directory it moves to.
  Store* before = StoreIfMade();
  const bool writing = before && before->writer().running();
  const std::string dir = before ? before->dir().path() : std::string();
  Store& store = StoreOfHostDir();
  store.Load();
  if (writing && store.dir().path() != dir) StartAccountWriter();
}

void OpenAccountsReadOnly() { StoreOfHostDir().mode().Open(); }

bool AccountsWritable() { return TheStore().registry().writable(); }

const char* AccountListError() { return Reason(TheStore().registry().listfailure()); }

// A name that outlives the next load.
const char* AccountListErrorFile() {
  const IoResult& failure = TheStore().registry().listfailure();
  if (failure) return nullptr;
  return failure.file == LIST_JOURNAL_FILE ? LIST_JOURNAL_FILE : ACCOUNT_LIST_FILE;
}

bool SaveAccounts() { return TheStore().registry().Save(); }

TServerAccount* ParseAccount2(JString line) { return ParseListLine(ByteCursor(line)); }

// The host saves the list when it likes; until then the entry lives in
// memory and its account file on disk, as before the journal.
TServerAccount* AddTempAccount(TTempAccount* taccount) {
  Registry& registry = TheStore().registry();
  if (!taccount || !registry.writable()) return nullptr;
  TServerAccount* e = nullptr;
  IoResult failure;
  return registry.AddRecord(taccount, &e, &failure) == Registry::AddResult::kAdded ? e : nullptr;
}

bool AccountExists(const JString& name) { return TheStore().registry().Exists(name); }

TServerAccount* GetAccount(const JString& name, const JString& password) {
  return TheStore().registry().Find(name, password);
}

void AccountsChanged() { TheStore().registry().Changed(); }

void DeleteOldAccounts() { TheStore().registry().DropOld(); }

bool check_password(const char* a, const char* b) { return compstr(a, b); }

bool Assigned(const void* p) { return p != nullptr; }

namespace accountstore::internal {

bool OldAccountsScanRunning() {
  Store* store = StoreIfMade();
  if (!store) return false;
  DeletionScan& scan = store->registry().deletionscan();
  return scan.started() && !scan.finished();
}

bool StoreKeepsRecord(int number) {
  Store* store = StoreIfMade();
  return store && store->newest().Kept(number);
}

}  // namespace accountstore::internal

// ---- cgi-bin/names.txt: the taken names, lower-cased, for the web site

namespace {

IoResult SaveNames(const StoreDir& dir) {
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (!e) continue;
    lines.Before(&text);
    AppendLower(&text, e->name);
  }
  // Read as every synchronous write reads it; no thread of the store
  // makes files in this mode.
  const mode_t mask = umask(0);
  umask(mask);
  return WriteNamesFile(NamesFiles::Of(dir), text, PUBLIC_FILE_MODE & ~mask);
}

}  // namespace

bool SaveAccountNames() {
  Store& store = TheStore();
  Registry& registry = store.registry();
  // Names missing from an unread list would be offered to newcomers.
  if (!registry.writable() || !registry.listfailure()) return false;
  if (store.writer().running() && registry.namestext().started()) {
    // Entries the host appended since are named first.
    registry.Update();
    return store.writer().PutNames();
  }
  return SaveNames(store.dir()).ok();
}

// ---- the background writer

bool StartAccountWriter() {
  Store& store = TheStore();
  if (!store.registry().writable() || !store.writer().Start()) return false;
  store.registry().WriterStarted();
  store.registry().namestext().Start();
  return true;
}

bool FlushAccountWrites() {
  Store* store = StoreIfMade();
  if (!store) return true;
  AccountWriter& writer = store->writer();
  if (writer.AnyFenced()) {
    writer.Flush();
    store->webimport().SettleWarps();
  }
  return writer.Flush();
}

bool StopAccountWriter() {
  Store* store = StoreIfMade();
  if (!store || !store->writer().running()) return true;
  if (!FlushAccountWrites()) return false;
  store->registry().deletionscan().Cancel();
  store->writer().Stop();
  // Whole, from every entry: no edit of the host's is missed, and the
  // journal, with kinds an older program does not know, goes.
  return static_cast<bool>(store->registry().SaveList());
}

void AccountChanged(TServerAccount* entry) {
  if (entry) TheStore().registry().Named(*entry);
}

// ---- the web site's requests and bans

void ReadNewAccounts() {
  Store& store = TheStore();
  if (store.mode().on()) return;
  ErrorReport report;
  store.webimport().ReadNew(&report);
}

void ReadWarpAccounts() {
  Store& store = TheStore();
  if (store.mode().on()) return;
  ErrorReport report;
  store.webimport().ReadWarps(&report);
}

bool IsBannedIP(TSocket* sock) {
  if (!sock || !ServerFrame) return false;
  return TheStore().bans().Banned(ntohl(sock->ip));
}

// ---- account files, and weapons; these work before any store is made

SaveOutcome SaveAccountFile(TTempAccount* account, const JString& filename) {
  Store* store = StoreIfMade();
  if (store && store->mode().on()) return SaveOutcome::kWriteFailed;
  return SaveAccountText(store ? &store->writer() : nullptr, account, filename);
}

bool SaveAccount(TTempAccount* account, const JString& filename) {
  return SaveAccountFile(account, filename) == SaveOutcome::kSaved;
}

bool AddWeapon(const JString& str) {
  if (!WeaponGifExists(str)) return false;
  // Before a load there are no kept lines for it to replace.
  Store* store = StoreIfMade();
  RegisterWeapon(str, store ? &store->registry().weaponsfile() : nullptr);
  return true;
}

namespace {

// The record of an entry whose player is in the game, or whose file is
// missing or does not parse.
TTempAccount* RecordOfEntry(const TServerAccount& entry) {
  TTempAccount* account = new TTempAccount;
  account->name = entry.name;
  account->password = entry.password;
  account->onlyload = entry.onlyload;
  account->adminlevel = entry.adminlevel;
  account->blocked = entry.blocked;
  if (entry.player) {
    account->player = entry.player;
    account->Update();
    account->actionflags->Assign(entry.player->actionflags);
    account->openedchests->Assign(entry.player->openedchests);
    account->weapons->Assign(entry.player->myweapons);
  }
  return account;
}

// One open: a missing file simply loads as empty. Bytes the store holds
// for the file, kept or queued, are newer than it.
TTempAccount* LoadFromFile(const TServerAccount& entry,
                           TTempAccount* (*parse)(const char*, size_t)) {
  Store* store = StoreIfMade();
  if (store) {
    if (const WriteQueue::Bytes newer = store->newest().Of(entry.accountfilenumber)) {
      return parse(newer->data(), newer->size());
    }
    if (!store->mode().on()) {
      ErrorReport report;
      store->webreach().Note(AccountFileName(entry.accountfilenumber).c_str(), &report);
    }
  }
  TStream stream;
  const int number = entry.accountfilenumber;
  stream.LoadFromFileWhole(store ? store->dir().AccountFile(number) : AccountFilePath(number));
  return parse(stream.buf.text(), static_cast<size_t>(stream.buf.length()));
}

}  // namespace

TTempAccount* TServerAccount::LoadAccount() {
  TTempAccount* account = player ? nullptr : LoadFromFile(*this, ParseAccountBytes);
  return account ? account : RecordOfEntry(*this);
}

TTempAccount* LoadAccountHead(TServerAccount* entry) {
  if (!entry) return nullptr;
  if (entry->player) return entry->LoadAccount();
  TTempAccount* account = LoadFromFile(*entry, ParseAccountHead);
  return account ? account : RecordOfEntry(*entry);
}

TTempAccount* AccountHeadOf(const TServerAccount& entry, const char* data, size_t size) {
  TTempAccount* account = ParseAccountHead(data, size);
  return account ? account : RecordOfEntry(entry);
}
