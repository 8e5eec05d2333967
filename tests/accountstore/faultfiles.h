// Stored forms written straight from their formats, and the registry
// reset that a restarted server does, for the crash and write-failure
// tests.
#ifndef TESTS_ACCOUNTSTORE_FAULTFILES_H
#define TESTS_ACCOUNTSTORE_FAULTFILES_H

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "tests/testhost/testhost.h"

namespace faultfiles {

inline std::string Num(long n) { return std::to_string(n); }

inline std::string AccountText(const TTempAccount& record) {
  std::string out;
  EXPECT_TRUE(AppendAccountText(record, &out)) << testhost::Bytes(record.name);
  return out;
}

// What a new account made from only a name and a password is stored as.
inline std::string FreshText(const std::string& name, const std::string& password) {
  TTempAccount record;
  record.name = testhost::J(name);
  record.password = testhost::J(password);
  record.onlyload = false;
  record.adminlevel = 0;
  return AccountText(record);
}

// A record whose fields and lists all depend on `variant`.
inline void FillRecord(TTempAccount* record, const std::string& name, int variant) {
  using testhost::J;
  record->name = J(name);
  record->password = J("pw" + Num(variant));
  record->proplist = J("v" + Num(variant) + std::string((variant * 37) % 150, 'p'));
  record->onlyload = false;
  record->adminlevel = variant % 8;
  record->blocked = variant % 2 == 1;
  for (int k = 0; k < variant % 30; k++)
    record->actionflags->Add(J("f" + Num(variant) + "." + Num(k)));
  for (int k = 0; k < variant % 5; k++) record->openedchests->Add(J("c" + Num(k)));
}

inline std::string RecordText(const std::string& name, int variant) {
  TTempAccount record;
  FillRecord(&record, name, variant);
  return AccountText(record);
}

inline std::string ListLine(const std::string& name, const std::string& password, int flags,
                            int number) {
  std::string line;
  PutPackedString(&line, testhost::J(name));
  PutPackedString(&line, testhost::J(password));
  PutPacked1(&line, flags);
  PutPacked3(&line, number);
  return line;
}

inline std::string ListLineOf(const TServerAccount& e) {
  return ListLine(testhost::Bytes(e.name), testhost::Bytes(e.password),
                  PackAccountFlags(e.onlyload, e.adminlevel, e.blocked), e.accountfilenumber);
}

// The journal of a bulk import that added `added` (file number, name) and
// still has `failed` to import, as the import writes it.
inline std::string ImportJournal(const std::vector<std::pair<int, std::string>>& added,
                                 const std::string& failed) {
  std::string out;
  PutPacked3(&out, static_cast<int>(added.size()));
  for (const auto& a : added) {
    PutPacked3(&out, a.first);
    PutPackedString(&out, testhost::J(a.second));
  }
  return out + failed;
}

// The list's journal, read by its format alone (not the store's reader).
inline uint32_t JournalCrc(const std::string& bytes) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

inline void PutLE(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint64_t GetLE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// One record: length, masked CRC-32, kind byte and bytes.
inline std::string JournalRecord(char kind, const std::string& bytes) {
  const std::string payload = std::string(1, kind) + bytes;
  std::string out;
  PutLE(&out, payload.size(), 4);
  PutLE(&out, JournalCrc(payload), 4);
  return out + payload;
}

// The first record: the size of the list it extends and the CRC-32 of its
// last 64 KB.
inline std::string JournalHead(const std::string& list) {
  const std::string tail = list.size() > 65536 ? list.substr(list.size() - 65536) : list;
  std::string id;
  PutLE(&id, list.size(), 8);
  PutLE(&id,
        static_cast<uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()))),
        4);
  return JournalRecord('L', id);
}

struct JournalRead {
  bool applies = false;  // names this list
  std::vector<std::string> lines;
  size_t whole = 0;  // bytes up to the first record that does not hold
};

inline JournalRead ReadJournal(const std::string& journal, const std::string& list) {
  JournalRead r;
  std::vector<std::pair<char, std::string>> records;
  size_t at = 0;
  while (at + 8 <= journal.size()) {
    const uint64_t n = GetLE(journal, at, 4);
    if (n == 0 || n > 1024 || at + 8 + n > journal.size()) break;
    const std::string payload = journal.substr(at + 8, n);
    if (GetLE(journal, at + 4, 4) != JournalCrc(payload)) break;
    records.push_back({payload[0], payload.substr(1)});
    at += 8 + n;
  }
  r.whole = at;
  const std::string head = JournalHead(list);
  r.applies = !records.empty() && journal.compare(0, head.size(), head) == 0;
  for (size_t i = 1; r.applies && i < records.size() && records[i].first == 'A'; i++) {
    r.lines.push_back(records[i].second);
  }
  return r;
}

// The files of a server that ran with n accounts, by relative path: account
// i + 1 is name(i) with the password "pw<2i>" and the record of variant 2i
// (variants 0, 2, 4, ...: none blocked, so warps apply), in the list and in
// names.txt.
inline std::map<std::string, std::string> OldServerFiles(
    int n, const std::function<std::string(int)>& name) {
  std::map<std::string, std::string> files;
  std::string list, names;
  for (int i = 0; i < n; i++) {
    files["accounts/acc" + Num(i + 1) + ".txt"] = RecordText(name(i), 2 * i);
    if (i > 0) {
      list.push_back('\n');
      names.push_back('\n');
    }
    list +=
        ListLine(name(i), "pw" + Num(2 * i), PackAccountFlags(false, (2 * i) % 8, false), i + 1);
    names += name(i);
  }
  files["accountslist.txt"] = list;
  files["cgi-bin/names.txt"] = names;
  return files;
}

// A weapon entry of type 0 with the image "img<k>".
inline std::string WeaponEntry(const std::string& name, int k) {
  std::string entry;
  PutPackedString(&entry, testhost::J(name));
  PutPacked1(&entry, 0);
  PutPackedString(&entry, testhost::J("img" + Num(k)));
  entry += "rest of " + name;
  return entry;
}

// An entry of the registry only, without an account file.
inline TServerAccount* NewEntry(const std::string& name, int number) {
  TServerAccount* e = new TServerAccount;
  e->name = testhost::J(name);
  e->password = testhost::J("pw");
  e->onlyload = false;
  e->adminlevel = 0;
  e->accountfilenumber = number;
  accounts->Add(e);
  return e;
}

inline void ClearRegistry() {
  for (int i = 0; i < accounts->count; i++) delete static_cast<TServerAccount*>((*accounts)[i]);
  accounts->Clear();
  weapons->Clear();
}

// A server start on the directory as the disk has it.
inline void Restart() {
  ClearRegistry();
  LoadAccounts();
}

// "acc<N>.txt".
inline bool IsAccountFileName(const std::string& name) {
  return name.size() > 7 && name.compare(0, 3, "acc") == 0 &&
         name.compare(name.size() - 4, 4, ".txt") == 0 &&
         name.find_first_not_of("0123456789", 3) == name.size() - 4;
}

}  // namespace faultfiles

#endif
