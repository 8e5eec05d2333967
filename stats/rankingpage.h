// The HTML pages: the ranking page byte for byte as operators' web sites
// expect it, and the index of the pages that --all writes.
#ifndef STATS_RANKINGPAGE_H
#define STATS_RANKINGPAGE_H

#include <ctime>
#include <string>
#include <vector>

#include "stats/ranking.h"

// The name up to its first zero byte, with & < > " ' as entities and the
// other bytes below 32 and 127 as numeric references, so that a name is
// always text on one line; every other byte unchanged.
std::string HtmlEscape(const JString& name);

// Whether this build's name column always shows the account name.
bool ShowsAccountNames();

// The name column: the nickname when there is one, unless this build
// always shows the account name.
JString DisplayName(const RankedAccount& account);

// The whole page, lines ending in "\n".
std::string PageText(const Ranking& ranking);

// The file --all writes the page of s to.
std::string PageFileName(const Statistic& s);

// Links to the page files of rankings, saying when they were made.
std::string IndexText(const std::vector<Ranking*>& rankings, time_t made);

#endif
