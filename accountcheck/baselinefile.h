// The baseline: the keys of the findings an operator accepted, written by
// one run and read by the later ones. A text file: its header line, then
// one key a line as 16 hexadecimal digits, sorted, a key once for each
// finding that has it.
#ifndef ACCOUNTCHECK_BASELINEFILE_H
#define ACCOUNTCHECK_BASELINEFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "accountcheck/findings.h"

// Fills baseline from path; false, with *error set, when it cannot be
// read or is no baseline.
bool LoadBaseline(const std::string& path, Baseline* baseline, std::string* error);

// Replaces path with a baseline of keys, atomically.
bool WriteBaseline(const std::string& path, std::vector<uint64_t> keys, std::string* error);

#endif
