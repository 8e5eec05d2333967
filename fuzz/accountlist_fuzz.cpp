// ParseAccount2 over the lines of an arbitrary account list (split as the
// loader splits them), and the round trip through SaveAccounts and
// LoadAccounts.
#include <algorithm>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

namespace {

using fuzzhost::Bytes;

struct Entry {
  std::string name, password;
  bool onlyload;
  int adminlevel;
  bool blocked;
  int number;
  bool operator==(const Entry& o) const {
    return name == o.name && password == o.password && onlyload == o.onlyload &&
           adminlevel == o.adminlevel && blocked == o.blocked && number == o.number;
  }
};

// A string field: length byte n, then n bytes; 1 + n bytes are dropped.
std::string Field(const std::string& line, size_t* pos) {
  const long n = reference::Packed1(line, *pos);
  std::string s = n > 0 ? line.substr(*pos + 1, n) : std::string();
  if (1 + n > 0) *pos = std::min(line.size(), *pos + 1 + n);
  return s;
}

// The list line rules; false for a line that is rejected.
bool ReadLine(const std::string& line, Entry* e) {
  size_t pos = 0;
  if (line.empty()) return false;
  e->name = Field(line, &pos);
  if (pos >= line.size()) return false;
  e->password = Field(line, &pos);
  if (line.size() - pos <= 3) return false;
  const int v = reference::Packed1(line, pos);
  e->onlyload = (v & 1) != 0;
  e->adminlevel = (v >> 1) & 7;
  e->blocked = (v & 16) != 0;
  e->number = reference::Packed1(line, pos + 1) * 16384 + reference::Packed1(line, pos + 2) * 128 +
              reference::Packed1(line, pos + 3);
  return true;
}

Entry Of(const TServerAccount* a) {
  return {Bytes(a->name), Bytes(a->password), a->onlyload,
          a->adminlevel,  a->blocked,         a->accountfilenumber};
}

std::vector<Entry> Registry() {
  std::vector<Entry> out;
  for (int i = 0; i < accounts->count; i++)
    out.push_back(Of(static_cast<TServerAccount*>((*accounts)[i])));
  return out;
}

std::string ListFile() {
  TStream stream;
  stream.LoadFromFileWhole(fuzzhost::J(fuzzhost::AppDir() + "accountslist.txt"));
  return fuzzhost::Bytes(stream.buf);
}

bool FitsLine(const std::string& s) {
  return s.find('\n') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<Entry> expected;
  bool storable = true;
  for (const std::string& line : reference::LinesUntilEmpty(input)) {
    Entry want;
    const bool ok = ReadLine(line, &want);
    const int before = accounts->count;
    TServerAccount* e = ParseAccount2(fuzzhost::J(line));
    FUZZ_CHECK((e != nullptr) == ok);
    if (!e) {
      FUZZ_CHECK(accounts->count == before);
      continue;
    }
    FUZZ_CHECK(accounts->count == before + 1 && (*accounts)[before] == e);
    FUZZ_CHECK(e->player == nullptr);
    FUZZ_CHECK(Of(e) == want);
    expected.push_back(want);
    storable = storable && want.number >= 0 && want.number <= 2097151 && FitsLine(want.name) &&
               FitsLine(want.password);
  }

  // An entry that would read back differently (a file number outside three
  // bytes, a name that splits or joins lines) keeps the old list.
  const std::string before = ListFile();
  if (!storable) {
    FUZZ_CHECK(!SaveAccounts());
    FUZZ_CHECK(ListFile() == before);
    return 0;
  }
  FUZZ_CHECK(SaveAccounts());
  fuzzhost::Reset();
  LoadAccounts();
  FUZZ_CHECK(Registry() == expected);
  return 0;
}
