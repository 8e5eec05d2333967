// Stored forms written straight from their formats, and the registry
// reset that a restarted server does, for the crash and write-failure
// tests.
#ifndef TESTS_ACCOUNTSTORE_FAULTFILES_H
#define TESTS_ACCOUNTSTORE_FAULTFILES_H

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

// A weapon entry of type 0 with the image "img<k>".
inline std::string WeaponEntry(const std::string& name, int k) {
  std::string entry;
  PutPackedString(&entry, testhost::J(name));
  PutPacked1(&entry, 0);
  PutPackedString(&entry, testhost::J("img" + Num(k)));
  entry += "rest of " + name;
  return entry;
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
