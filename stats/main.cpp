// stats [options] [statistic]: the ranking page of a server's accounts.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "accountstore/version.h"
#include "stats/options.h"
#include "stats/pagefiles.h"
#include "stats/ranking.h"
#include "stats/rankingpage.h"
#include "stats/statshost.h"

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, STATS_PROGRAM ": %s\n", message.c_str());
  return 1;
}

int Run(const StatsOptions& options) {
  std::string error;
  // An unknown directory would rank nothing and print an empty page over
  // a good one.
  if (!SetApplicationDir(options.dir, &error)) return Fail(error);

  // Beside a live server: a bulk import is ranked, never carried out.
  OpenAccountsReadOnly();
  ServerFrame = new TServerFrame;

  std::vector<Ranking> rankings;
  rankings.reserve(STATISTIC_COUNT);
  if (options.alldir.empty()) {
    rankings.emplace_back(*options.statistic);
  } else {
    for (const Statistic& s : statistics) rankings.emplace_back(s);
  }
  std::vector<Ranking*> lists;
  for (Ranking& r : rankings) lists.push_back(&r);

  if (!RankAccounts(lists, options.jobs, &error)) return Fail(error);

  const time_t made = time(nullptr);
  if (!options.alldir.empty()) {
    std::vector<std::string> errors;
    if (WriteAllPages(options.alldir, lists, options.json, made, &errors)) return 0;
    for (const std::string& e : errors) Fail(e);
    return 1;
  }
  const std::string page = options.json ? JsonText(rankings[0], made) : PageText(rankings[0]);
  if (!options.outfile.empty()) {
    return WritePageFile(options.outfile, page, &error) ? 0 : Fail(error);
  }
  // A page cut short must not look like a good run to cron.
  return WriteToStdout(page) ? 0 : 1;
}

// Memory that cannot be had ends the run as any failure does, never as a
// crash: nothing was written yet, and cron sees the status.
void OutOfMemory() {
  static const char kMessage[] = STATS_PROGRAM ": out of memory\n";
  if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
    // Nothing is left to tell it with; the status still does.
  }
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(OutOfMemory);
  // Numbers are read and written with a point whatever the environment.
  setlocale(LC_NUMERIC, "C");
  const StatsOptions options = ParseOptions(argc, argv);
  switch (options.action) {
    case StatsOptions::kHelp:
      PrintUsage(stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    case StatsOptions::kVersion:
      printf(STATS_PROGRAM " %s%s\n", ACCOUNTSTORE_VERSION,
             ShowsAccountNames() ? " (account names)" : "");
      return fflush(stdout) == 0 ? 0 : 1;
    case StatsOptions::kUsageError:
      fprintf(stderr, STATS_PROGRAM ": %s\n", options.error.c_str());
      PrintUsage(stderr);
      return 2;
    case StatsOptions::kRun:
      break;
  }
  return Run(options);
}
