// accountcheck [--dir DIR] [--json] [--jobs N] [--examples N]
//              [--baseline FILE] [--write-baseline FILE]
#ifndef ACCOUNTCHECK_OPTIONS_H
#define ACCOUNTCHECK_OPTIONS_H

#include <cstddef>
#include <cstdio>
#include <string>

struct CheckOptions {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  std::string error;  // kUsageError
  std::string dir;    // empty: the working directory
  bool json = false;
  int jobs = 0;
  size_t examples = 0;        // kept per kind
  std::string baseline;       // --baseline: accepted findings; empty: none
  std::string writebaseline;  // --write-baseline: where this run's go
};

CheckOptions ParseCheckOptions(int argc, char** argv);
void PrintCheckUsage(FILE* out);

#endif
