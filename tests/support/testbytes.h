// Byte strings in tests: JString and std::string hold any byte, and stored
// formats are easiest to read written out byte by byte.
#ifndef TESTS_SUPPORT_TESTBYTES_H
#define TESTS_SUPPORT_TESTBYTES_H

#include <initializer_list>
#include <string>

#include "jstrings/jstrings.h"

namespace testsupport {

inline std::string Bytes(const JString& s) {
  return std::string(s.text(), static_cast<size_t>(s.length()));
}

inline JString J(const std::string& bytes) {
  JString s;
  s.addbuffer(bytes.data(), static_cast<int>(bytes.size()));
  return s;
}

// Bytes given by value.
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A one-byte packed length, then the bytes.
inline std::string Packed(const std::string& s) {
  return std::string(1, static_cast<char>(32 + s.size())) + s;
}

}  // namespace testsupport

#endif
