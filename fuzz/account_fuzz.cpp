// ParseAccount over arbitrary account text, and the round trip: a record
// that parses and that the writer accepts, written and parsed again, is
// the same record, and writing that gives the same text.
#include <algorithm>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

namespace {

using fuzzhost::Bytes;

std::vector<std::string> Strings(const TJStringList* list) {
  std::vector<std::string> out;
  for (int i = 0; list && i < list->count; i++) out.push_back(Bytes(*list->at(i)));
  return out;
}

// A registry entry: name, type 0, image name, and a rest that the store
// passes through.
std::string WeaponEntry(const std::string& name, const std::string& image) {
  return std::string(1, static_cast<char>(32 + name.size())) + name + ' ' +
         static_cast<char>(32 + image.size()) + image + "rest";
}

bool InRegistry(const std::string& name) {
  for (int i = 0; i < weapons->count; i++) {
    if (reference::WeaponName(Bytes(*weapons->at(i))) == name) return true;
  }
  return false;
}

// A short weapon entry that holds exactly its name.
bool WellFormed(const std::string& w) {
  return !w.empty() && static_cast<unsigned char>(w[0]) >= 33 &&
         w.size() == static_cast<size_t>(static_cast<unsigned char>(w[0]) - 32 + 1);
}

// The three string fields and the flags byte as the format reads them;
// false when the text ends before the flags byte.
struct Head {
  std::string fields[3];
  int flags;
};

bool ReadHead(const std::string& text, Head* head) {
  size_t pos = 0;
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 32) pos++;
  if (pos >= text.size()) return false;
  for (std::string& field : head->fields) {
    if (pos >= text.size()) return false;
    const long n = reference::Packed1(text, pos);
    if (n > 0) field = text.substr(pos + 1, n);
    if (1 + n > 0) pos = std::min(text.size(), pos + 1 + n);
  }
  if (pos >= text.size()) return false;
  head->flags = reference::Packed1(text, pos);
  return true;
}

// The parsed record against the model's reading of the head.
void CheckHead(const TTempAccount& record, const Head& head) {
  FUZZ_CHECK(Bytes(record.name) == head.fields[0]);
  FUZZ_CHECK(Bytes(record.password) == head.fields[1]);
  FUZZ_CHECK(Bytes(record.proplist) == head.fields[2]);
  FUZZ_CHECK(record.onlyload == ((head.flags & 1) != 0));
  FUZZ_CHECK(record.adminlevel == ((head.flags >> 1) & 7));
  FUZZ_CHECK(record.blocked == ((head.flags & 16) != 0));
  FUZZ_CHECK(record.player == nullptr);
  for (const std::string& w : Strings(record.weapons))
    FUZZ_CHECK(InRegistry(reference::WeaponName(w)));
}

// Everything but the weapons.
void CheckSameFields(const TTempAccount& second, const TTempAccount& first) {
  FUZZ_CHECK(Bytes(second.name) == Bytes(first.name));
  FUZZ_CHECK(Bytes(second.password) == Bytes(first.password));
  FUZZ_CHECK(Bytes(second.proplist) == Bytes(first.proplist));
  FUZZ_CHECK(second.onlyload == first.onlyload);
  FUZZ_CHECK(second.adminlevel == first.adminlevel);
  FUZZ_CHECK(second.blocked == first.blocked);
  FUZZ_CHECK(Strings(second.actionflags) == Strings(first.actionflags));
  FUZZ_CHECK(Strings(second.openedchests) == Strings(first.openedchests));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  AddWeapon(fuzzhost::J(WeaponEntry("Sword", "sword")));
  AddWeapon(fuzzhost::J(WeaponEntry("bow", "bow2")));

  const std::string input(reinterpret_cast<const char*>(data), size);
  TTempAccount* first = ParseAccount(fuzzhost::J(input));
  Head head;
  FUZZ_CHECK((first != nullptr) == ReadHead(input, &head));
  if (!first) return 0;
  CheckHead(*first, head);

  std::string text;
  if (!AppendAccountText(*first, &text)) {
    delete first;
    return 0;
  }
  // The file writer stores the same text. Every save syncs, so only one
  // input in sixteen takes this path.
  if (size % 16 == 0) {
    const JString file = fuzzhost::J(fuzzhost::AppDir() + "accounts/acc1.txt");
    FUZZ_CHECK(SaveAccount(first, file));
    TStream stream;
    stream.LoadFromFileWhole(file);
    FUZZ_CHECK(Bytes(stream.buf) == text);
  }

  const int registered = weapons->count;
  TTempAccount* second = ParseAccount(fuzzhost::J(text));
  FUZZ_CHECK(second != nullptr);
  FUZZ_CHECK(weapons->count == registered);
  CheckSameFields(*second, *first);

  // Weapons: the first 200 come back. An entry cut short by the end of the
  // first text, kept because a weapon of the name "(noname)" is
  // registered, reads its missing bytes from what follows it; there the
  // comparison stops at the fields above.
  std::vector<std::string> saved = Strings(first->weapons);
  if (saved.size() > 200) saved.resize(200);
  bool exact = true;
  for (const std::string& w : saved) exact = exact && WellFormed(w);
  if (exact) {
    FUZZ_CHECK(Strings(second->weapons) == saved);
    std::string again;
    FUZZ_CHECK(AppendAccountText(*second, &again));
    FUZZ_CHECK(again == text);
  }
  delete first;
  delete second;
  return 0;
}
