/*
 * Packs chests into bytes and reduces image names and texts to plainer forms, building most
 * results in a std::string that becomes a JString at the end.
 */
#include <cstring>
#include <string>

#include "accountstore/coding.h"
#include "stats/player.h"

JString TServerChest::GetClosed() {
  std::string out;
  PutPacked1(&out, 0);
  PutPacked1(&out, x);
  PutPacked1(&out, y);
  PutPacked1(&out, itemindex);
  PutPacked1(&out, signindex);
  return ToJString(out);
}

JString TServerChest::GetOpened() {
  std::string out;
  PutPacked1(&out, 1);
  PutPacked1(&out, x);
  PutPacked1(&out, y);
  return ToJString(out);
}

JString RemoveExtension(JString gifname) {
  const JString name = LowerCaseFilename(gifname);
  const int dot = name.indexOf('.');
  return dot >= 0 ? name.subJString(0, dot) : name;
}

int getGifNumber(JString gifname, const JString& leading) {
  const JString name = RemoveExtension(gifname);
  const int n = leading.length();
  // The length test comes first so that memcmp stays inside name. Since name is lower-cased,
  // leading must be too: "Sword3.GIF" becomes "sword3", and after "sword" the 3 is left.
  if (n >= name.length() || memcmp(name.text(), leading.text(), static_cast<size_t>(n)) != 0) {
    return -1;
  }
  return strtoint(name.subJString(n));
}

JString RemoveLineEnds(JString str) {
  std::string out;
  out.reserve(static_cast<size_t>(str.length()));
  for (int i = 0; i < str.length(); i++) {
    const char c = str.charAt(i);
    if (c == '\r') {
      // In "a\r\nb" this space is dropped again by the line feed, giving a, 0xBA, b.
      out.push_back(' ');
    } else if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out.push_back(static_cast<char>(0xBA));
    } else {
      out.push_back(c);
    }
  }
  return ToJString(out);
}
