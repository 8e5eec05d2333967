#include "accountstore/accountstore.h"

namespace {

// The text inside the first "(...)" of a nickname, trimmed; empty when
// there is no such pair.
JString GuildTag(const JString& nick) {
  const int open = nick.indexOf('(');
  if (open < 0) return JString();
  const JString rest = Trim(nick.subJString(open + 1));
  const int close = rest.indexOf(')');
  if (close < 0) return JString();
  return Trim(rest.subJString(0, close));
}

// Member files may write the first space of a line as "%20".
JString DecodeFirstSpace(const JString& line) {
  const int at = line.indexOf(JString("%20"));
  if (at < 0) return line;
  return line.subJString(0, at) + " " + line.subJString(at + 3);
}

}  // namespace

bool VerifyGuildName(JString guild, const JString& nick, const JString& accountname) {
  if (guild.length() == 0) return false;
  // Keeps the lookup inside the guilds directory.
  if (guild.indexOf('/') >= 0) return false;
  for (int i = 1; i <= guild.length(); i++) {
    if (guild[i] == ' ') guild[i] = '_';
  }
  const JString search = accountname + ":" + nick;
  const JString path = ServerFrame->getDir() + "guilds/guild" + guild + ".txt";
  // A missing file or anything but a regular file loads as empty.
  TStream stream;
  stream.LoadFromFileWhole(path);
  while (true) {
    const JString line = readLine(&stream);
    if (line.length() == 0) return false;
    if (DecodeFirstSpace(line) == search) return true;
  }
}

bool InSameGuild(const JString& nick1, const JString& nick2) {
  const JString tag1 = GuildTag(nick1);
  const JString tag2 = GuildTag(nick2);
  if (tag1.length() == 0 || tag2.length() == 0) return false;
  return tag1 == tag2;
}
