// Plain models of the text rules, written from the rules and not from the
// code under test, for the targets to compare against.
#ifndef FUZZ_REFERENCE_H
#define FUZZ_REFERENCE_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace reference {

// One line from pos: LF ends a line unless a zero byte comes first, a CR
// before the LF is dropped, and a last line without LF keeps its CR.
inline std::string Line(const std::string& buf, size_t* pos) {
  if (*pos >= buf.size()) return std::string();
  size_t lf = std::string::npos;
  for (size_t i = *pos; i < buf.size(); i++) {
    if (buf[i] == 0) break;
    if (buf[i] == '\n') {
      lf = i;
      break;
    }
  }
  std::string line;
  if (lf == std::string::npos) {
    line = buf.substr(*pos);
    *pos = buf.size();
  } else {
    line = buf.substr(*pos, lf - *pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *pos = lf + 1;
  }
  return line;
}

// The lines a reader takes before the first empty line or the end.
inline std::vector<std::string> LinesUntilEmpty(const std::string& buf) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    std::string line = Line(buf, &pos);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') b++;
  while (e > b && s[e - 1] == ' ') e--;
  return s.substr(b, e - b);
}

inline std::vector<std::string> CommaText(std::string s) {
  std::vector<std::string> items;
  while (!s.empty() && s.find(',') != std::string::npos) {
    const size_t i = s.find(',');
    items.push_back(Trim(s.substr(0, i)));
    s = Trim(s.substr(i + 1));
  }
  if (!s.empty()) items.push_back(Trim(s));
  return items;
}

// JString equality: the C texts, up to the first zero byte.
inline bool CTextEqual(const std::string& a, const std::string& b) {
  return strcmp(a.c_str(), b.c_str()) == 0;
}

// atol-style reading of the C text; out-of-range values saturate and keep
// their low 32 bits, as the string module does.
inline int ToInt(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }

inline int Packed1(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]) - 32; }

inline std::string WeaponName(const std::string& e) {
  if (e.empty()) return "(noname)";
  const int n = Packed1(e, 0);
  if (n < 1 || e.size() < static_cast<size_t>(n) + 1) return "(noname)";
  return e.substr(1, n);
}

// The image file LevelFileExists is asked about, or "" when the entry is
// refused before asking.
inline std::string WeaponGif(const std::string& e) {
  if (e.empty()) return "";
  const int n = Packed1(e, 0);
  if (n < 1 || e.size() <= static_cast<size_t>(n) + 1) return "";
  const std::string tail = e.substr(n + 1);
  if (tail.size() < 2 || Packed1(tail, 0) != 0) return "";
  const int g = Packed1(tail, 1);
  if (g < 1 || g > 100) return "";
  return tail.substr(2, g) + ".gif";
}

// Guild tag: after the first "(", trimmed, up to the first ")", trimmed.
inline std::string GuildTag(const std::string& nick) {
  const size_t open = nick.find('(');
  if (open == std::string::npos) return "";
  const std::string rest = Trim(nick.substr(open + 1));
  const size_t close = rest.find(')');
  if (close == std::string::npos) return "";
  return Trim(rest.substr(0, close));
}

}  // namespace reference

#endif
