/*
 * Pins down JString's behaviour with numbers, positions, zero bytes, comparison and memory use.
 * The tests build strings by construction and by <<, then compare them through Bytes, which shows
 * embedded zeros that == passes over. Two indexing conventions are in use side by side, and the
 * out-of-range slot behind operator[] is shared between strings, so a test that writes to it also
 * resets it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "jstrings/jstrings.h"
#include "tests/support/testbytes.h"

namespace {

using testsupport::Bytes;

TEST(JString, ConstructsFromNumbersAndChains) {
  EXPECT_EQ(Bytes(JString(42)), "42");
  EXPECT_EQ(Bytes(JString(-7)), "-7");
  JString s;
  s << 1 << 2;
  EXPECT_EQ(Bytes(s), "12");
  EXPECT_EQ(Bytes(JString(static_cast<const char*>(nullptr))), "");
  // A zero character is content like any other and counts towards the length.
  EXPECT_EQ(JString('\0').length(), 1);
}

// charAt and indexOf count from 0, operator[] from 1: in "hello", charAt(0) and s[1] are both 'h'.
// Reads outside the text give 0, and searching for an empty string gives -1.
TEST(JString, PositionsUseBothConventions) {
  const JString s("hello");
  EXPECT_EQ(s.charAt(0), 'h');
  EXPECT_EQ(s.charAt(5), 0);
  EXPECT_EQ(s.charAt(-1), 0);
  EXPECT_EQ(s[1], 'h');
  EXPECT_EQ(s[5], 'o');
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[6], 0);
  EXPECT_EQ(s.indexOf('l'), 2);
  EXPECT_EQ(s.indexOf('z'), -1);
  EXPECT_EQ(s.indexOf(JString("llo")), 2);
  EXPECT_EQ(s.indexOf(JString("hello!")), -1);
  EXPECT_EQ(JString().indexOf(JString("a")), -1);
  EXPECT_EQ(s.indexOf(JString()), -1);
}

TEST(JString, ScratchByteAbsorbsOutOfRangeWrites) {
  JString s("ab");
  // Positions 0 and 3 lie just outside a two-character string, so both writes land in the scratch
  // byte.
  s[0] = 'x';
  s[3] = 'y';
  EXPECT_EQ(Bytes(s), "ab");
  EXPECT_EQ(s.length(), 2);
  s[0] = 0;  // leave the shared scratch byte as we found it
}

// begin counts from 0 and end is exclusive, so (1, 3) gives "el". Both are clamped to the text,
// and an end at or before begin gives an empty string.
TEST(JString, SubstringClamps) {
  const JString s("hello");
  struct Case {
    int begin, end;
    const char* want;
  } cases[] = {{1, 3, "el"}, {-5, 2, "he"}, {3, 100, "lo"},
               {4, 2, ""},   {9, 5, ""},    {2, INT_MIN, ""}};
  for (const Case& c : cases) EXPECT_EQ(Bytes(s.subJString(c.begin, c.end)), c.want) << c.begin;
  EXPECT_EQ(Bytes(s.subJString(9)), "");
  EXPECT_EQ(Bytes(s.subJString(2)), "llo");
}

TEST(JString, EmptyTextIsNeverNull) {
  JString s;
  ASSERT_NE(s.text(), nullptr);
  EXPECT_STREQ(s.text(), "");
  s << "x";
  s.clear();
  ASSERT_NE(s.text(), nullptr);
  EXPECT_EQ(s.length(), 0);
}

TEST(JString, HighBytesAreFound) {
  JString s("ab");
  s << static_cast<char>(200) << 'c';
  EXPECT_EQ(s.indexOf(static_cast<char>(200)), 2);
  JString needle(static_cast<char>(200));
  needle << 'c';
  EXPECT_EQ(s.indexOf(needle), 2);
}

TEST(JString, OrdersByLengthThenSignedBytes) {
  EXPECT_TRUE(JString("abc") > JString("ab"));
  EXPECT_FALSE(JString("ab") > JString("abc"));
  EXPECT_TRUE(JString("b") > JString("a"));
  EXPECT_FALSE(JString("a") > JString("a"));
  // Bytes compare as signed, so 200 counts as -56 and sorts below 'a', which is 97.
  EXPECT_FALSE(JString(static_cast<char>(200)) > JString("a"));
  EXPECT_TRUE(JString("a") > JString(static_cast<char>(200)));
}

TEST(JString, SelfAppendAndSelfAssign) {
  JString s("ab");
  // Source and target are the same buffer, so growing it must not leave the append reading from
  // the old block.
  s << s;
  EXPECT_EQ(Bytes(s), "abab");
  JString t("ab");
  JString& alias = t;
  t = alias;
  EXPECT_EQ(Bytes(t), "ab");
  // Large enough that realloc has to move the block.
  JString big;
  // Each round turns length n into 2n + 1: 1, 3, 7 and so on up to 4095 after twelve rounds.
  for (int i = 0; i < 12; i++) big << big << 'x';
  EXPECT_EQ(big.length(), 4095);
}

// Equality stops at the first zero byte, so "a" followed by a zero equals "a" despite its length
// of 2. A null pointer equals nothing, not even another null in compstr.
TEST(JString, EqualityWorksOnCText) {
  JString a("a");
  a << '\0';
  EXPECT_EQ(a.length(), 2);
  EXPECT_TRUE(a == JString("a"));
  EXPECT_TRUE(JString("x") != static_cast<const char*>(nullptr));
  EXPECT_FALSE(JString("x") == static_cast<const char*>(nullptr));
  EXPECT_FALSE(static_cast<const char*>(nullptr) == JString("x"));
  EXPECT_TRUE("x" == JString("x"));
  EXPECT_FALSE(compstr(nullptr, nullptr));
}

TEST(JString, ConcatenationMakesNewValues) {
  const JString base("n");
  EXPECT_EQ(Bytes(base + JString("a")), "na");
  EXPECT_EQ(Bytes(base + "b"), "nb");
  EXPECT_EQ(Bytes(base + 12), "n12");
  EXPECT_EQ(Bytes(base + 'c'), "nc");
  EXPECT_EQ(Bytes(base), "n");
}

TEST(JString, CounterTracksLiveObjects) {
  const int before = stringc;
  JString* a = new JString("a");
  JString* b = new JString("b");
  // The copy counts as an object of its own: three are made and one deleted, which leaves two.
  JString* c = new JString(*a);
  delete b;
  EXPECT_EQ(stringc, before + 2);
  delete a;
  delete c;
  EXPECT_EQ(stringc, before);
}

// Three characters and a terminator add 4; an empty string still counts 1 for its terminator.
TEST(JString, SizeCountsBufferAndTerminator) {
  EXPECT_EQ(JString("abc").getSize(), static_cast<int>(sizeof(JString)) + 4);
  EXPECT_EQ(JString().getSize(), static_cast<int>(sizeof(JString)) + 1);
}

}  // namespace
