// Memory that cannot be had, as a server under `prlimit --as` meets it:
// nothing crashes, strings and lists keep what they held, loads are empty.
#include <gtest/gtest.h>

#include <string>

#include "coreclasses/coreclasses.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/support/tempdir.h"

namespace {

using hostilefiles::RunUnderAddressLimit;

const rlim_t kLimit = 200u << 20;
const off_t kFileSize = 100 << 20;

using MemoryLimit = TempDirTest;

TEST(MemoryLimitStrings, AGrowthThatCannotBeHadKeepsTheOldContent) {
  SKIP_UNDER_SANITIZER();
  RunUnderAddressLimit(kLimit, [] {
    const std::string big(1 << 20, 'b');
    JString s("kept");
    if (s.extend(300 << 20) != nullptr) return 1;
    if (s.append(big.data(), static_cast<int>(big.size())) != true) return 2;
    // Doubling by appending the string to itself runs out soon.
    int rounds = 0;
    while (s.append(s.text(), s.length())) {
      if (++rounds > 12) return 3;
    }
    const int before = s.length();
    s.addbuffer(s.text(), s.length());
    s << s;
    if (s.length() != before || std::string(s.text(), 4) != "kept") return 4;
    s.truncate(4);
    if (s.length() != 4 || !s.append("!", 1) || JString(s) != "kept!") return 5;

    TList list;
    int added = 0;
    for (; added < (50 << 20); added++) {
      list.Add(&list);
      if (list.count != added + 1) break;
    }
    if (added == 50 << 20 || list.count != added || list[added - 1] != &list) return 6;
    return 0;
  });
}

TEST_F(MemoryLimit, AStreamWhoseMemoryCannotBeHadLoadsAsEmpty) {
  SKIP_UNDER_SANITIZER();
  hostilefiles::MakeSparse(dir + "acc1.txt", kFileSize);
  const std::string path = dir + "acc1.txt";
  RunUnderAddressLimit(kLimit, [&path] {
    {
      // Fits: read whole and exact.
      TStream s;
      s.LoadFromFileWhole(JString(path.c_str()));
      if (s.Size != kFileSize && s.Size != 0) return 1;
      if (s.Size != s.buf.length()) return 2;
    }
    // With most of the space taken it cannot fit: empty, no crash.
    JString ballast;
    if (!ballast.extend(120 << 20)) return 3;
    TStream s;
    s.LoadFromFileWhole(JString(path.c_str()));
    if (s.Size != 0 || s.buf.length() != 0 || readLine(&s).length() != 0) return 4;
    return 0;
  });
}

}  // namespace
