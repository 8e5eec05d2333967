#include "accountstore/accounttext.h"

#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"

using namespace accountstore::internal;

namespace {

int Count(const TJStringList* list) { return list ? list->count : 0; }

bool StringListFits(const TJStringList* list) {
  if (Count(list) > ACCOUNT_LIST_MAX) return false;
  for (int i = 0; i < Count(list); i++) {
    if (list->at(i)->length() > PACKED_STRING_MAX) return false;
  }
  return true;
}

// Weapons past the cap are left out of the file without failing the save, so Storable checks the
// lengths of only those that will be written.
int SavedWeapons(const TJStringList* list) {
  return Count(list) < SAVED_WEAPONS_MAX ? Count(list) : SAVED_WEAPONS_MAX;
}

bool Storable(const TTempAccount& a) {
  if (a.name.length() > PACKED_STRING_MAX || a.password.length() > PACKED_STRING_MAX ||
      a.proplist.length() > PACKED_STRING_MAX) {
    return false;
  }
  if (a.adminlevel < 0 || a.adminlevel > ADMINLEVEL_MAX) return false;
  for (int i = 0; i < SavedWeapons(a.weapons); i++) {
    if (a.weapons->at(i)->length() > WEAPON_ENTRY_MAX) return false;
  }
  return StringListFits(a.actionflags) && StringListFits(a.openedchests);
}

void PutStringSection(std::string* out, const TJStringList* list) {
  PutPacked2(out, Count(list));
  for (int i = 0; i < Count(list); i++) PutPackedString(out, *list->at(i));
}

// Reads `count` string fields into list while bytes are left.
void ReadStrings(ByteCursor* in, int count, TJStringList* list) {
  // The count comes from the file and may promise more than is there. Testing it before the read
  // keeps the loop from eating a field of the next section.
  JString entry;
  for (; count > 0 && GetStringField(in, &entry); count--) list->Add(entry);
}

// One entry of the weapons section, from its two-byte packed length m;
// false when the section ends here.
bool ReadWeapon(ByteCursor* in, TTempAccount* account) {
  // Reads go through copies of the cursor; in itself moves once, at the end, by the two length
  // bytes plus m, whatever the entry held.
  ByteCursor body = *in;
  int m;
  if (!GetPacked2(&body, &m)) return false;
  if (m > 0) {
    int k;
    if (!PeekByte(body, &k)) return false;
    k -= 32;
    // With m = 20 and a first byte of 37, k is 5 and the name part takes 6 bytes; 20 > 6, so the
    // entry carries more than a name and is offered to the registry. With m = 6 it is a name
    // alone.
    if (m > k + 1) {
      ByteCursor whole = body;
      AddWeapon(ToJString(GetBytesUpTo(&whole, static_cast<size_t>(m))));
    }
    // The short entry is the name part: k + 1 bytes, or what is left.
    ByteCursor name = body;
    // A first byte below 31 makes k + 1 negative, which as a size_t would be huge; it becomes 0
    // instead.
    const std::string_view entry = GetBytesUpTo(&name, k + 1 > 0 ? static_cast<size_t>(k + 1) : 0);
    // This look-up has to follow AddWeapon, so that a full entry can register the very weapon it
    // is then checked against.
    if (RegistryHoldsWeapon(WeaponNameOf(entry.data(), entry.size()))) {
      account->weapons->Add(ToJString(entry));
    }
  }
  // A negative length moves back nothing.
  if (2 + m > 0) in->Skip(static_cast<size_t>(2 + m));
  return true;
}

}  // namespace

namespace {

// GetStringField without the string type.
bool GetFieldBytes(ByteCursor* in, std::string_view* field) {
  // Having no byte left is the only failure. The result of GetPackedStringUpTo is ignored, and the
  // field is emptied first so that no earlier value can show through.
  if (in->empty()) return false;
  *field = std::string_view();
  GetPackedStringUpTo(in, field);
  return true;
}

}  // namespace

bool GetStringField(ByteCursor* in, JString* field) {
  std::string_view bytes;
  if (!GetFieldBytes(in, &bytes)) return false;
  // Filled in place: a million list lines are read at every start.
  field->clear();
  field->addbuffer(bytes.data(), static_cast<int>(bytes.size()));
  return true;
}

