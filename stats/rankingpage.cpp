#include "stats/rankingpage.h"

#include "stats/statshost.h"

#ifndef STATS_SHOW_ACCOUNTNAME
#define STATS_SHOW_ACCOUNTNAME 0
#endif

namespace {

// Like a C text: a page line never carries anything after a zero byte.
std::string CText(const JString& s) { return std::string(s.length() > 0 ? s.text() : ""); }

std::string OnlineText(int secs) {
  std::string text = std::to_string(secs % 60) + "s";
  const int m = secs / 60;
  if (m > 0) text = std::to_string(m % 60) + "m " + text;
  const int h = m / 60;
  if (h > 0) text = std::to_string(h) + "h " + text;
  return text;
}

bool WriteLine(FILE* out, const std::string& line) {
  return fwrite(line.data(), 1, line.size(), out) == line.size() && fflush(out) == 0;
}

}  // namespace

std::string HtmlEscape(const JString& name) {
  std::string out;
  for (const char c : CText(name)) {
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
        out += c;
    }
  }
  return out;
}

std::string ValueText(const TServerPlayer& player, int statistic) {
  switch (statistic) {
    case STAT_MAXPOWER:
      return std::to_string(player.maxpower);
    case STAT_POWER: {
      std::string text = CText(floattostr(player.power));
      if (text.size() <= 2) text += "  ";
      return text;
    }
    case STAT_RUPEES:
      return std::to_string(player.rubins);
    case STAT_ARROWS:
      return std::to_string(player.darts);
    case STAT_BOMBS:
      return std::to_string(player.bombscount);
    case STAT_GLOVEPOWER:
      return std::to_string(player.glovepower);
    case STAT_BOMBPOWER:
      return std::to_string(player.bombpower);
    case STAT_SWORDPOWER:
      return std::to_string(player.swordpower);
    case STAT_SHIELDPOWER:
      return std::to_string(player.shieldpower);
    case STAT_DEATHS:
      return std::to_string(player.deaths);
    case STAT_ONLINETIME:
      return OnlineText(player.onlinesecs);
    case STAT_HIGHAP:
    case STAT_LOWAP:
      return std::to_string(player.alignment);
    default:
      return std::to_string(player.kills);
  }
}

JString DisplayName(const TTempAccount& record) {
  if (!STATS_SHOW_ACCOUNTNAME && record.player && record.player->nickname.length() > 0) {
    return record.player->nickname;
  }
  return record.name;
}

bool WritePage(FILE* out, const Ranking& ranking) {
  bool ok = WriteLine(out,
                      "<body bgcolor=\"#009933\" background=\"image/fond2b.gif\" text=\"#CCCC99\" "
                      "link=\"#0000CC\" vlink=\"#0000CC\"><table width=410 >\n");
  ok = WriteLine(out, std::string("<tr><td width=50 align=right><font color=blue><b>Place"
                                  "<td width=20>"
                                  "<td width=220 align=left><font color=blue><b>Name"
                                  "<td width=120 align=right><font color=blue><b>") +
                          propnames[ranking.statistic()] + "</tr>\n") &&
       ok;
  for (int i = 0; i < ranking.count() && i < RANKING_SIZE; i++) {
    const TTempAccount& record = *ranking.at(i);
    ok = WriteLine(out, "<tr><td align=right><font color=red><b>" + std::to_string(i + 1) +
                            ". <td><td align=left>" + HtmlEscape(DisplayName(record)) +
                            "<td align=right><font color=black><b>" +
                            ValueText(*record.player, ranking.statistic()) + "</tr>\n") &&
         ok;
  }
  return WriteLine(out, "</table>\n") && ok;
}
