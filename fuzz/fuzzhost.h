// Helpers shared by the fuzz targets, and what the targets that link the
// store add to the shared plain host (fuzzhost.cpp).
#ifndef FUZZ_FUZZHOST_H
#define FUZZ_FUZZHOST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jstrings/jstrings.h"

namespace fuzzhost {

inline std::string Bytes(const JString& s) { return std::string(s.text(), s.length()); }

inline JString J(const uint8_t* data, size_t size) {
  JString s;
  if (size > 0) s.addbuffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  return s;
}

inline JString J(const std::string& bytes) {
  return J(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Prints the failed check and aborts, which libFuzzer records as a crash.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  abort();
}

// Host side.

// The application directory, ending in "/"; made on first use, with
// accounts/, cgi-bin/ and guilds/ in it, and removed at exit.
const std::string& AppDir();
// Makes the frame and the registries when they are missing and empties
// them, so that every input starts from the same state.
void Reset();
// Replaces the file below the application directory; false on failure.
bool WriteFile(const std::string& rel, const std::string& bytes);
void RemoveFile(const std::string& rel);

// What LevelFileExists was asked last and how often; it answers true
// unless the name starts with "x".
extern std::string lastlevelfile;
extern int levelfilequeries;
// The last error-log line and the number of lines; nothing else is kept.
extern std::string lasterror;
extern int errorlines;

}  // namespace fuzzhost

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) fuzzhost::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

#endif
