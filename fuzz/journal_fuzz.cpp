// The list's journal beside a list, both from the input, as a start folds
// them. The input is a flags byte, then pieces split at 0xFE: the list's
// bytes, then pieces of the journal, each by its first byte a stretch of
// raw bytes, an entry record, a record of any kind, a copy of an earlier
// record or a record of one of the list's lines. The registry the start
// loads is the list's entries and then the records a reading by the
// format alone and the fold's rules apply; the journal's bytes are kept
// exactly when it is damaged or brought what the list lacked, and a
// second start loads the same registry.
#include <dirent.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/listjournal.h"
#include "fuzz/fuzzhost.h"

using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::ListId;
using accountstore::internal::ListJournal;
using accountstore::internal::StorableEntry;

namespace {

using fuzzhost::Bytes;

const char kJournal[] = "accountslist.txt.journal";

struct Entry {
  std::string name, password;
  int flags;
  int number;
  bool operator==(const Entry& o) const {
    return name == o.name && password == o.password && flags == o.flags && number == o.number;
  }
};

std::vector<Entry> Registry() {
  std::vector<Entry> out;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* a = static_cast<TServerAccount*>((*accounts)[i]);
    out.push_back({Bytes(a->name), Bytes(a->password),
                   PackAccountFlags(a->onlyload, a->adminlevel, a->blocked), a->accountfilenumber});
  }
  return out;
}

