// The statistics a page can rank by: one row each, read by the ranking,
// the page and the command line alike.
#ifndef STATS_STATISTIC_H
#define STATS_STATISTIC_H

#include <string>

#include "host.h"
#include "stats/player.h"

struct Statistic {
  // How two players compare; larger and smaller are strict, so equal
  // players never pass each other.
  enum Order {
    kLarger,
    kLargerFewerKills,  // larger first; on equal values, fewer kills first
    kSmallerMoreKills,  // smaller first; on equal values, more kills first
  };
  // How the value column shows the field.
  enum Shown {
    kDecimal,
    kFloat,     // floattostr, padded to three characters
    kDuration,  // seconds as hours, minutes and seconds
  };

  const char* name;  // as the page header spells it
  double (*field)(const TServerPlayer&);
  Order order;
  Shown shown;
  PropertyIndex property;  // the one field reads, in a player's numbers
};

const int STATISTIC_COUNT = 14;
// In the order operators know them by; Kills is the default.
extern const Statistic statistics[STATISTIC_COUNT];
const Statistic* DefaultStatistic();

// The statistic whose name equals arg ignoring case; null for no match.
const Statistic* FindStatistic(const char* arg);

// True when a ranks strictly before b.
bool RanksBefore(const Statistic& s, const TServerPlayer& a, const TServerPlayer& b);
// The same by the numbers of two players.
bool RanksBefore(const Statistic& s, const accountstore::internal::PlayerNumbers& a,
                 const accountstore::internal::PlayerNumbers& b);

// The value column of player.
std::string ValueText(const Statistic& s, const TServerPlayer& player);

#endif
