// The lists of the best players, one per statistic, and the pass over the
// registry that fills them.
#ifndef STATS_RANKING_H
#define STATS_RANKING_H

#include <memory>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "stats/statistic.h"

const int RANKING_SIZE = 50;

// An account as the page shows it: its record and the player decoded from
// the record's property list. Every ranking that keeps it shares it; the
// last one to let it go destroys both.
class RankedAccount {
 public:
  // Takes record and its player.
  explicit RankedAccount(TTempAccount* record)
      : record_(record), numbers_(accountstore::internal::NumbersOf(*record->player)) {}
  ~RankedAccount();
  RankedAccount(const RankedAccount&) = delete;
  RankedAccount& operator=(const RankedAccount&) = delete;

  const TTempAccount& record() const { return *record_; }
  const TServerPlayer& player() const { return *record_->player; }
  const accountstore::internal::PlayerNumbers& numbers() const { return numbers_; }

 private:
  TTempAccount* record_;
  const accountstore::internal::PlayerNumbers numbers_;
};

// The best RANKING_SIZE accounts by one statistic, best first; of equal
// ones the one added earlier stays ahead.
class Ranking {
 public:
  explicit Ranking(const Statistic& statistic) : statistic_(statistic) {}

  // Whether Add would keep an account with this player, or with a player
  // of these numbers.
  bool Takes(const TServerPlayer& player) const;
  bool Takes(const accountstore::internal::PlayerNumbers& numbers) const;
  // Call only when Takes is true.
  void Add(const std::shared_ptr<const RankedAccount>& account);
  void Clear() { sorted_.clear(); }

  int count() const { return static_cast<int>(sorted_.size()); }
  const RankedAccount& at(int place) const { return *sorted_[static_cast<size_t>(place)]; }
  const Statistic& statistic() const { return statistic_; }

 private:
  const Statistic& statistic_;
  std::vector<std::shared_ptr<const RankedAccount>> sorted_;
};

// Feeds every ranked account of the registry of applicationdir, as the
// read-only store loads it, in registry order, to each ranking: onlyload
// entries and the account named exactly "super" are left out. Account
// files are read ahead by jobs threads. A missing file ranks with the
// player defaults; false, with *error set, when one is there but cannot be
// read, or the list cannot. `accounts` holds the entries that some ranking
// keeps, or, when the list is not all the store loads, every entry.
bool RankAccounts(const std::vector<Ranking*>& rankings, int jobs, std::string* error);

#endif
