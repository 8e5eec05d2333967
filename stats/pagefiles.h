// Where the pages go: standard output, or files replaced whole so that a
// web server never serves part of a page.
#ifndef STATS_PAGEFILES_H
#define STATS_PAGEFILES_H

#include <ctime>
#include <string>
#include <vector>

#include "stats/ranking.h"

// A line at a time, each flushed; false when standard output cannot take
// it.
bool WriteToStdout(const std::string& text);

// Replaces path with text, in its folder as opened once, a symlink as the
// folder's last component refused. An existing file passes on its group
// and its permission bits but the set-id, sticky and world-write ones; a
// new one gets 0644 less the umask, and so does one whose group cannot be
// given, with a warning on standard error. False, with *error set and the
// old file in place, on any failure.
bool WritePageFile(const std::string& path, const std::string& text, std::string* error);

// The page of each ranking as dir/<Name>.html (with json, its data as
// dir/<Name>.json beside it), then dir/index.html, each as WritePageFile
// writes it, all through dir opened once. A missing dir is created, one
// level, 0775 less the umask; a missing parent is an error. A file that
// cannot be replaced keeps its old version and does not stop the others:
// false, with a line in *errors for each such file, or for dir.
bool WriteAllPages(const std::string& dir, const std::vector<Ranking*>& rankings, bool json,
                   time_t made, std::vector<std::string>* errors);

#endif
