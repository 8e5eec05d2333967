// One line per finding kind with its count, then the first examples of
// each, then OK or the number of problems.
#include <cstdio>

#include "accountcheck/report.h"

namespace {

// The space pads "damage" to the seven letters of "warning", so that the id column lines up.
const char* Word(Severity s) { return s == Severity::kDamage ? "damage " : "warning"; }

}  // namespace

void WriteHumanReport(const RunSummary& run, const Findings& findings, FILE* out) {
  fprintf(out, "accountcheck %s: %ld entries, %ld account files%s\n",
          Shown(run.dir, PATH_SHOWN_MAX).c_str(), run.entries, run.accountfiles,
          run.live ? ", server running" : "");
  for (size_t i = 0; i < KIND_COUNT; i++) {
    const Kind kind = static_cast<Kind>(i);
    // A kind whose findings were all accepted by the baseline has a count of 0 and is left out
    // too.
    if (findings.count(kind) == 0) continue;
    const KindInfo& info = InfoOf(kind);
    fprintf(out, "%s %-20s %6ld  %s\n", Word(info.severity), info.id, findings.count(kind),
            info.title);
  }
  // A second pass in the same order, so that the counts stand together above all examples.
  for (size_t i = 0; i < KIND_COUNT; i++) {
    const Kind kind = static_cast<Kind>(i);
    if (findings.count(kind) == 0) continue;
    fprintf(out, "%s:\n", InfoOf(kind).id);
    for (const std::string& example : findings.examples(kind)) {
      fprintf(out, "  %s\n", example.c_str());
    }
    // The count goes on after the examples are full: 12 findings with 5 examples print "and 7
    // more".
    const long more = findings.count(kind) - static_cast<long>(findings.examples(kind).size());
    if (more > 0) fprintf(out, "  and %ld more\n", more);
  }
  // For information only: these are not in the findings, so they change neither the totals nor the
  // OK below.
  if (run.passed > 0) {
    fprintf(out, "%ld work files of the running server went or changed while looked at\n",
            run.passed);
  }
  if (run.baseline) fprintf(out, "%ld findings accepted by the baseline\n", run.accepted);
  // OK can follow a line of accepted findings, since Total leaves them out.
  if (findings.Total() == 0) {
    fprintf(out, "OK\n");
  } else {
    fprintf(out, "%ld problems: %ld damage, %ld warnings\n", findings.Total(),
            findings.Total(Severity::kDamage), findings.Total(Severity::kWarning));
  }
}

void WriteHumanFailure(const std::string& why) {
  fprintf(stderr, "accountcheck: %s\n", why.c_str());
}
