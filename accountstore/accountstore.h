// Player accounts, the account registry, web-side imports, guilds, bans,
// weapons and buffer compression.
#ifndef ACCOUNTSTORE_ACCOUNTSTORE_H
#define ACCOUNTSTORE_ACCOUNTSTORE_H

#include "accountstore/limits.h"
#include "accountstore/propertylist.h"
#include "coreclasses/coreclasses.h"
#include "host.h"
#include "jstrings/jstrings.h"

// Which player properties an account keeps, by property index.
extern bool saveprops[PROPERTY_COUNT];
// Messages to remote-control clients, through TServerPlayer::SendData.
const int MSG_ACCOUNT_ADDED = 50;    // GetJStringRepresentation() of a new entry
const int MSG_ACCOUNT_REMOVED = 53;  // GetIDAsJString() of a dropped entry

// The id the next TServerAccount receives; ids live for one run only.
extern int freeaccountid;

class TServerAccount {
 public:
  TServerAccount();
  ~TServerAccount();
  TServerAccount(const TServerAccount&) = delete;
  TServerAccount& operator=(const TServerAccount&) = delete;

  JString GetIDAsJString();
  JString GetStatus();
  JString GetJStringRepresentation();
  // Never null: falls back to a record made from this entry.
  TTempAccount* LoadAccount();
  int getSize();

  int id;
  JString name;
  JString password;
  int accountfilenumber;
  bool onlyload;
  int adminlevel;
  bool blocked;
  TServerPlayer* player;
};

class TTempAccount {
 public:
  TTempAccount();
  ~TTempAccount();
  TTempAccount(const TTempAccount&) = delete;
  TTempAccount& operator=(const TTempAccount&) = delete;

  void Update();
  JString GetStatus();
  int getSize();

  JString name;
  JString password;
  JString proplist;
  bool onlyload;
  int adminlevel;
  bool blocked;
  TServerPlayer* player;
  TJStringList* actionflags;
  TJStringList* openedchests;
  TJStringList* weapons;
};

// Account files and account text.
// False (and the old file kept) when the record cannot be stored exactly
// or the file cannot be written.
bool SaveAccount(TTempAccount* account, const JString& filename);
TTempAccount* ParseAccount(JString str);

// Registry.
// Outside the registry's specified interface: for programs that must
// leave the directory as they found it (stats beside a live server).
// Called before LoadAccounts; from then on nothing is created, written,
// renamed or deleted: the writers return false or null or do nothing, and
// a pending bulk import is read as the server's next start would import
// it, its accounts held in memory only.
void OpenAccountsReadOnly();
void LoadAccounts();
// Outside the specified interface: why the last LoadAccounts could not
// read accountslist.txt whole ("Is a directory"); null when it was read
// whole or does not exist.
const char* AccountListError();
// Outside the specified interface: the file AccountListError is about,
// "accountslist.txt" or "accountslist.txt.journal"; null when there is
// no error.
const char* AccountListErrorFile();
// Outside the specified interface: false when nothing may be written, in
// the read-only mode or when the last LoadAccounts found its directory
// locked by another server ("accounts.lock"); every save and import then
// does nothing or returns false. A host can refuse to start on it.
bool AccountsWritable();
bool SaveAccounts();
// Outside the specified interface: the host changed `accounts` in a way
// that host.h says the store cannot notice by itself (an entry's name
// changed in place, a slot given another entry, entries inserted or
// reordered). The next look-up then re-indexes the registry.
void AccountsChanged();
TServerAccount* ParseAccount2(JString line);
TServerAccount* AddTempAccount(TTempAccount* taccount);
bool AccountExists(const JString& name);
TServerAccount* GetAccount(const JString& name, const JString& password);
bool SaveAccountNames();
void DeleteOldAccounts();
bool check_password(const char* a, const char* b);
bool Assigned(const void* p);

// Weapons registry.
JString GetWeaponName(const JString& str);
bool WeaponGifExists(JString str);
bool AddWeapon(const JString& str);

// Web-side requests.
void ReadNewAccounts();
void ReadWarpAccounts();
bool LevelIsJail(const JString& str);
bool IsInJail(TTempAccount* taccount);

// Guilds.
bool VerifyGuildName(JString guild, const JString& nick, const JString& accountname);
bool InSameGuild(const JString& nick1, const JString& nick2);

// IP bans.
bool IsBannedIP(TSocket* sock);

// Compression.
JString CompressBuf(const JString& arr);
JString DecompressBuf(const JString& arr);

#endif
