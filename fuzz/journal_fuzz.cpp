// The list's journal beside a list, both from the input, as a start folds
// them. The input is a flags byte, then pieces split at 0xFE: the list's
// bytes, then pieces of the journal, each by its first byte a stretch of
// raw bytes, an entry record, a record of any kind, a copy of an earlier
// record, a record of one of the list's lines, a drop or a change of one
// of the list's or the journal's lines, or a change to any bytes. The
// registry the start loads is the list's entries and then the records a
// reading by the format alone and the fold's rules apply; the journal's
// bytes are kept exactly when it is damaged or brought what the list
// lacked or does not reflect, and a second start loads the same registry.
#include <dirent.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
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
  // Kind and bytes of the 'A', 'D' and 'C' records.
  std::vector<std::pair<char, std::string>> records;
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
    } else if (payload[0] == 'A' || payload[0] == 'D' || payload[0] == 'C') {
      r.records.push_back({payload[0], payload.substr(1)});
    } else {
      r.damaged = true;
    }
    at += 8 + n;
  }
  if (!r.head && !in.empty()) r.damaged = true;
  return r;
}

// A list line as the format has it: two strings, each a length byte (the
// length + 32) and its bytes, a flags byte and three bytes of number; the
// bytes after it are the rest.
bool SplitLine(const std::string& bytes, std::string* line, std::string* rest) {
  size_t at = 0;
  for (int field = 0; field < 2; field++) {
    if (at >= bytes.size() || static_cast<unsigned char>(bytes[at]) < 32) return false;
    at += 1 + static_cast<unsigned char>(bytes[at]) - 32;
  }
  at += 4;
  if (at > bytes.size()) return false;
  *line = bytes.substr(0, at);
  *rest = bytes.substr(at);
  return true;
}

// The entry of a list line, when it is one a list can hold.
bool Storable(const std::string& line, Entry* out) {
  TServerAccount* e = ParseAccount2(fuzzhost::J(line));
  if (!e) return false;
  accounts->Delete(accounts->count - 1);
  const bool storable = StorableEntry(*e);
  *out = {Bytes(e->name), Bytes(e->password),
          PackAccountFlags(e->onlyload, e->adminlevel, e->blocked), e->accountfilenumber};
  delete e;
  return storable;
}

std::string LineOf(const Entry& e) {
  std::string out;
  PutPackedString(&out, fuzzhost::J(e.name));
  PutPackedString(&out, fuzzhost::J(e.password));
  PutPacked1(&out, e.flags);
  PutPacked3(&out, e.number);
  return out;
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
  // The lines a drop or a change names: the list's and the journal's.
  std::vector<std::string> lines = listlines;
  for (size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    const int type = p.empty() ? 0 : static_cast<unsigned char>(p[0]) % 8;
    const std::string rest = p.empty() ? std::string() : p.substr(1);
    const std::string& target =
        lines[(rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) % lines.size()];
    const std::string more = rest.size() > 2 ? rest.substr(2) : std::string();
    std::string record;
    if (type == 0) {
      journal += rest;
      continue;
    }
    if (type == 1) {
      record = Record("A" + rest);
      lines.push_back(rest);
    }
    if (type == 2 && !rest.empty() && rest.size() <= 1024) record = Record(rest);
    if (type == 3 && !records.empty()) {
      record = records[(rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) % records.size()];
    }
    if (type == 4) {
      record = Record(
          "A" +
          listlines[(rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) % listlines.size()]);
    }
    if (type == 5) record = Record("D" + target);
    // A change of one field: the name, the password, the flags or the
    // number, to the bytes after the choice.
    Entry now;
    if (type == 6 && Storable(target, &now)) {
      const int field = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) % 4 : 0;
      if (field == 0) now.name = more;
      if (field == 1) now.password = more;
      if (field == 2) now.flags = more.empty() ? 0 : static_cast<unsigned char>(more[0]) % 32;
      if (field == 3) now.number = more.empty() ? 0 : static_cast<unsigned char>(more[0]);
      const std::string line = LineOf(now);
      record = Record("C" + target + line);
      lines.push_back(line);
    }
    if (type == 7) record = Record("C" + target + more);
    if (record.size() > 8 + 1024 || record.empty()) continue;
    records.push_back(record);
    journal += record;
  }

  // Account files for the records, holding them or not.
  std::map<int, std::pair<std::string, std::string>> files;  // number -> name, password
  const Read read = ReadByFormat(journal, head);
  for (const auto& r : read.records) {
    if (r.first != 'A') continue;
    TServerAccount* e = ParseAccount2(fuzzhost::J(r.second));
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

  // The fold, by its rules: an entry is found by content, the first in
  // list order.
  const bool extends = read.head && read.headsthis;
  std::vector<Entry> expected = listed;
  const auto first = [&expected](const std::function<bool(const Entry&)>& wanted) {
    for (size_t i = 0; i < expected.size(); i++) {
      if (wanted(expected[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  const auto named = [&](const std::string& name, long except) {
    for (size_t i = 0; i < expected.size(); i++) {
      if (static_cast<long>(i) != except && Lower(expected[i].name.c_str()) == Lower(name.c_str()))
        return true;
    }
    return false;
  };
  long applied = 0, held = 0, noaccount = 0, notreflected = 0;
  bool conflict = false;
  for (const auto& r : read.records) {
    if (r.first != 'A') {
      std::string was = r.second, now;
      Entry before, after;
      const bool drop = r.first == 'D';
      if (!drop && !SplitLine(r.second, &was, &now)) {
        conflict = true;
        continue;
      }
      if (!Storable(was, &before) ||
          (!drop && (!Storable(now, &after) || after.number != before.number))) {
        conflict = true;
        continue;
      }
      const long at = first([&before](const Entry& e) { return e == before; });
      if (!extends) {
        const bool reflected =
            drop ? at < 0 : at < 0 && first([&after](const Entry& e) { return e == after; }) >= 0;
        if (reflected) {
          held++;
        } else {
          notreflected++;
        }
        continue;
      }
      if (at < 0 || (!drop && named(after.name, at))) {
        conflict = true;
        continue;
      }
      applied++;
      if (drop) {
        expected.erase(expected.begin() + at);
      } else {
        expected[static_cast<size_t>(at)] = after;
      }
      continue;
    }
    Entry entry;
    if (!Storable(r.second, &entry)) {
      conflict = true;
      continue;
    }
    const long holder = first([&entry](const Entry& e) { return e.number == entry.number; });
    if (holder >= 0) {
      held++;
      conflict = conflict || expected[static_cast<size_t>(holder)].name != entry.name || extends;
      continue;
    }
    if (named(entry.name, -1)) {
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
  }
  const bool keep =
      read.damaged || conflict || (!extends && (applied > 0 || noaccount > 0 || notreflected > 0));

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
