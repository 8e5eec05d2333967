/*
 * Turns the argument vector into one StatsOptions value and prints the usage text. ParseOptions
 * walks the arguments once from left to right and returns at the first error, or at --help or
 * --version, so whichever comes first decides the action. Conflicts between options are checked
 * after the loop, which makes their order irrelevant. Nothing is printed or opened while parsing;
 * the caller acts on the returned action.
 */
#include "stats/options.h"

#include <cstdlib>
#include <cstring>

#include "readside/headreader.h"

namespace {

// Starts from fresh options, so nothing parsed before the error reaches the caller.
StatsOptions Refuse(const std::string& why) {
  StatsOptions o;
  o.action = StatsOptions::kUsageError;
  o.error = why;
  return o;
}

}  // namespace

StatsOptions ParseOptions(int argc, char** argv) {
  StatsOptions o;
  o.jobs = DefaultReaderJobs();
  bool statistic_given = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      // A name that matches nothing leaves null here, which becomes the default after the loop. It
      // still counts as given, so a later name is not tried.
      if (!statistic_given) o.statistic = FindStatistic(argv[i]);
      statistic_given = true;
      continue;
    }
    if (arg == "--help") return o.action = StatsOptions::kHelp, o;
    if (arg == "--version") return o.action = StatsOptions::kVersion, o;
    // "--name value" or "--name=value".
    std::string name = arg, value;
    bool inline_value = false;
    const size_t eq = arg.find('=');
    // Only the first "=" splits, so "--dir=a=b" gives the value "a=b". "-o=x" is not split and is
    // refused as unknown.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (name != "-o" && name != "--all" && name != "--dir" && name != "--jobs" &&
        name != "--format") {
      return Refuse("unknown option " + arg);
    }
    if (!inline_value) {
      if (i + 1 >= argc) return Refuse(name + " needs a value");
      // The next argument is taken as it is, even when it starts with "-".
      value = argv[++i];
    }
    // An empty outfile or alldir means the option was not given, so "--all=" must not pass.
    if (value.empty()) return Refuse(name + " needs a value");
    if (name == "-o") {
      o.outfile = value;
    } else if (name == "--all") {
      o.alldir = value;
    } else if (name == "--dir") {
      o.dir = value;
    } else if (name == "--format") {
      if (value != "html" && value != "json") return Refuse("--format takes html or json");
      o.json = value == "json";
    } else {
      char* end = nullptr;
      const long jobs = strtol(value.c_str(), &end, 10);
      // "8x" leaves end at the "x" and is refused; a number too large for long saturates and fails
      // the upper bound.
      if (*end || jobs < 1 || jobs > READER_JOBS_MAX) {
        return Refuse("--jobs takes a number from 1 to " + std::to_string(READER_JOBS_MAX));
      }
      o.jobs = static_cast<int>(jobs);
    }
  }
  if (!o.alldir.empty() && !o.outfile.empty()) return Refuse("-o and --all exclude each other");
  if (!o.alldir.empty() && statistic_given) {
    return Refuse("--all writes every statistic; name none");
  }
  if (!o.statistic) o.statistic = DefaultStatistic();
  return o;
}

void PrintUsage(FILE* out) {
  fputs("usage: " STATS_PROGRAM
        " [options] [statistic]\n"
        "Writes the HTML page of the fifty best players by statistic (Kills when\n"
        "none or an unknown one is named; any case).\n"
        "\n"
        "  -o FILE     write the page to FILE, replaced whole, instead of standard output\n"
        "  --all DIR   write the page of every statistic to DIR/<Name>.html, and\n"
        "              DIR/index.html linking them\n"
        "              (DIR is created when missing, its parent is not)\n"
        "  --format F  html (the default) or json: the ranking as data; with --all,\n"
        "              DIR/<Name>.json beside each page\n"
        "  --dir DIR   the server's directory (default: the working directory)\n",
        out);
  fprintf(out,
          "  --jobs N    read account files with N threads, 1 to %d (default: cores, at\n"
          "              most 8)\n",
          READER_JOBS_MAX);
  fputs(
      "  --help      show this help\n"
      "  --version   show the version\n"
      "\n"
      "Statistics:",
      out);
  // Walks the same table that --all ranks, so the list follows it.
  for (const Statistic& s : statistics) fprintf(out, " %s", s.name);
  fputs("\n\n" STATS_PROGRAM
        " only reads the server's directory; the page files are all it writes.\n"
        "Exit status: 0 when the page was written, 1 on any failure (the message\n"
        "goes to standard error, an old page file stays), 2 on a usage error.\n",
        out);
}
