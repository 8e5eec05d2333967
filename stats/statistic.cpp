/*
 * Holds the table of statistics and the code that looks up, compares and prints by its rows. A
 * row's value can be read in two ways: through field from a decoded player, or through property
 * from a player's numbers. Both RanksBefore overloads end in the same comparison, so field and
 * property of a row must name the same value; otherwise the early check on the numbers could drop
 * an account that the player itself would rank.
 */
#include "stats/statistic.h"

#include "jstrings/jstrings.h"

namespace {

// The member is a template argument, so each instance is an ordinary function whose address fits
// Statistic::field.
template <typename T, T TServerPlayer::*member>
double Field(const TServerPlayer& p) {
  return static_cast<double>(p.*member);
}

using P = TServerPlayer;

// Built from the seconds upwards, adding a larger unit in front only when it is above zero: 45
// gives "45s", 3600 gives "1h 0m 0s". Hours are not split into days, so 90000 gives "25h 0m 0s".
std::string DurationText(int secs) {
  std::string text = std::to_string(secs % 60) + "s";
  const int m = secs / 60;
  if (m > 0) text = std::to_string(m % 60) + "m " + text;
  const int h = m / 60;
  if (h > 0) text = std::to_string(h) + "h " + text;
  return text;
}

// Like a C text: nothing after a zero byte.
std::string CText(const JString& s) { return std::string(s.length() > 0 ? s.text() : ""); }

}  // namespace

// The names are also lookup keys and file names, so they must differ even when case is ignored.
// Highap and Lowap read the same field and differ only in their order.
const Statistic statistics[STATISTIC_COUNT] = {
    {"Maxpower", Field<int, &P::maxpower>, Statistic::kLarger, Statistic::kDecimal, PROP_MAXPOWER},
    {"Power", Field<double, &P::power>, Statistic::kLarger, Statistic::kFloat, PROP_POWER},
    {"Rupees", Field<int, &P::rubins>, Statistic::kLarger, Statistic::kDecimal, PROP_RUBINS},
    {"Arrows", Field<int, &P::darts>, Statistic::kLarger, Statistic::kDecimal, PROP_DARTS},
    {"Bombs", Field<int, &P::bombscount>, Statistic::kLarger, Statistic::kDecimal, PROP_BOMBS},
    {"Glovepower", Field<int, &P::glovepower>, Statistic::kLarger, Statistic::kDecimal,
     PROP_GLOVEPOWER},
    {"Bombpower", Field<int, &P::bombpower>, Statistic::kLarger, Statistic::kDecimal,
     PROP_BOMBPOWER},
    {"Swordpower", Field<int, &P::swordpower>, Statistic::kLarger, Statistic::kDecimal, PROP_SWORD},
    {"Shieldpower", Field<int, &P::shieldpower>, Statistic::kLarger, Statistic::kDecimal,
     PROP_SHIELD},
    {"Kills", Field<int, &P::kills>, Statistic::kLarger, Statistic::kDecimal, PROP_KILLS},
    {"Deaths", Field<int, &P::deaths>, Statistic::kLarger, Statistic::kDecimal, PROP_DEATHS},
    {"Onlinetime", Field<int, &P::onlinesecs>, Statistic::kLarger, Statistic::kDuration,
     PROP_ONLINESECS},
    {"Highap", Field<int, &P::alignment>, Statistic::kLargerFewerKills, Statistic::kDecimal,
     PROP_ALIGNMENT},
    {"Lowap", Field<int, &P::alignment>, Statistic::kSmallerMoreKills, Statistic::kDecimal,
     PROP_ALIGNMENT},
};

const Statistic* DefaultStatistic() {
  // Looked up once, at the first call; renaming the Kills row would make this null.
  static const Statistic* const kills = FindStatistic("Kills");
  return kills;
}

const Statistic* FindStatistic(const char* arg) {
  if (!arg) return nullptr;
  const JString wanted = LowerCase(JString(arg));
  const Statistic* found = nullptr;
  for (const Statistic& s : statistics) {
    // The whole name must match, so "kill" does not find Kills.
    if (LowerCase(JString(s.name)) == wanted) found = &s;
  }
  return found;
}

namespace {

// Equal players give false both ways round, which is what lets Ranking::Add place a newcomer
// behind them. With kLargerFewerKills, 80 with 3 kills goes before 80 with 10.
bool Before(Statistic::Order order, double x, double y, double xkills, double ykills) {
  switch (order) {
    case Statistic::kLarger:
      return x > y;
    case Statistic::kLargerFewerKills:
      return x > y || (x == y && xkills < ykills);
    case Statistic::kSmallerMoreKills:
      return x < y || (x == y && xkills > ykills);
  }
  return false;
}

}  // namespace

bool RanksBefore(const Statistic& s, const TServerPlayer& a, const TServerPlayer& b) {
  return Before(s.order, s.field(a), s.field(b), a.kills, b.kills);
}

bool RanksBefore(const Statistic& s, const accountstore::internal::PlayerNumbers& a,
                 const accountstore::internal::PlayerNumbers& b) {
  // The kills are passed for every order, though only the two with a tie-break use them.
  return Before(s.order, a.value[s.property], b.value[s.property], a.value[PROP_KILLS],
                b.value[PROP_KILLS]);
}

std::string ValueText(const Statistic& s, const TServerPlayer& player) {
  const double value = s.field(player);
  switch (s.shown) {
    case Statistic::kFloat: {
      std::string text = CText(floattostr(value));
      // A text of one or two characters gets two spaces, so "3" grows to three characters and "10"
      // to four; "2.5" is left as it is.
      if (text.size() <= 2) text += "  ";
      return text;
    }
    case Statistic::kDuration:
      return DurationText(static_cast<int>(value));
    case Statistic::kDecimal:
      break;
  }
  return std::to_string(static_cast<int>(value));
}
