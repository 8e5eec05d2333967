#include "stats/statistic.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/testseed.h"

using accountstore::internal::NumbersOf;
using accountstore::internal::PlayerNumbers;

namespace {

// Each statistic reads in a player's numbers the very field it shows, and
// ranks two players alike by either.
TEST(Statistic, RanksByNumbersAsByPlayers) {
  const testsupport::TestSeed seed(99);
  std::mt19937 rng(seed.value());
  // Few values, so that ties (and the kills that break them) are common.
  auto shape = [&](TServerPlayer* p) {
    for (int* field :
         {&p->maxpower, &p->rubins, &p->darts, &p->bombscount, &p->glovepower, &p->bombpower,
          &p->swordpower, &p->shieldpower, &p->kills, &p->deaths, &p->onlinesecs, &p->alignment}) {
      *field = static_cast<int>(rng() % 3);
    }
    p->power = static_cast<int>(rng() % 3) / 2.0;
  };
  for (int round = 0; round < 500; round++) {
    TServerPlayer a, b;
    shape(&a);
    shape(&b);
    const PlayerNumbers x = NumbersOf(a), y = NumbersOf(b);
    for (const Statistic& s : statistics) {
      SCOPED_TRACE(s.name);
      ASSERT_EQ(x.value[s.property], s.field(a));
      ASSERT_EQ(RanksBefore(s, x, y), RanksBefore(s, a, b));
      ASSERT_EQ(RanksBefore(s, y, x), RanksBefore(s, b, a));
    }
  }
}

}  // namespace
