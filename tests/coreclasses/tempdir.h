// A fresh directory per test, with small whole-file helpers.
#ifndef TESTS_CORECLASSES_TEMPDIR_H
#define TESTS_CORECLASSES_TEMPDIR_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Tests find dir ready in their body, and it is removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/coretestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = std::string(pattern) + "/";
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Write(const std::string& rel, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next step.
    std::ofstream(dir + rel, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What the directory holds, so a test can see left-over temporaries.
  std::vector<std::string> Names() {
    // readdir promises no order, so sort the result before comparing several names.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }
  // Ends in a slash, so relative names are appended directly.
  std::string dir;
};

#endif
