// The statistics a page can rank by and the list of the best records.
#ifndef STATS_RANKING_H
#define STATS_RANKING_H

#include "accountstore/accountstore.h"

// Indexes into propnames.
enum Statistic {
  STAT_MAXPOWER = 0,
  STAT_POWER = 1,
  STAT_RUPEES = 2,
  STAT_ARROWS = 3,
  STAT_BOMBS = 4,
  STAT_GLOVEPOWER = 5,
  STAT_BOMBPOWER = 6,
  STAT_SWORDPOWER = 7,
  STAT_SHIELDPOWER = 8,
  STAT_KILLS = 9,
  STAT_DEATHS = 10,
  STAT_ONLINETIME = 11,
  STAT_HIGHAP = 12,
  STAT_LOWAP = 13,
  STAT_COUNT = 14
};

const int RANKING_SIZE = 50;

// The statistic named by arg, ignoring case; Kills for null or no match.
int SelectStatistic(const char* arg);

// True when a ranks strictly before b by the statistic; equal values never
// pass each other.
bool RanksBefore(const TServerPlayer& a, const TServerPlayer& b, int statistic);

// The best RANKING_SIZE records, best first; on equal values the record
// added earlier stays ahead. Owns its records and their players.
class Ranking {
 public:
  explicit Ranking(int statistic);
  ~Ranking();
  Ranking(const Ranking&) = delete;
  Ranking& operator=(const Ranking&) = delete;

  // Takes record, whose player must be set; destroys it at once when it
  // does not make the list.
  void Add(TTempAccount* record);
  int count() const { return sorted_.count; }
  TTempAccount* at(int place) const;
  int statistic() const { return statistic_; }

 private:
  int statistic_;
  TList sorted_;  // TTempAccount*
};

// Loads every ranked account of the registry into ranking, in registry
// order: onlyload entries and the account named exactly "super" are left
// out.
void RankAccounts(Ranking* ranking);

#endif
