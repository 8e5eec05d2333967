#include "stats/statistic.h"

#include "jstrings/jstrings.h"

namespace {

template <typename T, T TServerPlayer::*member>
double Field(const TServerPlayer& p) {
  return static_cast<double>(p.*member);
}

using P = TServerPlayer;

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

const Statistic statistics[STATISTIC_COUNT] = {
    {"Maxpower", Field<int, &P::maxpower>, Statistic::kLarger, Statistic::kDecimal},
    {"Power", Field<double, &P::power>, Statistic::kLarger, Statistic::kFloat},
    {"Rupees", Field<int, &P::rubins>, Statistic::kLarger, Statistic::kDecimal},
    {"Arrows", Field<int, &P::darts>, Statistic::kLarger, Statistic::kDecimal},
    {"Bombs", Field<int, &P::bombscount>, Statistic::kLarger, Statistic::kDecimal},
    {"Glovepower", Field<int, &P::glovepower>, Statistic::kLarger, Statistic::kDecimal},
    {"Bombpower", Field<int, &P::bombpower>, Statistic::kLarger, Statistic::kDecimal},
    {"Swordpower", Field<int, &P::swordpower>, Statistic::kLarger, Statistic::kDecimal},
    {"Shieldpower", Field<int, &P::shieldpower>, Statistic::kLarger, Statistic::kDecimal},
    {"Kills", Field<int, &P::kills>, Statistic::kLarger, Statistic::kDecimal},
    {"Deaths", Field<int, &P::deaths>, Statistic::kLarger, Statistic::kDecimal},
    {"Onlinetime", Field<int, &P::onlinesecs>, Statistic::kLarger, Statistic::kDuration},
    {"Highap", Field<int, &P::alignment>, Statistic::kLargerFewerKills, Statistic::kDecimal},
    {"Lowap", Field<int, &P::alignment>, Statistic::kSmallerMoreKills, Statistic::kDecimal},
};

const Statistic* DefaultStatistic() {
  static const Statistic* const kills = FindStatistic("Kills");
  return kills;
}

const Statistic* FindStatistic(const char* arg) {
  if (!arg) return nullptr;
  const JString wanted = LowerCase(JString(arg));
  const Statistic* found = nullptr;
  for (const Statistic& s : statistics) {
    if (LowerCase(JString(s.name)) == wanted) found = &s;
  }
  return found;
}

bool RanksBefore(const Statistic& s, const TServerPlayer& a, const TServerPlayer& b) {
  const double x = s.field(a), y = s.field(b);
  switch (s.order) {
    case Statistic::kLarger:
      return x > y;
    case Statistic::kLargerFewerKills:
      return x > y || (x == y && a.kills < b.kills);
    case Statistic::kSmallerMoreKills:
      return x < y || (x == y && a.kills > b.kills);
  }
  return false;
}

std::string ValueText(const Statistic& s, const TServerPlayer& player) {
  const double value = s.field(player);
  switch (s.shown) {
    case Statistic::kFloat: {
      std::string text = CText(floattostr(value));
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