uint32_t Le(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t Masked(const std::string& payload) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

std::string Record(const std::string& payload) {
  std::string out;
  ListJournal::PutRecord(&out, payload[0], payload.substr(1));
  return out;
}

std::string Head(const ListId& list) {
  std::string id;
  for (int i = 0; i < 8; i++) id.push_back(static_cast<char>((list.size >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; i++) id.push_back(static_cast<char>((list.tailcrc >> (8 * i)) & 0xff));
  return Record("L" + id);
}

// The journal by its format alone: a whole record wherever one holds,
// byte by byte past those that do not.
struct Read {
  bool head = false, headsthis = false;
  std::vector<std::string> entries;  // list lines of 'A' records
  bool damaged = false;
};

Read ReadByFormat(const std::string& in, const std::string& head) {
  Read r;
  bool stretch = false;
  for (size_t at = 0; at < in.size();) {
    const uint32_t n = at + 8 <= in.size() ? Le(in, at) : 0;
    if (n == 0 || n > 1024 || n > in.size() - at - 8 ||
        Le(in, at + 4) != Masked(in.substr(at + 8, n))) {
      stretch = true;
      at++;
      continue;
    }
    if (stretch) r.damaged = true;  // bytes that hold no record, a record after them
    stretch = false;
    const std::string payload = in.substr(at + 8, n);
    if (at == 0 && payload[0] == 'L' && payload.size() == 13) {
      r.head = true;
      r.headsthis = in.compare(0, head.size(), head) == 0;
    } else if (payload[0] == 'A') {
      r.entries.push_back(payload.substr(1));
    } else {
      r.damaged = true;
    }
    at += 8 + n;
  }
  if (!r.head && !in.empty()) r.damaged = true;
  return r;
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> KeptJournals() {
  std::vector<std::string> out;
  DIR* d = opendir(fuzzhost::AppDir().c_str());
  while (const dirent* e = d ? readdir(d) : nullptr) {
    if (strncmp(e->d_name, LIST_JOURNAL_KEPT_PREFIX, strlen(LIST_JOURNAL_KEPT_PREFIX)) == 0) {
      out.push_back(e->d_name);
    }
  }
  if (d) closedir(d);
  return out;
}

std::string ReadAll(const std::string& rel) {
  std::string out;
  FILE* f = fopen((fuzzhost::AppDir() + rel).c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzhost::Reset();
  for (const std::string& name : KeptJournals()) fuzzhost::RemoveFile(name);
  fuzzhost::RemoveFile(kJournal);
  const int flags = data[0];
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0xfe) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string list = pieces[0];
  std::vector<std::string> listlines;
  for (size_t start = 0; start <= list.size();) {
    const size_t lf = list.find('\n', start);
    listlines.push_back(
        list.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }

  // The registry of the list alone.
  FUZZ_CHECK(fuzzhost::WriteFile("accountslist.txt", list));
  LoadAccounts();
  FUZZ_CHECK(AccountListError() == nullptr);
  const std::vector<Entry> listed = Registry();

  // The journal.
  const ListId thislist = ListId::Of(list);
  const std::string head = Head(thislist);
  std::string journal;
  if (flags % 4 == 1 || flags % 4 == 3) journal = head;
  if (flags % 4 == 2) journal = Head(ListId::Of(list + "x"));
  std::vector<std::string> records;
  for (size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    const int type = p.empty() ? 0 : static_cast<unsigned char>(p[0]) % 5;
    const std::string rest = p.empty() ? std::string() : p.substr(1);
    std::string record;
    if (type == 0) {
      journal += rest;
      continue;
    }
    if (type == 1) record = Record("A" + rest);
    if (type == 2 && !rest.empty() && rest.size() <= 1024) record = Record(rest);
    if (type == 3 && !records.empty()) {
      record = records[(rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) % records.size()];
    }
    if (type == 4) {
      record = Record(
          "A" +
          listlines[(rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) % listlines.size()]);
    }
    if (record.size() > 8 + 1024 || record.empty()) continue;
    records.push_back(record);
    journal += record;
  }

  // Account files for the records, holding them or not.
  std::map<int, std::pair<std::string, std::string>> files;  // number -> name, password
  const Read read = ReadByFormat(journal, head);
  for (const std::string& line : read.entries) {
    TServerAccount* e = ParseAccount2(fuzzhost::J(line));
    if (!e) continue;
    accounts->Delete(accounts->count - 1);
    if (StorableEntry(*e) && (flags & 4)) {
      TTempAccount t;
      t.name = e->name;
      t.password = (flags & 8) && e->accountfilenumber % 2 ? JString("other") : e->password;
      if (SaveAccount(&t, AccountFilePath(e->accountfilenumber))) {
        files[e->accountfilenumber] = {Bytes(t.name), Bytes(t.password)};
      }
    }
    delete e;
  }

  // The fold, by its rules.
  const bool extends = read.head && read.headsthis;
  std::vector<Entry> expected = listed;
  std::map<int, std::string> holders;
  std::set<std::string> names;
  for (const Entry& e : listed) {
    holders.emplace(e.number, e.name);
    names.insert(Lower(e.name.c_str()));
  }
  long applied = 0, held = 0, noaccount = 0;
  bool conflict = false;
  for (const std::string& line : read.entries) {
    TServerAccount* e = ParseAccount2(fuzzhost::J(line));
    if (e) accounts->Delete(accounts->count - 1);
    if (!e || !StorableEntry(*e)) {
      conflict = true;
      delete e;
      continue;
    }
    const Entry entry = {Bytes(e->name), Bytes(e->password),
                         PackAccountFlags(e->onlyload, e->adminlevel, e->blocked),
                         e->accountfilenumber};
    delete e;
    const auto holder = holders.find(entry.number);
    if (holder != holders.end()) {
      held++;
      conflict = conflict || holder->second != entry.name || extends;
      continue;
    }
    if (names.count(Lower(entry.name.c_str()))) {
      conflict = true;
      continue;
    }
    const auto file = files.find(entry.number);
    if (!extends && (file == files.end() || file->second.first != entry.name ||
                     file->second.second != entry.password)) {
      noaccount++;
      continue;
    }
    applied++;
    expected.push_back(entry);
    holders.emplace(entry.number, entry.name);
    names.insert(Lower(entry.name.c_str()));
  }
  const bool keep = read.damaged || conflict || (!extends && (applied > 0 || noaccount > 0));

  FUZZ_CHECK(fuzzhost::WriteFile(kJournal, journal));
  fuzzhost::Reset();
  LoadAccounts();
  FUZZ_CHECK(Registry() == expected);
  const std::vector<std::string> kept = KeptJournals();
  const bool there = FileExists(fuzzhost::J(fuzzhost::AppDir() + kJournal));
  if (keep) {
    // Kept aside, or where it was while the list cannot be saved.
    FUZZ_CHECK(kept.size() + (there ? 1 : 0) == 1);
    FUZZ_CHECK(ReadAll(kept.empty() ? kJournal : kept[0]) == journal);
  } else {
    FUZZ_CHECK(kept.empty());
    FUZZ_CHECK(!there || (extends && applied == 0) || !SaveAccounts());
  }

  // Nothing is applied twice.
  fuzzhost::Reset();
  LoadAccounts();
  FUZZ_CHECK(Registry() == expected);

  for (const auto& f : files)
    fuzzhost::RemoveFile("accounts/acc" + std::to_string(f.first) + ".txt");
  return 0;
}
