// accountcheck [options]: the health of a server directory, for operators
// and monitoring. It only reads the directory: no file there is created,
// written, renamed or deleted, and the lock is only looked at. The one
// file it writes is the baseline that --write-baseline names.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "accountcheck/accountfilecheck.h"
#include "accountcheck/baselinefile.h"
#include "accountcheck/cannotrun.h"
#include "accountcheck/checkrun.h"
#include "accountcheck/filemodes.h"
#include "accountcheck/journalcheck.h"
#include "accountcheck/listcheck.h"
#include "accountcheck/namescheck.h"
#include "accountcheck/options.h"
#include "accountcheck/report.h"
#include "accountcheck/serverdir.h"
#include "accountcheck/weaponscheck.h"
#include "accountcheck/workfilecheck.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/readside.h"
#include "accountstore/version.h"
#include "plainhost/plainhost.h"

namespace {

// The checks, in order: the list and its journal come first, since the
// others look at their entries.
bool RunChecks(CheckRun* run, std::string* error) {
  const FolderLookPtr look = BeginFolderLook(*run);
  CheckList(run);
  CheckJournal(run);
  CheckFileNumbers(run);
  CheckWeapons(run);
  // The names file is read while the account files are; its findings
  // join the run's after theirs, as if it had come next. An unread list
  // says nothing about which names are taken.
  Findings names = run->findings.Sibling();
  std::thread namer;
  if (run->findings.count(Kind::kListUnreadable) == 0) namer = CheckThread(CheckNames, run, &names);
  const bool read = CheckAccountFiles(run, look.get(), error);
  if (namer.joinable()) namer.join();
  if (!read) return false;
  run->findings.Merge(names);
  CheckWorkFiles(run);
  CheckRequestNames(run);
  CheckFileModes(run);
  // Longer than a server takes to finish a save or to let a quiet claimed
  // request file go.
  SettleTransients(run, accountstore::internal::ClaimKeptMs());
  return true;
}

int Run(const CheckOptions& options) {
  std::string error;
  ServerDir dir;
  // Before the store reads anything: its writers then do nothing at all.
  OpenAccountsReadOnly();
  plainhost::Start();
  CheckRun run;
  run.dir = &dir;
  run.jobs = options.jobs;
  Baseline baseline;
  const bool accepting = !options.baseline.empty();
  run.findings =
      Findings(options.examples, accepting ? &baseline : nullptr, !options.writebaseline.empty());
  if ((accepting && !LoadBaseline(options.baseline, &baseline, &error)) ||
      !dir.Open(options.dir, &error) || !RunChecks(&run, &error) ||
      (!options.writebaseline.empty() &&
       !WriteBaseline(options.writebaseline, run.findings.keys(), &error))) {
    if (options.json) {
      WriteJsonFailure(error);
    } else {
      WriteHumanFailure(error);
    }
    return EXIT_CANNOT_RUN;
  }
  RunSummary summary;
  summary.dir = dir.path();
  summary.live = dir.live();
  summary.entries = static_cast<long>(run.entries.size());
  summary.accountfiles = run.accountfiles;
  summary.passed = run.passed;
  summary.baseline = accepting;
  summary.accepted = run.findings.accepted();
  if (run.findings.keysdropped() > 0) {
    fprintf(stderr,
            "accountcheck: warning: the baseline holds the first %zu findings; %ld more are new to "
            "a run that reads it\n",
            BASELINE_KEYS_MAX, run.findings.keysdropped());
  }
  if (options.json) {
    WriteJsonReport(summary, run.findings, stdout);
  } else {
    WriteHumanReport(summary, run.findings, stdout);
  }
  // Monitoring must not take a report cut short for a good one.
  if (fflush(stdout) != 0) return EXIT_CANNOT_RUN;
  return run.findings.ExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(OutOfMemory);
  setlocale(LC_NUMERIC, "C");
  const CheckOptions options = ParseCheckOptions(argc, argv);
  switch (options.action) {
    case CheckOptions::kHelp:
      PrintCheckUsage(stdout);
      return fflush(stdout) == 0 ? 0 : EXIT_CANNOT_RUN;
    case CheckOptions::kVersion:
      printf("accountcheck %s\n", ACCOUNTSTORE_VERSION);
      return fflush(stdout) == 0 ? 0 : EXIT_CANNOT_RUN;
    case CheckOptions::kUsageError:
      fprintf(stderr, "accountcheck: %s\n", options.error.c_str());
      PrintCheckUsage(stderr);
      if (options.json) WriteJsonFailure(options.error);
      return EXIT_CANNOT_RUN;
    case CheckOptions::kRun:
      break;
  }
  return Run(options);
}
