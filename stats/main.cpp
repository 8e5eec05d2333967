// stats [statistic]: the ranking page of the accounts in the working
// directory, on standard output.
#include <clocale>
#include <cstdio>

#include "accountstore/accountstore.h"
#include "stats/ranking.h"
#include "stats/rankingpage.h"
#include "stats/statshost.h"

int main(int argc, char** argv) {
  // Numbers are read and written with a point whatever the environment.
  setlocale(LC_NUMERIC, "C");
  const int statistic = SelectStatistic(argc > 1 ? argv[1] : nullptr);

  // An unknown directory would rank nothing and print an empty page over
  // a good one; print nothing instead.
  const char* cwd = my_getcwd();
  if (!cwd) return 1;
  applicationdir = ExtractFilepath(JString(cwd) + "/");

  // Beside a live server: a bulk import is ranked, never carried out.
  OpenAccountsReadOnly();
  ServerFrame = new TServerFrame;
  ServerFrame->FormCreate();
  // A list that is there but unread would rank nobody, and cron would
  // publish that empty page over a good one.
  if (const char* error = AccountListError()) {
    fprintf(stderr, "stats: accountslist.txt: %s\n", error);
    return 1;
  }

  Ranking ranking(statistic);
  RankAccounts(&ranking);
  // A page cut short must not look like a good run to cron.
  return WritePage(stdout, ranking) ? 0 : 1;
}
