// IsBannedIP over arbitrary ban-file content. Input: the four octets of
// the address in dotted order, then the file cgi-bin/ipbanned.txt.
#include <cstring>
#include <string>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

namespace {

bool PartMatches(const std::string& part, int octet) {
  return part == "*" || reference::ToInt(part) == octet;
}

bool Banned(const std::string& file, const uint8_t octets[4]) {
  for (const std::string& line : reference::LinesUntilEmpty(file)) {
    std::string parts[4];
    std::string rest = line;
    bool pattern = true;
    for (int i = 0; i < 3 && pattern; i++) {
      const size_t dot = rest.find('.');
      pattern = dot != std::string::npos && dot > 0;
      if (!pattern) break;
      parts[i] = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    if (!pattern) continue;
    parts[3] = rest;
    bool all = true;
    for (int i = 0; i < 4 && all; i++) all = PartMatches(parts[i], octets[i]);
    if (all) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  uint8_t octets[4] = {0, 0, 0, 0};
  memcpy(octets, data, size < 4 ? size : 4);
  const std::string file =
      size > 4 ? std::string(reinterpret_cast<const char*>(data) + 4, size - 4) : std::string();
  TSocket sock;
  // The field holds the address in network order: its bytes are the
  // octets of the dotted form.
  memcpy(&sock.ip, octets, 4);
  const std::string dotted = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
                             std::to_string(octets[2]) + "." + std::to_string(octets[3]);
  FUZZ_CHECK(fuzzhost::Bytes(sock.GetIP()) == dotted);

  FUZZ_CHECK(!IsBannedIP(nullptr));
  fuzzhost::RemoveFile("cgi-bin/ipbanned.txt");
  FUZZ_CHECK(!IsBannedIP(&sock));
  FUZZ_CHECK(fuzzhost::WriteFile("cgi-bin/ipbanned.txt", file));
  FUZZ_CHECK(IsBannedIP(&sock) == Banned(file, octets));
  return 0;
}
