// The host side of the account store for this repository's programs that
// stand in for no game: the fuzz targets, the benchmarks and makeserver.
// A program sets only what differs; every other host call does nothing,
// and FormCreate loads the registry.
#ifndef PLAINHOST_PLAINHOST_H
#define PLAINHOST_PLAINHOST_H

#include <string>

#include "accountstore/accountstore.h"

namespace plainhost {

// Creates the frame and empty registries once.
void Start();
// The application directory; `dir` ends with "/".
void SetDir(const std::string& dir);
const std::string& Dir();

// Destroys every registry entry and empties both registries.
void ClearRegistry();

// Given every error-log line when set; the lines are dropped otherwise.
extern void (*onerror)(const JString& line);
// Answers LevelFileExists when set; otherwise every level and image file
// counts as present, so every weapon is registered.
extern bool (*levelfile)(const JString& name);

}  // namespace plainhost

#endif
