// A fresh directory per test, removed with everything in it afterwards.
#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 ? 0 : -1;
}

// Removes path and everything below it without following symlinks or
// opening anything but directories, so FIFOs and devices left by a test
// are simply unlinked. A missing path is removed already.
inline bool RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// $TMPDIR, or /tmp.
inline std::string DefaultTempBase() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A fixture whose test gets `dir`, a new directory below `base` (an empty
// one: DefaultTempBase() as SetUp finds it), ending in "/".
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string base = "", std::string prefix = "test")
      : base_(std::move(base)), prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = (base_.empty() ? DefaultTempBase() : base_) + "/" + prefix_ + ".XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << pattern;
    dir = pattern + "/";
  }
  void TearDown() override {
    if (dir.empty()) return;
    EXPECT_TRUE(RemoveTree(dir)) << "could not remove " << dir;
  }

  std::string Path(const std::string& rel) const { return dir + rel; }
  void WriteFile(const std::string& rel, const std::string& bytes) const {
    std::ofstream out(Path(rel), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << rel;
  }
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0;
  }
  // What the directory holds, so a test can see left-over temporaries.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d) closedir(d);
    return names;
  }

  std::string dir;

 private:
  std::string base_;
  std::string prefix_;
};

}  // namespace testsupport

using testsupport::TempDirTest;

#endif
