// VerifyGuildName over an arbitrary guild member file, guild name,
// nickname and account name, and InSameGuild over the two names.
// Input: three length bytes, the guild name, the nickname and the account
// name of those lengths, then the member file.
#include <algorithm>
#include <string>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

namespace {

std::string Take(const std::string& in, size_t* pos, size_t n) {
  const std::string s = in.substr(std::min(*pos, in.size()), n);
  *pos += s.size();
  return s;
}

bool Member(const std::string& file, const std::string& search) {
  for (std::string line : reference::LinesUntilEmpty(file)) {
    const size_t at = line.find("%20");
    if (at != std::string::npos) line.replace(at, 3, " ");
    if (reference::CTextEqual(line, search)) return true;
  }
  return false;
}

bool SameGuild(const std::string& a, const std::string& b) {
  const std::string ta = reference::GuildTag(a), tb = reference::GuildTag(b);
  return !ta.empty() && !tb.empty() && reference::CTextEqual(ta, tb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 3;
  const std::string guild = Take(input, &pos, size > 0 ? data[0] : 0);
  const std::string nick = Take(input, &pos, size > 1 ? data[1] : 0);
  const std::string account = Take(input, &pos, size > 2 ? data[2] : 0);
  const std::string file = pos < input.size() ? input.substr(pos) : std::string();

  // Only a plain name has a member file; a zero byte would end the path.
  std::string rel;
  bool written = false;
  if (!guild.empty() && guild.find('/') == std::string::npos &&
      guild.find('\0') == std::string::npos) {
    std::string mapped = guild;
    for (char& c : mapped) {
      if (c == ' ') c = '_';
    }
    rel = "guilds/guild" + mapped + ".txt";
    written = fuzzhost::WriteFile(rel, file);
  }
  const bool expected = written && Member(file, account + ":" + nick);
  const JString jguild = fuzzhost::J(guild);
  FUZZ_CHECK(VerifyGuildName(jguild, fuzzhost::J(nick), fuzzhost::J(account)) == expected);
  FUZZ_CHECK(fuzzhost::Bytes(jguild) == guild);
  if (written) fuzzhost::RemoveFile(rel);

  FUZZ_CHECK(InSameGuild(fuzzhost::J(nick), fuzzhost::J(account)) == SameGuild(nick, account));
  FUZZ_CHECK(InSameGuild(fuzzhost::J(nick), fuzzhost::J(nick)) == SameGuild(nick, nick));
  return 0;
}
