// The host of the in-process benchmarks: a directory and nothing else.
#ifndef BENCH_BENCHHOST_H
#define BENCH_BENCHHOST_H

#include <string>

#include "accountstore/accountstore.h"

namespace benchhost {

// Creates the frame and empty registries once; `dir` ends with "/".
void Start();
void SetDir(const std::string& dir);
const std::string& Dir();

// Destroys every registry entry and empties both registries.
void ClearRegistry();

}  // namespace benchhost

#endif
