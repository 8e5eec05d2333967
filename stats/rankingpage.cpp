#include "stats/rankingpage.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#ifndef STATS_SHOW_ACCOUNTNAME
// A build that defines this as non-zero makes DisplayName return the account name even where a
// nickname exists.
#define STATS_SHOW_ACCOUNTNAME 0
#endif

std::string HtmlEscape(const JString& name) {
  std::string out;
  // Like a C text: a page line never carries anything after a zero byte.
  for (const char* p = name.length() > 0 ? name.text() : ""; *p; p++) {
    // Where char is signed, byte 0xE9 would be -23, pass the c < 32 test and come out as "&#-23;".
    // Unsigned it is 233 and is copied unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (c < 32 || c == 127) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

bool ShowsAccountNames() { return STATS_SHOW_ACCOUNTNAME != 0; }

JString DisplayName(const RankedAccount& account) {
  // An empty nickname falls through to the account name, so the column is not left blank for
  // players without one.
  if (!ShowsAccountNames() && account.player().nickname.length() > 0) {
    return account.player().nickname;
  }
  return account.record().name;
}

std::string PageText(const Ranking& ranking) {
  const Statistic& s = ranking.statistic();
  // Cells, font and bold tags stay unclosed here and in the rows; closing them would change the
  // bytes that web sites rely on.
  std::string page =
      "<body bgcolor=\"#009933\" background=\"image/fond2b.gif\" text=\"#CCCC99\" "
      "link=\"#0000CC\" vlink=\"#0000CC\"><table width=410 >\n"
      "<tr><td width=50 align=right><font color=blue><b>Place"
      "<td width=20>"
      "<td width=220 align=left><font color=blue><b>Name"
      "<td width=120 align=right><font color=blue><b>";
  // Goes in unescaped: the names in the statistics table are plain ASCII letters.
  page += s.name;
  page += "</tr>\n";
  for (int i = 0; i < ranking.count() && i < RANKING_SIZE; i++) {
    const RankedAccount& account = ranking.at(i);
    page += "<tr><td align=right><font color=red><b>" + std::to_string(i + 1) +
            ". <td><td align=left>" + HtmlEscape(DisplayName(account)) +
            "<td align=right><font color=black><b>" + ValueText(s, account.player()) + "</tr>\n";
  }
  return page + "</table>\n";
}

std::string PageFileName(const Statistic& s) { return std::string(s.name) + ".html"; }

std::string IndexText(const std::vector<Ranking*>& rankings, time_t made) {
  char when[64] = "";
  struct tm utc;
  if (gmtime_r(&made, &utc)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  // The ranking pages are fixed to the byte and link nowhere, so the index
  // stays open behind them: each opens in a tab of its own. Its colours
  // are its own, 4.5:1 or better; the pages' links on their green are not.
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Rankings</title></head>\n"
      "<body bgcolor=\"#006622\" text=\"#FFFFFF\" link=\"#FFFF99\" vlink=\"#FFFF99\">\n"
      "<h1>Rankings</h1>\n<p>Each ranking opens in a new tab; this list stays here.</p>\n<ul>\n";
  for (const Ranking* r : rankings) {
    page += "<li><a href=\"" + PageFileName(r->statistic()) +
            "\" target=\"_blank\" rel=\"noopener\">" + r->statistic().name + "</a></li>\n";
  }
  page += "</ul>\n<p>Made <time datetime=\"";
  char iso[32] = "";
  if (gmtime_r(&made, &utc)) strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  page += std::string(iso) + "\">" + when + "</time>.</p>\n</body></html>\n";
  return page;
}

namespace {

// The length of the well-formed UTF-8 sequence at p (of at most left
// bytes), or 0 when none starts there: no overlong forms, surrogates or
// code points past U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t left) {
  // Reads p[0] unchecked, so left must be at least 1.
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Only the second byte has a narrower range after some first bytes: E0 80 would be overlong,
    // and ED A0 would begin the surrogates at U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // U+10FFFF is F4 8F BF BF, so a second byte of 0x90 or more would pass the end of Unicode.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so p[1] is not read when the text ends after the first byte.
  if (left < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

std::string JsonNumber(const Statistic& s, double value) {
  if (s.shown != Statistic::kFloat) return std::to_string(static_cast<long long>(value));
  // JSON has no way to write infinity or NaN as a number.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // 17 significant digits are enough to read back the same double; 0.1 is written as
  // 0.10000000000000001.
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string JsonString(const JString& name) {
  const char* text = name.length() > 0 ? name.text() : "";
  const size_t size = strlen(text);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  std::string out = "\"";
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t n = Utf8Length(p + i, size - i);
      if (n > 0) {
        out.append(text + i, n);
        i += n;
        continue;
      }
    }
    // "\/" too, so that no "</script>" ends a script the data is put in.
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
    i++;
  }
  return out + "\"";
}

std::string JsonText(const Ranking& ranking, time_t made) {
  const Statistic& s = ranking.statistic();
  char iso[32] = "";
  struct tm utc;
  if (gmtime_r(&made, &utc)) strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string doc = "{\"statistic\": " + JsonString(JString(s.name)) + ",\n \"made\": \"" + iso +
                    "\",\n \"made_unix\": " + std::to_string(static_cast<long long>(made)) +
                    ",\n \"ranking\": [";
  for (int i = 0; i < ranking.count() && i < RANKING_SIZE; i++) {
    const RankedAccount& account = ranking.at(i);
    // The account name is given even when "name" holds a nickname. "value" is the bare number and
    // "shown" the page's text: 3725 seconds of Onlinetime give 3725 and "1h 2m 5s".
    doc += std::string(i ? "," : "") + "\n  {\"rank\": " + std::to_string(i + 1) +
           ", \"account\": " + JsonString(account.record().name) +
           ", \"name\": " + JsonString(DisplayName(account)) +
           ", \"value\": " + JsonNumber(s, s.field(account.player())) +
           ", \"shown\": " + JsonString(JString(ValueText(s, account.player()).c_str())) + "}";
  }
  // An empty ranking closes on the same line, as "[]}".
  return doc + (ranking.count() > 0 ? "\n ]}\n" : "]}\n");
}

std::string JsonFileName(const Statistic& s) { return std::string(s.name) + ".json"; }
