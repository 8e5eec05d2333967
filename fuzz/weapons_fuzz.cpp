// GetWeaponName, WeaponGifExists and AddWeapon over arbitrary entries (the
// input split at line feeds): the answers follow the entry rules, the
// registry keeps one entry per name, and a saved registry loads back.
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

namespace {

using fuzzhost::Bytes;

std::vector<std::string> Registry() {
  std::vector<std::string> out;
  for (int i = 0; i < weapons->count; i++) out.push_back(Bytes(*weapons->at(i)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> model;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string entry = input.substr(start, end - start);
    start = end + 1;
    const JString jentry = fuzzhost::J(entry);

    FUZZ_CHECK(Bytes(GetWeaponName(jentry)) == reference::WeaponName(entry));

    const std::string gif = reference::WeaponGif(entry);
    const int asked = fuzzhost::levelfilequeries;
    const bool exists = WeaponGifExists(jentry);
    if (gif.empty()) {
      FUZZ_CHECK(!exists && fuzzhost::levelfilequeries == asked);
    } else {
      FUZZ_CHECK(fuzzhost::levelfilequeries == asked + 1 && fuzzhost::lastlevelfile == gif);
      FUZZ_CHECK(exists == (gif[0] != 'x'));
    }

    FUZZ_CHECK(AddWeapon(jentry) == exists);
    if (exists) {
      const std::string name = reference::WeaponName(entry);
      for (size_t i = 0; i < model.size(); i++) {
        if (reference::WeaponName(model[i]) == name) {
          model.erase(model.begin() + static_cast<long>(i));
          break;
        }
      }
      model.push_back(entry);
    }
    FUZZ_CHECK(Registry() == model);
    FUZZ_CHECK(Bytes(jentry) == entry);
  }

  // weapons.txt holds one entry a line, so an entry with a zero byte (it
  // would join the lines after it) or a final carriage return (taken as part
  // of a CR LF) is left out of the file; the others come back, in order.
  std::vector<std::string> saved;
  for (const std::string& e : model) {
    if (e.find('\0') == std::string::npos && e.back() != '\r') saved.push_back(e);
  }
  FUZZ_CHECK(SaveAccounts());
  weapons->Clear();
  LoadAccounts();
  FUZZ_CHECK(Registry() == saved);
  return 0;
}
