/*
 * Pins the string and file-name helpers of jstrings to exact results, including empty strings,
 * embedded NUL bytes and extreme integers. Inputs become JString values, through J where they hold
 * a NUL or high bytes, and text results come back through Bytes to be compared byte for byte. The
 * tests share no state, so they can run in any order; the one that needs a file on disk makes and
 * removes its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "jstrings/jstrings.h"
#include "tests/support/testbytes.h"

namespace {

using testsupport::Bytes;
using testsupport::J;

TEST(StringFunctions, PosAndCopyCountFromOne) {
  EXPECT_EQ(Pos(JString("lo"), JString("hello")), 4);
  EXPECT_EQ(Pos(JString("x"), JString("hello")), 0);
  EXPECT_EQ(Pos(JString("hello!"), JString("hello")), 0);
  // Copy clips the range from begin to begin + len - 1 to the string, so positions before 1 use up
  // length: {0, 3} covers 0 to 2 and gives "he". The INT_MAX and INT_MIN rows hold it to the same
  // results where that sum would overflow an int.
  struct Case {
    int begin, len;
    const char* want;
  } cases[] = {{2, 3, "ell"}, {4, 100, "lo"},       {0, 3, "he"},     {6, 1, ""},      {2, 0, ""},
               {2, -1, ""},   {2, INT_MAX, "ello"}, {INT_MIN, 3, ""}, {3, INT_MIN, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(Bytes(Copy(JString("hello"), c.begin, c.len)), c.want) << c.begin << "," << c.len;
  }
}

TEST(StringFunctions, LastDelimiter) {
  EXPECT_EQ(LastDelimiter(JString("/\\"), JString("a/b\\c")), 4);
  EXPECT_EQ(LastDelimiter(JString("/\\"), JString("abc")), 0);
  EXPECT_EQ(LastDelimiter(JString("."), JString("a.b.c")), 4);
  EXPECT_EQ(LastDelimiter(JString(), JString("a.b")), 0);
  EXPECT_EQ(LastDelimiter(JString("."), JString()), 0);
}

TEST(StringFunctions, LowerCaseOnlyFoldsAsciiLetters) {
  EXPECT_EQ(Bytes(LowerCase(JString("AbC-Z9"))), "abc-z9");
  const std::string high = "\xC4\xE9Z";
  EXPECT_EQ(Bytes(LowerCase(J(high))), "\xC4\xE9z");
  // The explicit length keeps the NUL and the B after it in the string.
  EXPECT_EQ(Bytes(LowerCase(J(std::string("A\0B", 3)))), std::string("a\0b", 3));
}

TEST(StringFunctions, TrimRemovesSpacesOnly) {
  EXPECT_EQ(Bytes(Trim(JString("  a b  "))), "a b");
  EXPECT_EQ(Bytes(Trim(JString("    "))), "");
  EXPECT_EQ(Bytes(Trim(JString("\ta\t"))), "\ta\t");
  EXPECT_EQ(Bytes(TrimLeft(JString("  a  "))), "a  ");
  EXPECT_EQ(Bytes(TrimRight(JString("  a  "))), "  a");
}

TEST(StringFunctions, NumberConversions) {
  EXPECT_EQ(strtoint(JString("42abc")), 42);
  EXPECT_EQ(strtoint(JString("  -7")), -7);
  EXPECT_EQ(strtoint(JString("abc")), 0);
  EXPECT_EQ(strtoint(JString()), 0);
  EXPECT_DOUBLE_EQ(strtofloat(JString("3.5")), 3.5);
  EXPECT_DOUBLE_EQ(strtofloat(JString()), 0);
  // In these rows a positive value keeps one decimal, cut and not rounded (2.75 gives "2.7"),
  // while a negative one loses its fraction, so -0.5 becomes "0" without a sign. 1e12 is held to
  // the largest int.
  struct Case {
    double value;
    const char* want;
  } cases[] = {{12.0, "12"},  {12.5, "12.5"}, {0.5, "0.5"}, {-2.5, "-2"},        {3.0, "3"},
               {2.75, "2.7"}, {-1.5, "-1"},   {-0.5, "0"},  {1e12, "2147483647"}};
  for (const Case& c : cases) EXPECT_EQ(Bytes(floattostr(c.value)), c.want) << c.value;
}

TEST(StringFunctions, FileNames) {
  EXPECT_EQ(Bytes(LowerCaseFilename(JString("levels/Police2.QUORL"))), "police2.quorl");
  EXPECT_EQ(Bytes(LowerCaseFilename(JString("A\\B.TXT"))), "b.txt");
  EXPECT_EQ(Bytes(LowerCaseFilename(JString("Dir/"))), "");
  EXPECT_EQ(Bytes(ExtractFilepath(JString("/home/server/acc.txt"))), "/home/server/");
  EXPECT_EQ(Bytes(ExtractFilepath(JString("acc.txt"))), "");
  EXPECT_EQ(Bytes(ExtractFilepath(JString("a\\b"))), "a\\");
}

TEST(StringFunctions, FileExists) {
  char path[] = "/tmp/fileexistsXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(FileExists(JString(path)));
  unlink(path);
  EXPECT_FALSE(FileExists(JString(path)));
  EXPECT_FALSE(FileExists(JString()));
}

TEST(StringFunctions, ArgumentsAreNotChanged) {
  const JString s("  AbC  ");
  LowerCase(s);
  Trim(s);
  LowerCaseFilename(s);
  EXPECT_EQ(Bytes(s), "  AbC  ");
}

}  // namespace
