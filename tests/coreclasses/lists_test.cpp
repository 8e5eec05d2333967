/*
 * Runs small edits on a list of raw pointers and a list of strings, then reads the lists back
 * entry by entry to compare order and content. Bad positions and indexes are expected to be
 * ignored or to read as empty, never to fail. The tests share process-wide state: counters of live
 * objects, compared with a value taken at the start of the test, and one slot that out-of-range
 * pointer indexes resolve to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreclasses/coreclasses.h"
#include "tests/support/testbytes.h"

namespace {

using testsupport::Bytes;

std::vector<void*> Entries(TList& list) {
  std::vector<void*> out;
  for (int i = 0; i < list.count; i++) out.push_back(list[i]);
  return out;
}

std::vector<std::string> Entries(const TJStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; i++) out.push_back(Bytes(list[i]));
  return out;
}

// Only their addresses serve as entries; the values are never read.
int a, b, c, p;

TEST(TList, AddAndInsertIgnoreNullAndBadPositions) {
  TList list;
  list.Add(nullptr);
  list.Insert(0, nullptr);
  EXPECT_EQ(list.count, 0);
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  // With three entries the valid insert positions are 0 to 3, so 4 and -1 change nothing; once
  // there are four, 4 appends.
  list.Insert(4, &p);
  list.Insert(-1, &p);
  EXPECT_EQ(Entries(list), (std::vector<void*>{&a, &b, &c}));
  list.Insert(0, &p);
  EXPECT_EQ(Entries(list), (std::vector<void*>{&p, &a, &b, &c}));
  list.Insert(4, &p);
  EXPECT_EQ(Entries(list), (std::vector<void*>{&p, &a, &b, &c, &p}));
}

TEST(TList, DeleteRemoveAndPack) {
  TList list;
  list.Add(&a);
  list.Delete(-1);
  list.Delete(1);
  EXPECT_EQ(list.count, 1);
  list.Delete(0);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.getSize(), static_cast<int>(sizeof(TList)));

  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  // Only the first match goes: [a, b, a] becomes [b, a].
  list.Remove(&a);
  EXPECT_EQ(Entries(list), (std::vector<void*>{&b, &a}));
  list.Remove(&c);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.indexOf(&a), 1);
  EXPECT_EQ(list.indexOf(&c), -1);

  TList holes;
  for (void* e : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&c)}) {
    holes.Add(e);
  }
  holes.Insert(1, &p);
  holes.Insert(1, &p);
  holes.Add(&p);
  // Add and Insert drop null, so holes can only be made by assigning through the index.
  holes[1] = nullptr;
  holes[2] = nullptr;
  holes[5] = nullptr;  // [a, null, null, b, c, null]
  holes.pack();
  EXPECT_EQ(Entries(holes), (std::vector<void*>{&a, &b, &c}));
}

TEST(TList, OutOfRangeIndexSharesOneDummySlot) {
  TList one, two;
  one.Add(&a);
  EXPECT_EQ(one[-1], nullptr);
  EXPECT_EQ(one[1], nullptr);
  one[5] = &b;
  EXPECT_EQ(two[0], &b);  // the same shared slot
  EXPECT_EQ(Entries(one), (std::vector<void*>{&a}));
  EXPECT_EQ(two.count, 0);
  // The slot outlives both lists, so it is set back to null for whatever reads out of range next.
  two[0] = nullptr;
}

TEST(TList, CounterAndSize) {
  const int before = clist;
  TList* list = new TList;
  EXPECT_EQ(clist, before + 1);
  list->Add(&a);
  list->Add(&b);
  EXPECT_EQ(list->getSize(), static_cast<int>(sizeof(TList) + 2 * sizeof(void*)));
  delete list;
  EXPECT_EQ(clist, before);
}

TEST(TJStringList, AddIndexAndDelete) {
  const int lists = cstringlist;
  const int strings = stringc;
  {
    TJStringList list;
    EXPECT_EQ(cstringlist, lists + 1);
    list.Add(JString("alice"));
    list.Add(JString());
    list.Add(JString("alice"));
    EXPECT_EQ(list.indexOf(JString("alice")), 0);
    EXPECT_EQ(list.indexOf(JString("Alice")), -1);
    EXPECT_EQ(Bytes(list[7]), "");
    EXPECT_EQ(Bytes(list[-1]), "");
    EXPECT_EQ(list.count, 3);
    list.Delete(0);
    list.Delete(5);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"", "alice"}));
    EXPECT_EQ(cstringlist, lists + 1);
    EXPECT_EQ(list.getSize(), static_cast<int>(sizeof(TJStringList)) + JString().getSize() +
                                  JString("alice").getSize());
  }
  EXPECT_EQ(cstringlist, lists);
  EXPECT_EQ(stringc, strings);
}

TEST(TJStringList, CopiesInAndOut) {
  TJStringList list;
  JString s("x");
  list.Add(s);
  // Appending to the source, or to a string read out, must not reach the stored entry.
  s << "y";
  JString out = list[0];
  out << "z";
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"x"}));
}

TEST(TJStringList, AssignCopiesOrEmpties) {
  TJStringList from, to;
  from.Add(JString("a"));
  from.Add(JString("b"));
  to.Add(JString("old"));
  to.Assign(&from);
  EXPECT_EQ(Entries(to), (std::vector<std::string>{"a", "b"}));
  from.Clear();
  EXPECT_EQ(Entries(to), (std::vector<std::string>{"a", "b"}));
  to.Assign(nullptr);
  EXPECT_EQ(to.count, 0);
}

TEST(TJStringList, SetCommaText) {
  // Spaces around a piece are trimmed but tabs stay. An empty piece counts only if a comma ends
  // it, so "a," gives one entry and "a,," two; yet spaces alone give one empty entry.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a, b ,c", {"a", "b", "c"}},
      {"\ta\t,b", {"\ta\t", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a"}},
      {"a,   ", {"a"}},
      {"a,,", {"a", ""}},
      {",", {""}},
      {"   ", {""}},
      {"solo", {"solo"}},
  };
  TJStringList list;
  // The first case expects an empty list, which shows that old entries are dropped.
  list.Add(JString("stale"));
  for (const Case& c : cases) {
    JString text(c.text);
    list.SetCommaText(text);
    EXPECT_EQ(Entries(list), c.want) << "'" << c.text << "'";
    EXPECT_EQ(Bytes(text), c.text);
  }
}

}  // namespace
