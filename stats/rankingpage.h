// The HTML page of a ranking, written byte for byte as operators' web
// sites expect it.
#ifndef STATS_RANKINGPAGE_H
#define STATS_RANKINGPAGE_H

#include <cstdio>
#include <string>

#include "stats/ranking.h"

// The name up to its first zero byte, with & < > " ' as entities; every
// other byte unchanged.
std::string HtmlEscape(const JString& name);

// The value column of player for the statistic.
std::string ValueText(const TServerPlayer& player, int statistic);

// The name column: the nickname when there is one, unless this build
// always shows the account name.
JString DisplayName(const TTempAccount& record);

// Writes the page, flushing after every line; false when out cannot take
// it.
bool WritePage(FILE* out, const Ranking& ranking);

#endif
