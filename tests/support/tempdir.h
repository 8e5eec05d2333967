// A fresh directory per test, removed with everything in it afterwards.
#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Removes name in the directory open at parent, and everything below it,
// through descriptors: no symlink is followed, nothing but directories is
// opened (a FIFO left by a test is simply unlinked), and no path grows
// longer than one name, however deep the tree.
inline bool RemoveAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  for (const std::string& n : names) ok = RemoveAt(fd, n.c_str()) && ok;
  closedir(d);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// Removes path and everything below it (RemoveAt); a missing path is
// removed already.
inline bool RemoveTree(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str()); }

// $TMPDIR, or /tmp.
inline std::string DefaultTempBase() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A new directory below base (empty: DefaultTempBase()), named prefix and
// six random characters; false when none could be made.
inline bool MakeTempDir(const std::string& base, const std::string& prefix, std::string* path) {
  std::string pattern = (base.empty() ? DefaultTempBase() : base) + "/" + prefix + ".XXXXXX";
  if (!mkdtemp(&pattern[0])) return false;
  *path = pattern;
  return true;
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A fixture whose test gets `dir`, a new directory below `base` (an empty
// one: DefaultTempBase() as SetUp finds it), ending in "/".
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string base = "", std::string prefix = "test")
      : base_(std::move(base)), prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string made;
    ASSERT_TRUE(MakeTempDir(base_, prefix_, &made)) << base_;
    dir = made + "/";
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
  // The directory rel, there and empty.
  void EmptyDir(const std::string& rel) const {
    ASSERT_TRUE(RemoveTree(Path(rel))) << rel;
    ASSERT_EQ(mkdir(Path(rel).c_str(), 0775), 0) << rel;
  }
  // What the directory, or its folder rel, holds, so a test can see
  // left-over temporaries.
  std::vector<std::string> Names(const std::string& rel = "") const { return NamesIn(Path(rel)); }

  std::string dir;

 private:
  std::string base_;
  std::string prefix_;
};

}  // namespace testsupport

using testsupport::TempDirTest;

#endif
