// The command line: stats [options] [statistic].
#ifndef STATS_OPTIONS_H
#define STATS_OPTIONS_H

#include <cstdio>
#include <string>

#include "stats/statistic.h"

// The two builds differ in what the name column shows, and say which
// they are.
#ifndef STATS_PROGRAM
#define STATS_PROGRAM "stats"
#endif

struct StatsOptions {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  std::string error;  // kUsageError: what was wrong
  const Statistic* statistic = nullptr;
  std::string outfile;  // -o; empty: standard output
  std::string alldir;   // --all; empty: one page
  std::string dir;      // --dir; empty: the working directory
  bool json = false;    // --format json
  int jobs = 0;
};

// The statistic is the first argument that is no option, matched as the
// page has always matched it (no match is Kills); later ones are ignored.
StatsOptions ParseOptions(int argc, char** argv);

void PrintUsage(FILE* out);

#endif
