#include "stats/ranking.h"

#include "accountstore/accounttext.h"
#include "stats/statshost.h"

int SelectStatistic(const char* arg) {
  int statistic = STAT_KILLS;
  if (!arg) return statistic;
  const JString wanted = LowerCase(JString(arg));
  for (int i = 0; i < STAT_COUNT; i++) {
    if (LowerCase(JString(propnames[i])) == wanted) statistic = i;
  }
  return statistic;
}

namespace {

int IntStatistic(const TServerPlayer& p, int statistic) {
  switch (statistic) {
    case STAT_MAXPOWER:
      return p.maxpower;
    case STAT_RUPEES:
      return p.rubins;
    case STAT_ARROWS:
      return p.darts;
    case STAT_BOMBS:
      return p.bombscount;
    case STAT_GLOVEPOWER:
      return p.glovepower;
    case STAT_BOMBPOWER:
      return p.bombpower;
    case STAT_SWORDPOWER:
      return p.swordpower;
    case STAT_SHIELDPOWER:
      return p.shieldpower;
    case STAT_DEATHS:
      return p.deaths;
    case STAT_ONLINETIME:
      return p.onlinesecs;
    default:
      return p.kills;
  }
}

void Destroy(TTempAccount* record) {
  delete record->player;
  delete record;
}

}  // namespace

bool RanksBefore(const TServerPlayer& a, const TServerPlayer& b, int statistic) {
  switch (statistic) {
    case STAT_POWER:
      return a.power > b.power;
    case STAT_HIGHAP:
      return a.alignment > b.alignment || (a.alignment == b.alignment && a.kills < b.kills);
    case STAT_LOWAP:
      return a.alignment < b.alignment || (a.alignment == b.alignment && a.kills > b.kills);
    default:
      return IntStatistic(a, statistic) > IntStatistic(b, statistic);
  }
}

Ranking::Ranking(int statistic) : statistic_(statistic) {}

Ranking::~Ranking() {
  for (int i = 0; i < sorted_.count; i++) Destroy(at(i));
}

TTempAccount* Ranking::at(int place) const {
  return static_cast<TTempAccount*>(const_cast<TList&>(sorted_)[place]);
}

void Ranking::Add(TTempAccount* record) {
  const TServerPlayer& player = *record->player;
  // The list stays ordered, so a record that does not beat the last one
  // beats none and would be cut again at once.
  if (sorted_.count >= RANKING_SIZE &&
      !RanksBefore(player, *at(sorted_.count - 1)->player, statistic_)) {
    Destroy(record);
    return;
  }
  int place = 0;
  while (place < sorted_.count && !RanksBefore(player, *at(place)->player, statistic_)) place++;
  sorted_.Insert(place, record);
  while (sorted_.count > RANKING_SIZE) {
    TTempAccount* dropped = at(RANKING_SIZE);
    sorted_.Delete(RANKING_SIZE);
    Destroy(dropped);
  }
}

void RankAccounts(Ranking* ranking) {
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* entry = static_cast<TServerAccount*>((*accounts)[i]);
    if (!entry || entry->onlyload || entry->name == "super") continue;
    // The page shows only the name and what the property list holds, so
    // the flag, chest and weapon lists are not read.
    TTempAccount* record = LoadAccountHead(entry);
    if (!Assigned(record)) continue;
    record->player = new TServerPlayer;
    record->player->account = entry;
    record->player->SetProperties(record->proplist);
    ranking->Add(record);
  }
}
