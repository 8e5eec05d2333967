/*
 * Wraps the string class in free functions with 1-based positions, adding or subtracting one where
 * a call counts from 0. Strings come in by const reference and results are new text or numbers, so
 * arguments stay unchanged.
 */
#include <cctype>
#include <climits>
#include <cstdlib>

#include "jstrings/jstrings.h"

int Length(const JString& str) { return str.length(); }

int Pos(const JString& str1, const JString& str2) { return str2.indexOf(str1) + 1; }

JString Copy(const JString& str, int begin, int len) {
  // In 64 bits, so that Copy(s, i, INT_MAX) means "the rest from i".
  const long long from = static_cast<long long>(begin) - 1;
  // Copy("abcdef", 3, 2) has from 2 and to 4, giving "cd". A begin of 0 uses up one of len:
  // Copy("abcdef", 0, 3) gives "ab".
  long long to = from + len;
  if (to > str.length()) to = str.length();
  if (to <= from) return JString();
  return str.subJString(from < 0 ? 0 : static_cast<int>(from), static_cast<int>(to));
}

int LastDelimiter(const JString& str1, const JString& str2) {
  for (int n = str2.length(); n >= 1; n--) {
    if (str1.indexOf(static_cast<char>(str2[n])) >= 0) return n;
  }
  return 0;
}

JString LowerCase(const JString& str) {
  JString result(str);
  for (int i = 1; i <= result.length(); i++) {
    result[i] = static_cast<unsigned char>(tolower(result[i]));
  }
  return result;
}

JString TrimLeft(const JString& str) {
  int i = 0;
  while (i < str.length() && str.charAt(i) == ' ') i++;
  return str.subJString(i);
}

JString TrimRight(const JString& str) {
  int end = str.length();
  while (end > 0 && str.charAt(end - 1) == ' ') end--;
  return str.subJString(0, end);
}

JString Trim(const JString& str) { return TrimLeft(TrimRight(str)); }

int strtoint(const JString& str) {
  if (str.length() == 0) return 0;
  // Out-of-range numbers saturate, then keep their low 32 bits.
  return static_cast<int>(strtol(str.text(), nullptr, 10));
}

double strtofloat(const JString& str) {
  if (str.length() == 0) return 0;
  return atof(str.text());
}

JString floattostr(double value) {
  // Values outside the 32-bit range are clamped so the conversion stays defined.
  if (!(value > INT_MIN)) value = value != value ? 0 : INT_MIN;
  if (value > INT_MAX) value = INT_MAX;
  const int i = static_cast<int>(value);
  JString result(i);
  // Keeps one decimal, cut rather than rounded: 2.57 leaves 25.7 - 20 = 5.7, so d is 5 and the
  // text "2.5"; 3.04 gives "3".
  const double tenths = value * 10.0 - static_cast<double>(i) * 10.0;
  const int d = static_cast<int>(tenths);
  if (d > 0) result << "." << d;
  return result;
}
