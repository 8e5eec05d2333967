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

// A JSON string of the name up to its first zero byte: valid UTF-8
// passes as it is, a byte that is no part of it is taken as Latin-1
// (\u00XX), and quotes, backslashes and control bytes are escaped, so
// the document is always valid UTF-8; a slash is written "\/", so that
// the document can stand inside a script element.
std::string JsonString(const JString& name);

// The ranking as data, made at made: for each place its rank, account
// name, shown name, value and the value as the page shows it.
std::string JsonText(const Ranking& ranking, time_t made);

// The file --all --format json writes the data of s to, beside its page.
std::string JsonFileName(const Statistic& s);

// The file --all writes the page of s to.
std::string PageFileName(const Statistic& s);

// Links to the page files of rankings, each opening in a tab of its own,
// saying when they were made.
std::string IndexText(const std::vector<Ranking*>& rankings, time_t made);

#endif
