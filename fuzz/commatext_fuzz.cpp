// SetCommaText over arbitrary text: the items are those of the comma rule,
// and a second call replaces the first one's items.
#include <string>
#include <vector>

#include "coreclasses/coreclasses.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JString jtext = fuzzhost::J(text);
  TJStringList list;
  list.Add("left over");
  list.SetCommaText(jtext);
  FUZZ_CHECK(fuzzhost::Bytes(jtext) == text);

  const std::vector<std::string> expected = reference::CommaText(text);
  FUZZ_CHECK(list.count == static_cast<int>(expected.size()));
  FUZZ_CHECK(list.getSize() >= 0);
  for (int i = 0; i < list.count; i++) {
    const JString* item = list.at(i);
    FUZZ_CHECK(item != nullptr);
    FUZZ_CHECK(fuzzhost::Bytes(*item) == expected[i]);
    const int found = list.indexOf(*item);
    FUZZ_CHECK(found >= 0 && found <= i);
  }
  FUZZ_CHECK(list.at(list.count) == nullptr);

  list.SetCommaText(JString());
  FUZZ_CHECK(list.count == 0);
  return 0;
}