// Bytes below 32 ahead of the name, such as line ends, are skipped. The chain stops at the first
// missing field, leaving the later members of head untouched.
bool accountstore::internal::GetAccountHead(ByteCursor* in, AccountHeadBytes* head) {
  int b;
  while (PeekByte(*in, &b) && b < 32) in->Skip(1);
  return GetFieldBytes(in, &head->name) && GetFieldBytes(in, &head->password) &&
         GetFieldBytes(in, &head->proplist) && GetPacked1(in, &head->flags);
}

// The cursor is taken by value, so the caller's does not move. More than 3 bytes must remain: one
// for the flags and three for the file number.
bool accountstore::internal::GetListLine(ByteCursor line, ListLineBytes* fields) {
  return GetFieldBytes(&line, &fields->name) && GetFieldBytes(&line, &fields->password) &&
         line.size() > 3 && GetPacked1(&line, &fields->flags) && GetPacked3(&line, &fields->number);
}

// Bit 0 is onlyload, bits 1 to 3 the level, bit 4 blocked: true, 3, true gives 1 + 6 + 16 = 23,
// and unpacking takes (23 >> 1) & 7 = 3 back out. A level above 7 would spill into the blocked
// bit.
int PackAccountFlags(bool onlyload, int adminlevel, bool blocked) {
  int v = (onlyload ? 1 : 0) + 2 * adminlevel;
  if (blocked) v |= 16;
  return v;
}

void UnpackAccountFlags(int v, bool* onlyload, int* adminlevel, bool* blocked) {
  *onlyload = (v & 1) != 0;
  *adminlevel = (v >> 1) & 7;
  *blocked = (v & 16) != 0;
}

// Appends to out, and on false leaves it as it was.
bool AppendAccountText(const TTempAccount& a, std::string* out) {
  if (!Storable(a)) return false;
  PutPackedString(out, a.name);
  PutPackedString(out, a.password);
  PutPackedString(out, a.proplist);
  PutPacked1(out, PackAccountFlags(a.onlyload, a.adminlevel, a.blocked));
  // The two short sections are read but never written.
  PutPacked1(out, 0);
  // The zeros hold places: ParseAccountBytes reads two one-byte counts before it gets to the
  // weapons.
  PutPacked1(out, 0);
  const int nweapons = SavedWeapons(a.weapons);
  PutPacked1(out, nweapons);
  for (int i = 0; i < nweapons; i++) {
    const JString& entry = *a.weapons->at(i);
    PutPacked2(out, entry.length());
    PutBytes(out, entry);
  }
  PutStringSection(out, a.actionflags);
  PutStringSection(out, a.openedchests);
  return true;
}

namespace {

// The fields before the lists; null when one of them is missing, which
// is the only way an account text fails to parse.
TTempAccount* ReadHead(ByteCursor* in) {
  AccountHeadBytes head;
  if (!GetAccountHead(in, &head)) return nullptr;
  TTempAccount* account = new TTempAccount;
  account->name = ToJString(head.name);
  account->password = ToJString(head.password);
  account->proplist = ToJString(head.proplist);
  UnpackAccountFlags(head.flags, &account->onlyload, &account->adminlevel, &account->blocked);
  account->player = nullptr;
  return account;
}

}  // namespace

// Enough for a line cut short, as long as the cut comes after the flags byte. The caller deletes
// the record.
TTempAccount* ParseAccountHead(const char* data, size_t size) {
  ByteCursor in(data, size);
  return ReadHead(&in);
}

TTempAccount* ParseAccountBytes(const char* data, size_t size) {
  ByteCursor in(data, size);
  TTempAccount* account = ReadHead(&in);
  if (!account) return nullptr;

  // From here on, running out of bytes ends the record.
  int count;
  // These short sections and the two-byte ones after the weapons add to the same two lists, so
  // entries found in both places are joined.
  for (TJStringList* list : {account->actionflags, account->openedchests}) {
    if (!GetPacked1(&in, &count)) break;
    ReadStrings(&in, count, list);
  }
  if (GetPacked1(&in, &count)) {
    // count also bounds the loop when ReadWeapon succeeds without moving the cursor, as it does
    // for a length of -2 or less.
    for (; count > 0 && in.size() >= 2; count--) {
      if (!ReadWeapon(&in, account)) break;
    }
  }
  for (TJStringList* list : {account->actionflags, account->openedchests}) {
    if (!GetPacked2(&in, &count)) break;
    ReadStrings(&in, count, list);
  }
  return account;
}

TTempAccount* ParseAccount(JString str) {
  return ParseAccountBytes(str.text(), static_cast<size_t>(str.length()));
}
