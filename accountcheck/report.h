// The two forms of the result: a short summary for people and one JSON
// document for monitoring. Both show the same findings.
#ifndef ACCOUNTCHECK_REPORT_H
#define ACCOUNTCHECK_REPORT_H

#include <cstdio>
#include <string>

#include "accountcheck/findings.h"

struct RunSummary {
  std::string dir;
  bool live = false;
  long entries = 0;
  long accountfiles = 0;
  long passed = 0;  // live-server findings that were gone when looked at again
  bool baseline = false;
  long accepted = 0;  // findings the baseline holds, not counted
};

void WriteHumanReport(const RunSummary& run, const Findings& findings, FILE* out);
void WriteJsonReport(const RunSummary& run, const Findings& findings, FILE* out);
// The check could not run: why, on standard error, or as a document of
// status "unknown" on standard output.
void WriteHumanFailure(const std::string& why);
void WriteJsonFailure(const std::string& why);

// Paths are shown whole.
const size_t PATH_SHOWN_MAX = 4096;

#endif
