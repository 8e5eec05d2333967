#include <arpa/inet.h>

#include "accountstore/accountstore.h"

namespace {

// JString's == stops at a zero byte; the wildcard must be the whole part.
bool PartMatches(const JString& part, int octet) {
  if (part.length() == 1 && part.charAt(0) == '*') return true;
  return strtoint(part) == octet;
}

// Splits "a.b.c.rest" into four parts; the first three must not be empty.
bool SplitPattern(const JString& line, JString parts[4]) {
  JString rest = line;
  for (int i = 0; i < 3; i++) {
    const int dot = rest.indexOf('.');
    if (dot <= 0) return false;
    parts[i] = rest.subJString(0, dot);
    rest = rest.subJString(dot + 1);
  }
  parts[3] = rest;
  return true;
}

}  // namespace

bool IsBannedIP(TSocket* sock) {
  if (!sock || !ServerFrame) return false;
  const JString path = ServerFrame->getDir() + "cgi-bin/ipbanned.txt";
  if (!FileExists(path)) return false;
  const unsigned int host = ntohl(sock->ip);
  const int octets[4] = {static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 255),
                         static_cast<int>((host >> 8) & 255), static_cast<int>(host & 255)};
  // Loaded whole: a size limit here would quietly lift every ban.
  TStream stream;
  stream.LoadFromFileWhole(path);
  for (;;) {
    const JString line = readLine(&stream);
    if (line.length() == 0) return false;
    JString parts[4];
    if (!SplitPattern(line, parts)) continue;
    bool all = true;
    for (int i = 0; i < 4 && all; i++) all = PartMatches(parts[i], octets[i]);
    if (all) return true;
  }
}
