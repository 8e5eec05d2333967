#include "stats/rankingpage.h"

#ifndef STATS_SHOW_ACCOUNTNAME
#define STATS_SHOW_ACCOUNTNAME 0
#endif

std::string HtmlEscape(const JString& name) {
  std::string out;
  // Like a C text: a page line never carries anything after a zero byte.
  for (const char* p = name.length() > 0 ? name.text() : ""; *p; p++) {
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
  if (!ShowsAccountNames() && account.player().nickname.length() > 0) {
    return account.player().nickname;
  }
  return account.record().name;
}

std::string PageText(const Ranking& ranking) {
  const Statistic& s = ranking.statistic();
  std::string page =
      "<body bgcolor=\"#009933\" background=\"image/fond2b.gif\" text=\"#CCCC99\" "
      "link=\"#0000CC\" vlink=\"#0000CC\"><table width=410 >\n"
      "<tr><td width=50 align=right><font color=blue><b>Place"
      "<td width=20>"
      "<td width=220 align=left><font color=blue><b>Name"
      "<td width=120 align=right><font color=blue><b>";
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
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Rankings</title></head>\n"
      "<body bgcolor=\"#009933\" text=\"#CCCC99\" link=\"#0000CC\" vlink=\"#0000CC\">\n"
      "<h1>Rankings</h1>\n<ul>\n";
  for (const Ranking* r : rankings) {
    page += "<li><a href=\"" + PageFileName(r->statistic()) + "\">" + r->statistic().name +
            "</a></li>\n";
  }
  page += "</ul>\n<p>Made <time datetime=\"";
  char iso[32] = "";
  if (gmtime_r(&made, &utc)) strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  page += std::string(iso) + "\">" + when + "</time>.</p>\n</body></html>\n";
  return page;
}
